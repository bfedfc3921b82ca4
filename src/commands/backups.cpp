/*
 * Coroutines that pass commands on to the backup runs and turn the outcome into a Reply: kNull
 * when there is nothing to report, JSON for the result of a run of all jobs, or an error. The
 * start commands wait for their run to end before replying, while the cancel commands await
 * nothing.
 */
#include "commands/backups.hpp"

#include <utility>

#include "app/attended_run.hpp"
#include "runs/claims.hpp"

namespace tuckvault::commands {

// `cx` is a reference, which a coroutine frame does not copy, so the context must outlive the
// task; the strings are taken by value and live in the frame.
runs::Task<Reply> start_backup(const Context& cx, std::string job_id,
                               std::optional<std::string> backup_type) {
  auto run = app::start_backup(cx.app, cx.app.backup_state(), std::move(job_id),
                               std::move(backup_type), cx.runs);
  auto ended = co_await std::move(run);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return std::string(kNull);
}

runs::Task<Reply> start_all_backups(const Context& cx) {
  auto run = app::start_all_backups(cx.app, cx.app.backup_state(), cx.runs);
  auto ended = co_await std::move(run);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return reply_json(*ended);
}

runs::Task<Reply> cancel_backup(const Context& cx, std::string job_id) {
  // Without a state there is nothing to cancel, and the reply is the same. The claim kind limits
  // the request to the job's backup.
  if (const auto& state = cx.app.backup_state())
    runs::cancel_run_of_job(*state, job_id, runs::ClaimKind::Backup);
  co_return std::string(kNull);
}

runs::Task<Reply> cancel_all_backups(const Context& cx) {
  // Takes no claim kind, unlike the cancel of one job.
  if (const auto& state = cx.app.backup_state()) runs::cancel_every_run(*state);
  co_return std::string(kNull);
}

runs::Task<Reply> ransomware_acknowledge(const Context& cx, std::string job_id,
                                         std::string action) {
  // Without the table no run can be waiting: a run asks only through it.
  if (!cx.ransomware) co_return std::string(kNull);
  auto answered = backup::ransomware_acknowledge(*cx.ransomware, job_id, std::move(action));
  if (!answered) co_return std::unexpected(answered.error().text());
  co_return std::string(kNull);
}

}  // namespace tuckvault::commands
