/*
 * Carries out backups a person asked for, inside the calling coroutine. A single start looks the
 * job up in the loaded settings, hands a copy to the shared run path and turns the result into
 * success or an error sentence. Backup All takes the enabled jobs one at a time: claim the folder,
 * fetch the key, run, release the claim, note the ids to stamp. The stamps are saved after the
 * loop, even when a failing run ended it early, and only then is the answer given.
 */
#include "app/attended_run.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "backup/outcome.hpp"
#include "runs/run_records.hpp"
#include "runs/stamps.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::app {

namespace log = state::log;

namespace {

constexpr std::string_view kAttendedRunModule = "attended_run";

// A skipped job's warning: the refusal as the window shows a warning, without the busy marker.
void warn_skipped(const runs::AppHandle& app, const std::string& job_id, std::string_view refusal) {
  if (refusal.starts_with(runs::kBusyMarker)) refusal.remove_prefix(runs::kBusyMarker.size());
  app.send(backup::BackupWarningPayload{job_id, std::string(refusal)});
}

}  // namespace

// Does not look at whether the job is enabled; start_backup checks that before calling. The job
// comes by value, so the run does not depend on the caller's settings.
Task<runs::JobRunResult> run_job_now(runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
                                     settings::BackupJob job, std::string trigger,
                                     std::shared_ptr<const RunServices> services) {
  // Tasks are made before they are awaited (see runs/runtime.hpp).
  auto run = run_backup_of_job(std::move(app), std::move(state),
                               JobRunInputs{std::move(job), std::move(trigger), false, false},
                               std::move(services));
  co_return co_await std::move(run);
}

Task<std::expected<void, std::string>> start_backup(runs::AppHandle app,
                                                    std::shared_ptr<runs::BackupState> state,
                                                    std::string job_id,
                                                    std::optional<std::string> backup_type,
                                                    std::shared_ptr<const RunServices> services) {
  auto config = co_await app.blocking([] { return state::load_config(); });
  if (!config) co_return std::unexpected(config.error().reason);
  // Points into config, which lives in the coroutine's frame; run_job_now is given a copy of the
  // job.
  const settings::BackupJob* found = nullptr;
  for (const settings::BackupJob& job : config->jobs)
    if (job.id == job_id) {
      found = &job;
      break;
    }
  if (found == nullptr) co_return std::unexpected(std::string(kJobNotFound));
  if (!found->enabled) co_return std::unexpected(std::string(kJobDisabled));
  // Only a missing type becomes manual; an empty string is passed on as it is.
  auto run = run_job_now(app, std::move(state), *found,
                         backup_type.value_or(std::string(runs::kBackupTypeManual)), services);
  runs::JobRunResult result = co_await std::move(run);
  // A run that was refused carries its reason in NotRun. The std::get below throws on anything but
  // Done, so a further kind of result has to be handled before it.
  if (auto* not_run = std::get_if<runs::NotRun>(&result))
    co_return std::unexpected(std::move(not_run->reason));
  if (auto& error = std::get<runs::Done>(result).error) co_return std::unexpected(*error);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<BackupAllOutcome, std::string>> start_all_backups(
    runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
    std::shared_ptr<const RunServices> services) {
  auto config = co_await app.blocking([] { return state::load_config(); });
  if (!config) co_return std::unexpected(config.error().reason);
  // Copies, because the loop moves the sources out of each job.
  std::vector<settings::BackupJob> jobs;
  for (const settings::BackupJob& job : config->jobs)
    if (job.enabled) jobs.push_back(job);
  if (jobs.empty()) co_return std::unexpected(std::string(kNoEnabledJobs));

  const std::string trigger(runs::kBackupTypeManual);
  std::vector<std::string> completed;
  std::uint64_t skipped = 0;
  std::optional<std::string> ended_early;
  for (settings::BackupJob& job : jobs) {
    // One stop source per job, so cancelling one run leaves the tokens of the jobs after it
    // untouched.
    std::stop_source cancel;
    auto claim = runs::claim_folder(state, runs::ClaimKind::Backup, job.id, job.name,
                                    job.destination_path
                                        ? std::optional<std::string_view>(*job.destination_path)
                                        : std::nullopt,
                                    cancel);
    if (!claim) {
      ++skipped;
      warn_skipped(app, job.id, claim.error());
      continue;
    }
    // Held in an optional so that each path can release the folder at a chosen point; an exception
    // releases it by destruction.
    std::optional<runs::FolderClaim> held(std::move(*claim));
    // The outcome goes into the run unchecked: a refused key ends the run inside the engine.
    auto fetch = runs::fetch_backup_key(app, job.encryption_enabled, job.destination_path, true);
    runs::FetchedKey key = co_await std::move(fetch);

    if (!job.sources.empty()) {
      if (auto refusal = services->staging.sources_refusal(job)) {
        held.reset();
        ++skipped;
        warn_skipped(app, job.id, *refusal);
        continue;
      }
      // The refusal check above needs job.sources, so the move comes after it. A moved-from vector
      // has no guaranteed content, hence the clear: the request below must be made from a job
      // without sources.
      std::vector<settings::Source> sources = std::move(job.sources);
      job.sources.clear();
      auto target =
          services->staging.home_assistant_notify_target(job.notify_home_assistant, sources);
      auto make_request = run_request_for_job(app, job, trigger, std::move(key), true);
      backup::BackupRun request = co_await std::move(make_request);
      auto sources_run =
          carry_out_sources_run(app, services, std::move(request), std::move(sources),
                                std::move(target), cancel.get_token());
      auto ran = co_await std::move(sources_run);
      held.reset();
      if (!ran) {
        // The run threw (its failed record and event are out): as a run that was not carried
        // out, the jobs after it are not started.
        ended_early = std::move(ran.error());
        break;
      }
      const SourcesRunResult& result = *ran;
      // Partial failure counts as backed up and is stamped, but only full success is recorded as a
      // complete backup.
      if (result.status == "success" || result.status == "partial_failure")
        completed.push_back(job.id);
      if (result.status == "success") {
        auto record = runs::record_complete_backup(app, job.id);
        co_await std::move(record);
      }
      // Runs whatever the status was, so sources that succeeded in a failed run are still dated. A
      // failed save is only logged and the job stays counted.
      auto save = runs::save_source_dates(job.id, result.succeeded, runs::stamp_now(app.clock()));
      auto saved = co_await std::move(save);
      if (!saved)
        log::warn(kAttendedRunModule, "Sources backed up but their dates were not saved",
                  {{"job_id", job.id}, {"error", saved.error()}});
      continue;
    }

    auto make_request = run_request_for_job(app, job, trigger, std::move(key), true);
    backup::BackupRun request = co_await std::move(make_request);
    auto engine_run = carry_out_backup(app, services, std::move(request), cancel.get_token());
    auto ran = co_await std::move(engine_run);
    if (!ran) {
      // The run was not carried out (no destination, the drive missing, the key refused): the
      // jobs after it are not started.
      held.reset();
      ended_early = std::move(ran.error());
      break;
    }
    // A run stopped on the way (cancelled, or the ransomware question answered "abort") backed
    // nothing up to stamp: it is not counted among the completed, as a stopped sources run is not.
    if (ran->kind != backup::BackupResult::Kind::Cancelled) completed.push_back(job.id);
    if (ran->kind == backup::BackupResult::Kind::Completed) {
      auto record = runs::record_complete_backup(app, job.id);
      co_await std::move(record);
    }
    // Released after the complete-backup record here, while a sources run lets go as soon as it
    // ends.
    held.reset();
  }

  // One time for every stamp, taken after the last job.
  std::expected<void, std::string> saved;
  // saved starts out as success, so a call that completed nothing gives no warning about stamps.
  if (!completed.empty()) {
    auto save = runs::save_backup_all_stamps(completed, runs::stamp_now(app.clock()));
    saved = co_await std::move(save);
  }
  // With five jobs where the first finishes, the second is busy and the third fails, the first is
  // stamped, the error is returned without counts, and the last two never start.
  if (ended_early) co_return std::unexpected(std::move(*ended_early));
  if (!saved) {
    log::warn(kAttendedRunModule, "Backup All finished but its timestamps were not saved",
              {{"error", saved.error()}});
    app.emit("backup-warning",
             nlohmann::json{{"message",
                             "The backups finished, but their \"last backup\" times could not be "
                             "saved. " +
                                 saved.error()}}
                 .dump());
  }
  // Cancelled runs are in neither number: of four jobs, two finished, one busy and one cancelled
  // give 2 and 1.
  co_return BackupAllOutcome{completed.size(), skipped};
}

}  // namespace tuckvault::app
