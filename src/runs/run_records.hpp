// What a finished backup run writes down once its folder is free: the last-run stamps, the last
// complete backup, the last-success dates of a job's sources, the stamps of the window's Backup
// All, and whether the backup drive was left connected.
//
// Every settings change goes through update_config on the blocking pool, so it never races
// another change and is refused, not forced, while the settings are degraded. None of them
// changes how the run ended: a stamp that cannot be saved becomes a warning.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "runs/runtime.hpp"

namespace tuckvault::runs {

inline constexpr std::string_view kDriveLeftConnected =
    "The backup drive was left connected: other backups are still running or waiting to run.";

// The first job with the id: last_backup and last_backup_type, and last_auto_sync /
// last_scheduled_run as the trigger asks. Gives update_config's error text.
Task<std::expected<void, std::string>> record_run_time(std::string job_id, std::string trigger,
                                                       std::string time, bool covers_auto);
// The warning log and "backup-warning" of a last-run stamp that could not be saved.
void warn_run_time_not_saved(const AppHandle& app, std::string_view job_id, std::string_view error);

// The first job with the id gets last_success = now on the handle's clock; a failure is warned
// about here.
Task<void> record_complete_backup(AppHandle app, std::string job_id);

// The listed sources of the first job with the id get last_success = time. An empty list saves
// nothing.
Task<std::expected<void, std::string>> save_source_dates(std::string job_id,
                                                         std::vector<std::string> source_ids,
                                                         std::string time);

// Backup All's stamps for every listed job.
Task<std::expected<void, std::string>> save_backup_all_stamps(std::vector<std::string> job_ids,
                                                              std::string time);

// Posts a notice to the job's Home Assistant notify target, when it has one; returns at once.
using HomeAssistantNotice = std::function<void(std::string_view message)>;

// For a job that powers its drive off after a backup: when any run is registered or any waits,
// tells "Do not unplug yet" and the job's Home Assistant target. Runs straight through; the
// backup state's lock and the queue's are taken one after the other.
void check_drive_release(const AppHandle& app, BackupState& state, std::string_view job_id,
                         std::string_view job_name,
                         const std::optional<std::string>& destination_uuid, bool power_off,
                         const HomeAssistantNotice& home_assistant);

}  // namespace tuckvault::runs
