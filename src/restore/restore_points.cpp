#include "restore/restore_points.hpp"

#include <sys/stat.h>

#include "backup/hashing.hpp"
#include "backup/paths.hpp"
#include "store/store.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;

bool is_own_record_name(std::string_view relative) {
  return store::is_own_file_path(backup::to_record_form(relative));
}

namespace {

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<CopyAtPoint, std::string> find_copy_at_point(const fs::path& backup_folder,
                                                           const store::SnapshotEntry& entry) {
  if (!entry.blob)
    return std::unexpected(
        "This backup's record cannot say which copy belonged to this file at that moment: two "
        "different files were stored under one name, so nothing on the drive can tell them "
        "apart. Nothing was written.");
  if (auto blob = store::blob_path(backup_folder, *entry.blob); blob && is_plain_file(*blob))
    return CopyAtPoint{*blob, true};
  if (auto copy = backup::join_inside_folder(backup_folder, entry.stored);
      copy && is_plain_file(*copy)) {
    auto hash = backup::hash_file_blake3(*copy);
    if (hash && *hash == *entry.blob) return CopyAtPoint{*copy, false};
  }
  return std::unexpected(
      "This version of the file is not on the drive any more. The copy at that name has been "
      "replaced since, and the older one was not kept or has since been cleared out by the "
      "history settings. Nothing was written.");
}

}  // namespace tuckvault::restore
