#include "commands/triggers.hpp"

#include <utility>

#include "runs/timers.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::commands {

namespace {
constexpr std::string_view kJobDisabled = "Job is disabled";
constexpr std::string_view kScheduleOff = "Schedule not enabled";
constexpr std::string_view kAutoSyncOff = "Auto-sync is not enabled for this job";

// Setting up a watcher walks the source folder to watch every folder in it.
constexpr std::string_view kStartingWatcher = "Starting to watch this job's folder";

// A new watcher for the job, or the sentence why it could not start.
runs::Task<std::expected<runs::WatcherHandle, std::string>> started_watcher(
    const Context& cx, const settings::BackupJob& job) {
  auto step = blocking_step(
      kStartingWatcher, [app = cx.app, job_id = job.id, spec = runs::watch_spec_of_job(job)] {
        return runs::start_folder_watcher(app, runs::system_timers(), job_id, spec);
      });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}
}  // namespace

runs::Task<Reply> start_scheduler(const Context& cx, std::string job_id) {
  auto job = find_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (!job->enabled) co_return std::unexpected(std::string(kJobDisabled));
  // A scheduled check alone is reason enough for a scheduler.
  if (!job->schedule.enabled && !job->verification.enabled)
    co_return std::unexpected(std::string(kScheduleOff));
  if (cx.schedulers->contains(job_id)) co_return std::string(kNull);
  auto handle =
      runs::start_job_scheduler(cx.app, runs::system_timers(), job->id, job->schedule,
                                job->last_scheduled_run, job->last_verification, job->verification);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // Another start may have registered one meanwhile: the newer stays, the other is stopped.
  if (auto displaced = cx.schedulers->replace(job_id, std::move(*handle))) displaced->stop();
  co_return std::string(kNull);
}

runs::Task<Reply> stop_scheduler(const Context& cx, std::string job_id) {
  runs::remove_scheduler(*cx.schedulers, job_id);
  co_return std::string(kNull);
}

runs::Task<Reply> start_watching_job(const Context& cx, std::string job_id) {
  auto job = find_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (!job->sources.empty()) co_return std::unexpected(std::string(kSeveralSourcesRefusal));
  if (!job->enabled) co_return std::unexpected(std::string(kJobDisabled));
  if (!job->auto_sync) co_return std::unexpected(std::string(kAutoSyncOff));
  if (cx.watchers->contains(job_id)) co_return std::string(kNull);
  auto start = started_watcher(cx, *job);
  auto handle = co_await std::move(start);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // Another start may have registered one meanwhile: the newer stays, and the other ends
  // without queuing what it had noticed.
  if (auto displaced = cx.watchers->replace(job_id, std::move(*handle)))
    displaced->stop(runs::WatcherCommand::Stop);
  co_return std::string(kNull);
}

runs::Task<Reply> stop_watching_job(const Context& cx, std::string job_id) {
  runs::remove_watcher(*cx.watchers, job_id, runs::WatcherCommand::Stop);
  co_return std::string(kNull);
}

runs::Task<Reply> get_watching_jobs(const Context& cx) {
  co_return reply_json(cx.watchers->job_ids());
}

runs::Task<Reply> start_all_watchers(const Context& cx) {
  const settings::AppConfig config = state::load_config();
  for (const settings::BackupJob& job : config.jobs) {
    // The sources list is not looked at here, as at start-up.
    if (!runs::wants_watcher(job) || cx.watchers->contains(job.id)) continue;
    auto start = started_watcher(cx, job);
    auto handle = co_await std::move(start);
    if (!handle) continue;
    // One registered meanwhile is kept, and this one is stopped.
    if (auto extra = cx.watchers->keep_unless_present(job.id, std::move(*handle)))
      extra->stop(runs::WatcherCommand::Stop);
  }
  co_return std::string(kNull);
}

}  // namespace tuckvault::commands
