// The checks a person starts from the window: the full check, which re-reads every file the
// backup's record names and compares it with the checksum taken when it was copied, and the check
// by restoring, which puts a few sampled files back into a scratch folder and compares them with
// the source. Both register as checking the job (with no folder, so they run beside a backup or
// restore of it, never beside another check or a deletion of it), answer when the check has
// ended, and file what it found in "checks.json" once the claim is let go; a check that ends in
// an error, a refusal or a cancelled full check files nothing.
#pragma once

#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The VerificationResult of the full check, or the sentence why there is none.
runs::Task<Reply> verify_backup(const Context& cx, std::string job_id);

// The Proof of the check by restoring, or the sentence why there is none.
runs::Task<Reply> check_by_restoring(const Context& cx, std::string job_id);

// A record that is there and cannot be read, which every run refuses to write over, rebuilt from
// the job's newest point in time that reads whole (backup::rebuild_record_from_point): the
// RebuiltRecord, or the sentence why not. Holds the folder as a backup run does.
runs::Task<Reply> rebuild_backup_record(const Context& cx, std::string job_id);

}  // namespace tuckvault::commands
