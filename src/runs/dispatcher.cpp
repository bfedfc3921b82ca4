/*
 * Works off the run queue one run at a time. The dispatcher loop waits for a wake-up or its time
 * limit, then spawns a task for each run it takes; that task reads the job afresh and either makes
 * a scheduled check or calls the backup body it was given. An optional QueuedRun travels back up
 * as the answer: empty means the run is finished with, a value means it must return to the line. A
 * crash surfaces at the join, where it is reported and the loop carries on.
 */
#include "runs/dispatcher.hpp"

#include <utility>

#include "backup/outcome.hpp"
#include "crypto/keyload.hpp"
#include "restore/checks.hpp"
#include "restore/verification.hpp"
#include "runs/key_fetch.hpp"
#include "runs/stamps.hpp"
#include "state/job_edits.hpp"
#include "state/logging.hpp"
#include "state/notifications.hpp"
#include "state/settings_store.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tuckvault::runs {

namespace log = state::log;

namespace {

constexpr std::string_view kDispatcherModule = "dispatcher";

// Text without the marker comes back as it is; "busy: X" becomes "X". The result views the
// caller's string, so that string must outlive it.
std::string_view without_busy_marker(std::string_view reason) {
  if (reason.starts_with(kBusyMarker)) reason.remove_prefix(kBusyMarker.size());
  return reason;
}

using util::trimmed;

// The scheduled check of a job: the rolling check under a check claim, its record, the
// last_verification stamp, and a notice only when it found a problem.
Task<std::optional<QueuedRun>> run_scheduled_check(AppHandle app,
                                                   std::shared_ptr<BackupState> state,
                                                   QueuedRun run, settings::BackupJob job) {
  const std::string folder = job.destination_path ? trimmed(*job.destination_path) : "";
  if (folder.empty()) {
    log::info(kDispatcherModule, "Queued check dropped: this job has no backup folder",
              {{"job_id", job.id}});
    co_return std::nullopt;
  }
  if (!job.sources.empty()) {
    log::info(kDispatcherModule, "Queued check dropped: this job backs up several sources",
              {{"job_id", job.id}});
    co_return std::nullopt;
  }
  if (!job.verification.enabled) {
    log::info(kDispatcherModule, "Queued check dropped: checking is switched off",
              {{"job_id", job.id}});
    co_return std::nullopt;
  }
  // The claim gets a copy of this source and the check gets its token. Copies share one stop
  // state, so cancelling through the registry reaches the running check.
  std::stop_source cancel;
  auto claim = claim_folder_for_check(state, job, cancel);
  // A refused check gives its run back, so the dispatcher puts it in the line again; the drops
  // above give back nothing.
  if (!claim) {
    log::info(kDispatcherModule, "Queued check is waiting for the run in its way",
              {{"job_id", job.id}, {"reason", without_busy_marker(claim.error())}});
    co_return run;
  }
  std::optional<FolderClaim> held(std::move(*claim));
  const std::string started_at = stamp_now(app.clock());
  std::optional<crypto::Key32> key;
  if (const auto& sessions = app.key_sessions()) {
    auto look_up =
        app.blocking([folder, sessions] { return crypto::held_key_for_folder(folder, *sessions); });
    auto held = co_await std::move(look_up);
    if (held) key = std::move(*held);
  }
  auto check = app.blocking([&app, &job, &folder, &key, cancel] {
    state::OperationContext ctx;
    ctx.events = app.event_sink();
    ctx.cancel = cancel.get_token();
    return restore::run_rolling_check(ctx, job.id, folder, job.verification.share_percent,
                                      key ? &*key : nullptr);
  });
  auto checked = co_await std::move(check);
  held.reset();  // the claim is freed before anything is recorded
  // Two layers can fail: the outer one when the task itself did not finish, the inner one with the
  // check's own message. Both are folded into one error text.
  std::expected<state::VerificationResult, std::string> result =
      checked
          ? std::move(*checked)
          : std::unexpected(unfinished_task_message("The scheduled check", checked.error().reason));
  if (!result) {
    log::warn(kDispatcherModule, "Scheduled check did not finish",
              {{"job_id", job.id}, {"error", result.error()}});
    co_return std::nullopt;
  }
  restore::CheckRecord record;
  record.id = util::uuid_v4();
  record.job_id = job.id;
  record.started_at = started_at;
  record.duration_secs = result->duration_secs;
  record.trigger = std::string(restore::kTriggerScheduled);
  record.kind = std::string(restore::kKindChecksums);
  record.found_a_problem = state::found_a_problem(*result);
  record.checksums = *result;
  // Read out now because the record is moved into the task below, while the notice comes last.
  const bool problem = record.found_a_problem;
  // Tasks that own copies are made before they are awaited (see runtime.hpp).
  auto keep = app.blocking(
      [kept = std::move(record)]() mutable { restore::keep_check_record(std::move(kept)); });
  co_await std::move(keep);

  // Looks the job up again inside the update, since the settings may have changed while the check
  // ran; a job deleted meanwhile gets no stamp.
  auto stamp = app.blocking([job_id = job.id, &clock = app.clock()] {
    return state::update_config([&](settings::AppConfig& config) {
      if (settings::BackupJob* j = state::find_job(config, job_id))
        j->last_verification = stamp_now(clock);
    });
  });
  auto stamped = co_await std::move(stamp);
  std::optional<std::string> stamp_error;
  if (!stamped)
    stamp_error = "Saving settings did not finish: " + stamped.error().reason;
  else if (!*stamped)
    stamp_error = stamped->error().text();
  if (stamp_error)
    log::warn(kDispatcherModule, "A check finished but its stamp could not be saved",
              {{"job_id", job.id}, {"error", *stamp_error}});
  if (problem) state::notify_check_failed(app.notices(), job.id, job.name);
  co_return std::nullopt;
}

}  // namespace

std::optional<settings::BackupJob> find_job_copy(std::span<const settings::BackupJob> jobs,
                                                 std::string_view job_id) {
  for (const settings::BackupJob& job : jobs)
    if (job.id == job_id && job.enabled) return job;
  return std::nullopt;
}

Task<void> resume_saved_queue(std::shared_ptr<RunQueue> queue,
                              std::chrono::steady_clock::duration delay) {
  co_await sleep_for(delay);
  auto load = run_blocking([queue] { return load_saved_queue(*queue); });
  auto waiting = co_await std::move(load);
  if (waiting && *waiting > 0)
    log::info(kDispatcherModule,
              "Picked up backups that were still waiting when TuckVault last stopped",
              {{"waiting", *waiting}});
}

Task<void> run_queue_dispatcher(AppHandle app, std::shared_ptr<RunQueue> queue,
                                std::shared_ptr<BackupState> state, QueuedBackupBody body,
                                std::stop_token stop, std::chrono::steady_clock::duration look) {
  while (!stop.stop_requested()) {
    co_await queue->wake().wait_for(look);
    // A stop is noticed here and at the loop head, so a pass already begun works through its runs
    // first.
    if (stop.stop_requested()) break;
    // The count is taken once, and the lock is released at the end of this statement. Runs handed
    // back during the pass do not raise it: with two waiting and both refused, two attempts are
    // made and the loop goes back to waiting, instead of retrying a busy folder without pause.
    const std::size_t waiting = queue->lock()->waiting.size();
    for (std::size_t i = 0; i < waiting; ++i) {
      std::optional<QueuedRun> run = take_next_run(*queue);
      if (!run) break;
      // Copied first, as the run is moved into the task and a crash report still needs the id.
      const std::string job_id = run->job_id;
      auto worker = app.spawn(run_one_queued_backup(app, state, std::move(*run), body));
      auto ended = co_await worker.join();
      // An error here means the task ended abnormally. The run went with it, so there is nothing
      // to hand back and the next one is taken.
      if (!ended) {
        auto report = report_queued_run_crash(app, job_id, ended.error().reason);
        co_await std::move(report);
        continue;
      }
      if (*ended) hand_back_run(*queue, std::move(**ended));
    }
  }
}

Task<std::optional<QueuedRun>> run_one_queued_backup(AppHandle app,
                                                     std::shared_ptr<BackupState> state,
                                                     QueuedRun run, QueuedBackupBody body) {
  auto config = co_await app.blocking([] { return state::load_config(); });
  std::optional<settings::BackupJob> job;
  if (config) job = find_job_copy(config->jobs, run.job_id);
  if (!job) {
    log::info(kDispatcherModule, "Queued run dropped: the job is gone or disabled",
              {{"job_id", run.job_id}, {"work", work_log_name(run.work)}});
    co_return std::nullopt;
  }
  if (run.work == QueuedWork::Verify) {
    auto check = run_scheduled_check(app, state, std::move(run), std::move(*job));
    co_return co_await std::move(check);
  }

  // The job is moved but the run is kept whole, because a backup that did not start has to return
  // it.
  auto backup = body(app, state, std::move(*job), run.backup_type, run.covers_auto);
  JobRunResult result = co_await std::move(backup);
  if (auto* not_run = std::get_if<NotRun>(&result)) {
    log::info(kDispatcherModule, "Queued backup is waiting for the run in its way",
              {{"job_id", run.job_id}, {"reason", without_busy_marker(not_run->reason)}});
    co_return run;
  }
  // NotRun was dealt with above, so the variant holds Done. A backup that ran and failed is logged
  // and finished with; it does not go back in the line.
  if (const auto& error = std::get<Done>(result).error)
    log::warn(kDispatcherModule, "Queued backup failed",
              {{"job_id", run.job_id}, {"error", *error}});
  co_return std::nullopt;
}

// The real error goes to the log alone; the event carries the fixed kQueuedRunCrashed text.
Task<void> report_queued_run_crash(AppHandle app, std::string job_id, std::string error) {
  log::error(kDispatcherModule, "A queued backup ended abnormally; the queue worker is carrying on",
             {{"job_id", job_id}, {"error", error}});
  auto emit = emit_backup_failed(std::move(app), std::move(job_id), std::string(kQueuedRunCrashed));
  co_await std::move(emit);
}

Task<void> emit_backup_failed(AppHandle app, std::string job_id, std::string message) {
  // The settings are read on the blocking pool; the job's id stands in for a name that cannot
  // be had.
  auto look_up = app.blocking([job_id] {
    // find_job_copy skips disabled jobs, so the list is searched directly to find their names too.
    const settings::AppConfig config = state::load_config();
    for (const settings::BackupJob& job : config.jobs)
      if (job.id == job_id) return job.name;
    return job_id;
  });
  auto name = co_await std::move(look_up);
  app.send(
      backup::BackupFailedPayload{job_id, name ? std::move(*name) : job_id, std::move(message)});
}

}  // namespace tuckvault::runs
