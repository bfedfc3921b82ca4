/*
 * Works out where a source's staging folder lies and empties, creates or removes it. The location
 * comes from the environment, with the password database and then a temporary folder as fallbacks,
 * and the two ids are checked before they become path components. Resetting is a removal followed
 * by a fresh creation, so both uses share the same handling of folders that resist deletion.
 * Nothing is cached between calls.
 */
#include "sources/staging.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "sources/programs.hpp"
#include "util/folders.hpp"

namespace tuckvault::sources {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // A relative value counts as unset; otherwise the staging area would move with the process's
  // current folder.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, and only found tells the two apart.
  // pw_dir points into buf, so the path must be built before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_folder() {
  if (auto xdg = absolute_variable("XDG_DATA_HOME")) return xdg;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path temporary_folder() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

// Gives every folder of the tree under `folder` that lacks them its owner's read, write and
// search bits. Links are never followed; a folder this user may not change is passed over.
void open_up_folders(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The bits must be set before the folder is listed, since listing needs read and reaching its
  // entries needs search. Only missing owner bits are added: 0555 becomes 0755. Files need no such
  // change, because deleting one depends on the folder that holds it.
  if ((st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == std::filesystem::file_type::directory)
      open_up_folders(it->path());
}

bool ascii_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool is_safe_id(std::string_view id) {
  // Dots and slashes fail the test below, so an id can be neither ".." nor a path of several
  // components.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!ascii_id_char(c)) return false;
  return true;
}

std::filesystem::path staging_root() {
  return local_data_folder().value_or(temporary_folder()) / "TuckVault" / "staging";
}

util::Result<std::filesystem::path> staging_folder(const std::filesystem::path& root,
                                                   std::string_view job_id,
                                                   std::string_view source_id) {
  // The check has to come before the join: appending an absolute path with "/" would discard root
  // altogether.
  if (!is_safe_id(job_id) || !is_safe_id(source_id))
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        "This job or source has an id TuckVault will not use as a folder name. Remove the source "
        "and add it again."));
  return root / std::string(job_id) / std::string(source_id);
}

std::error_code remove_folder_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  // Permissions are touched only after a refusal, and there is one retry; if that fails too, its
  // error is what the caller gets.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    open_up_folders(folder);
    ec.clear();
    std::filesystem::remove_all(folder, ec);
  }
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

util::Result<void> reset_staging_folder(const std::filesystem::path& folder) {
  // Removal comes first so that leftovers of an earlier run cannot end up in the next backup.
  if (const std::error_code ec = remove_folder_tree(folder))
    return std::unexpected(util::Error::from_errno(
        ec.value(),
        "Could not clear " + display_path(folder) + ": " + os_error_sentence(ec.value())));
  std::error_code made;
  util::make_private_folders(folder, made);
  if (made)
    return std::unexpected(util::Error::from_errno(
        made.value(),
        "Could not create " + display_path(folder) + ": " + os_error_sentence(made.value())));
  return {};
}

}  // namespace tuckvault::sources
