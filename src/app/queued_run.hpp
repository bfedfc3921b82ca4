// The backup of one job, end to end: the job's sources checked, its folder claimed, its key
// fetched, the engine run (or the run of its several sources) carried out, the folder freed at
// once, then the stamps, the complete-backup record, the sources' dates and the drive check.
//
// One operation serves the queue worker (unattended, the queued run's trigger and covers-auto)
// and "Back up now" (attended, the window's trigger). The engine and the several-source run
// block for their whole length, so they run beside the runtime: the engine on the blocking
// pool, the several-source run on a thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/staging_dispatch.hpp"
#include "backup/run_context.hpp"
#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "runs/dispatcher.hpp"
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
  // Backup All from the window: no last-run stamp per job and no drive check (its caller saves
  // the stamps of all its jobs at the end).
  bool part_of_backup_all = false;
};

Task<runs::JobRunResult> run_backup_of_job(runs::AppHandle app,
                                           std::shared_ptr<runs::BackupState> state,
                                           JobRunInputs inputs,
                                           std::shared_ptr<const RunServices> services);

// The worker's run body: run_queued_job, always unattended.
runs::QueuedBackupBody queued_backup_body(std::shared_ptr<const RunServices> services);

}  // namespace tuckvault::app
