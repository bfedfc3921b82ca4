// "Back up now" and the window's Backup All: runs a person started, carried out at once inside
// the command's task instead of through the run queue, and answered when they end.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/queued_run.hpp"
#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "util/json/record.hpp"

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

// The window's Backup All: how many jobs were counted as backed up and how many were skipped
// because their folder was busy or their sources were refused.
struct BackupAllOutcome {
  std::uint64_t completed = 0;
  std::uint64_t skipped = 0;
};

inline constexpr std::string_view kNoEnabledJobs = "No enabled backup jobs";

// The start_all_backups command: every enabled job of the settings as they are at the call, one
// after another, attended and "manual". Each job's folder is claimed first; a busy one is skipped
// with a "backup-warning" (the refusal without its "busy: "), and a job with several sources
// whose sources are refused is skipped the same way once its key was fetched. A one-folder run
// that could not be carried out ends the whole call with its sentence, once the stamps of the
// jobs already counted are saved. No stamp per job, no drive check and no Home Assistant notice
// of its own: the last-run stamps of every counted job are saved once at the end, all with one
// time. "No enabled backup jobs" when there is none.
Task<std::expected<BackupAllOutcome, std::string>> start_all_backups(
    runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
    std::shared_ptr<const RunServices> services);

}  // namespace tuckvault::app

namespace tuckvault::json {

template <>
struct Record<app::BackupAllOutcome> {
  using R = app::BackupAllOutcome;
  static constexpr std::string_view name = "BackupAllOutcome";
  static constexpr auto fields = std::tuple{
      field("completed", &R::completed).required(),
      field("skipped", &R::skipped).required(),
  };
};

}  // namespace tuckvault::json
