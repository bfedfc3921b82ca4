// Folder watchers: one task per job with auto-sync on. It counts the changes below the job's
// source folder that its exclusions do not cover and, once changes have waited the job's delay,
// tells the window ("file-changed") and queues an unattended backup with the trigger "auto". After
// a queued run it holds back for 120 s; when the queue refuses it keeps the changes and tries
// again every 5 s. It never runs a backup itself and never reads the settings once started.
//
// The task wakes every 100 ms and only looks at what the notifier (platform/folder_notifier.hpp)
// collected meanwhile. When the system's inotify watches run out it polls the source every 30 s
// instead, and says so once in the log; a source folder that goes away is logged too.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runs/app.hpp"
#include "runs/handle_registry.hpp"
#include "runs/queue.hpp"
#include "runs/timers.hpp"
#include "settings/exclusions.hpp"
#include "settings/job.hpp"

namespace tuckvault::runs {

inline constexpr auto kWatcherTick = std::chrono::milliseconds(100);
inline constexpr auto kWatcherRetry = std::chrono::seconds(5);
inline constexpr auto kWatcherHoldBack = std::chrono::seconds(120);
inline constexpr auto kWatcherPollInterval = std::chrono::seconds(30);

struct WatchSpec {
  std::string source_path;
  std::vector<std::string> exclusion_patterns;
  std::uint32_t sync_delay_secs = 30;
  friend bool operator==(const WatchSpec&, const WatchSpec&) = default;
};

WatchSpec watch_spec_of_job(const settings::BackupJob& job);

// "Source path does not exist: " + path when its metadata cannot be read; else the compiled
// exclusions, or the exclusion compiler's sentence.
[[nodiscard]] std::expected<settings::ExclusionMatcher, std::string> build_watch_matcher(const WatchSpec& spec);
std::optional<std::string> check_watch_spec(const WatchSpec& spec);

enum class WatcherCommand : std::uint8_t { Replace = 0, Stop = 1 };

using WatcherChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, WatcherCommand)>;

// What a watcher and its handle share. The command is left in `command` and the channel closed,
// rather than sent: every wake-up cancels the task's pending receive, and this Boost's channels
// can refuse a message sent right after such a cancellation, which would lose the command. A
// closing always reaches the task.
struct WatcherLink {
  explicit WatcherLink(const asio::any_io_executor& ex) : channel(ex, 1) {}
  WatcherChannel channel;
  std::atomic<WatcherCommand> command{WatcherCommand::Stop};
  void close() { channel.close(); }
};

// The one holder of a watcher's command side; dropping it closes the channel (like Stop).
class WatcherHandle {
 public:
  explicit WatcherHandle(std::shared_ptr<WatcherLink> channel) : channel_(std::move(channel)) {}
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&& other) noexcept;
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;
  ~WatcherHandle();

  // Hands the command to the task and lets the handle go.
  void stop(WatcherCommand command);

 private:
  std::shared_ptr<WatcherLink> channel_;
};

struct WatcherState : HandleRegistry<WatcherHandle> {};

// The task's counters; instants on the timers' monotonic clock.
struct PendingChanges {
  using Instant = std::chrono::steady_clock::time_point;
  std::uint64_t event_count = 0;
  std::optional<Instant> first_change;
  std::optional<Instant> last_change;
  std::optional<Instant> cooldown_until;
  std::optional<Instant> retry_at;
};

enum class FireReason { Quiet, MaxWait };

// None: wait.
std::optional<FireReason> decide_watch_fire(const PendingChanges& pending,
                                            PendingChanges::Instant now,
                                            std::chrono::seconds delay);

// Whether a change of `path` counts: a path outside the source, or one the exclusions cover (the
// whole path, or one of its components below the source), does not.
bool change_counts(const std::filesystem::path& source, const std::filesystem::path& path,
                   const settings::ExclusionMatcher& matcher);

// The payload of "file-changed".
struct FileChanged {
  static constexpr std::string_view kEvent = "file-changed";
  std::string job_id;
  std::uint64_t changed_count = 0;
};

struct WatchOptions {
  std::size_t watch_limit = std::numeric_limits<std::size_t>::max();  // for tests
};

// Starts watching; errors: "Source path does not exist: …", the exclusion sentence, "Failed to
// create watcher: …" or "Failed to watch path: …".
[[nodiscard]] std::expected<WatcherHandle, std::string> start_folder_watcher(const AppHandle& app,
                                                               std::shared_ptr<Timers> timers,
                                                               std::string_view job_id,
                                                               const WatchSpec& spec,
                                                               WatchOptions options = {});

bool wants_watcher(const settings::BackupJob& job);

void remove_watcher(WatcherState& state, std::string_view job_id, WatcherCommand command);

// After a save of a job that wants a watcher; a failure is logged and returned as "Auto-sync
// could not be started: " + the error.
std::optional<std::string> start_watcher_after_save(WatcherState& state, const AppHandle& app,
                                                    std::shared_ptr<Timers> timers,
                                                    const settings::BackupJob& job,
                                                    WatchOptions options = {});

// What a save does to the job's watcher: start when wanted and none runs; when the watch spec
// changed, check the new spec first (a failure keeps the running watcher, with a warning), then
// replace it, handing its pending changes to the queue; stop it when no longer wanted.
std::optional<std::string> update_job_watcher(WatcherState& state, const AppHandle& app,
                                              std::shared_ptr<Timers> timers,
                                              const std::optional<settings::BackupJob>& before,
                                              const settings::BackupJob& saved,
                                              WatchOptions options = {});

// Starts a watcher for every enabled auto-sync job; failures are skipped. Reads the settings.
void start_watchers_at_launch(WatcherState& state, const AppHandle& app,
                              std::shared_ptr<Timers> timers, WatchOptions options = {});

}  // namespace tuckvault::runs

namespace tuckvault::json {
template <>
struct Record<runs::FileChanged> {
  using P = runs::FileChanged;
  static constexpr std::string_view name = "FileChanged";
  static constexpr auto fields =
      std::tuple{field("jobId", &P::job_id), field("changedCount", &P::changed_count)};
};
}  // namespace tuckvault::json
