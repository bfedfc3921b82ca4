// The commands that start, cancel and answer backups from the window.
//
// start_backup and start_all_backups run their backups inside the command's own task and answer
// when the last run has ended; the runs' events reach the window before the answer. The other
// three only reach into work that is already running, through the backup state and the table of
// waiting ransomware questions, and answer at once.
#pragma once

#include <optional>
#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// One job at once, attended: null once the run has ended, cancelled and with errors included;
// the sentence of a run that was refused (a busy folder starts with "busy: ") or not carried out.
runs::Task<Reply> start_backup(const Context& cx, std::string job_id,
                               std::optional<std::string> backup_type);

// Every enabled job in turn: {"completed", "skipped"}, or the sentence of a run that could not
// be carried out, which ends the loop early.
runs::Task<Reply> start_all_backups(const Context& cx);

// Sets the cancel flag of the job's running backup, when it has one; always null.
runs::Task<Reply> cancel_backup(const Context& cx, std::string job_id);

// Sets the cancel flag of every registered run, backups, restores, checks and deletions alike;
// always null.
runs::Task<Reply> cancel_all_backups(const Context& cx);

// Hands `action` to the job's backup waiting at a ransomware warning, when one waits: null, or
// "poisoned lock: another task failed inside".
runs::Task<Reply> ransomware_acknowledge(const Context& cx, std::string job_id, std::string action);

}  // namespace tuckvault::commands
