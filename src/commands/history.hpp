// The commands over the run history "history.json": the records of one job or of all jobs,
// newest first; the dashboard's health summary; removing one record.
//
// They read the file through the history's own loader, which never fails (a missing or damaged
// file is an empty history, an unreadable one its last-known-good copy), and take no lock to
// read: every save replaces the file whole. Removing a record goes through the history lock,
// as every run's new record does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The dashboard record: every job graded by its newest run, the files those runs copied and
// uploaded, and the first schedule switched on.
runs::Task<Reply> get_health_summary(const Context& cx);

// The job's records (all jobs' without an id), newest first by their `startedAt` text. Without
// a limit a job gets its 50 newest, while all jobs get every record.
runs::Task<Reply> get_backup_history(const Context& cx, std::optional<std::string> job_id,
                                     std::optional<std::uint64_t> limit);

// Removes every record with this id and saves the history, also when none had it; null.
runs::Task<Reply> delete_history_record(const Context& cx, std::string record_id);

}  // namespace tuckvault::commands
