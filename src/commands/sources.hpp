// The commands the job screen asks while the user sets up a job's sources and its backup drive:
// which drive holds a folder, the Docker Compose apps and a PostgreSQL guess for one of them,
// the Home Assistant check and its token, and an administrator's permission to read a folder
// with extra permission. None of them changes the settings, claims a folder or touches a run;
// each does its work as one step on the blocking pool.
#pragma once

#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The filesystem UUID and mount point of the drive that holds `folder` (FolderDrive).
runs::Task<Reply> drive_of_folder(const Context& cx, std::string folder);

// The container, database and user of the PostgreSQL database of the Compose app named
// `project`, each null when nothing acceptable was found (PostgresGuess).
runs::Task<Reply> guess_postgres(const Context& cx, std::string project);

// Every Compose app Docker knows, with its containers (ComposeProject rows).
runs::Task<Reply> list_compose_projects(const Context& cx);

// Connects to the Home Assistant at `url` with the token kept for `source_id` and answers, as a
// JSON string, what a backup of it will hold.
runs::Task<Reply> check_home_assistant(const Context& cx, std::string url, std::string source_id);

// Keeps the token, trimmed, in the credential store for the source.
runs::Task<Reply> save_home_assistant_token(const Context& cx, std::string source_id,
                                            std::string token);

// Asks an administrator, through pkexec and the stage helper, to allow `folder` to be read with
// extra permission.
runs::Task<Reply> allow_privileged_folder(const Context& cx, std::string folder);

}  // namespace tuckvault::commands
