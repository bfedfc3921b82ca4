// "Back up now" and the window's Backup All: runs a person started, carried out at once inside
// the command's task instead of through the run queue, and answered when they end.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/queued_run.hpp"
#include "runs/app.hpp"
#include "runs/claims.hpp"

namespace tuckvault::app {

inline constexpr std::string_view kJobNotFound = "Job not found";
inline constexpr std::string_view kJobDisabled = "Job is disabled";

// run_job_now: the job's run, attended, with the trigger as the window gave it.
Task<runs::JobRunResult> run_job_now(runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
                                     settings::BackupJob job, std::string trigger,
                                     std::shared_ptr<const RunServices> services);

// The start_backup command: "Job not found", "Job is disabled", a refusal (a busy one starts
// with "busy: ") or the engine's failure message as the error; nothing for every other end,
// whose outcome the window has had through the run's events.
Task<std::expected<void, std::string>> start_backup(runs::AppHandle app,
                                                    std::shared_ptr<runs::BackupState> state,
                                                    std::string job_id,
                                                    std::optional<std::string> backup_type,
                                                    std::shared_ptr<const RunServices> services);

// The start_all_backups command: every enabled job in list order, attended and "manual", a job
// whose folder is busy (or whose sources are refused) skipped; no per-job last-run stamp and no
// drive check; the last-run stamps of the jobs that ran saved once at the end. Gives how many
// jobs ran.
Task<std::size_t> start_all_backups(runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
                                    std::shared_ptr<const RunServices> services);

}  // namespace tuckvault::app
