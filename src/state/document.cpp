/*
 * Does the work of StateDocument that does not depend on the document's type. A save passes
 * through checked_utf8, create_parent and write_document in that order, and each reports failure
 * under its own kind, so text that is refused never touches the disk.
 */
#include "state/document.hpp"

#include <system_error>

#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "util/json/text_in.hpp"

namespace tuckvault::state::detail {

std::expected<std::filesystem::path, DocumentError> document_path(std::string_view file_name) {
  std::filesystem::path path = config_file_path();
  // Swapping only the last component keeps the file in whichever folder the configuration rules
  // choose at this call.
  path.replace_filename(file_name);
  if (auto made = create_parent(path); !made) return std::unexpected(std::move(made.error()));
  return path;
}

std::expected<void, DocumentError> create_parent(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, so there is no folder to create.
  if (dir.empty()) return {};
  std::error_code ec;
  // A folder that already exists is no error, so this can run before every save.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(DocumentError{DocumentError::Kind::create_dir, ec.message()});
  return {};
}

std::expected<std::string, DocumentError> checked_utf8(std::string text, std::string_view not_utf8) {
  if (!json::is_valid_utf8(text))
    return std::unexpected(DocumentError{DocumentError::Kind::serialize, std::string(not_utf8)});
  return text;
}

std::expected<void, DocumentError> write_document(const std::filesystem::path& path,
                                                  const std::string& text) {
  if (auto written = write_file_atomically(path, text); !written)
    return std::unexpected(DocumentError{DocumentError::Kind::persist, written.error().text()});
  return {};
}

// Only logs: the fallback its message speaks of is carried out by the caller, for_reading(), right
// afterwards.
void log_unreadable(const DocumentKind& kind, const std::filesystem::path& path,
                    const std::string& reason) {
  const std::string message =
      std::string(kind.file_name) + " could not be read; using last-known-good";
  if (kind.log_path)
    log::error(kind.module, message, {{"path", path}, {"error", reason}});
  else
    log::error(kind.module, message, {{"error", reason}});
}

}  // namespace tuckvault::state::detail
