// The job commands: listing, creating, saving and deleting jobs, and starting the settings over.
//
// Jobs leave the core only through get_jobs and get_job (and create_job's new job, which has no
// cloud destination yet), always with every cloud destination's `refresh_token` blanked; a
// save gives each destination back the token stored for its id, so a token the window sends is
// never stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// Every job of the settings, in stored order.
runs::Task<Reply> get_jobs(const Context& cx);
// The first job with this id, or null.
runs::Task<Reply> get_job(const Context& cx, std::string job_id);
// Appends a new job with every setting at its default and answers it.
runs::Task<Reply> create_job(const Context& cx, std::string name, std::string source_path,
                             std::optional<std::string> destination_path);
// Writes the window's copy over the stored job, then brings the job's watcher and scheduler
// into line; what they could not follow comes back as warnings: {"warnings": [...]}.
runs::Task<Reply> update_job(const Context& cx, settings::BackupJob job);
// Takes the job out of its watcher, scheduler, the run queue, the check records and the
// settings, holding the job's claim meanwhile; true when it was removed from the settings.
runs::Task<Reply> delete_job(const Context& cx, std::string job_id);
// Replaces the settings with the defaults.
runs::Task<Reply> reset_settings(const Context& cx);
// Whether `folder` could take the backups of `source_path`: null, or the sentence a run would be
// refused with (the two are one folder, one lies inside the other, or the folder cannot be
// written to), so a folder is turned down where it is chosen. Blocking.
runs::Task<Reply> check_backup_folder(const Context& cx, std::string source_path,
                                      std::string folder);

// backup::kSameFolderRefusal when the two name one folder as text
// (backslashes as slashes, trailing slashes dropped, Unicode lower case); none otherwise, and
// none when there is no backup folder. Reads no file.
std::optional<std::string> validate_paths(std::string_view source,
                                          const std::optional<std::string>& destination);

// Whether the job's add-only setting agrees with the folder's store: none when the folder is
// none, holds no store yet, or its store record cannot be read; else the refusal of an add-only
// folder saved as ordinary or of an ordinary folder saved as add-only. Blocking.
std::optional<std::string> check_add_only_matches_folder(const std::optional<std::string>& folder,
                                                         bool append_only);

}  // namespace tuckvault::commands
