/*
 * Writes the results of a finished run into the settings and reports what could not be written.
 * Each stamp function builds an edit of the configuration and passes it to change_settings, which
 * runs it on the blocking pool and turns either kind of failure into text. Some functions return
 * that text to the caller, while record_complete_backup logs it and sends a warning itself.
 * check_drive_release saves nothing: it looks at the registered and waiting runs and sends
 * notices.
 */
#include "runs/run_records.hpp"

#include <algorithm>
#include <utility>

#include "backup/outcome.hpp"
#include "runs/queue.hpp"
#include "runs/stamps.hpp"
#include "state/job_edits.hpp"
#include "state/logging.hpp"
#include "state/notifications.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::runs {

namespace log = state::log;

namespace {

constexpr std::string_view kRunRecordsModule = "run_records";

// One settings change on the blocking pool, its failure as text.
template <class Change>
Task<std::expected<void, std::string>> change_settings(Change change) {
  // Made before it is awaited (see runtime.hpp on lambdas that own what they capture).
  auto save =
      run_blocking([edit = std::move(change)]() mutable { return state::update_config(edit); });
  // Two results are nested here: the outer one says whether the blocking task finished, the inner
  // one whether update_config accepted the change. The outer must be tested first, since *done is
  // only valid when it holds a value.
  auto done = co_await std::move(save);
  if (!done) co_return std::unexpected("Saving settings did not finish: " + done.error().reason);
  if (!*done) co_return std::unexpected(done->error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace

Task<std::expected<void, std::string>> record_run_time(std::string job_id, std::string trigger,
                                                       std::string time, bool covers_auto) {
  // Captures by copy, because the edit runs later on another thread. The qualified call inside
  // picks the overload that takes the configuration, not this coroutine.
  auto change = change_settings([=](settings::AppConfig& config) {
    runs::record_run_time(config, job_id, trigger, covers_auto, time);
  });
  co_return co_await std::move(change);
}

void warn_run_time_not_saved(const AppHandle& app, std::string_view job_id,
                             std::string_view error) {
  log::warn(kRunRecordsModule, "Backup finished but its timestamp was not saved",
            {{"job_id", job_id}, {"error", error}});
  app.send(backup::BackupWarningPayload{
      std::string(job_id),
      "The backup finished, but its \"last backup\" time could not be saved. " +
          std::string(error)});
}

Task<void> record_complete_backup(AppHandle app, std::string job_id) {
  // Taken before the change is handed over, so time spent waiting for the pool does not shift the
  // stamp.
  const std::string time = stamp_now(app.clock());
  auto change = change_settings([=](settings::AppConfig& config) {
    // The job may have been deleted while its backup ran; the edit then changes nothing.
    if (settings::BackupJob* job = state::find_job(config, job_id)) job->last_success = time;
  });
  auto saved = co_await std::move(change);
  if (saved) co_return;
  log::warn(kRunRecordsModule, "A complete backup was not recorded as complete",
            {{"job_id", job_id}, {"error", saved.error()}});
  app.send(backup::BackupWarningPayload{
      job_id,
      "The backup is complete, but that could not be saved, so TuckVault may say it is "
      "overdue. " +
          saved.error()});
}

Task<std::expected<void, std::string>> save_source_dates(std::string job_id,
                                                         std::vector<std::string> source_ids,
                                                         std::string time) {
  // Returns before the pool is involved, so no settings write happens for nothing.
  if (source_ids.empty()) co_return std::expected<void, std::string>{};
  auto change = change_settings([=](settings::AppConfig& config) {
    settings::BackupJob* job = state::find_job(config, job_id);
    if (job == nullptr) return;
    for (settings::Source& source : job->sources)
      if (std::ranges::find(source_ids, source.id) != source_ids.end()) source.last_success = time;
  });
  co_return co_await std::move(change);
}

Task<std::expected<void, std::string>> save_backup_all_stamps(std::vector<std::string> job_ids,
                                                              std::string time) {
  auto change = change_settings([=](settings::AppConfig& config) {
    // Every job with a listed id, not only the first: ids are meant to be unique, and a
    // duplicate that Backup All ran should not be left looking overdue.
    for (settings::BackupJob& job : config.jobs)
      if (std::ranges::find(job_ids, job.id) != job_ids.end()) {
        // Both fields change in one edit, so the time is never saved without its matching type.
        job.last_backup = time;
        job.last_backup_type = std::string(kBackupTypeManual);
      }
  });
  co_return co_await std::move(change);
}

void check_drive_release(const AppHandle& app, BackupState& state, std::string_view job_id,
                         std::string_view job_name,
                         const std::optional<std::string>& destination_uuid, bool power_off,
                         const HomeAssistantNotice& home_assistant) {
  // Nothing is said unless the job both names a destination drive and asks for it to be powered
  // off.
  if (!destination_uuid || !power_off) return;
  // The temporary guard is released at the end of this statement, before the queue is locked
  // below. The queue is consulted only when no run is registered.
  bool busy = !state.lock()->runs.empty();
  if (!busy)
    if (const auto& queue = app.run_queue()) busy = !queue->lock()->waiting.empty();
  if (!busy) return;
  state::notify_drive_release(app.notices(), job_id, job_name, kDriveLeftConnected, false);
  if (home_assistant) home_assistant(kDriveLeftConnected);
}

}  // namespace tuckvault::runs
