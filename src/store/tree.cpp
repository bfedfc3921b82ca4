/*
 * Saves and loads the folder tree record. Writing turns the record into JSON, packs it, seals it
 * when a key is given and replaces the file; reading undoes those steps in reverse order. Both
 * directions must agree on the path, the label and the order of the steps, or existing records can
 * no longer be read.
 */
#include "store/tree.hpp"

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "state/persist.hpp"
#include "store/file_io.hpp"
#include "store/packing.hpp"
#include "store/store.hpp"
#include "util/folders.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

fs::path tree_record_path(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kTreeRecordName;
}

std::string tree_extras_json(const TreeExtras& record) { return json::write_compact(record); }

std::expected<TreeExtras, std::string> parse_tree_extras(std::string_view text) {
  auto record = json::read_text<TreeExtras>(text);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

std::expected<void, util::Error> write_tree_extras(const fs::path& backup_folder,
                                                   const TreeExtras& record,
                                                   const crypto::Key32* key) {
  fs::path path = tree_record_path(backup_folder);
  std::error_code ec;
  // The store folder may not exist yet, and the write below needs it in place.
  util::make_private_folders(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(util::Error::from_error_code(
        ec, "Could not prepare " + path.parent_path().string() + ": " + ec.message()));
  }
  // Packed before sealing, since encrypted bytes hardly compress.
  auto packed = pack_record(tree_extras_json(record));
  if (!packed)
    return std::unexpected(
        util::make_error(util::ErrorCode::io, "Could not pack it: " + packed.error()));
  if (key) {
    // The label has to be the one read_tree_extras passes when opening.
    auto sealed = crypto::seal_bytes(*packed, crypto::labels::TREE, *key);
    if (!sealed)
      return std::unexpected(util::make_error(util::ErrorCode::io, std::move(sealed.error())));
    packed = std::move(*sealed);
  }
  // The existing file is first touched here, after packing and sealing have succeeded, so a
  // failure in either leaves it alone.
  if (auto written = state::write_private_file_atomically(path, std::span<const std::uint8_t>(*packed));
      !written)
    return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::optional<TreeExtras>, util::Error> read_tree_extras(
    const fs::path& backup_folder, const crypto::Key32* key) {
  fs::path path = tree_record_path(backup_folder);
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // No record is reported as an empty optional, which callers can tell from a record with no
    // links and no folders.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(util::Error::from_error_code(
        bytes.error(), "Could not read " + path.string() + ": " + bytes.error().message()));
  }
  // The key may be null here, as a plain record needs none. The bytes are copied because the file
  // was read as text while the opener takes a byte vector.
  auto content = crypto::open_store_content(
      path, std::vector<std::uint8_t>(bytes->begin(), bytes->end()), crypto::labels::TREE, key);
  if (!content)
    return std::unexpected(crypto::store_content_error(key, std::move(content.error())));
  // Unpacking and parsing failures are both reported as corrupt, with the path in the message;
  // failures to open take their error from store_content_error, which is also told whether a key
  // was held.
  auto text = unpack_record(*content);
  if (!text)
    return std::unexpected(util::make_error(util::ErrorCode::corrupt,
                                            path.string() + " is not readable: " + text.error()));
  auto record = parse_tree_extras(*text);
  if (!record) {
    return std::unexpected(
        util::make_error(util::ErrorCode::corrupt,
                         path.string() + " does not describe a folder: " + record.error()));
  }
  return std::move(*record);
}

}  // namespace tuckvault::store
