/*
 * Turns what a run counted into what it reports. A RunTally gathers counts and a bounded set of
 * messages and paths while the run works; the outcome builders copy it into a RunOutcome with a
 * status word, and that outcome becomes either a history record or, for one source of a larger
 * run, the content of the shared slot. Separately, the run's manifest entries can be moved into a
 * snapshot, with the job's last snapshot supplying blobs for entries that lack a hash.
 */
#include "backup/outcome.hpp"

#include <algorithm>

#include "state/logging.hpp"
#include "store/points.hpp"
#include "util/utf8.hpp"

namespace tuckvault::backup {

namespace log = state::log;

namespace {
constexpr std::string_view kOutcomeModule = "backup";
}  // namespace

// The eleventh error raises `errors` to 11 but its text is dropped. Notes from add_message share
// the same ten places, so a note can take the place of an error's text.
void RunTally::add_error(std::string message) {
  ++errors;
  add_message(std::move(message));
}

void RunTally::add_message(std::string message) {
  if (error_messages.size() < kMaxErrorMessages) error_messages.push_back(std::move(message));
}

bool RunTally::add_not_backed_up(std::string path) {
  ++files_not_backed_up;
  // Counted above before this test, so with a limit of 20 the 21st file makes the count 21 and
  // returns false.
  if (not_backed_up.size() >= kMaxNotBackedUpNamed) return false;
  not_backed_up.push_back(std::move(path));
  return true;
}

std::string status_word(const RunTally& tally) {
  if (tally.errors == 0) return tally.files_not_backed_up == 0 ? "success" : "partial_failure";
  // Skipped files do not count as progress: 40 skipped, none copied or uploaded and 1 error gives
  // "failed", while 1 copied and 1 error gives "partial_failure".
  if (tally.files_copied + tally.cloud_files_uploaded > 0) return "partial_failure";
  return "failed";
}

RunOutcome empty_success_outcome() {
  RunOutcome out;
  out.status = "success";
  return out;
}

RunOutcome failed_outcome(std::string message) {
  RunOutcome out;
  out.status = "failed";
  out.error_messages.push_back(std::move(message));
  // There is no tally behind this outcome, so the count is set by hand to match its single
  // message.
  out.errors_count = 1;
  return out;
}

RunOutcome cancelled_outcome(const RunTally& tally, std::optional<std::uint64_t> files_verified) {
  RunOutcome out;
  out.files_verified = files_verified;
  out.status = "cancelled";
  out.error_messages = tally.error_messages;
  out.files_copied = tally.files_copied;
  out.files_skipped = tally.files_skipped;
  out.bytes_copied = tally.bytes_copied;
  out.errors_count = tally.errors;
  out.files_not_backed_up = tally.files_not_backed_up;
  out.not_backed_up = tally.not_backed_up;
  return out;
}

RunOutcome completed_outcome(const RunTally& tally, std::optional<std::uint64_t> files_verified) {
  // Shares the copying of counters with the cancelled case, then replaces its status. The cloud
  // count is set only here, so a cancelled outcome does not carry the tally's uploads.
  RunOutcome out = cancelled_outcome(tally, files_verified);
  out.status = status_word(tally);
  out.cloud_files_uploaded = tally.cloud_files_uploaded;
  return out;
}

BackupErrorPayload file_error_payload(std::string job_id, std::string path, std::string message) {
  return {std::move(job_id), "file_copy", std::move(path), std::move(message), "warning"};
}

BackupErrorPayload io_error_payload(std::string job_id, std::string message) {
  return {std::move(job_id), "io", std::nullopt, std::move(message), "error"};
}

std::uint8_t progress_percentage(std::uint64_t current, std::uint64_t total) {
  // Without this, 0 / 0 would give NaN, which the clamp lets through and the cast cannot convert.
  if (total == 0) return 0;
  const double percent = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  // Clamped before the cast, since converting a double beyond the range of uint8_t is undefined. 2
  // of 3 gives 66; 3 of 1 would be 300 and gives 255.
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 255.0));
}

state::BackupRecord history_record_for(std::string_view run_id, const BackupRun& run,
                                       util::Instant started, const RunOutcome& outcome) {
  const util::Instant completed = util::now_instant();
  state::BackupRecord record;
  record.id = std::string(run_id);
  record.job_id = run.job_id;
  record.job_name = run.job_name;
  record.started_at = util::rfc3339_utc(started);
  record.completed_at = util::rfc3339_utc(completed);
  // A clock set back during the run would make this negative, so it is held at 0 before the
  // unsigned cast.
  record.duration_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, util::whole_seconds_between(started, completed)));
  record.backup_type = run.backup_type;
  record.status = outcome.status;
  record.files_copied = outcome.files_copied;
  record.files_skipped = outcome.files_skipped;
  record.errors_count = outcome.errors_count;
  // The sentences name files by their bytes, and the history holds only UTF-8: they are kept as
  // they read, a byte that is not UTF-8 shown as U+FFFD, rather than lose the whole record.
  for (const std::string& message : outcome.error_messages)
    record.error_messages.push_back(util::utf8_lossy(message));
  record.copied_files = outcome.copies_left;
  record.source_path = run.source_path;
  record.destination_path = run.destination_path.value_or("");
  record.cloud_files_uploaded = outcome.cloud_files_uploaded;
  record.bytes_copied = outcome.bytes_copied;
  record.files_verified = outcome.files_verified;
  record.files_not_backed_up = not_backed_up_count(outcome.files_not_backed_up);
  // Turned back from its reversible form into the raw path first, so that the history shows the
  // name itself as far as UTF-8 allows.
  for (const std::string& path : outcome.not_backed_up)
    record.not_backed_up.push_back(util::utf8_lossy(util::from_reversible_text(path)));
  return record;
}

void add_run_history_record(std::string_view run_id, const BackupRun& run, util::Instant started,
                            const RunOutcome& outcome) {
  if (run.part_of) {
    log::debug(
        kOutcomeModule, "One source of a larger run finished; its run records it",
        {{"job_id", run.job_id}, {"source", run.part_of->source_name}, {"status", outcome.status}});
    // The slot is shared with the larger run, so the outcome is written whole under its mutex.
    // Returning here keeps this source out of the history file.
    std::lock_guard lock(run.part_of->slot->mutex);
    run.part_of->slot->outcome = outcome;
    return;
  }
  state::BackupRecord record = history_record_for(run_id, run, started, outcome);
  auto path = state::history_file_path();
  if (!path) {
    log::warn(kOutcomeModule, "History unavailable; run not recorded",
              {{"job_id", run.job_id}, {"error", path.error().text()}});
    return;
  }
  if (auto added = state::add_history_record(*path, std::move(record)); !added) {
    log::warn(kOutcomeModule, "Failed to write history record",
              {{"job_id", run.job_id}, {"error", added.error().text()}});
  }
}

std::optional<PreparedSnapshot> prepare_run_snapshot(
    const BackupRun& run, const std::filesystem::path& backup_folder,
    store::ManifestEntries&& record, std::optional<store::TreeExtras> tree,
    const store::ClashingPaths& clashing, const std::optional<std::string>& key_id,
    std::string_view run_id, util::Instant started, const crypto::Key32* key) {
  // Nothing has been moved yet at this return, so the caller's `record` is still intact.
  if (!run.versioning.enabled && !run.add_only()) return std::nullopt;

  // Unchanged copies without a hash of their own take their blob from the last snapshot; it is
  // read only when some entry needs it.
  const bool needs_base = std::any_of(record.begin(), record.end(), [&](const auto& item) {
    // Must run before `record` is moved below. An entry without a hash whose path is in `clashing`
    // does not by itself cause the last snapshot to be read.
    const auto& [path, entry] = item;
    return !entry.blake3 && !clashing.contains(path);
  });
  std::optional<store::Snapshot> base;
  if (needs_base) base = store::latest_snapshot_of_job(backup_folder, run.job_id, key);

  store::SnapshotRun head;
  head.run_id = std::string(run_id);
  head.job_id = run.job_id;
  head.source_path = run.source_path;
  head.started_at = started;
  head.taken_at = store::local_time_now();
  // Set ahead of the run's end; it holds because only a run that ends without errors records this
  // snapshot.
  head.status = "success";
  // Follows the key id, not `key`, which here serves only to read the last snapshot.
  head.sealed = key_id.has_value();
  head.tree = std::move(tree);
  // Every copy the run read carries its hash in its entry: nothing is computed beside them.
  return PreparedSnapshot{backup_folder, store::build_snapshot(head, std::move(record), clashing,
                                                               {}, base ? &*base : nullptr)};
}

}  // namespace tuckvault::backup
