// The engine's side of a run of a job with several sources: the larger run is announced once,
// each source's own run leaves its outcome in its RunHandle instead of telling the window, and
// the larger run is closed once with one history record, one end event and one end notice.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backup/backup_run.hpp"
#include "backup/run_context.hpp"
#include "state/operation.hpp"
#include "util/time_text.hpp"

namespace tuckvault::backup {

// A source that was skipped because its interval has not passed, and when it is next due.
struct NotDueSource {
  std::string name;
  util::Instant next_due;
};

// "<name> was not due this time, and is next backed up on <5 March 2027>.", the date in local
// time.
std::string not_due_message(std::string_view name, util::Instant next_due);

// The start notice and "backup-started", once for the whole run.
void announce_backup_started(const state::OperationContext& ctx, const RunServices& services,
                             const BackupRun& run);

// The history record of the merged outcome, a "backup-warning" per source not due, then
// "backup-cancelled" with its notice for a cancelled run, else "backup-complete" with the
// complete or warning notice. `run` is the job's own run (no part_of).
void finish_multi_source_run(const state::OperationContext& ctx, const RunServices& services,
                             std::string_view run_id, const BackupRun& run, util::Instant started,
                             const RunOutcome& merged, std::span<const NotDueSource> not_due);

}  // namespace tuckvault::backup
