// Edits of jobs that run inside a settings update (update_config), and two checks of the command
// that saves an edited job.
//
// The stamp changes are what the run coordination writes when a run ends. Like every change
// handed to update_config they hold no lock, touch no file and cannot fail, so the update around
// them always saves. A job is found by its id: the first job in list order whose id is the same
// text, case included (ids are not required to be unique; a later job with the same id is never
// found). A change that finds no job changes nothing and says nothing.
//
// Stamps are RFC 3339 text in UTC ending in "+00:00" (util/time_text.hpp); the changes store the
// text they are given.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "settings/job.hpp"

namespace tuckvault::state {

// The first job whose id is `job_id`, or null. Header-only so that the run coordination's stamp
// changes can share it without linking this module.
inline settings::BackupJob* find_job(settings::AppConfig& config, std::string_view job_id) {
  for (settings::BackupJob& job : config.jobs)
    if (job.id == job_id) return &job;
  return nullptr;
}

// Run completion: the job's `last_success` = the stamp.
void set_job_last_success(settings::AppConfig& config, std::string_view job_id,
                          std::string_view stamp);

// Source stamps: `last_success` = the stamp on every source of the job whose id is one of
// `source_ids` (two sources sharing an id are both stamped; ids matching no source are passed
// over).
void set_sources_last_success(settings::AppConfig& config, std::string_view job_id,
                              std::span<const std::string> source_ids, std::string_view stamp);

// Check stamp: the job's `last_verification` = the current UTC time as a stamp, taken when the
// change runs, that is inside the update.
void stamp_last_verification(settings::AppConfig& config, std::string_view job_id);

// For update_job: the cloud secrets already stored survive an edit, because the window never
// receives them. Each destination of `incoming` takes the `refresh_token` of the first stored
// destination with the same id, or empty text when there is none; whatever the window sent is
// discarded.
void keep_stored_refresh_tokens(settings::BackupJob& incoming, const settings::BackupJob& stored);

// For update_job: a job with sources keeps each source in a folder of its own, so it may not use
// a backup folder that already holds a backup of one folder. Gives the refusal, or none when the
// job has no sources or no backup folder, or the folder (trimmed of white space) holds none of
// ".backup-manifest.json", ".tuckvault" and ".versions" (a dangling link counts as present).
std::optional<std::string> single_folder_backup_refusal(const settings::BackupJob& job);

}  // namespace tuckvault::state
