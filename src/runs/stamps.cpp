/*
 * Writes a finished run's time and trigger into the settings. Both recorders store the stamp they
 * are given and read no clock, so one call of stamp_now can serve several jobs.
 */
#include "runs/stamps.hpp"

#include "state/job_edits.hpp"
#include "util/time_text.hpp"

namespace tuckvault::runs {

std::string stamp_now(const util::Clock& clock) { return util::rfc3339_utc(clock.now()); }

void record_run_time(settings::AppConfig& config, std::string_view job_id,
                     std::string_view backup_type, bool covers_auto, std::string_view stamp) {
  settings::BackupJob* job = state::find_job(config, job_id);
  if (job == nullptr) return;
  job->last_backup = std::string(stamp);
  job->last_backup_type = std::string(backup_type);
  // A "manual" run with covers_auto true sets last_backup and last_auto_sync, keeps "manual" as
  // its type and leaves last_scheduled_run alone.
  if (covers_auto || backup_type == kBackupTypeAuto) job->last_auto_sync = std::string(stamp);
  if (backup_type == kBackupTypeScheduled) job->last_scheduled_run = std::string(stamp);
}

void record_backup_all_time(settings::AppConfig& config, std::span<const std::string> job_ids,
                            std::string_view stamp) {
  for (const std::string& id : job_ids) {
    // An id listed twice just writes the same values again.
    settings::BackupJob* job = state::find_job(config, id);
    if (job == nullptr) continue;
    job->last_backup = std::string(stamp);
    job->last_backup_type = std::string(kBackupTypeManual);
  }
}

}  // namespace tuckvault::runs
