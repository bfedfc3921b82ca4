// The run queue: the one waiting line that every unattended run passes through.
//
// Triggers (the tray's Backup All, folder watchers, drive arrivals, schedules and scheduled
// checks) submit a QueuedRun and return; the dispatcher takes runs from the front one at a time.
// The line merges a trigger for a job and work that already waits into the waiting run (keeping
// the higher-ranked trigger), holds at most 32 runs from ordinary submissions, and refuses all
// work once the quit has begun.
//
// "queue.json" beside "config.json" mirrors the line: it is written through the atomic writer,
// under the line's lock, after every change (a merge that changed nothing included), so the file
// changes in the order the line did and a reader always sees a whole line. It is not written at
// quit, so the runs that were waiting then are picked up at the next start. Without a file (the
// program runs against TUCKVAULT_CONFIG_DIR) nothing is read or written and the line behaves the
// same.
//
// The queue's lock and the backup state's lock (runs/claims.hpp) are never held together; the
// wake-up signal is given after the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runs/poison_lock.hpp"
#include "runs/runtime.hpp"
#include "settings/job.hpp"
#include "util/json/record.hpp"

namespace tuckvault::runs {

enum class QueuedWork { Backup, Verify };

struct QueuedRun {
  std::string job_id;
  std::string backup_type;   // "manual", "auto" or "scheduled" once canonical
  bool covers_auto = false;  // the run also stands for a folder-change or drive-arrival trigger
  QueuedWork work = QueuedWork::Backup;
  bool operator==(const QueuedRun&) const = default;
};

// In this order; the first three are accepted.
enum class EnqueueOutcome { Accepted, Coalesced, Upgraded, Full, Ignored, Closed };

constexpr bool is_accepted(EnqueueOutcome o) { return o <= EnqueueOutcome::Upgraded; }
// "Accepted", "Coalesced", … as log lines write the outcome.
std::string_view outcome_name(EnqueueOutcome o);
// "Backup" or "Verify", as log lines write the work.
std::string_view work_log_name(QueuedWork w);

// The trigger's rank: exactly "auto" is 1, exactly "scheduled" is 2, every other text 0.
int backup_type_rank(std::string_view backup_type);
// "manual", "auto" or "scheduled".
std::string_view canonical_backup_type(int rank);

inline constexpr std::size_t kQueueLimit = 32;
inline constexpr std::uint32_t kQueueFileVersion = 1;
inline constexpr std::string_view kQueueFileName = "queue.json";

// The document of "queue.json".
struct StoredQueue {
  std::uint32_t version = kQueueFileVersion;
  std::vector<QueuedRun> waiting;
};

// Where the line saved by the previous run of the program stands.
enum class SavedLine {
  unread,  // "queue.json" has not been looked at yet
  held,    // read, and kept in the file by every save until the start-up load merges it in
  merged,  // merged into the line (or there was nothing to merge)
};

// The line, guarded by the queue's lock.
struct QueueLine {
  std::deque<QueuedRun> waiting;
  std::size_t limit = kQueueLimit;
  bool shutting_down = false;
  // Triggers may submit before the start-up load has merged the saved line in. The first save
  // reads that line from the file and keeps it, and every save until the load writes it after
  // the waiting runs, so an early submission never wipes the runs left at the last stop.
  SavedLine saved_state = SavedLine::unread;
  std::vector<QueuedRun> saved;  // the saved runs while held, in file order
};

class RunQueue {
 public:
  using Guard = PoisonLock<QueueLine>::Guard;

  // `file`: the full path of "queue.json", or none to keep no file.
  RunQueue(std::optional<std::filesystem::path> file, std::shared_ptr<WakeSignal> wake);

  // lock_run_queue: a holder that failed inside leaves the lock marked, and every later taker
  // logs "Run queue lock was poisoned by an earlier panic; recovering" and carries on.
  Guard lock() { return line_.lock(); }

  const std::optional<std::filesystem::path>& file() const { return file_; }
  WakeSignal& wake() const { return *wake_; }

 private:
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<WakeSignal> wake_;
  PoisonLock<QueueLine> line_;
};

// Where the program keeps its line: "queue.json" beside "config.json", or none when it runs
// against a data directory named by TUCKVAULT_CONFIG_DIR (set and not empty).
std::optional<std::filesystem::path> queue_file_for_start();

// ---- with the lock already held --------------------------------------------------------------

// The merge rules: closed when quitting; blank job id ignored; merged into a waiting run of the
// same job id (byte for byte) and work, raising its trigger when the new one ranks higher and
// OR-ing covers_auto; full at the limit unless handed back; else appended.
EnqueueOutcome push_or_merge_run(QueueLine& line, QueuedRun run, bool hand_back);
// Canonicalises (rank → canonical text; "auto" sets covers_auto) and submits as ordinary.
EnqueueOutcome enqueue_run(QueueLine& line, const QueuedRun& run);
EnqueueOutcome enqueue_backup(QueueLine& line, std::string_view job_id, std::string_view trigger);
// Writes the line to the queue's file, followed by the saved line while it is held (read from
// the file first when it has not been); a failure is logged ("The waiting line could not be
// saved; it will not survive a restart"), never returned.
void save_run_queue(const RunQueue& queue, QueueLine& line);

// ---- taking the lock themselves --------------------------------------------------------------

// A backup; when accepted, saves the line, releases the lock and wakes the dispatcher.
EnqueueOutcome queue_backup(RunQueue& queue, std::string_view job_id, std::string_view trigger);
// A scheduled check {job, "scheduled", work verify}; saves and wakes when accepted.
EnqueueOutcome queue_check(RunQueue& queue, std::string_view job_id);
// A backup of every enabled job, in list order, under one holding of the lock; each refusal logs
// "A backup could not be queued for this job". Saves once and wakes once when any was accepted.
std::size_t queue_all_enabled_jobs(RunQueue& queue, std::span<const settings::BackupJob> jobs,
                                   std::string_view trigger);
// Removes the front run and saves, so a taken run has left the file before it starts.
std::optional<QueuedRun> take_next_run(RunQueue& queue);
// Puts back a run whose folder was busy: merged or appended past the limit, saved, no wake-up
// (the claim in the way wakes the dispatcher when it is freed). After the quit began the run is
// dropped with "Dropping a run handed back after shutdown began".
void hand_back_run(RunQueue& queue, QueuedRun run);
// Removes every waiting run of the job (backups and checks), held saved runs included; saves
// only when one was removed.
bool drop_queued_runs_of_job(RunQueue& queue, std::string_view job_id);
// The start-up load of the line saved by the previous run (as an earlier save held it, or read
// now): merged after the runs triggers queued meanwhile through enqueue_run (limit included),
// saved, and the dispatcher woken when anything waits. Returns the line's length; 0 when there
// was nothing to merge.
std::size_t load_saved_queue(RunQueue& queue);

// ---- the file --------------------------------------------------------------------------------

// The file's bytes as a StoredQueue, or the JSON reader's error.
[[nodiscard]] std::expected<StoredQueue, std::string> parse_queue_file(std::string_view bytes);
// Its runs when its version is 1; otherwise logs "queue.json was written by a different build;
// starting with an empty line" and gives none.
std::vector<QueuedRun> accept_stored_queue(StoredQueue stored);
// The file's text: pretty JSON, two-space indent, no line feed at the end.
std::string serialize_queue_file(const StoredQueue& stored);

}  // namespace tuckvault::runs

namespace tuckvault::json {

template <>
struct Variants<runs::QueuedWork> {
  static constexpr std::array<std::pair<std::string_view, runs::QueuedWork>, 2> values{
      {{"backup", runs::QueuedWork::Backup}, {"verify", runs::QueuedWork::Verify}}};
};

template <>
struct Record<runs::QueuedRun> {
  using R = runs::QueuedRun;
  static constexpr std::string_view name = "QueuedRun";
  static constexpr auto fields = std::tuple{
      field("job_id", &R::job_id).required(),
      field("backup_type", &R::backup_type).required(),
      field("covers_auto", &R::covers_auto),
      field("work", &R::work),
  };
};

template <>
struct Record<runs::StoredQueue> {
  using R = runs::StoredQueue;
  static constexpr std::string_view name = "StoredQueue";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("waiting", &R::waiting).required(),
  };
};

}  // namespace tuckvault::json
