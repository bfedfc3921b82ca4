#include "state/history.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/json/text_in.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kModule = "history";
constexpr std::int64_t kHealthyBelowSecs = 90'000;   // 25 hours
constexpr std::int64_t kCriticalFromSecs = 262'800;  // 73 hours

// Guards every change of the file, from before its load to after its save. A std::mutex is
// released when its holder unwinds, so a failed change never blocks the next one.
std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

// The loader's outcome as a document; the caller says what an unreadable file gives.
template <class OnUnreadable>
std::expected<HistoryFile, HistoryError> from_load(StateLoad<HistoryFile> load,
                                                   OnUnreadable on_unreadable) {
  return std::visit(
      [&](auto&& outcome) -> std::expected<HistoryFile, HistoryError> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, Loaded<HistoryFile>> ||
                      std::is_same_v<T, Recovered<HistoryFile>>)
          return std::move(outcome.document);
        else if constexpr (std::is_same_v<T, Unreadable>)
          return on_unreadable(outcome.error);
        else  // Missing, or Damaged with no usable ".bak" (already copied aside by the loader)
          return HistoryFile{};
      },
      std::move(load));
}

std::expected<void, HistoryError> create_parent(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(HistoryError{HistoryError::Kind::create_dir, ec.message()});
  return {};
}

// Drops, for every job, the records before its last kMaxRecordsPerJob, keeping the order of the
// rest: one walk from the end with a count per job, then one compaction only when needed.
void cap_per_job(std::vector<BackupRecord>& records) {
  std::unordered_map<std::string_view, std::size_t> seen;
  std::vector<bool> drop(records.size(), false);
  bool any = false;
  for (std::size_t i = records.size(); i-- > 0;)
    if (++seen[records[i].job_id] > kMaxRecordsPerJob) drop[i] = any = true;
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!drop[i]) {
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
  records.resize(kept);
}

void cap_total(std::vector<BackupRecord>& records) {
  if (records.size() <= kMaxRecordsTotal) return;
  records.erase(records.begin(),
                records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxRecordsTotal));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

enum class Grade { healthy, warning, critical };

Grade grade_of(const BackupRecord& latest, util::Instant now) {
  const auto started = util::parse_rfc3339(latest.started_at);
  if (!started) return Grade::critical;
  const std::int64_t age = util::whole_seconds_between(*started, now);
  if (age < kHealthyBelowSecs) return latest.status == "success" ? Grade::healthy : Grade::warning;
  if (age < kCriticalFromSecs) return Grade::warning;
  return latest.status == "partial_failure" ? Grade::warning : Grade::critical;
}

std::string_view cadence_word(runs::ScheduleType type) {
  switch (type) {
    case runs::ScheduleType::Daily:
      return "Daily";
    case runs::ScheduleType::Weekly:
      return "Weekly";
    case runs::ScheduleType::Monthly:
      return "Monthly";
  }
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
  std::filesystem::path path = config_file_path();
  path.replace_filename(kHistoryFileName);
  if (auto made = create_parent(path); !made) return std::unexpected(made.error());
  return path;
}

std::expected<HistoryFile, std::string> parse_history_file(std::string_view bytes) {
  auto file = json::read_text<HistoryFile>(bytes);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::expected<std::string, HistoryError> serialize_history_file(const HistoryFile& file) {
  std::string text = json::write_pretty(file);
  // The writer copies text as it stands; bytes that are not UTF-8 would give a file the reader
  // refuses, and the next change would start over from the ".bak" copy or an empty history.
  if (!json::is_valid_utf8(text))
    return std::unexpected(
        HistoryError{HistoryError::Kind::serialize, "a text in the history is not valid UTF-8"});
  return text;
}

std::string write_record_compact(const BackupRecord& record) { return json::write_compact(record); }

std::string write_records_compact(std::span<const BackupRecord> records) {
  json::Writer w(false);
  w.begin_array();
  for (const BackupRecord& r : records) json::Codec<BackupRecord>::write(w, r);
  w.end_array();
  return w.take();
}

HistoryFile load_history(const std::filesystem::path& path) {
  auto file =
      from_load(load_state_file(path, parse_history_file),
                [&](const std::string& reason) -> std::expected<HistoryFile, HistoryError> {
                  log::error(kModule, "history.json could not be read; using last-known-good",
                             {{"error", reason}});
                  return read_bak_copy(path, parse_history_file).value_or(HistoryFile{});
                });
  return std::move(*file);
}

std::expected<HistoryFile, HistoryError> load_history_for_update(
    const std::filesystem::path& path) {
  return from_load(load_state_file(path, parse_history_file),
                   [](const std::string& reason) -> std::expected<HistoryFile, HistoryError> {
                     return std::unexpected(HistoryError{HistoryError::Kind::unreadable, reason});
                   });
}

std::expected<void, HistoryError> save_history(const std::filesystem::path& path,
                                               const HistoryFile& file) {
  auto text = serialize_history_file(file);
  if (!text) return std::unexpected(text.error());
  if (auto made = create_parent(path); !made) return made;
  if (auto written = write_file_atomically(path, *text); !written)
    return std::unexpected(HistoryError{HistoryError::Kind::persist, written.error().text()});
  return {};
}

std::expected<void, HistoryError> add_history_record(const std::filesystem::path& path,
                                                     BackupRecord record) {
  log::info(kModule, "Adding backup record to history",
            {{"record_id", record.id}, {"job_id", record.job_id}, {"status", record.status}});
  std::lock_guard lock(history_lock());
  auto file = load_history_for_update(path);
  if (!file) return std::unexpected(file.error());
  file->records.push_back(std::move(record));
  cap_per_job(file->records);
  cap_total(file->records);
  return save_history(path, *file);
}

std::expected<void, HistoryError> remove_history_record(const std::filesystem::path& path,
                                                        std::string_view record_id) {
  std::lock_guard lock(history_lock());
  auto file = load_history_for_update(path);
  if (!file) return std::unexpected(file.error());
  std::erase_if(file->records, [&](const BackupRecord& r) { return r.id == record_id; });
  return save_history(path, *file);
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
  HistoryFile file = load_history(path);
  std::vector<BackupRecord> mine;
  for (BackupRecord& r : file.records)
    if (r.job_id == job_id) mine.push_back(std::move(r));
  sort_newest_first(mine);
  if (mine.size() > limit) mine.resize(limit);
  return mine;
}

HealthSummary health_summary(const std::filesystem::path& path,
                             std::span<const settings::BackupJob> jobs) {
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
  std::map<std::string, std::pair<util::Instant, std::string_view>> earliest;
  for (const BackupRecord& r : records) {
    const auto started = util::parse_rfc3339(r.started_at);
    if (!started) continue;
    auto [it, added] = earliest.try_emplace(r.job_id, *started, r.started_at);
    if (!added && *started < it->second.first) it->second = {*started, r.started_at};
  }
  std::map<std::string, std::string> out;
  for (const auto& [job_id, entry] : earliest) out.emplace(job_id, std::string(entry.second));
  return out;
}

}  // namespace tuckvault::state
