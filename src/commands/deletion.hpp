// Deleting a job's backup files at a person's request, before the job itself is deleted: the
// decisions that need the settings (is there a folder, does another job write into it, can its
// record name the files on the drive), then the deletion of what the record names inside the
// folder. What happens inside the folder comes back as the report's fields, not as an error.
#pragma once

#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The DeletionReport, or the sentence of a refusal before any work or of a broken step.
runs::Task<Reply> delete_backup_files(const Context& cx, std::string job_id);

}  // namespace tuckvault::commands
