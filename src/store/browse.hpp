// Browsing a point in time: one folder of a snapshot, or of the backup as it stands ("current"),
// or every file whose path holds a search text, as the window's history screen shows it. At most
// 500 rows are answered, cut after sorting, with the number there were before the cut.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/secret.hpp"
#include "store/manifest.hpp"
#include "store/snapshots.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

// The window's name for the backup as it stands, read from its record of what it holds.
inline constexpr std::string_view kCurrentPointInTime = "current";
inline constexpr std::size_t kPointInTimeRowCap = 500;

// How the record behind a listing was found.
enum class RecordState { present, missing, damaged, locked };

struct PointInTimeRow {
  std::string name;  // the last path component
  std::string path;  // the whole relative path, "/" separators
  bool is_dir = false;
  std::optional<std::uint64_t> bytes;  // a file's size; none for a folder
  std::optional<std::uint64_t> mtime;  // a file's modification time; none for a folder
  bool sealed = false;                 // the file's copy is encrypted
  bool operator==(const PointInTimeRow&) const = default;
};

struct PointInTimeListing {
  std::string requested_dir;
  std::string dir;  // the folder listed; empty: the top
  std::vector<PointInTimeRow> rows;
  std::uint64_t matched = 0;  // rows before the cap
  bool truncated = false;
  std::uint64_t total_files = 0;  // files of the whole point in time, own files left out
  RecordState record = RecordState::present;
};

// Lists `dir` of the file map, or searches it when `search` holds more than white space. Names
// are bytes here, in `dir` and in the rows: the map's record text is turned back into them. The
// backup folder's own files are left out of rows and counts. A folder the map does not hold is
// answered with its deepest ancestor that holds files, or the top, named in `dir`.
PointInTimeListing list_point_in_time(const SnapshotFiles& files, std::string_view dir,
                                      std::string_view search);

// Every "\" turned into "/", then the slashes at both ends removed.
std::string normalize_listing_dir(std::string_view text);

// A snapshot's files as entries of the record of what a backup holds, for a folder whose newest
// snapshot stands in for the record.
std::unordered_map<std::string, ManifestEntry> index_snapshot_files(const Snapshot& snapshot);

std::string serialize_point_in_time_listing(const PointInTimeListing& listing);

// The window's listing of point in time `id` of a backup folder: "current" reads the record of
// what the backup holds (a record that is missing, damaged or locked gives an empty listing that
// says so), any other id names a snapshot file. `key` is the key held for the folder, if any.
// The last point in time read stays in memory while its files stay unchanged (`clock` tells
// when a file has been left alone long enough to trust its stamps), so the next folder or
// search of it is not read again.
[[nodiscard]] std::expected<PointInTimeListing, util::Error> list_snapshot_entries(
    const std::filesystem::path& backup_folder, std::string_view id, std::string_view dir,
    std::string_view search, const crypto::Key32* key,
    const util::Clock& clock = util::system_clock());

// Lets go of the point in time list_snapshot_entries keeps, once the window has stopped browsing.
void forget_kept_point();

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Variants<store::RecordState> {
  static constexpr std::array<std::pair<std::string_view, store::RecordState>, 4> values{
      {{"present", store::RecordState::present},
       {"missing", store::RecordState::missing},
       {"damaged", store::RecordState::damaged},
       {"locked", store::RecordState::locked}}};
};

template <>
struct Record<store::PointInTimeRow> {
  static constexpr std::string_view name = "PointInTimeRow";
  static constexpr auto fields = std::tuple{
      field("name", &store::PointInTimeRow::name).required(),
      field("path", &store::PointInTimeRow::path).required(),
      field("isDir", &store::PointInTimeRow::is_dir).required(),
      field("bytes", &store::PointInTimeRow::bytes),
      field("mtime", &store::PointInTimeRow::mtime),
      field("sealed", &store::PointInTimeRow::sealed).required(),
  };
};

template <>
struct Record<store::PointInTimeListing> {
  static constexpr std::string_view name = "PointInTimeListing";
  static constexpr auto fields = std::tuple{
      field("requestedDir", &store::PointInTimeListing::requested_dir).required(),
      field("dir", &store::PointInTimeListing::dir).required(),
      field("rows", &store::PointInTimeListing::rows).required(),
      field("matched", &store::PointInTimeListing::matched).required(),
      field("truncated", &store::PointInTimeListing::truncated).required(),
      field("totalFiles", &store::PointInTimeListing::total_files).required(),
      field("record", &store::PointInTimeListing::record).required(),
  };
};

}  // namespace tuckvault::json
