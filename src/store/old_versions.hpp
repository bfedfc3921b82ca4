// The older version folder after its import: the blobs that imported versions still name (the
// sweep keeps them), the offer of the old folder's space to the window, and the removal of the
// old folder at the user's request. The removal goes ahead only when the import is complete, its
// record reads, every blob the record names is in the store and every old file is one the record
// names; otherwise the old folder may be the only place some version still lives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/secret.hpp"
#include "store/blobs.hpp"
#include "store/import.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

// What the old folder holds and whether the store demonstrably holds what was imported.
struct ReclaimOffer {
  bool available = false;          // record read, nothing missing or left out, some old file
  std::uint64_t files = 0;         // files under ".versions" (neither folders nor links)
  std::uint64_t bytes = 0;         // their total size
  std::uint64_t missing = 0;       // distinct blobs the record names that the store lacks
  std::uint64_t problems = 0;      // problem texts in the record
  std::uint64_t not_in_store = 0;  // old files the record does not cover
  bool operator==(const ReclaimOffer&) const = default;
};

// What a removal gave back: the offer's counts taken just before.
struct ReclaimedVersions {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ReclaimedVersions&) const = default;
};

// The blobs that imported versions name, from the finished record and from any slices; fails
// with the path of the record or slice that cannot be read (the sweep then removes no blob).
[[nodiscard]] std::expected<BlobNames, std::filesystem::path> imported_version_blobs(
    const std::filesystem::path& backup_folder, const crypto::Key32* key);

// Never fails: a record that cannot be read makes the offer unavailable.
ReclaimOffer survey_old_versions(const std::filesystem::path& backup_folder,
                                 const crypto::Key32* key);

// How many listed old files no record key ("<stored>.<stamp>") covers.
std::uint64_t count_not_in_record(const std::vector<OldVersionFile>& files,
                                  const std::unordered_set<std::string>& record_keys);

// Removes ".versions" with everything in it, or refuses with the sentence that says why. Folders
// without a file, as a removal stopped part way leaves them, are removed too (with counts 0).
[[nodiscard]] std::expected<ReclaimedVersions, util::Error> remove_old_versions_folder(
    const std::filesystem::path& backup_folder, const crypto::Key32* key);

// Removes the older version history of a backup that now encrypts, all of it stored in the
// clear: the record of the imported versions, the import's slices and ".versions". Their blobs
// are then named by nothing, and the sweep of a backup that encrypts takes unnamed blobs in the
// clear whatever their age. Gives how many old versions went (each "<stored>.<stamp>" once,
// whether imported, in the old folder or both); nothing goes while the record cannot be read,
// since what it names could then not be counted or told apart.
[[nodiscard]] std::expected<std::uint64_t, util::Error> remove_readable_old_versions(
    const std::filesystem::path& backup_folder, const crypto::Key32* key);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::ReclaimOffer> {
  static constexpr std::string_view name = "ReclaimOffer";
  static constexpr auto fields = std::tuple{
      field("available", &store::ReclaimOffer::available).required(),
      field("files", &store::ReclaimOffer::files).required(),
      field("bytes", &store::ReclaimOffer::bytes).required(),
      field("missing", &store::ReclaimOffer::missing).required(),
      field("problems", &store::ReclaimOffer::problems).required(),
      field("notInStore", &store::ReclaimOffer::not_in_store).required(),
  };
};

template <>
struct Record<store::ReclaimedVersions> {
  static constexpr std::string_view name = "ReclaimedVersions";
  static constexpr auto fields = std::tuple{
      field("files", &store::ReclaimedVersions::files).required(),
      field("bytes", &store::ReclaimedVersions::bytes).required(),
  };
};

}  // namespace tuckvault::json
