/*
 * Runs one coroutine per watched job that gathers file changes and queues a backup once they have
 * waited long enough. start_folder_watcher compiles the exclusions, opens the notifier and spawns
 * the task; the handle it returns shares a WatcherLink with the task, and closing that link ends
 * it. On each tick the task drains the notifier into PendingChanges and lets decide_watch_fire
 * judge the counters. The functions at the end keep WatcherState in step with the settings at
 * launch and after a save.
 */
#include "runs/folder_watch.hpp"

#include <sys/stat.h>

#include "platform/folder_notifier.hpp"
#include "state/logging.hpp"
#include "state/operation.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::runs {

namespace log = state::log;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kFolderWatchModule = "watcher";
}

// Once a job wants a watcher, only these three fields matter to it: update_job_watcher compares
// the specs before and after a save and leaves the running watcher alone when they are equal.
WatchSpec watch_spec_of_job(const settings::BackupJob& job) {
  return {job.source_path, job.exclusion_patterns, job.sync_delay_secs};
}

std::expected<settings::ExclusionMatcher, std::string> build_watch_matcher(const WatchSpec& spec) {
  struct stat st {};
  if (spec.source_path.empty() || ::stat(spec.source_path.c_str(), &st) != 0)
    return std::unexpected("Source path does not exist: " + spec.source_path);
  auto matcher = settings::build_exclusion_matcher(spec.exclusion_patterns);
  if (!matcher) return std::unexpected(matcher.error().message);
  return std::move(*matcher);
}

std::optional<std::string> check_watch_spec(const WatchSpec& spec) {
  auto m = build_watch_matcher(spec);
  if (!m) return m.error();
  return std::nullopt;
}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
  // A self-move must not close the link. Otherwise the watcher held so far ends here with its
  // command still at the initial Stop, so its pending changes are not queued.
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

WatcherHandle::~WatcherHandle() {
  if (channel_) channel_->close();
}

void WatcherHandle::stop(WatcherCommand command) {
  // A handle that was moved from or already stopped has no link, so a second stop does nothing.
  if (!channel_) return;
  // Stored before the close, because the closing is what wakes the task to read it. In the other
  // order the task could read the initial Stop and drop the changes a Replace should hand over.
  channel_->command.store(command);
  channel_->close();
  channel_.reset();
}

// Cooldown and retry time hold back a fire whatever the age of the changes. With a delay of 30 s,
// one change at 0 s fires at 30 s as Quiet. Changes at 0, 20 and 40 s would never be quiet by
// then, but the first is 30 s old at 30 s, so MaxWait fires; a folder that keeps changing is thus
// still backed up.
std::optional<FireReason> decide_watch_fire(const PendingChanges& p, PendingChanges::Instant now,
                                            std::chrono::seconds delay) {
  if (p.event_count == 0) return std::nullopt;
  if (p.cooldown_until && now < *p.cooldown_until) return std::nullopt;
  if (p.retry_at && now < *p.retry_at) return std::nullopt;
  if (p.last_change && now - *p.last_change >= delay) return FireReason::Quiet;
  if (p.first_change && now - *p.first_change >= delay) return FireReason::MaxWait;
  return std::nullopt;
}

bool change_counts(const fs::path& source, const fs::path& path,
                   const settings::ExclusionMatcher& matcher) {
  // Works on the text of the paths alone, so it also serves for a path that has just been deleted.
  const fs::path relative = path.lexically_relative(source);
  // The source itself has no component below it to test, so only its whole path is matched.
  if (relative.empty() || relative == ".") return !matcher.matches(path.string());
  // For the source /home/u/docs, the path /home/u/docs2/a becomes ../docs2/a and is left out,
  // although its text begins like the source.
  if (*relative.begin() == "..") return false;
  return !settings::is_excluded(source, relative, matcher);
}

namespace {

struct WatcherTask {
  std::string job_id;
  fs::path source;
  AppHandle app;
  std::shared_ptr<Timers> timers;
  std::unique_ptr<platform::FolderNotifier> notifier;
  settings::ExclusionMatcher matcher;
  std::chrono::seconds delay;
  std::shared_ptr<WatcherLink> commands;
};

// Every event taken in one pass gets the same instant, that of the tick and not of the change
// itself. first_change is set only when clear, so it keeps marking the oldest change not yet
// queued.
void drain(WatcherTask& t, PendingChanges& p, PendingChanges::Instant now) {
  for (const auto& event : t.notifier->take()) {
    for (const auto& path : event.paths) {
      if (!change_counts(t.source, path, t.matcher)) continue;
      ++p.event_count;
      p.last_change = now;
      if (!p.first_change) p.first_change = now;
      // One counted path is enough: an event naming two of them still adds one to the count.
      break;
    }
  }
}

const char* reason_name(FireReason r) { return r == FireReason::Quiet ? "Quiet" : "MaxWait"; }

Task<void> run_folder_watcher(WatcherTask t) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeper = t.timers->sleeper();
  const auto& clock = t.timers->clock();
  PendingChanges pending;
  bool told_gone = false, told_polling = false;
  auto next_poll = clock.steady_now() + kWatcherPollInterval;
  for (;;) {
    // as_tuple turns the error of a closed channel into an ordinary result, so the closing shows
    // up as index 1 instead of an exception. Nothing here sends a message, so index 1 means the
    // handle has closed the link.
    auto first = co_await (sleeper->sleep(kWatcherTick) ||
                           t.commands->channel.async_receive(asio::as_tuple(asio::use_awaitable)));
    const auto now = clock.steady_now();
    if (first.index() == 1) {
      // Closed by the handle: the command it left, Stop when it was just dropped.
      const auto command = t.commands->command.load();
      // Takes in what arrived since the last tick; it must come before the count is tested, or a
      // Replace could miss those changes.
      drain(t, pending, now);
      // A Replace queues at once, without regard to delay, cooldown or retry time, because the
      // next watcher starts with empty counters. A Stop discards what is pending.
      if (command == WatcherCommand::Replace && pending.event_count > 0) {
        const auto outcome = queue_backup(*t.app.run_queue(), t.job_id, "auto");
        const std::initializer_list<log::Field> fields = {{"job_id", t.job_id},
                                                          {"changes", pending.event_count},
                                                          {"outcome", outcome_name(outcome)}};
        if (is_accepted(outcome))
          log::info(kFolderWatchModule,
                    "Handing this job's pending changes to the queue before its watcher is "
                    "replaced",
                    fields);
        else
          log::warn(kFolderWatchModule,
                    "The queue would not take this job's pending changes as its watcher was "
                    "replaced; they are lost and the folder must change again before it is "
                    "backed up",
                    fields);
      }
      // Ending the notifier joins its thread, which may be busy watching a large folder that
      // just arrived: that wait belongs on the blocking pool, not on a thread of the runtime.
      asio::post(state::blocking_pool(),
                 [notifier = std::move(t.notifier)]() mutable { notifier.reset(); });
      co_return;
    }
    if (t.notifier->polling()) {
      if (!told_polling) {
        told_polling = true;
        log::warn(kFolderWatchModule,
                  "The system's limit of folder watches is reached; this job's source is "
                  "checked for changes every 30 seconds instead",
                  {{"job_id", t.job_id}, {"path", t.source}});
      }
      if (now >= next_poll) {
        // The raw pointer stays good because the task owns the notifier and is suspended here
        // until the rescan ends.
        auto* notifier = t.notifier.get();
        (void)co_await run_blocking([notifier] { notifier->rescan(); });
        // Counted from the end of the rescan, so one that takes longer than the interval is not
        // followed at once by another.
        next_poll = clock.steady_now() + kWatcherPollInterval;
      }
    }
    // Comes after the rescan, so that what it found is counted in this same round.
    drain(t, pending, now);
    // The loop goes on after this, so changes counted earlier can still be queued.
    if (!told_gone && t.notifier->root_gone()) {
      told_gone = true;
      log::warn(kFolderWatchModule,
                "The watched source folder has gone away; changes are not seen until the "
                "folder is back and its watcher is started again",
                {{"job_id", t.job_id}, {"path", t.source}});
    }
    const auto reason = decide_watch_fire(pending, now, t.delay);
    if (!reason) continue;
    log::debug(kFolderWatchModule, "File changes detected, triggering backup",
               {{"job_id", t.job_id},
                {"event_count", pending.event_count},
                {"reason", reason_name(*reason)}});
    // Sent before the queue is asked, so the window hears of the changes even when the queue
    // refuses, and again with each retry.
    t.app.send(FileChanged{t.job_id, pending.event_count});
    const auto outcome = queue_backup(*t.app.run_queue(), t.job_id, "auto");
    if (is_accepted(outcome)) {
      // Only the cooldown survives an accepted run. Changes during it are still counted and timed:
      // one made 50 s after the queueing is quiet at 80 s with a 30 s delay, but fires when the
      // 120 s are over.
      pending.event_count = 0;
      pending.first_change.reset();
      pending.last_change.reset();
      pending.retry_at.reset();
      pending.cooldown_until = now + kWatcherHoldBack;
    } else {
      // The counters stay as they are. Since first_change is already older than the delay, the
      // next try comes after 5 s even if new changes keep arriving.
      pending.retry_at = now + kWatcherRetry;
      log::warn(kFolderWatchModule,
                "Auto-sync could not be queued; keeping the changes and trying again shortly",
                {{"job_id", t.job_id}});
    }
  }
}

}  // namespace

std::expected<WatcherHandle, std::string> start_folder_watcher(const AppHandle& app,
                                                               std::shared_ptr<Timers> timers,
                                                               std::string_view job_id,
                                                               const WatchSpec& spec,
                                                               WatchOptions options) {
  auto matcher = build_watch_matcher(spec);
  if (!matcher) return std::unexpected(matcher.error());
  const fs::path source(spec.source_path);
  platform::NotifierOptions notifier_options;
  notifier_options.watch_limit = options.watch_limit;
  // Applies the rule that drain applies to changes. It holds its own copies of source and matcher,
  // since the notifier keeps it after this function returns and the matcher is moved into the task
  // below.
  notifier_options.skip_folder = [source, m = *matcher](const fs::path& p) {
    return !change_counts(source, p, m);
  };
  auto notifier = platform::FolderNotifier::watch(source, std::move(notifier_options));
  if (!notifier)
    return std::unexpected(
        (notifier.error().creating ? "Failed to create watcher: " : "Failed to watch path: ") +
        notifier.error().text);
  log::info(kFolderWatchModule, "Started file system watcher",
            {{"job_id", job_id},
             {"path", spec.source_path},
             {"delay_secs", spec.sync_delay_secs},
             {"exclusions", spec.exclusion_patterns.size()}});
  // Task and handle each own a share of the link, so it stays valid whichever of them ends first.
  auto channel = std::make_shared<WatcherLink>(app.tasks_executor());
  app.spawn(run_folder_watcher(WatcherTask{std::string(job_id), source, app, std::move(timers),
                                           std::move(*notifier), std::move(*matcher),
                                           std::chrono::seconds(spec.sync_delay_secs), channel}));
  return WatcherHandle(std::move(channel));
}

bool wants_watcher(const settings::BackupJob& job) { return job.enabled && job.auto_sync; }

// Does not wait for the task to end, so the old task may still be handing over its changes when
// the caller goes on.
void remove_watcher(WatcherState& state, std::string_view job_id, WatcherCommand command) {
  if (auto handle = state.take(job_id)) handle->stop(command);
}

std::optional<std::string> start_watcher_after_save(WatcherState& state, const AppHandle& app,
                                                    std::shared_ptr<Timers> timers,
                                                    const settings::BackupJob& job,
                                                    WatchOptions options) {
  auto handle =
      start_folder_watcher(app, std::move(timers), job.id, watch_spec_of_job(job), options);
  if (!handle) {
    log::warn(kFolderWatchModule, "Could not start watching this job",
              {{"job_id", job.id}, {"error", handle.error()}});
    return "Auto-sync could not be started: " + handle.error();
  }
  // Another start may have registered a watcher for this job meanwhile. That one stays and the new
  // one is stopped, which still counts as success because the job is watched.
  if (auto extra = state.keep_unless_present(job.id, std::move(*handle)))
    extra->stop(WatcherCommand::Stop);
  return std::nullopt;
}

std::optional<std::string> update_job_watcher(WatcherState& state, const AppHandle& app,
                                              std::shared_ptr<Timers> timers,
                                              const std::optional<settings::BackupJob>& before,
                                              const settings::BackupJob& saved,
                                              WatchOptions options) {
  const bool registered = state.contains(saved.id);
  if (wants_watcher(saved)) {
    if (!registered) return start_watcher_after_save(state, app, std::move(timers), saved, options);
    const auto spec = watch_spec_of_job(saved);
    // Without the earlier job there is nothing to compare with, so the watcher is replaced.
    if (before && watch_spec_of_job(*before) == spec) return std::nullopt;
    // Checked while the old watcher still runs: removing it first would leave the job unwatched
    // when the new source or patterns are bad.
    if (auto error = check_watch_spec(spec)) {
      log::warn(kFolderWatchModule,
                "Keeping the running watcher: the saved settings cannot replace it",
                {{"job_id", saved.id}, {"error", *error}});
      return "Auto-sync is still using the previous settings: " + *error;
    }
    // Has to come before the start, since keep_unless_present would hand back the new watcher
    // while the old one is registered.
    remove_watcher(state, saved.id, WatcherCommand::Replace);
    return start_watcher_after_save(state, app, std::move(timers), saved, options);
  }
  if (registered) remove_watcher(state, saved.id, WatcherCommand::Stop);
  return std::nullopt;
}

void start_watchers_at_launch(WatcherState& state, const AppHandle& app,
                              std::shared_ptr<Timers> timers, WatchOptions options) {
  const auto config = state::load_config();
  for (const auto& job : config.jobs) {
    if (!wants_watcher(job)) continue;
    auto handle = start_folder_watcher(app, timers, job.id, watch_spec_of_job(job), options);
    if (!handle) continue;
    // Unlike the start after a save, the new watcher wins here and one already registered is
    // stopped.
    if (auto displaced = state.replace(job.id, std::move(*handle)))
      displaced->stop(WatcherCommand::Stop);
  }
}

}  // namespace tuckvault::runs
