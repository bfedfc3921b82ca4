// Writing the record of what a backup holds, once per run after its copy loop.
//
// Two forms hold the same map from record path to ManifestEntry: the readable
// ".backup-manifest.json" (compact JSON) at the top of the backup folder, and the sealed
// ".tuckvault/index" of a backup that hides its names. Whichever form a run writes is then the
// only one in the folder: the sealed write removes the readable file, whose names are what
// hiding them exists to protect, and the readable write removes a sealed index left from when
// names were hidden, which every later run would otherwise go on reading in its place. An
// add-only folder keeps no record file; its snapshots take that place.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/copy.hpp"
#include "store/manifest.hpp"

namespace tuckvault::backup {

// How many times the readable record is tried, and the pause after a failed try.
inline constexpr int kManifestWriteTries = 3;
inline constexpr std::chrono::milliseconds kManifestRetryPause{40};

// A write temporary of the readable record this old is taken for one a crash left behind.
inline constexpr std::chrono::seconds kManifestTempAge{60};

// Which file the readable record was, as a run read it: the same file, never written since,
// while all of it reads the same again (a write through the atomic writer is a new file).
struct RecordFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const RecordFileStamp& other) const;
};

// The readable record's stamp in the folder; none when there is no such plain file.
std::optional<RecordFileStamp> stamp_readable_record(const std::filesystem::path& backup_folder);

// Writes the run's record in the form its settings call for, its text made side by side on
// `lanes` when given. The error is one sentence for the run's "backup-warning"; whatever the
// folder held before then stays in place.
//
// `read_unchanged`: the run's record is, entry for entry, the one it read from the readable
// record this stamp describes. When the readable form is due and that file is still there as it
// was read, it is not written again (a run that changed nothing would only write the same
// entries back, tens of megabytes for a large source); it is synced again instead, which costs
// next to nothing when nothing of it is waiting to be written.
[[nodiscard]] std::expected<void, std::string> write_backup_manifest(
    const std::filesystem::path& backup_folder, const store::ManifestEntries& record,
    const CopySettings& settings, util::WorkQueue* lanes = nullptr,
    const RecordFileStamp* read_unchanged = nullptr);

// What rebuild_record_from_point made of the record a drive left unreadable.
struct RebuiltRecord {
  std::string point;          // the snapshot file's name it was rebuilt from
  std::string taken_at;       // that point's time, as the point-in-time list gives it
  std::uint64_t files = 0;    // entries written: copies that hold what the point recorded
  std::uint64_t left_out = 0; // the point's files whose copies do not: the next run copies them
};

// The way forward from a record that is there and cannot be read, which every run refuses to
// write over: a new record from the job's newest point in time that reads whole, holding the
// files whose copies on the drive hash to what that point recorded, in the form the damaged
// record had (sealed under `key` when it was the sealed index). A file whose copy is gone or
// holds other bytes is left out, so the next run copies it again from the source. Refused, with
// the sentence, when the record reads, is locked, or no point of the job reads whole.
[[nodiscard]] std::expected<RebuiltRecord, std::string> rebuild_record_from_point(
    const std::filesystem::path& backup_folder, std::string_view job_id,
    const crypto::Key32* key);

// "." + ".backup-manifest.json" + "." + at least one more character: the shape of the atomic
// writer's temporaries of the readable record.
bool is_manifest_temp_name(std::string_view name);

}  // namespace tuckvault::backup
