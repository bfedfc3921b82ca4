// The store folder ".tuckvault" inside a backup folder: its layout, the path builders and name
// shapes the rest of the version store shares, and the store record "store.json" that says how
// the backup folder is arranged. docs/version-store.md describes the folder as a whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/staging.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

inline constexpr std::string_view kStoreDirName = ".tuckvault";
inline constexpr std::string_view kStoreRecordName = "store.json";
inline constexpr std::string_view kBlobsDirName = "blobs";
inline constexpr std::string_view kIntakeDirName = "incoming";
inline constexpr std::string_view kSnapshotsDirName = "snapshots";
inline constexpr std::string_view kTreeRecordName = "tree.json.zst";
inline constexpr std::string_view kSealedRecordName = "index";
inline constexpr std::string_view kImportedVersionsName = "imported-versions.json.zst";
inline constexpr std::string_view kMigrationDirName = "migration";
// The folder in which earlier releases kept replaced versions as plain copies, beside the copies.
inline constexpr std::string_view kOldVersionsDirName = ".versions";

// How a backup folder is arranged. The recorded layout is the authority: a job's add-only
// setting has to agree with it.
enum class StoreLayout {
  mirror,  // an ordinary backup folder
  log,     // an add-only folder
};

std::string_view layout_word(StoreLayout layout);

// The content of "store.json".
struct StoreRecord {
  std::uint32_t format = 1;
  std::string created_at;  // RFC 3339 text (util::rfc3339_utc when written), kept as read
  StoreLayout layout = StoreLayout::mirror;
};

std::filesystem::path store_dir(const std::filesystem::path& backup_folder);
std::filesystem::path store_record_path(const std::filesystem::path& backup_folder);
std::filesystem::path blobs_dir(const std::filesystem::path& backup_folder);

// ".tuckvault/blobs/<first two>/<hash>", or none when `hash` is not a blob name.
std::optional<std::filesystem::path> blob_path(const std::filesystem::path& backup_folder,
                                               std::string_view hash);
std::filesystem::path blob_intake_dir(const std::filesystem::path& backup_folder);
std::filesystem::path imported_versions_path(const std::filesystem::path& backup_folder);
std::filesystem::path migration_dir(const std::filesystem::path& backup_folder);
std::filesystem::path snapshots_dir(const std::filesystem::path& backup_folder);
std::filesystem::path old_versions_dir(const std::filesystem::path& backup_folder);

// "at-" + the UTC time as "%Y%m%dT%H%M%SZ" + "-" + the first 8 characters of `id` (all of it
// when shorter) + ".json".
std::string migration_slice_name(Clock::time_point utc, std::string_view id);

// The 8 characters a run gives the names of its records: the first 8 of the run id's
// characters that are 0-9 or a-f (anything else is passed over), with "0" put in front when
// there are fewer. For a usual UUID, its first group.
std::string run_id_part(std::string_view run_id);

// The UTC time as "%Y%m%dT%H%M%SZ" + "-" + run_id_part(run_id) + ".json.zst".
std::string snapshot_file_name(Clock::time_point utc, std::string_view run_id);

// Name shapes, compared byte by byte: the digit groups are checked to be digits, not a valid date.
bool is_migration_slice_name(std::string_view name);  // at-YYYYMMDDTHHMMSSZ-xxxxxxxx.json
bool is_snapshot_file_name(std::string_view name);    // YYYYMMDDTHHMMSSZ-xxxxxxxx.json.zst
bool is_blob_name(std::string_view name);             // 64 characters of 0-9 and a-f

// Whether a stored name, read as a relative path with "/" separators, is one of the backup
// folder's own files rather than a copy of a user's file: anything in the store folder or in a
// ".versions" folder, the plain record and its write temporaries, staged copies, the canary file,
// and the key file with its companions at the top. Restore skips these, and listings of a point
// in time leave them out.
bool is_own_file_path(std::string_view stored);

// The folder's layout from its store record; none when the folder has no record yet (its first
// successful run writes one). Reads only.
[[nodiscard]] std::expected<std::optional<StoreLayout>, util::Error> read_store_layout(
    const std::filesystem::path& backup_folder);

// The record as read from JSON text; the error is the JSON reader's description with its
// position.
[[nodiscard]] std::expected<StoreRecord, std::string> parse_store_record(std::string_view text);
// The record as written: compact, exactly `format`, `createdAt`, `layout` in that order.
std::string store_record_json(const StoreRecord& record);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Variants<store::StoreLayout> {
  static constexpr std::array<std::pair<std::string_view, store::StoreLayout>, 2> values{
      {{"mirror", store::StoreLayout::mirror}, {"log", store::StoreLayout::log}}};
};

template <>
struct Record<store::StoreRecord> {
  static constexpr std::string_view name = "StoreRecord";
  static constexpr auto fields = std::tuple{
      field("format", &store::StoreRecord::format).required(),
      field("createdAt", &store::StoreRecord::created_at).required(),
      field("layout", &store::StoreRecord::layout),  // missing: an ordinary backup folder
  };
};

}  // namespace tuckvault::json
