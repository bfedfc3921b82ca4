/*
 * Keeps the records of backup runs in one JSON document and works out job listings, health grades
 * and first runs from them. Loads and saves go through the shared kHistory document object, and
 * as_history turns its errors into HistoryError. A new record is appended inside kHistory.update
 * and then capped, so the position in the file decides what is dropped. Listings and grades read a
 * shared load instead and order by the startedAt text: health_summary asks job_history for one
 * record per job and grades that.
 */
#include "state/history.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "state/document.hpp"
#include "state/logging.hpp"
#include "util/json/text_in.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kHistoryModule = "history";
// Both limits are the first second of the next band: an age of 89,999 seconds is still below this
// one, 90,000 is not.
constexpr std::int64_t kHealthyBelowSecs = 90'000;   // 25 hours
constexpr std::int64_t kCriticalFromSecs = 262'800;  // 73 hours

// Its log line of an unreadable file has never named the path: the file's name is fixed.
const StateDocument<HistoryFile> kHistory({.file_name = kHistoryFileName,
                                           .module = kHistoryModule,
                                           .not_utf8 = "a text in the history is not valid UTF-8",
                                           .log_path = false},
                                          parse_history_file);

HistoryError history_error(DocumentError e) { return HistoryError{e.kind, std::move(e.reason)}; }

// Passes a value on by moving it out of the result. The void form needs its own branch, as there
// is no value to take.
template <class T>
std::expected<T, HistoryError> as_history(std::expected<T, DocumentError> r) {
  if (!r) return std::unexpected(history_error(std::move(r.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

void cap_per_job(std::vector<BackupRecord>& records) {
  keep_last_per_key(records, kMaxRecordsPerJob,
                    [](const BackupRecord& r) -> std::string_view { return r.job_id; });
}

void cap_total(std::vector<BackupRecord>& records) {
  // Leaving here also keeps the unsigned subtraction below from wrapping. With 10,003 records the
  // first 3, the oldest added, are erased.
  if (records.size() <= kMaxRecordsTotal) return;
  records.erase(records.begin(),
                records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxRecordsTotal));
}

// Compares b with the room left above a before adding, since an unsigned sum would wrap to a small
// number. With a one below the maximum, b = 1 gives the maximum and b = 2 is held there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

enum class Grade { healthy, warning, critical };

// Age is tested before status, so the same status can grade differently over time. A success 30
// hours old (108,000 seconds) is a warning and one 80 hours old (288,000 seconds) is critical,
// while a partial failure of 80 hours is still a warning.
Grade grade_of(const BackupRecord& latest, util::Instant now) {
  const auto started = util::parse_rfc3339(latest.started_at);
  if (!started) return Grade::critical;
  const std::int64_t age = util::whole_seconds_between(*started, now);
  if (age < kHealthyBelowSecs) return latest.status == "success" ? Grade::healthy : Grade::warning;
  if (age < kCriticalFromSecs) return Grade::warning;
  return latest.status == "partial_failure" ? Grade::warning : Grade::critical;
}

std::string_view cadence_word(settings::ScheduleType type) {
  switch (type) {
    case settings::ScheduleType::Daily:
      return "Daily";
    case settings::ScheduleType::Weekly:
      return "Weekly";
    case settings::ScheduleType::Monthly:
      return "Monthly";
  }
  // Reached by a value that no case names, so the summary text still gets a word.
  return "Daily";
}

}  // namespace

std::string HistoryError::text() const {
  switch (kind) {
    case Kind::create_dir:
      return "Failed to create history directory: " + reason;
    case Kind::unreadable:
      return "History could not be read, so it was not updated (another program may be holding "
             "the file open): " +
             reason;
    case Kind::serialize:
      return "Failed to serialize history: " + reason;
    case Kind::persist:
      return "Failed to persist history: " + reason;
  }
  return reason;
}

std::expected<std::filesystem::path, HistoryError> history_file_path() {
  return as_history(kHistory.path());
}

std::expected<HistoryFile, std::string> parse_history_file(std::string_view bytes) {
  auto file = json::read_text<HistoryFile>(bytes);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::expected<std::string, HistoryError> serialize_history_file(const HistoryFile& file) {
  return as_history(kHistory.serialize(file));
}

std::string write_record_compact(const BackupRecord& record) { return json::write_compact(record); }

std::string write_records_compact(std::span<const BackupRecord> records) {
  json::Writer w(false);
  w.begin_array();
  // The array is opened and closed outside the loop, so an empty span still gives an array.
  for (const BackupRecord& r : records) json::Codec<BackupRecord>::write(w, r);
  w.end_array();
  return w.take();
}

HistoryFile load_history(const std::filesystem::path& path) { return *kHistory.load_shared(path); }

std::expected<HistoryFile, HistoryError> load_history_for_update(
    const std::filesystem::path& path) {
  return as_history(kHistory.load_for_update(path));
}

std::expected<void, HistoryError> save_history(const std::filesystem::path& path,
                                               const HistoryFile& file) {
  return as_history(kHistory.save(path, file));
}

std::expected<void, HistoryError> add_history_record(const std::filesystem::path& path,
                                                     BackupRecord record) {
  // Logged before the update because the lambda moves the record away. The line therefore appears
  // even when the save then fails.
  log::info(kHistoryModule, "Adding backup record to history",
            {{"record_id", record.id}, {"job_id", record.job_id}, {"status", record.status}});
  return as_history(kHistory.update(path, [&](HistoryFile& file) {
    file.records.push_back(std::move(record));
    // The per-job cap runs first, so one job's surplus does not push out the records of others.
    // With 501 records of one job and 9,500 of others, it leaves 500 + 9,500 = 10,000 and the
    // total cap removes nothing.
    cap_per_job(file.records);
    cap_total(file.records);
    return true;
  }));
}

std::expected<void, HistoryError> remove_history_record(const std::filesystem::path& path,
                                                        std::string_view record_id) {
  return as_history(kHistory.update(path, [&](HistoryFile& file) {
    std::erase_if(file.records, [&](const BackupRecord& r) { return r.id == record_id; });
    return true;
  }));
}

void sort_newest_first(std::vector<BackupRecord>& records) {
  // Byte order of the texts (std::string compares as unsigned char, a prefix first); the backup
  // run writes one UTC form, so this is time order.
  std::stable_sort(
      records.begin(), records.end(),
      [](const BackupRecord& a, const BackupRecord& b) { return a.started_at > b.started_at; });
}

std::vector<BackupRecord> job_history(const std::filesystem::path& path, std::string_view job_id,
                                      std::size_t limit) {
  // The shared document is held for the whole scan, so just the records of this job are copied.
  const auto file = kHistory.load_shared(path);
  std::vector<BackupRecord> mine;
  for (const BackupRecord& r : file->records)
    if (r.job_id == job_id) mine.push_back(r);
  sort_newest_first(mine);
  // Cutting after the sort is what makes the limit keep the newest records and not the first in
  // the file.
  if (mine.size() > limit) mine.resize(limit);
  return mine;
}

HealthSummary health_summary(const std::filesystem::path& path,
                             std::span<const settings::BackupJob> jobs) {
  // The clock is read once, so all jobs are graded against the same instant.
  return health_summary(path, jobs, util::now_instant());
}

HealthSummary health_summary(const std::filesystem::path& path,
                             std::span<const settings::BackupJob> jobs, util::Instant now) {
  HealthSummary summary;
  summary.total_jobs = static_cast<std::uint32_t>(jobs.size());
  for (const settings::BackupJob& job : jobs) {
    const std::vector<BackupRecord> latest = job_history(path, job.id, 1);
    const Grade grade = latest.empty() ? Grade::critical : grade_of(latest.front(), now);
    if (!latest.empty()) {
      // Counts the latest run whatever its status or age. Both additions saturate, as the counts
      // come from the file and may be of any size.
      summary.total_files_backed = saturating_add(
          summary.total_files_backed,
          saturating_add(latest.front().files_copied, latest.front().cloud_files_uploaded));
    }
    switch (grade) {
      case Grade::healthy:
        ++summary.healthy;
        break;
      case Grade::warning:
        ++summary.warning;
        break;
      case Grade::critical:
        ++summary.critical;
        break;
    }
    // The first schedule switched on, whether or not its job is.
    if (!summary.next_scheduled && job.schedule.enabled)
      summary.next_scheduled =
          std::string(cadence_word(job.schedule.schedule_type)) + " at " + job.schedule.time;
  }
  return summary;
}

std::string write_health_summary_compact(const HealthSummary& summary) {
  return json::write_compact(summary);
}

std::map<std::string, std::string> first_run_per_job(std::span<const BackupRecord> records) {
  // The views point into `records`, which outlives this map; the texts that win are copied into
  // strings at the end.
  std::map<std::string, std::pair<util::Instant, std::string_view>> earliest;
  for (const BackupRecord& r : records) {
    const auto started = util::parse_rfc3339(r.started_at);
    if (!started) continue;
    // try_emplace leaves an existing entry alone, and the strict comparison then replaces it only
    // for an earlier instant. A start of 01:00 at +02:00 is 23:00 UTC of the day before, so it
    // beats 00:00 UTC although its text is greater.
    auto [it, added] = earliest.try_emplace(r.job_id, *started, r.started_at);
    if (!added && *started < it->second.first) it->second = {*started, r.started_at};
  }
  std::map<std::string, std::string> out;
  for (const auto& [job_id, entry] : earliest) out.emplace(job_id, std::string(entry.second));
  return out;
}

}  // namespace tuckvault::state
