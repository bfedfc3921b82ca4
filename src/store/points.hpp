// Points in time: the view over a backup folder's snapshot files. They are ordered by the UTC
// second each file's name begins with; within one second by the `takenAt` its head records, since
// what follows the second in a name is a random run id that says nothing of which run came last.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "store/snapshots.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"
#include "util/time_text.hpp"

namespace tuckvault::store {

// An entry of a snapshots folder that is a snapshot file: a plain file (a link is judged as the
// link itself) whose name has the snapshot shape. Anything else, the temporaries of an
// interrupted write among them, is passed over.
bool is_snapshot_file_entry(const std::filesystem::directory_entry& entry);

// The folder's snapshot files in name order; empty when the snapshots folder is missing or
// cannot be read. Within one second, name order is not the order of points in time.
std::vector<std::filesystem::path> list_snapshot_files(const std::filesystem::path& backup_folder);

// Where a point in time stands among the others: the file's name and the head's `takenAt`
// (none when the head could not be read or its takenAt is no RFC 3339 time).
struct PointOrder {
  std::string name;
  std::optional<util::Instant> taken_at;
};

PointOrder point_order(std::string name, std::string_view head_taken_at);

// The one order of points in time, oldest first: by the second the name carries, then by the
// head's takenAt (one without comes first in its second), then by the whole name.
bool written_before(const PointOrder& a, const PointOrder& b);

// One snapshot placed in time.
struct PlacedSnapshot {
  std::filesystem::path path;
  PointOrder order;
  std::optional<SnapshotHead> head;  // none when the head could not be read
  util::Instant taken_at;            // the head's takenAt when it reads, else the name's stamp
  std::int32_t offset_minutes = 0;   // the UTC offset that takenAt was written with (0: by name)
};

// Every snapshot file, oldest first by written_before, placed by its head or, when that cannot be
// read or its takenAt is no RFC 3339 time, by its name's stamp. Fails with the path of the first
// file that can be placed by neither; nothing is placed then.
[[nodiscard]] std::expected<std::vector<PlacedSnapshot>, std::filesystem::path>
place_snapshots_in_time(const std::filesystem::path& backup_folder, const crypto::Key32* key);

// The newest snapshot (by written_before) whose head names the job, opened in full; none when no
// head names it, and none, not an older one, when that newest snapshot does not open.
std::optional<Snapshot> latest_snapshot_of_job(const std::filesystem::path& backup_folder,
                                               std::string_view job_id, const crypto::Key32* key);

// The same snapshot for a reader that must not take an older one, or nothing, for it (a check
// or a restore of an add-only folder, whose newest snapshot is what the folder holds): none only
// when every snapshot's head reads and none names the job; an error when the job's newest does
// not open, or when a newer snapshot's head cannot be read, since that one may be the job's.
[[nodiscard]] std::expected<std::optional<Snapshot>, util::Error> newest_snapshot_of_job(
    const std::filesystem::path& backup_folder, std::string_view job_id, const crypto::Key32* key);

// The snapshot file the window names by `name`, or none when the name has not the snapshot
// shape (the window's "current" never has it) or no such file exists.
std::optional<std::filesystem::path> snapshot_path(const std::filesystem::path& backup_folder,
                                                   std::string_view name);

// One row of the window's list of points in time.
struct SnapshotSummary {
  std::string id;  // the snapshot file's name, which the window sends back
  std::string run_id;
  std::string taken_at;
  std::string started_at;
  bool sealed = false;
  std::string source_path;
  bool operator==(const SnapshotSummary&) const = default;
};

// The row of a snapshot file when its head names the job; none for another job's snapshot or
// a file whose name is not text; the error when the head cannot be read (damaged, sealed and
// no key given, not a snapshot).
[[nodiscard]] std::expected<std::optional<SnapshotSummary>, util::Error> summarise_job_snapshot(
    const std::filesystem::path& path, std::string_view job_id, const crypto::Key32* key);

// A snapshot file whose head could not be read, so that it cannot be told which job it belongs
// to. Listings report it beside their rows instead of dropping it without a word: a backup whose
// history silently loses points in time looks sound when it is not.
struct UnreadableSnapshot {
  std::string id;       // the file's name
  std::string problem;  // why it could not be read
};

struct PointsInTime {
  std::vector<SnapshotSummary> rows;           // the job's points in time, newest first
  std::vector<UnreadableSnapshot> unreadable;  // newest first as well
};

PointsInTime list_snapshots_newest_first(const std::filesystem::path& backup_folder,
                                         std::string_view job_id, const crypto::Key32* key);

// The list reply: a compact JSON array of the rows.
std::string snapshot_summaries_json(const std::vector<SnapshotSummary>& rows);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::SnapshotSummary> {
  static constexpr std::string_view name = "SnapshotSummary";
  static constexpr auto fields = std::tuple{
      field("id", &store::SnapshotSummary::id).required(),
      field("runId", &store::SnapshotSummary::run_id).required(),
      field("takenAt", &store::SnapshotSummary::taken_at).required(),
      field("startedAt", &store::SnapshotSummary::started_at).required(),
      field("sealed", &store::SnapshotSummary::sealed).required(),
      field("sourcePath", &store::SnapshotSummary::source_path).required(),
  };
};

template <>
struct Record<store::UnreadableSnapshot> {
  static constexpr std::string_view name = "UnreadableSnapshot";
  static constexpr auto fields = std::tuple{
      field("id", &store::UnreadableSnapshot::id).required(),
      field("problem", &store::UnreadableSnapshot::problem).required(),
  };
};

}  // namespace tuckvault::json
