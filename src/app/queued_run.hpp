// The backup of one job, end to end: the job's sources checked, its folder claimed, its key
// fetched, the engine run (or the run of its several sources) carried out, the folder freed at
// once, then the stamps, the complete-backup record, the sources' dates and the drive check.
//
// One operation serves the queue worker (unattended, the queued run's trigger and covers-auto)
// and "Back up now" (attended, the window's trigger). The engine and the several-source run
// block for their whole length, so they run beside the runtime: the engine on the blocking
// pool, the several-source run on a thread of its own.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/several_sources.hpp"
#include "app/staging_dispatch.hpp"
#include "backup/run_context.hpp"
#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "runs/dispatcher.hpp"
#include "runs/key_fetch.hpp"
#include "runs/runtime.hpp"
#include "settings/job.hpp"

namespace tuckvault::app {

using runs::Task;

// What a job's runs are given besides the handle and the backup state.
struct RunServices {
  StagingServices staging;  // every member filled by make_run_services
  // The engine's collaborators that the handle does not give: the ransomware answers and
  // whether the window is in view, the cloud backends, the copy workers, the drive lookup.
  // Its notification policy and desktop are taken from the handle.
  backup::RunServices engine;
};

// `staging` with its empty members filled by the real ones (with_defaults), which read Home
// Assistant's tokens from `credentials`.
std::shared_ptr<const RunServices> make_run_services(
    std::shared_ptr<platform::CredentialStore> credentials, StagingServices staging = {},
    backup::RunServices engine = {});

struct JobRunInputs {
  settings::BackupJob job;
  std::string trigger;
  bool covers_auto = false;
  bool unattended = true;
};

// The steps of a run once its folder is claimed and its key fetched, which the window's Backup All
// puts together in an order of its own.
//
// The run request of `job`: its fields, `key` as fetched, and the layout its backup folder
// records (read on the blocking pool; none without a folder or a readable record).
Task<backup::BackupRun> run_request_for_job(runs::AppHandle app, settings::BackupJob job,
                                            std::string trigger, runs::FetchedKey key,
                                            bool attended);

// perform_backup of the request on a thread of its own, its events sent to the windows and its
// cancel flag `cancel`. A run that throws ends the calling task the same way.
Task<std::expected<backup::BackupResult, std::string>> carry_out_backup(
    runs::AppHandle app, std::shared_ptr<const RunServices> services, backup::BackupRun request,
    std::stop_token cancel);

// run_sources_of_job of the request on a thread of its own. A run that throws never reached its
// end, so its end is told here: it is logged, recorded in the history as failed and announced
// as "backup-failed", and its error (runs::kQueuedRunCrashed) is the answer, with no source
// backed up.
Task<std::expected<SourcesRunResult, std::string>> carry_out_sources_run(
    runs::AppHandle app, std::shared_ptr<const RunServices> services, backup::BackupRun request,
    std::vector<settings::Source> sources, std::optional<HomeAssistantTarget> target,
    std::stop_token cancel);

Task<runs::JobRunResult> run_backup_of_job(runs::AppHandle app,
                                           std::shared_ptr<runs::BackupState> state,
                                           JobRunInputs inputs,
                                           std::shared_ptr<const RunServices> services);

// The worker's run body: run_queued_job, always unattended.
runs::QueuedBackupBody queued_backup_body(std::shared_ptr<const RunServices> services);

}  // namespace tuckvault::app
