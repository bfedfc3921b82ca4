// The commands that put a backup back and that browse its points in time.
//
// A point in time is named by its snapshot file's name, as list_snapshots gives it; the restore
// commands take none (null) for the backup as it stands, list_snapshot_entries takes "current"
// for it. A name without the exact snapshot-file shape, or whose file is gone, is answered with
// the point-in-time sentence (the restores add " Nothing was written.").
//
// The restores get the backup's key as a person's request does (the key held in this session,
// else this computer's key from the credential store within its wait) and never refuse on a
// missing key alone: the work that meets an encrypted file refuses with its own sentence followed
// by why there was no key. Browsing uses only a key already held. Every copy of a key is wiped
// when the command is done with it.
#pragma once

#include <optional>
#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The whole backup, or one point in time, put back into the job's source folder or `restore_to`
// under the conflict rule, inside the command's task: null once the restore has ended (its
// counts went out as events), or the sentence of a refusal or a failed run.
runs::Task<Reply> start_restore(const Context& cx, std::string job_id,
                                std::optional<std::string> restore_to,
                                std::optional<std::string> conflict_resolution,
                                std::optional<std::string> snapshot_id,
                                std::optional<std::string> only_under);

// Sets the cancel flag of the job's running restore, when it has one; always null.
runs::Task<Reply> cancel_restore(const Context& cx, std::string job_id);

// The job's points in time, newest first; one whose head cannot be read is left out.
runs::Task<Reply> list_snapshots(const Context& cx, std::string job_id);

// One folder, or one search, of a point in time or of the backup as it stands ("current").
runs::Task<Reply> list_snapshot_entries(const Context& cx, std::string job_id,
                                        std::string snapshot_id, std::optional<std::string> dir,
                                        std::optional<std::string> contains);

// One file of the backup, as it stands or at a point in time, written to `save_to`.
runs::Task<Reply> restore_one_file(const Context& cx, std::string job_id, std::string file,
                                   std::string save_to, std::optional<std::string> snapshot_id);

}  // namespace tuckvault::commands
