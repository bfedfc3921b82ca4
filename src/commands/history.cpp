/*
 * Answers the window's requests about past backups: a health summary, a listing of records and the
 * removal of one record. Each command does its file work in one step on the blocking pool and
 * finds the history file's path before touching the history; if there is no path, that error's
 * sentence is the reply. No records are kept here between calls.
 */
#include "commands/history.hpp"

#include <utility>
#include <vector>

#include "state/history.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::commands {

namespace {
// A job's records when the window names no limit; the whole history has no such default.
constexpr std::size_t kJobRecordsByDefault = 50;

constexpr std::string_view kReadingHistory = "Reading the backup history";
constexpr std::string_view kRemovingRecord = "Removing a record from the backup history";

// The records a listing answers, newest first.
std::vector<state::BackupRecord> listed_records(const std::filesystem::path& path,
                                                const std::optional<std::string>& job_id,
                                                std::optional<std::uint64_t> limit) {
  if (job_id) return state::job_history(path, *job_id, limit.value_or(kJobRecordsByDefault));
  std::vector<state::BackupRecord> records = state::load_history(path).records;
  state::sort_newest_first(records);
  // Cut only after the sort, so the oldest records go: with 120 records and a limit of 20 the
  // newest 20 stay, and a limit of 0 gives an empty list. The size test keeps resize from padding
  // a short history with blank records.
  if (limit && records.size() > *limit) records.resize(*limit);
  return records;
}
}  // namespace

runs::Task<Reply> get_health_summary(const Context&) {
  auto step = blocking_reply(kReadingHistory, []() -> Reply {
    // The summary needs the jobs as they are now as well as the history, so the settings are
    // loaded in the same step.
    const settings::AppConfig config = state::load_config();
    const auto path = state::history_file_path();
    if (!path) return std::unexpected(path.error().text());
    return state::write_health_summary_compact(state::health_summary(*path, config.jobs));
  });
  co_return co_await std::move(step);
}

runs::Task<Reply> get_backup_history(const Context&, std::optional<std::string> job_id,
                                     std::optional<std::uint64_t> limit) {
  // The step runs on another thread, so it owns the job id and limit instead of referring to the
  // coroutine's arguments.
  auto step = blocking_reply(kReadingHistory, [job_id = std::move(job_id), limit]() -> Reply {
    const auto path = state::history_file_path();
    if (!path) return std::unexpected(path.error().text());
    return state::write_records_compact(listed_records(*path, job_id, limit));
  });
  co_return co_await std::move(step);
}

runs::Task<Reply> delete_history_record(const Context&, std::string record_id) {
  auto step = blocking_reply(kRemovingRecord, [record_id = std::move(record_id)]() -> Reply {
    const auto path = state::history_file_path();
    if (!path) return std::unexpected(path.error().text());
    if (auto removed = state::remove_history_record(*path, record_id); !removed)
      return std::unexpected(removed.error().text());
    return std::string(kNull);
  });
  co_return co_await std::move(step);
}

}  // namespace tuckvault::commands
