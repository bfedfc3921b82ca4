/*
 * Puts a job's files back, all of them or one at a time, and lists the points in time they can
 * come from. The two restoring commands find the job, refuse one with several sources and fetch
 * its key, while the two listing commands use only a key already held. A whole restore claims the
 * backup folder and runs on its own thread, and cancelling reaches it through the stop source
 * handed to the claim. The other work runs as steps. The key is lent to the restore code by
 * pointer, so whatever runs a restore must keep the KeyOutcome alive until it ends.
 */
#include "commands/restores.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "restore/restore_one.hpp"
#include "restore/restore_points.hpp"
#include "restore/restore_records.hpp"
#include "restore/restore_run.hpp"
#include "restore/targets.hpp"
#include "runs/claims.hpp"
#include "runs/key_fetch.hpp"
#include "settings/blank.hpp"
#include "state/logging.hpp"
#include "store/browse.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"

namespace tuckvault::commands {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kRestoresModule = "restores";

constexpr std::string_view kNoLocalBackup =
    "Cannot restore: no local backup destination configured for this job.";
// The last sentence holds because both restoring commands open the named point before they write
// anything.
constexpr std::string_view kPointGoneNothingWritten =
    "That point in time is not in this backup folder any more. It may have been thinned out by "
    "the history settings since the list was drawn. Nothing was written.";

constexpr std::string_view kReadingPoint = "Reading a point in time";

// A restore run that broke off after it had started writing: the files it put back before then
// are in the folder, so the answer must not say that nothing was changed.
std::string restore_broke_off_message(std::string_view target, std::string_view reason) {
  return "The restore stopped before it finished (" + std::string(reason) +
         "). Files it had already put back into " + std::string(target) +
         " are there; the others were not restored. The backup itself was not changed. Start the "
         "restore again to put back the rest.";
}
constexpr std::string_view kListingHistory = "Listing this backup's history";
constexpr std::string_view kRestoringOneFile = "Restoring one file";

// The key a restore works with, or the sentence why there is none.
using KeyOutcome = std::expected<crypto::Key32, std::string>;

// Lends the key without copying it: the result points into `key`, which must outlive it and must
// not be reassigned meanwhile. A missing key is no refusal here; its sentence goes along for the
// restore code to use.
restore::RestoreKey borrowed(const KeyOutcome& key) {
  if (key) return {&*key, {}};
  return {nullptr, key.error()};
}

// For opening a snapshot, which takes only a pointer; the reason for a missing key is dropped. The
// pointer is valid as long as `key` is.
const crypto::Key32* key_or_null(const KeyOutcome& key) { return key ? &*key : nullptr; }

// A relative path would be taken from wherever the program happens to run: a restore writes only
// where a person pointed it.
std::optional<std::string> not_a_full_path(std::string_view what, const std::string& path) {
  // "/home/a/out" passes, while "out/a.txt" and "~/out" are refused: nothing here expands a "~".
  if (fs::path(path).is_absolute()) return std::nullopt;
  return "TuckVault needs the full path of the " + std::string(what) + ", and \"" + path +
         "\" is not one. Nothing was written.";
}

// A folder of the backup named by the window (by its bytes): it must stay inside the backup and
// be one of the person's own folders, not the program's records.
std::optional<std::string> only_under_refusal(const std::string& backup_folder,
                                              const std::string& folder) {
  // The joined path is not used; only whether the join succeeds matters. It is tried on the record
  // text, the form the request will carry.
  if (!store::join_inside_folder(backup_folder, store::record_text(folder)))
    return "TuckVault will not follow \"" + folder +
           "\" as a folder inside this backup, so it cannot restore what lies under it. Nothing "
           "was written.";
  if (restore::is_own_record_name(folder))
    return std::string(
        "That folder is one of TuckVault's own records rather than one of yours, so there is "
        "nothing to restore from it. Nothing was written.");
  return std::nullopt;
}

std::optional<std::string> listing_dir_refusal(const std::string& backup_folder,
                                               std::string_view dir) {
  // A text that normalizes to nothing means the top of the backup, which needs no further check.
  // The checks use the normalized text, but the refusal quotes the folder as it was asked for.
  const std::string asked = store::normalize_listing_dir(dir);
  if (asked.empty()) return std::nullopt;
  if (!store::join_inside_folder(backup_folder, store::record_text(asked)))
    return "TuckVault will not follow \"" + std::string(dir) +
           "\" as a folder inside this backup, so there is nothing to list there.";
  if (store::is_own_file_path(asked))
    return std::string(
        "That folder is one of TuckVault's own records rather than one of yours, so there is "
        "nothing to list in it.");
  return std::nullopt;
}

// build_restore_request: what the run is handed. The backup folder is the job's as written, the
// target `restore_to` as given or else the job's source folder.
std::expected<restore::RestoreRequest, std::string> build_restore_request(
    const settings::BackupJob& job, std::optional<std::string> restore_to,
    const std::optional<std::string>& conflict_resolution,
    const std::optional<std::string>& only_under, const KeyOutcome& key) {
  // Also catches the job for which start_restore fetched no key, so the empty sentence its key
  // starts with goes no further.
  if (!job.destination_path || settings::is_blank(*job.destination_path))
    return std::unexpected(std::string(kNoLocalBackup));
  restore::RestoreRequest request;
  request.job_id = job.id;
  request.job_name = job.name;
  request.backup_folder = *job.destination_path;
  // Only an absent `restore_to` falls back to the source folder. With source "/home/a", no value
  // gives "/home/a", while an empty string stays empty.
  request.restore_target = restore_to ? std::move(*restore_to) : job.source_path;
  // An empty target is left to the run, which cannot make a folder of it and says so.
  if (!request.restore_target.empty())
    if (auto refused = not_a_full_path("folder to restore into", request.restore_target))
      return std::unexpected(std::move(*refused));
  request.exclusion_patterns = job.exclusion_patterns;
  // A blank folder counts as none given, so `only_under` stays unset and the restore is not
  // narrowed.
  if (only_under && !settings::is_blank(*only_under)) {
    if (auto refused = only_under_refusal(request.backup_folder, *only_under))
      return std::unexpected(std::move(*refused));
    request.only_under = store::record_text(*only_under);
  }
  // From here the request points into `key`, so the two must be kept alive together.
  request.key = borrowed(key);
  request.conflict = restore::conflict_mode_from_text(
      conflict_resolution ? std::optional<std::string_view>(*conflict_resolution) : std::nullopt);
  return request;
}

// The opened snapshot the window names, or the sentence why it cannot be had.
std::expected<store::Snapshot, std::string> open_named_point(const std::string& backup_folder,
                                                             std::string_view name,
                                                             const crypto::Key32* key) {
  auto path = store::snapshot_path(backup_folder, name);
  if (!path) return std::unexpected(std::string(kPointGoneNothingWritten));
  auto opened = store::open_snapshot(*path, key);
  if (!opened) return std::unexpected(opened.error().text());
  // The snapshot is moved out, since returning `*opened` plainly would copy it.
  return std::move(*opened);
}

// Logs the job id and counts, without file names or folders. Finishing with errors is a warning; a
// cancelled run is ordinary information.
void log_restore_end(const std::string& job_id, const restore::RestoreOutcome& outcome) {
  using Kind = restore::RestoreOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Succeeded:
      log::info(kRestoresModule, "Restore completed successfully",
                {{"job_id", job_id},
                 {"files_restored", outcome.files_restored},
                 {"files_skipped", outcome.files_skipped}});
      return;
    case Kind::CompletedWithErrors:
      log::warn(kRestoresModule, "Restore completed with errors",
                {{"job_id", job_id},
                 {"files_restored", outcome.files_restored},
                 {"files_skipped", outcome.files_skipped},
                 {"errors", outcome.errors_count}});
      return;
    case Kind::Cancelled:
      log::info(kRestoresModule, "Restore cancelled by user", {{"job_id", job_id}});
      return;
  }
}

std::expected<restore::SingleFileRestore, std::string> restore_one(
    const std::string& backup_folder, const std::string& job_id, const std::string& file,
    const std::string& save_to, const std::optional<std::string>& snapshot_id,
    const KeyOutcome& key) {
  // Looked at first, so a path that cannot be used is refused before anything is read from the
  // backup.
  if (auto refused = not_a_full_path("file to write", save_to)) return std::unexpected(*refused);
  // The window names the file by its bytes; the record and the points in time by record text.
  const std::string recorded = store::record_text(file);
  // Without a snapshot id the latest copy is restored. Otherwise the named point must open first,
  // and a failure there ends the call before the file is touched.
  if (!snapshot_id)
    return restore::restore_latest_file(backup_folder, job_id, recorded, save_to, borrowed(key));
  auto point = open_named_point(backup_folder, *snapshot_id, key_or_null(key));
  if (!point) return std::unexpected(std::move(point.error()));
  return restore::restore_file_at_point(backup_folder, *point, recorded, save_to, borrowed(key));
}

}  // namespace

// Everything that can be refused early (the job, the request, the named point) is settled before
// the folder is claimed, so those refusals never hold it. The claim then lasts until the run has
// ended.
runs::Task<Reply> start_restore(const Context& cx, std::string job_id,
                                std::optional<std::string> restore_to,
                                std::optional<std::string> conflict_resolution,
                                std::optional<std::string> snapshot_id,
                                std::optional<std::string> only_under) {
  auto found = find_job(job_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const settings::BackupJob job = std::move(*found);
  // The request built below has room for one backup folder and one source folder to fall back on,
  // taken from the job's single fields.
  if (!job.sources.empty()) co_return std::unexpected(std::string(kSeveralSourcesRefusal));

  // The key is shared with the steps and the run that read it, so one that outlives this task
  // (at shutdown) still reads a live key; it is wiped when the last of them lets go.
  auto key = std::make_shared<KeyOutcome>(std::unexpected(std::string()));
  // Without a destination the outcome keeps its empty sentence, and building the request refuses
  // the job just below.
  if (job.destination_path && !settings::is_blank(*job.destination_path)) {
    auto fetch = runs::fetch_key_for_command(
        cx.app, std::string(settings::trim_blank(*job.destination_path)));
    *key = co_await std::move(fetch);
  }

  // `*key` must have its final value by now, because the request borrows a pointer into it.
  // Assigning to it later would change the key under the run.
  auto built =
      build_restore_request(job, std::move(restore_to), conflict_resolution, only_under, *key);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto request = std::make_shared<const restore::RestoreRequest>(std::move(*built));

  // Stays null when no snapshot is named, and the run is then given that null.
  std::shared_ptr<const store::Snapshot> point;
  if (snapshot_id) {
    auto step = large_step(kReadingPoint,
                           [folder = request->backup_folder, name = std::move(*snapshot_id), key] {
                             return open_named_point(folder, name, key_or_null(*key));
                           });
    auto opened = co_await std::move(step);
    // Two layers: the outer one fails when the step itself did, the inner one when the point could
    // not be opened and carries the sentence for it.
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    point = std::make_shared<const store::Snapshot>(std::move(**opened));
  }

  // Copies of a stop source share one state, so a stop requested through the claim's copy shows in
  // the token the run is given.
  std::stop_source cancel;
  auto claim = runs::claim_folder(cx.app.backup_state(), runs::ClaimKind::Restore, job.id, job.name,
                                  request->backup_folder, cancel);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // Held in an optional so that the claim can be let go before the end of the function.
  std::optional<runs::FolderClaim> held(std::move(*claim));

  // A restore blocks its thread from start to end and can take hours: a thread of its own.
  auto restore_run = runs::run_on_own_thread(
      [events = cx.app.event_sink(), request, point, key, token = cancel.get_token()] {
        state::OperationContext ctx;
        ctx.events = events;
        ctx.cancel = token;
        // The request, the point and the key behind the request's pointer are all captured as
        // shared pointers, so they live at least as long as this call.
        return restore::run_restore(ctx, point.get(), *request);
      });
  auto ran = co_await std::move(restore_run);
  // Let go before the outcome is looked at, so the folder is free again before any of the answers
  // below is given.
  held.reset();
  // A failure of the thread itself can come after files were written, hence the careful sentence.
  // A refusal by the run, the next check, brings its own.
  if (!ran)
    co_return std::unexpected(
        restore_broke_off_message(request->restore_target, ran.error().reason));
  if (!*ran) co_return std::unexpected(std::move(ran->error().sentence));
  log_restore_end(job.id, **ran);
  // A run that was cancelled or had errors also answers null; here the difference only goes to the
  // log.
  co_return std::string(kNull);
}

runs::Task<Reply> cancel_restore(const Context& cx, std::string job_id) {
  // Without a backup state there is nothing to cancel. The answer is null either way, so it does
  // not tell whether a run was found, and it does not wait for the run to end.
  if (const auto& state = cx.app.backup_state())
    runs::cancel_run_of_job(*state, job_id, runs::ClaimKind::Restore);
  co_return std::string(kNull);
}

runs::Task<Reply> list_snapshots(const Context& cx, std::string job_id) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto step = blocking_step(
      kListingHistory, [app = cx.app, folder = std::move(*folder), job_id = std::move(job_id)] {
        // Only a key already held, looked up inside the step because that reads the key file. It
        // stays in scope for as long as the listing uses the pointer to it.
        const auto key = held_key_for_folder(app, folder);
        const store::PointsInTime points =
            store::list_snapshots_newest_first(folder, job_id, key ? &*key : nullptr);
        return store::snapshot_summaries_json(points.rows);
      });
  // The step yields plain text, so its result has a single layer and can be the reply as it is.
  co_return co_await std::move(step);
}

runs::Task<Reply> list_snapshot_entries(const Context& cx, std::string job_id,
                                        std::string snapshot_id, std::optional<std::string> dir,
                                        std::optional<std::string> contains) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Checked before the step, so a refused folder costs no reading. value_or copies here because
  // `dir` is moved into the step below; no folder means the top of the backup.
  if (auto refused = listing_dir_refusal(*folder, dir.value_or("")))
    co_return std::unexpected(std::move(*refused));
  auto step = large_step(
      kReadingPoint,
      [app = cx.app, folder = std::move(*folder), id = std::move(snapshot_id),
       dir = std::move(dir).value_or(""),
       contains = std::move(contains).value_or("")]() -> std::expected<std::string, std::string> {
        const auto key = held_key_for_folder(app, folder);
        auto listing =
            store::list_snapshot_entries(folder, id, dir, contains, key ? &*key : nullptr);
        if (!listing) return std::unexpected(listing.error().text());
        return store::serialize_point_in_time_listing(*listing);
      });
  auto listed = co_await std::move(step);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // What the step returned is itself a listing or a refusal, and either one is passed on as the
  // reply.
  co_return std::move(*listed);
}

runs::Task<Reply> restore_one_file(const Context& cx, std::string job_id, std::string file,
                                   std::string save_to, std::optional<std::string> snapshot_id) {
  auto found = find_job(job_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const settings::BackupJob job = std::move(*found);
  if (!job.sources.empty()) co_return std::unexpected(std::string(kSeveralSourcesRefusal));
  // Unlike start_restore, this checks for a folder before fetching the key, as no request is built
  // here that would refuse it later.
  if (!job.destination_path || settings::is_blank(*job.destination_path))
    co_return std::unexpected(std::string(kNoLocalBackup));
  std::string folder(settings::trim_blank(*job.destination_path));

  auto fetch = runs::fetch_key_for_command(cx.app, folder);
  // A missing key does not end the command. Its sentence travels into the step with the outcome
  // and reaches the restore code through borrowed().
  KeyOutcome key = co_await std::move(fetch);

  auto step =
      large_step(kRestoringOneFile,
                 [folder = std::move(folder), job_id = job.id, file = std::move(file),
                  save_to = std::move(save_to), snapshot_id = std::move(snapshot_id),
                  key = std::move(key)]() mutable -> std::expected<std::string, std::string> {
                   // Taken out of the step, so it is wiped when the step ends, whatever
                   // happened.
                   const KeyOutcome held = std::move(key);
                   // `held` is declared before this call and outlives it, as the restore works
                   // through a pointer into it.
                   auto restored = restore_one(folder, job_id, file, save_to, snapshot_id, held);
                   if (!restored) return std::unexpected(std::move(restored.error()));
                   return reply_json(*restored);
                 });
  auto restored = co_await std::move(step);
  // Only a failure of the step itself is handled here; a refusal by restore_one is inside the
  // value and leaves with the last line.
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  co_return std::move(*restored);
}

}  // namespace tuckvault::commands
