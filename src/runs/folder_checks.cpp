/*
 * Words the error of a failed folder creation for the user, and tells whether a backup folder has
 * no version store, counting a path whose status cannot be read as absent.
 */
#include "runs/folder_checks.hpp"

#include "backup/run.hpp"
#include "store/store.hpp"

namespace tuckvault::runs {

namespace {
// The error_code overload keeps a denied or impossible path from throwing; it simply gives false.
bool can_look_up(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}
}  // namespace

std::optional<std::string> describe_folder_creation_error(const std::error_code& error,
                                                          std::string_view folder) {
  if (!error) return std::nullopt;
  // The backup engine words the same sentence when a run creates its folder.
  return backup::describe_folder_creation_error(error, folder);
}

bool lacks_version_store(const std::filesystem::path& folder) {
  const std::filesystem::path store = folder / store::kStoreDirName;
  if (can_look_up(store / store::kStoreRecordName)) return false;
  return !can_look_up(store);
}

}  // namespace tuckvault::runs
