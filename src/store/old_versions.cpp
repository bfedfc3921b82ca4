#include "store/old_versions.hpp"

#include <sys/stat.h>

#include <optional>

#include "state/logging.hpp"
#include "store/names.hpp"
#include "store/store.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldVersionsModule = "migration";

struct Survey {
  ReclaimOffer offer;
  // Why the record could not be read; none when it was read.
  std::optional<std::string> record_problem;
};

// Files and bytes under the old folder, walked without following any link (the folder itself
// included), so only what lies in it is counted.
void count_old_folder(const fs::path& backup_folder, ReclaimOffer& offer) {
  fs::path root = old_versions_dir(backup_folder);
  std::error_code ec;
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    fs::file_type type = it->symlink_status(entry_ec).type();
    if (entry_ec || type == fs::file_type::directory || type == fs::file_type::symlink) continue;
    ++offer.files;
    std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) offer.bytes += size;
  }
}

bool blob_file_present(const fs::path& backup_folder, const std::string& hash) {
  auto path = blob_path(backup_folder, hash);
  struct stat st;
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Survey survey(const fs::path& backup_folder, const crypto::Key32* key) {
  Survey result;
  ReclaimOffer& offer = result.offer;
  count_old_folder(backup_folder, offer);
  offer.not_in_store = offer.files;
  auto record = read_imported_versions(backup_folder, key);
  if (!record) {
    result.record_problem = record.error().text();
    return result;
  }
  std::unordered_set<std::string> blobs;
  std::unordered_set<std::string> keys;
  for (const Imported& version : record->versions) {
    if (blobs.insert(version.blob).second && !blob_file_present(backup_folder, version.blob))
      ++offer.missing;
    keys.insert(version.stored + "." + version.stamp);
  }
  offer.not_in_store = count_not_in_record(list_old_version_files(backup_folder), keys);
  offer.problems = record->problems.size();
  offer.available = offer.missing == 0 && offer.not_in_store == 0 && offer.files > 0;
  return result;
}

}  // namespace

std::expected<BlobNames, fs::path> imported_version_blobs(const fs::path& backup_folder,
                                                          const crypto::Key32* key) {
  BlobNames names;
  if (import_is_complete(backup_folder)) {
    auto record = read_imported_versions(backup_folder, key);
    if (!record) return std::unexpected(imported_versions_path(backup_folder));
    for (Imported& version : record->versions) names.insert(std::move(version.blob));
  }
  // Slices still there after a complete import (a merge that could not remove them) count too.
  auto slices = read_migration_slices(backup_folder);
  if (!slices) return std::unexpected(std::move(slices.error()));
  for (Imported& version : slices->imported) names.insert(std::move(version.blob));
  return names;
}

ReclaimOffer survey_old_versions(const fs::path& backup_folder, const crypto::Key32* key) {
  return survey(backup_folder, key).offer;
}

std::uint64_t count_not_in_record(const std::vector<OldVersionFile>& files,
                                  const std::unordered_set<std::string>& record_keys) {
  std::uint64_t uncovered = 0;
  for (const OldVersionFile& file : files)
    if (!record_keys.contains(with_forward_slashes(file.text))) ++uncovered;
  return uncovered;
}

std::expected<ReclaimedVersions, util::Error> remove_old_versions_folder(
    const fs::path& backup_folder, const crypto::Key32* key) {
  Survey found = survey(backup_folder, key);
  const ReclaimOffer& offer = found.offer;
  if (!import_is_complete(backup_folder)) {
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        "This backup's older version history has not been brought into the new store yet, so "
        "removing the old folder would lose it. It is imported a little at a time by each "
        "backup; try again once that has finished."));
  }
  // A record that does not read cannot show that the store holds every imported version; the
  // old folder may then be their only copy.
  if (found.record_problem) {
    return std::unexpected(util::make_error(
        util::ErrorCode::corrupt,
        "The record of the versions brought in from the old folder could not be read, so "
        "TuckVault cannot tell whether removing the old folder would lose any of them. " +
            *found.record_problem + " Nothing was removed."));
  }
  if (offer.missing > 0) {
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        std::to_string(offer.missing) +
            " of the imported versions are recorded but are not in this backup folder any more, so "
            "removing the old folder would lose them for good. Nothing was removed."));
  }
  // A version the import could not bring in, or any other file it never took, has no copy in
  // the store: the old folder is the only place it lives.
  if (offer.not_in_store > 0) {
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        std::to_string(offer.not_in_store) +
            " of the files in the old version folder were never brought into the new store, so "
            "removing the old folder would lose them for good. Nothing was removed."));
  }
  fs::path root = old_versions_dir(backup_folder);
  std::error_code ec;
  // Folders without a file in them are what a removal stopped part way leaves: they hold no
  // version, so they go as well.
  if (offer.files == 0 && fs::symlink_status(root, ec).type() != fs::file_type::directory)
    return std::unexpected(util::make_error(
        util::ErrorCode::not_found, "There is no old version folder in this backup to remove."));
  ec.clear();
  fs::remove_all(root, ec);
  if (ec) {
    return std::unexpected(util::Error::from_error_code(
        ec, "Could not remove " + root.string() + ": " + ec.message()));
  }
  state::log::info(kOldVersionsModule, "Removed the old version folder at the user's request",
                   {{"path", root}, {"files", offer.files}, {"bytes", offer.bytes}});
  return ReclaimedVersions{offer.files, offer.bytes};
}

std::expected<std::uint64_t, util::Error> remove_readable_old_versions(
    const fs::path& backup_folder, const crypto::Key32* key) {
  std::unordered_set<std::string> versions;
  if (import_is_complete(backup_folder)) {
    auto record = read_imported_versions(backup_folder, key);
    if (!record) return std::unexpected(std::move(record.error()));
    for (const Imported& version : record->versions)
      versions.insert(version.stored + "." + version.stamp);
  }
  auto slices = read_migration_slices(backup_folder);
  if (!slices) {
    return std::unexpected(util::make_error(
        util::ErrorCode::corrupt,
        "Could not read " + slices.error().string() + ", a record of the old version import."));
  }
  for (const Imported& version : slices->imported)
    versions.insert(version.stored + "." + version.stamp);
  for (const OldVersionFile& file : list_old_version_files(backup_folder))
    versions.insert(with_forward_slashes(file.text));

  // The records go first: a stop part way leaves old files that the next run removes, never a
  // record naming versions that are gone.
  for (const fs::path& path : {imported_versions_path(backup_folder), migration_dir(backup_folder),
                               old_versions_dir(backup_folder)}) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      return std::unexpected(util::Error::from_error_code(
          ec, "Could not remove " + path.string() + ": " + ec.message()));
    }
  }
  if (!versions.empty())
    state::log::info(kOldVersionsModule,
                     "Removed the readable old version history of a backup that now encrypts",
                     {{"path", backup_folder}, {"versions", std::uint64_t{versions.size()}}});
  return versions.size();
}

}  // namespace tuckvault::store
