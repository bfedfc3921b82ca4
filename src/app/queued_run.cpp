/*
 * Takes one backup job through a whole run as a chain of coroutines on the runtime, while the
 * engine's blocking work sits on other threads. run_backup_of_job is the driver: it may refuse the
 * job, claims the folder, has the key fetched and the request built, then goes one of two ways,
 * through carry_out_sources_run for a job with sources and through carry_out_backup otherwise. On
 * both ways the claim is dropped as soon as the engine is done, and the stamps and the drive check
 * follow. The services are shared and const, so each run works on its own copy of the engine's
 * part.
 */
#include "app/queued_run.hpp"

#include <stdexcept>
#include <stop_token>
#include <utility>

#include "backup/outcome.hpp"
#include "backup/run.hpp"
#include "runs/run_records.hpp"
#include "runs/stamps.hpp"
#include "state/logging.hpp"
#include "store/store.hpp"
#include "util/random.hpp"
#include "util/time_text.hpp"

namespace tuckvault::app {

namespace log = state::log;

namespace {

constexpr std::string_view kQueuedRunModule = "queued_run";

// True for the log layout and false for another recorded one. No folder, a failed read and a
// folder without a record all give none, so a caller cannot tell these apart.
std::optional<bool> recorded_layout(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  auto layout = store::read_store_layout(*folder);
  if (!layout || !*layout) return std::nullopt;  // a read error is the engine's to report
  return **layout == store::StoreLayout::log;
}

// The engine's collaborators for a run under this handle.
backup::RunServices engine_services(const runs::AppHandle& app, const RunServices& services) {
  // A copy, because `services` is const and shared between runs: the policy and the desktop are
  // set for this handle without touching what another run reads.
  backup::RunServices engine = services.engine;
  engine.notification_policy = app.notification_policy();
  engine.show_desktop = app.notices().show_desktop;
  return engine;
}

}  // namespace

std::shared_ptr<const RunServices> make_run_services(
    std::shared_ptr<platform::CredentialStore> credentials, StagingServices staging,
    backup::RunServices engine) {
  return std::make_shared<const RunServices>(
      RunServices{with_defaults(std::move(staging), std::move(credentials)), std::move(engine)});
}

Task<backup::BackupRun> run_request_for_job(runs::AppHandle app, settings::BackupJob job,
                                            std::string trigger, runs::FetchedKey key,
                                            bool attended) {
  // The lambda owns a copy of the path, so the read on the other thread does not depend on this
  // coroutine's `job`.
  auto read_layout =
      app.blocking([folder = job.destination_path] { return recorded_layout(folder); });
  auto layout = co_await std::move(read_layout);
  backup::BackupRun request =
      backup::backup_run_for_job(job, std::move(trigger), std::move(key.key), attended);
  request.key_file_note = std::move(key.key_file_notice);
  // Two levels are folded here: a blocking step that did not finish counts the same as a folder
  // with no recorded layout.
  request.recorded_layout = layout ? *layout : std::nullopt;
  co_return request;
}

Task<std::expected<backup::BackupResult, std::string>> carry_out_backup(
    runs::AppHandle app, std::shared_ptr<const RunServices> services, backup::BackupRun request,
    std::stop_token cancel) {
  // On a long-step thread: a run can take hours, and the thread that ran the last one still
  // has its memory mapped. The step owns what it reads, so a task torn down at shutdown leaves
  // nothing dangling under it.
  auto engine_run =
      runs::run_on_own_thread([app, engine = engine_services(app, *services),
                               request = std::move(request), cancel = std::move(cancel)] {
        // The context is built inside the step, so it lives on the thread that uses it and ends
        // with the run.
        state::OperationContext ctx;
        ctx.events = app.event_sink();
        ctx.cancel = cancel;
        return backup::perform_backup(ctx, request, engine);
      });
  // Two results are nested: the outer one says whether the step itself came to its end, the inner
  // one is the backup's own answer. Only an outer failure throws; an error the engine returned
  // goes to the caller as a value.
  auto ran = co_await std::move(engine_run);
  if (!ran) throw std::runtime_error("the backup run " + ran.error().reason);
  co_return std::move(*ran);
}

Task<std::expected<SourcesRunResult, std::string>> carry_out_sources_run(
    runs::AppHandle app, std::shared_ptr<const RunServices> services, backup::BackupRun request,
    std::vector<settings::Source> sources, std::optional<HomeAssistantTarget> target,
    std::stop_token cancel) {
  // Shared with the step rather than copied: the failed record of a run that threw needs it
  // after the step, and it holds the key.
  auto shared_request = std::make_shared<const backup::BackupRun>(std::move(request));
  // Taken before the step starts, so that the history record of a run that threw still has a start
  // time.
  const util::Instant started = util::to_instant(app.clock().now());
  auto sources_run = runs::run_on_own_thread(
      [app, services, engine = engine_services(app, *services), request = shared_request,
       sources = std::move(sources), target = std::move(target), cancel = std::move(cancel)] {
        // The context holds plain pointers to `engine` and to the staging services. Both are
        // captures of this lambda, directly or through `services`, so they last as long as the
        // blocking call that uses them.
        SourcesRunContext context{app, &engine, &services->staging, cancel, target};
        return run_sources_of_job(context, *request, sources);
      });
  auto ran = co_await std::move(sources_run);
  if (ran) co_return std::move(*ran);
  const std::string& job_id = shared_request->job_id;
  log::error(kQueuedRunModule, "A run of several sources ended abnormally",
             {{"job_id", job_id}, {"error", ran.error().reason}});
  // It announced its start but never reached its end: the end is told here.
  std::string error(runs::kQueuedRunCrashed);
  // The record is awaited before the failed event is sent, so whoever reads the history on that
  // event finds the run in it. The id is a fresh one, since the id the run gave itself was lost
  // with it.
  auto record = app.blocking([shared_request, started, error] {
    backup::add_run_history_record(util::uuid_v4(), *shared_request, started,
                                   backup::failed_outcome(error));
  });
  co_await std::move(record);
  app.send(backup::BackupFailedPayload{job_id, shared_request->job_name, error});
  co_return std::unexpected(std::move(error));
}

Task<runs::JobRunResult> run_backup_of_job(runs::AppHandle app,
                                           std::shared_ptr<runs::BackupState> state,
                                           JobRunInputs in,
                                           std::shared_ptr<const RunServices> services) {
  // A reference into `in`, which the coroutine frame owns, so it stays valid across the awaits
  // below.
  settings::BackupJob& job = in.job;
  const std::string job_id = job.id;
  std::stop_source cancel;

  // Asked before the folder is claimed, so a refused job never holds up another one.
  if (auto refusal = services->staging.sources_refusal(job)) co_return runs::NotRun{*refusal};

  // The sources leave the job here and the moved-from list is cleared to give it a known state.
  // From here on `sources` alone decides which way the run goes, and the copy of `job` handed to
  // the request carries none.
  std::vector<settings::Source> sources = std::move(job.sources);
  job.sources.clear();
  std::optional<HomeAssistantTarget> target =
      services->staging.home_assistant_notify_target(job.notify_home_assistant, sources);

  // The stop source given to the claim is the one whose token the run receives below, so a stop
  // asked for through it reaches the engine.
  auto claim = runs::claim_folder(
      state, runs::ClaimKind::Backup, job_id, job.name,
      job.destination_path ? std::optional<std::string_view>(*job.destination_path) : std::nullopt,
      cancel);
  if (!claim) co_return runs::NotRun{claim.error()};
  // Optional so that the claim can be given up before the coroutine ends. If an await throws
  // first, it goes with the frame.
  std::optional<runs::FolderClaim> held(std::move(*claim));

  const bool attended = !in.unattended;
  // Tasks that own copies are made before they are awaited (see runs/runtime.hpp).
  auto fetch = runs::fetch_backup_key(app, job.encryption_enabled, job.destination_path, attended);
  runs::FetchedKey key = co_await std::move(fetch);
  auto make_request = run_request_for_job(app, job, in.trigger, std::move(key), attended);
  backup::BackupRun request = co_await std::move(make_request);

  // Captures this frame's locals by reference, so it must not be kept beyond this coroutine.
  auto notice = [&](std::string_view message) {
    services->staging.spawn_home_assistant_notice(app, target, job_id, job.name, message);
  };

  if (!sources.empty()) {
    auto sources_run = carry_out_sources_run(app, services, std::move(request), std::move(sources),
                                             target, cancel.get_token());
    auto ran = co_await std::move(sources_run);
    // Freed before the dates and stamps are saved: they do not touch the backup folder, and
    // another run need not wait for them.
    held.reset();
    std::optional<std::string> error;
    if (!ran) error = std::move(ran.error());
    // A run that threw is treated as "failed" with no sources, so the dates and stamps below are
    // skipped and only the drive check remains. `error` is set in that case alone; a run that
    // ended normally as "failed" answers Done without one.
    SourcesRunResult result = ran ? std::move(*ran) : SourcesRunResult{"failed", {}};
    const std::string time = runs::stamp_now(app.clock());
    if (!result.succeeded.empty()) {
      auto save = runs::save_source_dates(job_id, result.succeeded, time);
      auto saved = co_await std::move(save);
      if (!saved)
        log::warn(kQueuedRunModule, "Sources backed up but their dates were not saved",
                  {{"job_id", job_id}, {"error", saved.error()}});
    }
    if (result.status == "success") {
      auto record = runs::record_complete_backup(app, job_id);
      co_await std::move(record);
    }
    // A partial failure counts as having run but not as complete. With two sources gone through
    // and one failed, the two get their dates and the job its run time, but no complete-backup
    // record is made.
    if (result.status == "success" || result.status == "partial_failure") {
      auto stamp = runs::record_run_time(job_id, in.trigger, time, in.covers_auto);
      auto stamped = co_await std::move(stamp);
      if (!stamped) runs::warn_run_time_not_saved(app, job_id, stamped.error());
    }
    runs::check_drive_release(app, *state, job_id, job.name, job.destination_uuid,
                              job.power_off_after_backup, notice);
    co_return runs::Done{std::move(error)};
  }

  auto engine_run = carry_out_backup(app, services, std::move(request), cancel.get_token());
  auto ran = co_await std::move(engine_run);
  held.reset();

  std::optional<std::string> error;
  bool stamp = false, complete = false;
  if (!ran) {
    error = ran.error();
  } else {
    using K = backup::BackupResult::Kind;
    // Completed sets both flags and CompletedWithErrors only the stamp. Another kind, or an error
    // from the engine, leaves both false, so the job's last run time stays as it was.
    const K kind = ran->kind;
    complete = kind == K::Completed;
    stamp = complete || kind == K::CompletedWithErrors;
  }
  if (stamp) {
    auto stamp =
        runs::record_run_time(job_id, in.trigger, runs::stamp_now(app.clock()), in.covers_auto);
    auto stamped = co_await std::move(stamp);
    if (!stamped) runs::warn_run_time_not_saved(app, job_id, stamped.error());
  }
  if (complete) {
    auto record = runs::record_complete_backup(app, job_id);
    co_await std::move(record);
  }
  runs::check_drive_release(app, *state, job_id, job.name, job.destination_uuid,
                            job.power_off_after_backup, notice);
  co_return runs::Done{std::move(error)};
}

// The returned lambda is not a coroutine: it passes its arguments and a copy of `services` to
// run_backup_of_job, which takes them by value. The task therefore does not refer back to the
// lambda.
runs::QueuedBackupBody queued_backup_body(std::shared_ptr<const RunServices> services) {
  return [services](runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
                    settings::BackupJob job, std::string trigger,
                    bool covers_auto) -> Task<runs::JobRunResult> {
    return run_backup_of_job(std::move(app), std::move(state),
                             JobRunInputs{std::move(job), std::move(trigger), covers_auto, true},
                             services);
  };
}

}  // namespace tuckvault::app
