// The run history "history.json", beside "config.json": one BackupRecord per finished backup run,
// oldest added first, and the two reductions the dashboard and the overdue reminder draw from it.
//
// The file is read through the state-file loader (a damaged file falls back to its ".bak" copy
// and is copied aside once) and written whole through the atomic writer. Changes (adding with
// its caps, removing) run under one process-wide lock, the history lock, from before the load to
// after the save, so no record added by one task is lost to another's rewrite. Readers take no
// lock: every save replaces the file by a rename, so they see it before or after a change, whole.
// Reads for display share one load of the file while it stays unchanged (state/read_cache.hpp),
// so the window's request for each job's records in turn parses the file once, not once a job.
//
// The caps keep, per job, the 500 records added last, and in all the 10,000 added last; "last"
// is the position in the file, not a time in the records.
//
// Everything here but the parse, write and first_run_per_job steps blocks on file access.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/job.hpp"
#include "state/document.hpp"
#include "util/json/record.hpp"
#include "util/time_text.hpp"

namespace tuckvault::state {

inline constexpr std::string_view kHistoryFileName = "history.json";
inline constexpr std::uint32_t kHistoryFileVersion = 1;
inline constexpr std::size_t kMaxRecordsPerJob = 500;
inline constexpr std::size_t kMaxRecordsTotal = 10'000;

// One finished run.
struct BackupRecord {
  std::string id;  // the run's id
  std::string job_id;
  std::string job_name;    // at the time of the run
  std::string started_at;  // RFC 3339; the backup run writes UTC
  std::optional<std::string> completed_at;
  std::uint64_t duration_secs = 0;
  std::string backup_type;  // "manual", "auto" or "scheduled"; any text is read
  std::string status;  // "success", "partial_failure", "failed" or "cancelled"; any text is read
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
  std::vector<std::string> error_messages;
  // Stored names of copies the run left in the backup folder that its record stopped naming (of
  // files since renamed or deleted in the source); written only when not empty.
  std::vector<std::string> copied_files;
  std::string source_path;
  std::string destination_path;  // empty for a job that copies to the cloud only
  std::uint64_t cloud_files_uploaded = 0;
  std::optional<std::uint64_t> bytes_copied;    // none in records older than the key
  std::optional<std::uint64_t> files_verified;  // none when the run did not read back
  // Files and folders of the source the run could not back up, and the first of them by path
  // below the source (a folder's ending in "/"); written only when there were any.
  std::optional<std::uint64_t> files_not_backed_up;
  std::vector<std::string> not_backed_up;

  friend bool operator==(const BackupRecord&, const BackupRecord&) = default;
};

// The root of "history.json". The version is kept as read and written back unchanged.
struct HistoryFile {
  std::uint32_t version = kHistoryFileVersion;
  std::vector<BackupRecord> records;  // oldest added first

  friend bool operator==(const HistoryFile&, const HistoryFile&) = default;
};

struct HistoryError {
  using Kind = DocumentError::Kind;
  Kind kind;
  std::string reason;

  std::string text() const;
};

// The path of "history.json", creating its folder with any missing parents (on every call).
[[nodiscard]] std::expected<std::filesystem::path, HistoryError> history_file_path();

// The document from the file's bytes, or the JSON reader's message with its position. It is the
// document reader handed to the state-file loader.
[[nodiscard]] std::expected<HistoryFile, std::string> parse_history_file(std::string_view bytes);

// The file's text: indented by two spaces, no line feed after the closing brace. It refuses a
// document holding text that is not UTF-8 (an OS message or a file name taken over raw), which
// would be written out as a file that no longer parses.
[[nodiscard]] std::expected<std::string, HistoryError> serialize_history_file(const HistoryFile& file);

// The compact forms the window receives: one record, and a list of records as a JSON array.
std::string write_record_compact(const BackupRecord& record);
std::string write_records_compact(std::span<const BackupRecord> records);

// For display: the file's document, or its ".bak" document when the file is damaged; an empty
// history when there is neither. A file that cannot be read is logged and its ".bak" copy (or an
// empty history) is used. Never fails. Loads of an unchanged file share one read.
HistoryFile load_history(const std::filesystem::path& path);
// For a change, inside the history lock: as load_history, but a file that cannot be read is
// refused, so the change that follows cannot replace records it never saw.
[[nodiscard]] std::expected<HistoryFile, HistoryError> load_history_for_update(const std::filesystem::path& path);
// Writes the document (creating the folder), inside the history lock. The ".bak" copy is left to
// the next good load.
[[nodiscard]] std::expected<void, HistoryError> save_history(const std::filesystem::path& path,
                                               const HistoryFile& file);

// Appends the record, then applies the caps to every job and to the whole file, and saves.
[[nodiscard]] std::expected<void, HistoryError> add_history_record(const std::filesystem::path& path,
                                                     BackupRecord record);
// Removes every record whose id is `record_id` and saves, also when none matched (a missing file
// is then created, empty).
[[nodiscard]] std::expected<void, HistoryError> remove_history_record(const std::filesystem::path& path,
                                                        std::string_view record_id);
// The job's records, greatest `startedAt` text first (equal ones in file order), at most `limit`.
std::vector<BackupRecord> job_history(const std::filesystem::path& path, std::string_view job_id,
                                      std::size_t limit);
// The order job_history lists records in, for listings of several jobs.
void sort_newest_first(std::vector<BackupRecord>& records);

// ---- health summary and run digests --------------------------------------------------------

// The dashboard's summary: every job graded by its most recent run.
struct HealthSummary {
  std::uint32_t total_jobs = 0;
  std::uint32_t healthy = 0;
  std::uint32_t warning = 0;
  std::uint32_t critical = 0;
  std::uint64_t total_files_backed = 0;       // files copied + uploaded by each job's latest run
  std::optional<std::string> next_scheduled;  // "Daily at 02:00": the first schedule switched on

  friend bool operator==(const HealthSummary&, const HealthSummary&) = default;
};

// A run younger than 25 hours is healthy when it succeeded; up to 73 hours any run is a warning;
// older, only a partial failure stays a warning. A job with no run, or whose latest `startedAt`
// is not a time, is critical. Never fails.
HealthSummary health_summary(const std::filesystem::path& path,
                             std::span<const settings::BackupJob> jobs);
// health_summary with the current time given.
HealthSummary health_summary(const std::filesystem::path& path,
                             std::span<const settings::BackupJob> jobs, util::Instant now);

std::string write_health_summary_compact(const HealthSummary& summary);

// Each job's earliest run: job id → that run's `startedAt` text as stored. Times are compared as
// instants, offsets included; of equal instants the first met stays. Records whose `startedAt`
// is not a time are left out.
std::map<std::string, std::string> first_run_per_job(std::span<const BackupRecord> records);

}  // namespace tuckvault::state

namespace tuckvault::json {

template <>
struct Record<state::BackupRecord> {
  using R = state::BackupRecord;
  static constexpr std::string_view name = "BackupRecord";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("jobId", &R::job_id).required(),
      field("jobName", &R::job_name).required(),
      field("startedAt", &R::started_at).required(),
      field("completedAt", &R::completed_at),
      field("durationSecs", &R::duration_secs).required(),
      field("backupType", &R::backup_type).required(),
      field("status", &R::status).required(),
      field("filesCopied", &R::files_copied).required(),
      field("filesSkipped", &R::files_skipped).required(),
      field("errorsCount", &R::errors_count).required(),
      field("errorMessages", &R::error_messages).required(),
      field("copiedFiles", &R::copied_files).if_not_empty(),
      field("sourcePath", &R::source_path).required(),
      field("destinationPath", &R::destination_path).required(),
      field("cloudFilesUploaded", &R::cloud_files_uploaded),
      field("bytesCopied", &R::bytes_copied),
      field("filesVerified", &R::files_verified),
      field("filesNotBackedUp", &R::files_not_backed_up).if_present(),
      field("notBackedUp", &R::not_backed_up).if_not_empty(),
  };
  // `completedAt` may be null but not left off in the array form: only the trailing values
  // from `cloudFilesUploaded` on have defaults there.
  static constexpr std::size_t array_required = 15;
};

template <>
struct Record<state::HistoryFile> {
  using R = state::HistoryFile;
  static constexpr std::string_view name = "HistoryFile";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("records", &R::records).required(),
  };
};

template <>
struct Record<state::HealthSummary> {
  using R = state::HealthSummary;
  static constexpr std::string_view name = "HealthSummary";
  static constexpr auto fields = std::tuple{
      field("totalJobs", &R::total_jobs),
      field("healthy", &R::healthy),
      field("warning", &R::warning),
      field("critical", &R::critical),
      field("totalFilesBacked", &R::total_files_backed),
      field("nextScheduled", &R::next_scheduled),
  };
};

}  // namespace tuckvault::json
