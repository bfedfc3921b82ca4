/*
 * Keeps the waiting line in memory and mirrors it to a JSON file. Submissions are made canonical
 * in enqueue_run and then pass through push_or_merge_run, which merges, appends or refuses; a
 * handed-back run enters there directly. Functions given a QueueLine expect the lock to be held
 * already, while the queue-wide operations take it themselves, and since the mutex is not
 * recursive the first kind must not call the second. An accepted submission is saved under the
 * lock, and the dispatcher is woken only after release.
 */
#include "runs/queue.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <variant>

#include "settings/blank.hpp"
#include "state/config_dir.hpp"
#include "state/document.hpp"
#include "state/logging.hpp"

namespace tuckvault::runs {

namespace log = state::log;

namespace {

constexpr std::string_view kQueueModule = "queue";
// Indexed by rank, so the order must match the numbers backup_type_rank returns.
constexpr std::array<std::string_view, 3> kBackupTypes = {"manual", "auto", "scheduled"};

const state::StateDocument<StoredQueue> kQueueDocument(
    {.file_name = kQueueFileName,
     .module = kQueueModule,
     .not_utf8 = "a job id in the waiting line is not valid UTF-8"},
    parse_queue_file);

// The runs of the saved line, with the messages of a file that could not be taken as one.
std::vector<QueuedRun> read_saved_line(const std::filesystem::path& file) {
  // Each result of the load becomes a plain list of runs, so a damaged or unreadable file costs
  // the saved line but does not stop the caller.
  return std::visit(
      [](auto&& outcome) -> std::vector<QueuedRun> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, state::Loaded<StoredQueue>>) {
          return accept_stored_queue(std::move(outcome.document));
        } else if constexpr (std::is_same_v<T, state::Recovered<StoredQueue>>) {
          log::warn(kQueueModule, "queue.json was damaged; recovered the last-known-good copy");
          return accept_stored_queue(std::move(outcome.document));
        } else if constexpr (std::is_same_v<T, state::Damaged>) {
          log::warn(kQueueModule,
                    "queue.json was damaged and could not be recovered; starting empty");
          return {};
        } else if constexpr (std::is_same_v<T, state::Unreadable>) {
          log::warn(kQueueModule, "queue.json could not be read; starting empty",
                    {{"error", outcome.error}});
          return {};
        } else {
          return {};  // missing: nothing was waiting
        }
      },
      kQueueDocument.load(file));
}

// Reads the saved line the first time it is needed, with the lock held: by the first save or
// by the start-up load, whichever comes first.
void hold_saved_line(const RunQueue& queue, QueueLine& line) {
  // Without a file the state stays unread, which is harmless because save_run_queue and
  // load_saved_queue also return early then.
  if (line.saved_state != SavedLine::unread || !queue.file()) return;
  // The state moves to held only after the read has returned, so an exception here leaves it
  // unread and the next save tries again.
  line.saved = read_saved_line(*queue.file());
  line.saved_state = SavedLine::held;
}

// Saves, then wakes once the lock is gone: the dispatcher may take the lock as soon as it wakes.
void save_and_wake(RunQueue& queue, RunQueue::Guard guard) {
  // The save must come before the release: two savers outside the lock could write their lines in
  // the wrong order and leave the older one in the file.
  save_run_queue(queue, *guard);
  { [[maybe_unused]] auto released = std::move(guard); }
  queue.wake().notify();
}

}  // namespace

std::string_view outcome_name(EnqueueOutcome o) {
  switch (o) {
    case EnqueueOutcome::Accepted:
      return "Accepted";
    case EnqueueOutcome::Coalesced:
      return "Coalesced";
    case EnqueueOutcome::Upgraded:
      return "Upgraded";
    case EnqueueOutcome::Full:
      return "Full";
    case EnqueueOutcome::Ignored:
      return "Ignored";
    case EnqueueOutcome::Closed:
      return "Closed";
  }
  return "";
}

std::string_view work_log_name(QueuedWork w) {
  return w == QueuedWork::Verify ? "Verify" : "Backup";
}

int backup_type_rank(std::string_view backup_type) {
  if (backup_type == "auto") return 1;
  if (backup_type == "scheduled") return 2;
  return 0;
}

// Clamping keeps the index inside the table: -1 gives "manual" and 7 gives "scheduled".
std::string_view canonical_backup_type(int rank) {
  return kBackupTypes[static_cast<std::size_t>(std::clamp(rank, 0, 2))];
}

RunQueue::RunQueue(std::optional<std::filesystem::path> file, std::shared_ptr<WakeSignal> wake)
    : file_(std::move(file)), wake_(std::move(wake)), line_([] {
        // Called by PoisonLock::lock while the mutex is held, so this handler must never take the
        // queue's lock itself.
        log::error(kQueueModule, "Run queue lock was poisoned by an earlier panic; recovering");
      }) {}

std::optional<std::filesystem::path> queue_file_for_start() {
  const char* own_dir = std::getenv(state::kConfigDirVariable.data());
  // A variable that is set but empty counts as unset, so the line is still kept in a file.
  if (own_dir != nullptr && *own_dir != '\0') return std::nullopt;
  std::filesystem::path path = state::config_file_path();
  path.replace_filename(kQueueFileName);
  return path;
}

// Closing is tested before the blank id, and merging before the limit, so a full line still takes
// a trigger for a job and work it already holds.
EnqueueOutcome push_or_merge_run(QueueLine& line, QueuedRun run, bool hand_back) {
  if (line.shutting_down) return EnqueueOutcome::Closed;
  if (settings::is_blank(run.job_id)) return EnqueueOutcome::Ignored;
  const int rank = backup_type_rank(run.backup_type);
  for (QueuedRun& waiting : line.waiting) {
    if (waiting.job_id != run.job_id || waiting.work != run.work) continue;
    // Done before the rank test so that the flag survives a merge that leaves the trigger alone:
    // an "auto" run (1) merging into a waiting "scheduled" one (2) is Coalesced, yet covers_auto
    // becomes true. In the opposite order the waiting run turns "scheduled" and the result is
    // Upgraded.
    waiting.covers_auto = waiting.covers_auto || run.covers_auto;
    if (rank <= backup_type_rank(waiting.backup_type)) return EnqueueOutcome::Coalesced;
    waiting.backup_type = std::string(canonical_backup_type(rank));
    return EnqueueOutcome::Upgraded;
  }
  // A handed-back run may bring the line to 33; the test is >= rather than ==, so ordinary
  // submissions stay refused until it falls below 32.
  if (!hand_back && line.waiting.size() >= line.limit) return EnqueueOutcome::Full;
  line.waiting.push_back(std::move(run));
  return EnqueueOutcome::Accepted;
}

EnqueueOutcome enqueue_run(QueueLine& line, const QueuedRun& run) {
  // Unknown trigger text has rank 0 and therefore enters the line as "manual".
  const std::string_view type = canonical_backup_type(backup_type_rank(run.backup_type));
  return push_or_merge_run(
      line, QueuedRun{run.job_id, std::string(type), run.covers_auto || type == "auto", run.work},
      false);
}

EnqueueOutcome enqueue_backup(QueueLine& line, std::string_view job_id, std::string_view trigger) {
  return enqueue_run(
      line, QueuedRun{std::string(job_id), std::string(trigger), false, QueuedWork::Backup});
}

std::string serialize_queue_file(const StoredQueue& stored) { return json::write_pretty(stored); }

void save_run_queue(const RunQueue& queue, QueueLine& line) {
  if (!queue.file()) return;
  // Must run before the write below, which would otherwise overwrite the earlier program run's
  // line before it had been read.
  hold_saved_line(queue, line);
  StoredQueue stored{kQueueFileVersion, {line.waiting.begin(), line.waiting.end()}};
  if (line.saved_state == SavedLine::held)
    stored.waiting.insert(stored.waiting.end(), line.saved.begin(), line.saved.end());
  // A failed save leaves the line in memory untouched, so the runs still go ahead in this session.
  if (auto saved = kQueueDocument.save(*queue.file(), stored); !saved)
    log::warn(kQueueModule, "The waiting line could not be saved; it will not survive a restart",
              {{"error", saved.error().reason}});
}

EnqueueOutcome queue_backup(RunQueue& queue, std::string_view job_id, std::string_view trigger) {
  auto guard = queue.lock();
  const EnqueueOutcome outcome = enqueue_backup(*guard, job_id, trigger);
  // The guard is moved away only on acceptance; otherwise it unlocks when the function returns,
  // with nothing written and nobody woken.
  if (is_accepted(outcome)) save_and_wake(queue, std::move(guard));
  return outcome;
}

EnqueueOutcome queue_check(RunQueue& queue, std::string_view job_id) {
  auto guard = queue.lock();
  const EnqueueOutcome outcome =
      enqueue_run(*guard, QueuedRun{std::string(job_id), "scheduled", false, QueuedWork::Verify});
  if (is_accepted(outcome)) save_and_wake(queue, std::move(guard));
  return outcome;
}

std::size_t queue_all_enabled_jobs(RunQueue& queue, std::span<const settings::BackupJob> jobs,
                                   std::string_view trigger) {
  auto guard = queue.lock();
  std::size_t accepted = 0;
  for (const settings::BackupJob& job : jobs) {
    if (!job.enabled) continue;
    // A refusal does not end the loop, since a later job may still merge into a waiting run when
    // the line is full. Merges count as accepted, so the result can exceed the number of runs
    // added.
    if (is_accepted(enqueue_backup(*guard, job.id, trigger)))
      ++accepted;
    else
      log::warn(kQueueModule, "A backup could not be queued for this job", {{"job_id", job.id}});
  }
  if (accepted > 0) save_and_wake(queue, std::move(guard));
  return accepted;
}

std::optional<QueuedRun> take_next_run(RunQueue& queue) {
  auto guard = queue.lock();
  if (guard->waiting.empty()) return std::nullopt;
  QueuedRun run = std::move(guard->waiting.front());
  guard->waiting.pop_front();
  save_run_queue(queue, *guard);
  return run;
}

void hand_back_run(RunQueue& queue, QueuedRun run) {
  auto guard = queue.lock();
  // Returning here also skips the save: handle_exit has emptied the line in memory, and writing it
  // now would wipe the runs the file keeps for the next start.
  if (guard->shutting_down) {
    log::info(kQueueModule, "Dropping a run handed back after shutdown began",
              {{"job_id", run.job_id}});
    return;
  }
  push_or_merge_run(*guard, std::move(run), true);
  save_run_queue(queue, *guard);
}

bool drop_queued_runs_of_job(RunQueue& queue, std::string_view job_id) {
  auto guard = queue.lock();
  const auto of_job = [&](const QueuedRun& run) { return run.job_id == job_id; };
  // Both lists are always filtered, because + does not short-circuit; a held run left in place
  // would be written back by the next save.
  const auto removed = std::erase_if(guard->waiting, of_job) + std::erase_if(guard->saved, of_job);
  if (removed > 0) save_run_queue(queue, *guard);
  return removed > 0;
}

std::expected<StoredQueue, std::string> parse_queue_file(std::string_view bytes) {
  auto stored = json::read_text<StoredQueue>(bytes);
  if (!stored) return std::unexpected(std::move(stored.error().message));
  return std::move(*stored);
}

std::vector<QueuedRun> accept_stored_queue(StoredQueue stored) {
  if (stored.version != kQueueFileVersion) {
    log::warn(kQueueModule,
              "queue.json was written by a different build; starting with an empty line",
              {{"found", stored.version}, {"expected", kQueueFileVersion}});
    return {};
  }
  return std::move(stored.waiting);
}

std::size_t load_saved_queue(RunQueue& queue) {
  if (!queue.file()) return 0;
  // Read and merged under one holding of the lock, so that no save comes between the two.
  auto guard = queue.lock();
  // Leaves the file unread and unchanged, so its runs are still there for the next start.
  if (guard->shutting_down) {
    log::info(kQueueModule, "Not picking up the waiting line; the app is already stopping");
    return 0;
  }
  hold_saved_line(queue, *guard);
  // Set before the save below, which would otherwise still treat the line as held. From here on
  // saves write the waiting runs alone.
  guard->saved_state = SavedLine::merged;
  const std::vector<QueuedRun> runs = std::exchange(guard->saved, {});
  if (runs.empty()) return 0;
  // Saved runs can merge with those already waiting: 2 waiting and 3 saved, one of them for the
  // same job and work, give a line of 4.
  for (const QueuedRun& run : runs) enqueue_run(*guard, run);
  save_run_queue(queue, *guard);
  // Read while the guard is still valid; it is moved from on the next line and must not be
  // dereferenced afterwards.
  const std::size_t waiting = guard->waiting.size();
  { [[maybe_unused]] auto released = std::move(guard); }
  if (waiting > 0) queue.wake().notify();
  return waiting;
}

}  // namespace tuckvault::runs
