// The retention step of a backup run: after an error-free run of a job that keeps versions has
// recorded its snapshot, the job's older snapshots are thinned by its keep counts and the blobs
// nothing names any more are swept. What thinning reports is logged, and copies the history
// needs but the drive lacks become a warning for the window; none of it counts as a run error.
#pragma once

#include <filesystem>

#include "backup/backup_run.hpp"
#include "crypto/secret.hpp"
#include "state/operation.hpp"
#include "store/gc.hpp"
#include "store/manifest.hpp"
#include "store/staging.hpp"

namespace tuckvault::backup {

// The job's keep counts as thinning takes them.
store::Gfs retention_counts(const settings::VersioningSettings& versioning);

// Thins the folder's history for the run's job at `now`, logs the report and emits the
// "backup-warning" for missing versions. A job that keeps no history now has none of its
// sealed snapshots thinned (only `drop_unsealed` removes any). `key` is the held key, to read
// sealed snapshots; `sweep_always` as thin_snapshots takes it.
store::ThinReport thin_after_run(const state::OperationContext& ctx, const BackupRun& run,
                                 const std::filesystem::path& folder, bool drop_unsealed,
                                 bool sweep_always, const crypto::Key32* key,
                                 store::Clock::time_point now);

}  // namespace tuckvault::backup
