/*
 * Opens and closes a run that covers several sources, so that the window and the notices see one
 * run. The start is announced first; the end takes the already merged outcome, writes history,
 * sends the warnings for sources not due, and then takes either the cancelled or the completed
 * path. It keeps no state of its own: the operation context carries the events, and the run
 * services supply the notices.
 */
#include "backup/multi_source.hpp"

#include <ctime>

#include "backup/outcome.hpp"
#include "state/notifications.hpp"

namespace tuckvault::backup {

std::string not_due_message(std::string_view name, util::Instant next_due) {
  const std::time_t t = static_cast<std::time_t>(next_due.seconds);
  std::tm local{};
  char date[64] = "";
  // The `-` in `%-d` is a glibc extension that drops the leading zero: "5 March 2027", not "05
  // March 2027".
  if (localtime_r(&t, &local) != nullptr) std::strftime(date, sizeof date, "%-d %B %Y", &local);
  return std::string(name) + " was not due this time, and is next backed up on " + date + ".";
}

void announce_backup_started(const state::OperationContext& ctx, const RunServices& services,
                             const BackupRun& run) {
  state::notify_backup_started(services.notices(ctx), run.job_id, run.job_name, run.backup_type);
  ctx.send(BackupStartedPayload{run.job_id, run.job_name, run.backup_type});
}

void finish_multi_source_run(const state::OperationContext& ctx, const RunServices& services,
                             std::string_view run_id, const BackupRun& run, util::Instant started,
                             const RunOutcome& merged, std::span<const NotDueSource> not_due) {
  const std::int64_t elapsed =
      util::whole_seconds_between(started, util::to_instant(ctx.time().now()));
  // The wall clock can be set back during a run; -5 seconds cast straight to unsigned would read
  // as about 1.8e19.
  const std::uint64_t duration = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  // Attempted before any end event, so a listener that reads the history on that event comes after
  // the write.
  add_run_history_record(run_id, run, started, merged);
  for (const NotDueSource& source : not_due)
    ctx.send(BackupWarningPayload{run.job_id, not_due_message(source.name, source.next_due)});
  const auto notices = services.notices(ctx);
  if (merged.status == "cancelled") {
    ctx.send(BackupCancelledPayload{run.job_id});
    state::notify_backup_cancelled(notices, run.job_id, run.job_name);
    return;
  }
  BackupCompletePayload complete;
  complete.job_id = run.job_id;
  complete.status = merged.status;
  complete.error_messages = merged.error_messages;
  complete.files_copied = merged.files_copied;
  complete.files_skipped = merged.files_skipped;
  complete.errors_count = merged.errors_count;
  complete.cloud_files_uploaded = merged.cloud_files_uploaded;
  complete.files_verified = merged.files_verified;
  complete.files_not_backed_up = not_backed_up_count(merged.files_not_backed_up);
  ctx.send(complete);
  // The choice follows errors, not the status: "partial_failure" with no errors but 3 files not
  // backed up still takes the complete notice, which is given that count.
  if (merged.errors_count > 0)
    state::notify_backup_warning(notices, run.job_id, run.job_name, merged.errors_count);
  else
    state::notify_backup_complete(notices, run.job_id, run.job_name, merged.files_copied,
                                  merged.files_skipped, duration, merged.files_not_backed_up);
}

}  // namespace tuckvault::backup
