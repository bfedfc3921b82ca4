#include "commands/checks_run.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include "backup/record.hpp"
#include "restore/check_by_restoring.hpp"
#include "restore/checks.hpp"
#include "restore/verification.hpp"
#include "runs/claims.hpp"
#include "settings/blank.hpp"
#include "state/notifications.hpp"
#include "util/time_text.hpp"

namespace tuckvault::json {

template <>
struct Record<backup::RebuiltRecord> {
  using R = backup::RebuiltRecord;
  static constexpr std::string_view name = "RebuiltRecord";
  static constexpr auto fields = std::tuple{
      field("point", &R::point).required(),
      field("takenAt", &R::taken_at).required(),
      field("files", &R::files).required(),
      field("leftOut", &R::left_out).required(),
  };
};

}  // namespace tuckvault::json

namespace tuckvault::commands {

namespace {

constexpr std::string_view kNoLocalDestination = "No local backup destination";
constexpr std::string_view kNothingToCheck =
    "This job has no backup folder, so there is nothing to check.";
// The full check runs as one long step; it is named only should that step break.
constexpr std::string_view kFullCheckStep = "Checking this backup's files";
constexpr std::string_view kRebuildStep = "Rebuilding this backup's record";

// A check's events go to the windows, its cancel flag is the one its claim registered, and its
// times come from the program's clock.
state::OperationContext check_context(const runs::AppHandle& app, const std::stop_source& cancel) {
  state::OperationContext ctx;
  ctx.events = app.event_sink();
  ctx.cancel = cancel.get_token();
  ctx.clock = &app.clock();
  return ctx;
}

}  // namespace

runs::Task<Reply> verify_backup(const Context& cx, std::string job_id) {
  auto job = find_single_folder_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // The folder is used as the settings hold it: the claim names none, and what is not a backup
  // folder is the record loader's to say.
  if (!job->destination_path) co_return std::unexpected(std::string(kNoLocalDestination));
  const std::string folder = *job->destination_path;

  std::stop_source cancel;
  auto claim = runs::claim_folder_for_check(cx.app.backup_state(), *job, cancel);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  std::optional<runs::FolderClaim> held(std::move(*claim));

  auto fetch = key_or_none(cx.app, folder);
  std::optional<crypto::Key32> key = co_await std::move(fetch);
  std::string started_at = util::rfc3339_utc(cx.app.clock().now());
  // The check hashes every stored copy before it answers, for as long as the backup is big: it
  // runs inside this task, on a thread of its own rather than one of the runtime's.
  auto full_check = runs::run_on_own_thread([ctx = check_context(cx.app, cancel), job_id = job->id,
                                             folder, key = std::move(key)]() mutable {
    auto result = restore::verify_backup_folder(ctx, job_id, folder, key ? &*key : nullptr);
    key.reset();
    return result;
  });
  auto checked = co_await std::move(full_check);
  held.reset();
  if (!checked)
    co_return std::unexpected(
        runs::unfinished_task_message(kFullCheckStep, checked.error().reason));
  if (!*checked) co_return std::unexpected(std::move(checked->error()));

  state::VerificationResult result = std::move(**checked);
  auto keep = runs::run_blocking(
      [record = restore::make_check_record(job->id, std::move(started_at), restore::kTriggerManual,
                                           result)]() mutable {
        restore::keep_check_record(std::move(record));
      });
  co_await std::move(keep);
  co_return reply_json(result);
}

runs::Task<Reply> check_by_restoring(const Context& cx, std::string job_id) {
  auto job = find_single_folder_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  const std::string folder(job->destination_path ? settings::trim_blank(*job->destination_path)
                                                 : std::string_view());
  if (folder.empty()) co_return std::unexpected(std::string(kNothingToCheck));

  // The key comes before the claim; on every way out below it is wiped with `key`.
  auto fetch = key_or_none(cx.app, folder);
  std::optional<crypto::Key32> key = co_await std::move(fetch);

  std::stop_source cancel;
  auto claim = runs::claim_folder_for_check(cx.app.backup_state(), *job, cancel);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  std::optional<runs::FolderClaim> held(std::move(*claim));

  const state::OperationContext ctx = check_context(cx.app, cancel);
  const restore::CheckStart begun = restore::begin_check_by_restoring(ctx);
  auto step = runs::run_blocking([ctx, job_id = job->id, folder, source = job->source_path,
                                  key = std::move(key), begun]() mutable {
    const restore::CheckByRestoring check{job_id, folder, source, key ? &*key : nullptr};
    state::Proof proof = restore::carry_out_check_by_restoring(ctx, check, begun);
    key.reset();
    return proof;
  });
  auto done = co_await std::move(step);
  held.reset();
  if (!done)
    co_return std::unexpected(
        runs::unfinished_task_message(restore::kCheckByRestoringStep, done.error().reason));

  auto file = runs::run_blocking([job_id = job->id, started_at = begun.started_at, proof = *done] {
    restore::file_check_by_restoring(job_id, started_at, proof);
  });
  co_await std::move(file);
  co_return reply_json(*done);
}

runs::Task<Reply> rebuild_backup_record(const Context& cx, std::string job_id) {
  auto job = find_single_folder_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (!job->destination_path) co_return std::unexpected(std::string(kNoLocalDestination));
  const std::string folder = *job->destination_path;

  // It writes the record as a run does, so it holds the folder as a run would.
  std::stop_source cancel;
  auto claim = runs::claim_folder(cx.app.backup_state(), runs::ClaimKind::Backup, job->id,
                                  job->name, job->destination_path, std::move(cancel));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  std::optional<runs::FolderClaim> held(std::move(*claim));

  auto fetch = key_or_none(cx.app, folder);
  std::optional<crypto::Key32> key = co_await std::move(fetch);
  auto step = runs::run_blocking([job_id = job->id, folder, key = std::move(key)]() mutable {
    auto rebuilt = backup::rebuild_record_from_point(folder, job_id, key ? &*key : nullptr);
    key.reset();
    return rebuilt;
  });
  auto done = co_await std::move(step);
  held.reset();
  if (!done)
    co_return std::unexpected(runs::unfinished_task_message(kRebuildStep, done.error().reason));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  // The refusal the banner keeps saying no longer holds: the next run reads the record.
  if (state::NotificationPolicy* policy = cx.app.notification_policy())
    state::record_rebuilt(*policy, job->id);
  co_return reply_json(**done);
}

}  // namespace tuckvault::commands
