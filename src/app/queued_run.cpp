#include "app/queued_run.hpp"

#include <stdexcept>
#include <stop_token>
#include <utility>

#include "app/several_sources.hpp"
#include "backup/outcome.hpp"
#include "backup/run.hpp"
#include "runs/key_fetch.hpp"
#include "runs/run_records.hpp"
#include "runs/stamps.hpp"
#include "state/logging.hpp"
#include "store/store.hpp"
#include "util/random.hpp"
#include "util/time_text.hpp"

namespace tuckvault::app {

namespace log = state::log;

namespace {

constexpr std::string_view kModule = "queued_run";

std::optional<bool> recorded_layout(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  auto layout = store::read_store_layout(*folder);
  if (!layout || !*layout) return std::nullopt;  // a read error is the engine's to report
  return **layout == store::StoreLayout::log;
}

// The engine's collaborators for a run under this handle.
backup::RunServices engine_services(const runs::AppHandle& app, const RunServices& services) {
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

Task<runs::JobRunResult> run_backup_of_job(runs::AppHandle app,
                                           std::shared_ptr<runs::BackupState> state,
                                           JobRunInputs in,
                                           std::shared_ptr<const RunServices> services) {
  settings::BackupJob& job = in.job;
  const std::string job_id = job.id;
  std::stop_source cancel;

  if (auto refusal = services->staging.sources_refusal(job)) co_return runs::NotRun{*refusal};

  std::vector<settings::Source> sources = std::move(job.sources);
  job.sources.clear();
  const std::optional<HomeAssistantTarget> target =
      services->staging.home_assistant_notify_target(job.notify_home_assistant, sources);

  auto claim = runs::claim_folder(
      state, runs::ClaimKind::Backup, job_id, job.name,
      job.destination_path ? std::optional<std::string_view>(*job.destination_path) : std::nullopt,
      cancel);
  if (!claim) co_return runs::NotRun{claim.error()};
  std::optional<runs::FolderClaim> held(std::move(*claim));

  const bool attended = !in.unattended;
  // Tasks that own copies are made before they are awaited (see runs/runtime.hpp).
  auto fetch = runs::fetch_backup_key(app, job.encryption_enabled, job.destination_path, attended);
  runs::FetchedKey key = co_await std::move(fetch);
  auto read_layout =
      app.blocking([folder = job.destination_path] { return recorded_layout(folder); });
  auto layout = co_await std::move(read_layout);

  backup::BackupRun request =
      backup::backup_run_for_job(job, in.trigger, std::move(key.key), attended);
  request.key_file_note = std::move(key.key_file_notice);
  request.recorded_layout = layout ? *layout : std::nullopt;
  const backup::RunServices engine = engine_services(app, *services);

  auto notice = [&](std::string_view message) {
    services->staging.spawn_home_assistant_notice(app, target, job_id, job.name, message);
  };

  if (!sources.empty()) {
    SourcesRunContext context{app, &engine, &services->staging, cancel.get_token(), target};
    const util::Instant started = util::to_instant(app.clock().now());
    auto ran = co_await runs::run_on_own_thread(
        [&context, &request, &sources] { return run_sources_of_job(context, request, sources); });
    held.reset();
    std::optional<std::string> error;
    SourcesRunResult result =
        ran ? std::move(*ran) : SourcesRunResult{"failed", {}};  // a run that threw
    if (!ran) {
      log::error(kModule, "A run of several sources ended abnormally",
                 {{"job_id", job_id}, {"error", ran.error().reason}});
      // It announced its start but never reached its end: the end is told here.
      error = std::string(runs::kQueuedRunCrashed);
      auto record = app.blocking([&request, started, &error] {
        backup::add_run_history_record(util::uuid_v4(), request, started,
                                       backup::failed_outcome(*error));
      });
      co_await std::move(record);
      app.send(backup::BackupFailedPayload{job_id, job.name, *error});
    }
    const std::string time = runs::stamp_now(app.clock());
    if (!result.succeeded.empty()) {
      auto save = runs::save_source_dates(job_id, result.succeeded, time);
      auto saved = co_await std::move(save);
      if (!saved)
        log::warn(kModule, "Sources backed up but their dates were not saved",
                  {{"job_id", job_id}, {"error", saved.error()}});
    }
    if (result.status == "success") {
      auto record = runs::record_complete_backup(app, job_id);
      co_await std::move(record);
    }
    if (!in.part_of_backup_all) {
      if (result.status == "success" || result.status == "partial_failure") {
        auto stamp = runs::record_run_time(job_id, in.trigger, time, in.covers_auto);
        auto stamped = co_await std::move(stamp);
        if (!stamped) runs::warn_run_time_not_saved(app, job_id, stamped.error());
      }
      runs::check_drive_release(app, *state, job_id, job.name, job.destination_uuid,
                                job.power_off_after_backup, notice);
    }
    co_return runs::Done{std::move(error)};
  }

  // On a long-step thread: a run can take hours, and the thread that ran the last one still
  // has its memory mapped.
  auto engine_run = runs::run_on_own_thread([&app, &request, &engine, token = cancel.get_token()] {
    state::OperationContext ctx;
    ctx.events = app.event_sink();
    ctx.cancel = token;
    return backup::perform_backup(ctx, request, engine);
  });
  auto ran = co_await std::move(engine_run);
  held.reset();
  if (!ran) throw std::runtime_error("the backup run " + ran.error().reason);

  std::optional<std::string> error;
  bool stamp = false, complete = false;
  if (!*ran) {
    error = ran->error();
  } else {
    using K = backup::BackupResult::Kind;
    const K kind = (*ran)->kind;
    complete = kind == K::Completed;
    stamp = complete || kind == K::CompletedWithErrors;
  }
  if (stamp && !in.part_of_backup_all) {
    auto stamp =
        runs::record_run_time(job_id, in.trigger, runs::stamp_now(app.clock()), in.covers_auto);
    auto stamped = co_await std::move(stamp);
    if (!stamped) runs::warn_run_time_not_saved(app, job_id, stamped.error());
  }
  if (complete) {
    auto record = runs::record_complete_backup(app, job_id);
    co_await std::move(record);
  }
  if (!in.part_of_backup_all)
    runs::check_drive_release(app, *state, job_id, job.name, job.destination_uuid,
                              job.power_off_after_backup, notice);
  co_return runs::Done{std::move(error)};
}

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
