// perform_backup: one backup run of one job, from its first check to its last event.
//
// In order: the checks that refuse a run that cannot be done safely (no destination, source or
// drive missing, key not held, the folder's layout or record unreadable, copies encrypted with
// another key); collection under the job's exclusions; the ransomware step; the copy loop, which
// decides file by file whether to copy and copies through staged files; the tidying of copies at
// names no longer used, of superseded folders and the report of name clashes; the record of what
// the backup holds; the old-version import; the cloud phase; for an error-free run the snapshot;
// the history record, the end event and the end notice.
//
// It runs on its caller's thread from start to end and blocks on the file system as it goes;
// the listings, the planning ahead and the copy workers run beside it on the context's
// executor. Its events go to the context's sink, its times come from the context's clock, and
// the settings it reads are the context's when it carries them. A cancellation is noticed
// before each file of the copy loop and of the cloud phase: what was copied stays, and nothing
// of the run's records is written. The context and the services only have to outlive the call.
#pragma once

#include <expected>
#include <string>

#include "backup/backup_run.hpp"
#include "backup/run_context.hpp"

namespace tuckvault::backup {

// Progress is reported for the last file and every this many files of the copy loop.
inline constexpr std::uint64_t kProgressEvery = 500;

// The run's result, or the refusal sentence of a run that was refused before it copied
// anything. Nothing here throws; every failure becomes a refusal, an error message or a warning.
[[nodiscard]] std::expected<BackupResult, std::string> perform_backup(const state::OperationContext& ctx,
                                                        const BackupRun& run,
                                                        const RunServices& services = {});

// The text of a backup folder that could not be created.
std::string describe_folder_creation_error(const std::error_code& error, std::string_view path);

}  // namespace tuckvault::backup
