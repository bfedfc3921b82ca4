// The queue dispatcher and its worker: the single consumer of the run queue.
//
// The dispatcher wakes when a run is submitted, when a folder claim is freed, or once a minute,
// and works off the runs that were waiting when it woke, one at a time, each in a task of its
// own so that a run that throws ends only itself. A run that could not start because its folder
// is busy (or its job's sources are refused) is handed back to the line. The worker carries out
// one queued run: a backup through the run body it is given (the queued backup, which needs the
// sources and lives above this layer), or the scheduled check, which it runs itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "runs/runtime.hpp"
#include "settings/job.hpp"

namespace tuckvault::runs {

inline constexpr std::chrono::seconds kResumeSavedQueueAfter{5};
inline constexpr std::chrono::seconds kDispatcherLook{60};

inline constexpr std::string_view kQueuedRunCrashed =
    "The backup stopped unexpectedly. Nothing was lost, but it did not finish.";

// What a queued backup gave: not run (the busy refusal of its claim, or the refusal of the job's
// sources), or done with the engine's failure message when it had one.
struct NotRun {
  std::string reason;
};
struct Done {
  std::optional<std::string> error;
};
using JobRunResult = std::variant<NotRun, Done>;

// The backup of one job as the worker starts it: the job freshly read, the trigger word and
// covers-auto; always unattended.
using QueuedBackupBody = std::function<Task<JobRunResult>(
    AppHandle app, std::shared_ptr<BackupState> state, settings::BackupJob job, std::string trigger,
    bool covers_auto)>;

// A copy of the first job with the id whose `enabled` is true.
std::optional<settings::BackupJob> find_job_copy(std::span<const settings::BackupJob> jobs,
                                                 std::string_view job_id);

// Sleeps `delay`, merges the line saved at the last stop and logs how many runs wait.
Task<void> resume_saved_queue(std::shared_ptr<RunQueue> queue,
                              std::chrono::steady_clock::duration delay = kResumeSavedQueueAfter);

// Works the line off for ever (until `stop`, which only tests use): at each wake-up or minute,
// at most as many runs as were waiting, one at a time.
Task<void> run_queue_dispatcher(AppHandle app, std::shared_ptr<RunQueue> queue,
                                std::shared_ptr<BackupState> state, QueuedBackupBody body,
                                std::stop_token stop = {},
                                std::chrono::steady_clock::duration look = kDispatcherLook);

// One queued run; gives the run back when it must be handed back.
Task<std::optional<QueuedRun>> run_one_queued_backup(AppHandle app,
                                                     std::shared_ptr<BackupState> state,
                                                     QueuedRun run, QueuedBackupBody body);

// The error log and "backup-failed" of a queued run that ended abnormally.
Task<void> report_queued_run_crash(AppHandle app, std::string job_id, std::string error);
// "backup-failed" {jobId, jobName, message}; the name is the job's, enabled or not, else the id.
// The settings are read on the blocking pool.
Task<void> emit_backup_failed(AppHandle app, std::string job_id, std::string message);

}  // namespace tuckvault::runs
