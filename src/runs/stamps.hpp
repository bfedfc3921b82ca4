// The run coordination's stamps in the settings: the time they hold, and what a finished run
// writes into its job. The two changes are for a settings update (state::update_config); they
// cannot fail and touch no file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "util/clock.hpp"

namespace tuckvault::runs {

// The words of a run's trigger, as stored in `last_backup_type`.
inline constexpr std::string_view kBackupTypeManual = "manual";
inline constexpr std::string_view kBackupTypeAuto = "auto";
inline constexpr std::string_view kBackupTypeScheduled = "scheduled";

// The time a run or a trigger writes into the settings: `clock`'s wall time as RFC 3339 UTC with
// "+00:00".
std::string stamp_now(const util::Clock& clock);

// Stamps the first job whose id is `job_id`: `last_backup` = stamp, `last_backup_type` =
// backup_type; `last_auto_sync` = stamp too when the run was "auto" or covered an "auto" run
// merged into it (`covers_auto`); `last_scheduled_run` = stamp too when it was "scheduled". No
// job with that id: nothing changes.
void record_run_time(settings::AppConfig& config, std::string_view job_id,
                     std::string_view backup_type, bool covers_auto, std::string_view stamp);

// Backup All: for each id in order, the first job with it gets `last_backup` = stamp and
// `last_backup_type` = "manual"; ids without a job are passed over. The auto-sync and schedule
// stamps are left alone.
void record_backup_all_time(settings::AppConfig& config, std::span<const std::string> job_ids,
                            std::string_view stamp);

}  // namespace tuckvault::runs
