// How a backup run tells the world about itself: its counters while it runs, the window events
// and their payloads, the RunOutcome its history record is made from, and the snapshot an
// error-free run records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_run.hpp"
#include "state/history.hpp"
#include "store/manifest.hpp"
#include "store/snapshots.hpp"
#include "util/json/record.hpp"
#include "util/time_text.hpp"

namespace tuckvault::backup {

// The messages a run keeps; its error counter counts every error beyond them.
inline constexpr std::size_t kMaxErrorMessages = 10;
// The paths of files not backed up that a run names in its history; its count counts them all.
inline constexpr std::size_t kMaxNotBackedUpNamed = 20;

// A run's counters, as they stand.
struct RunTally {
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t bytes_copied = 0;
  std::uint64_t files_verified = 0;
  std::uint64_t files_unverifiable = 0;
  std::uint64_t cloud_files_uploaded = 0;
  std::vector<std::string> error_messages;
  // A file of the source the run could not read is not an error: the run goes on, and records
  // its point in time with what it could copy. Only faults of the drive or of the records are
  // errors, which keep a run from recording one.
  std::uint64_t files_not_backed_up = 0;
  std::vector<std::string> not_backed_up;  // the first kMaxNotBackedUpNamed, in run order

  // Counts one error and keeps its message while fewer than 10 are kept.
  void add_error(std::string message);
  // Keeps a message without counting an error (the key file note).
  void add_message(std::string message);
  // Counts one file (or folder, its path ending in "/") not backed up, and names it while fewer
  // than kMaxNotBackedUpNamed are named; true when it was named. The run's warnings name the
  // same ones, so a tree of thousands of unreadable files does not bury the window in them: the
  // log names every one, and the end notice counts them all.
  bool add_not_backed_up(std::string path);
};

// "success" without errors and with every file backed up; without errors, "partial_failure"
// (the run recorded what it could copy); with errors, "partial_failure" when anything was copied
// or uploaded, else "failed".
std::string status_word(const RunTally& tally);

RunOutcome empty_success_outcome();
RunOutcome failed_outcome(std::string message);
RunOutcome cancelled_outcome(const RunTally& tally, std::optional<std::uint64_t> files_verified);
// The outcome of a run that reached its end.
RunOutcome completed_outcome(const RunTally& tally, std::optional<std::uint64_t> files_verified);

// ---- event payloads (camelCase keys, in this order) ----------------------------------------

struct BackupStartedPayload {
  static constexpr std::string_view kEvent = "backup-started";
  std::string job_id;
  std::string job_name;
  std::string backup_type;
};

struct ProgressPayload {
  static constexpr std::string_view kEvent = "backup-progress";
  std::string job_id;
  std::uint64_t current = 0;  // 1-based position in the list being walked
  std::uint64_t total = 0;
  std::string file_name;
  std::uint8_t percentage = 0;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
};

struct BackupErrorPayload {
  static constexpr std::string_view kEvent = "backup-error";
  std::string job_id;
  std::string error_type;  // "file_copy" or "io"
  std::optional<std::string> file_path;
  std::string message;
  std::string severity;  // "warning" or "error"
};

struct BackupWarningPayload {
  static constexpr std::string_view kEvent = "backup-warning";
  std::string job_id;
  std::string message;
};

struct BackupCompletePayload {
  static constexpr std::string_view kEvent = "backup-complete";
  std::string job_id;
  std::string status;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
  std::vector<std::string> error_messages;
  std::uint64_t cloud_files_uploaded = 0;
  std::optional<std::uint64_t> files_verified;      // null unless the job reads copies back
  std::optional<std::uint64_t> files_unverifiable;  // likewise
  // Files of the source the run could not back up (see RunTally); written only when there were.
  std::optional<std::uint64_t> files_not_backed_up;
};

struct BackupFailedPayload {
  static constexpr std::string_view kEvent = "backup-failed";
  std::string job_id;
  std::string job_name;
  std::string message;
};

// "backup-cancelled" carries the bare job id.
struct BackupCancelledPayload {
  static constexpr std::string_view kEvent = "backup-cancelled";
  std::string job_id;
  std::string event_json() const { return json::write_compact(job_id); }
};

// How many files a run could not back up, as its payloads and history record carry it: none when
// it backed up every file.
inline std::optional<std::uint64_t> not_backed_up_count(std::uint64_t count) {
  return count > 0 ? std::optional(count) : std::nullopt;
}

// A file that could not be copied, an old copy that could not be kept or removed, a name clash.
BackupErrorPayload file_error_payload(std::string job_id, std::string path, std::string message);
// A folder that could not be created for a file.
BackupErrorPayload io_error_payload(std::string job_id, std::string message);

// current / total * 100, clamped to 0..255 and truncated; 0 for an empty list.
std::uint8_t progress_percentage(std::uint64_t current, std::uint64_t total);

// ---- the history record ----------------------------------------------------------------------

// The record "history.json" gets for a finished run (completedAt is now).
state::BackupRecord history_record_for(std::string_view run_id, const BackupRun& run,
                                       util::Instant started, const RunOutcome& outcome);

// Writes the run's history record; for one source of a larger run, puts the outcome into that
// run's slot instead. Failures are logged and never reach the run.
void add_run_history_record(std::string_view run_id, const BackupRun& run, util::Instant started,
                            const RunOutcome& outcome);

// ---- the snapshot of an error-free run -------------------------------------------------------

struct PreparedSnapshot {
  std::filesystem::path backup_folder;
  store::Snapshot snapshot;
};

// The snapshot this run records if it ends without errors: when the job keeps versions, and in
// an add-only folder always, whose snapshots are its only record of what it holds. `key_id` is
// the run's key id when it encrypts. None otherwise. The snapshot is made out of `record`, which
// is left empty when there is one (the record is written before). `tree` is the run's folder
// tree record, when it gathered one.
std::optional<PreparedSnapshot> prepare_run_snapshot(
    const BackupRun& run, const std::filesystem::path& backup_folder,
    store::ManifestEntries&& record, std::optional<store::TreeExtras> tree,
    const store::ClashingPaths& clashing, const std::optional<std::string>& key_id,
    std::string_view run_id, util::Instant started, const crypto::Key32* key);

}  // namespace tuckvault::backup

namespace tuckvault::json {

template <>
struct Record<backup::BackupStartedPayload> {
  using P = backup::BackupStartedPayload;
  static constexpr std::string_view name = "BackupStartedPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),
      field("jobName", &P::job_name),
      field("backupType", &P::backup_type),
  };
};

template <>
struct Record<backup::ProgressPayload> {
  using P = backup::ProgressPayload;
  static constexpr std::string_view name = "ProgressPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),
      field("current", &P::current),
      field("total", &P::total),
      field("fileName", &P::file_name),
      field("percentage", &P::percentage),
      field("filesCopied", &P::files_copied),
      field("filesSkipped", &P::files_skipped),
  };
};

template <>
struct Record<backup::BackupErrorPayload> {
  using P = backup::BackupErrorPayload;
  static constexpr std::string_view name = "BackupErrorPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),       field("errorType", &P::error_type),
      field("filePath", &P::file_path), field("message", &P::message),
      field("severity", &P::severity),
  };
};

template <>
struct Record<backup::BackupWarningPayload> {
  using P = backup::BackupWarningPayload;
  static constexpr std::string_view name = "BackupWarningPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),
      field("message", &P::message),
  };
};

template <>
struct Record<backup::BackupCompletePayload> {
  using P = backup::BackupCompletePayload;
  static constexpr std::string_view name = "BackupCompletePayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),
      field("status", &P::status),
      field("filesCopied", &P::files_copied),
      field("filesSkipped", &P::files_skipped),
      field("errorsCount", &P::errors_count),
      field("errorMessages", &P::error_messages),
      field("cloudFilesUploaded", &P::cloud_files_uploaded),
      field("filesVerified", &P::files_verified),
      field("filesUnverifiable", &P::files_unverifiable),
      field("filesNotBackedUp", &P::files_not_backed_up).if_present(),
  };
};

template <>
struct Record<backup::BackupFailedPayload> {
  using P = backup::BackupFailedPayload;
  static constexpr std::string_view name = "BackupFailedPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),
      field("jobName", &P::job_name),
      field("message", &P::message),
  };
};

}  // namespace tuckvault::json
