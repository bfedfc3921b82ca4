// Ops of the triggers: schedulers, folder watchers, the drive monitor and the overdue reminder,
// on the application handle of start_run_coordination, and the test clock they can run on.
//
// `start_test_clock` swaps the machine's timers for a ManualTimers standing at the given time:
// triggers started after it sleep on it, and `advance_test_clock` moves it, firing each sleep
// that falls due in order and waiting for the woken tasks to settle. Without it triggers run on
// real time.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/overdue_notice.hpp"
#include "coordination.hpp"
#include "credentials.hpp"
#include "host.hpp"
#include "runs/drive_monitor.hpp"
#include "runs/folder_watch.hpp"
#include "runs/overdue.hpp"
#include "runs/schedulers.hpp"
#include "runs/timers.hpp"
#include "util/time_text.hpp"

namespace {
using namespace tuckvault::host;
namespace runs = tuckvault::runs;
namespace settings = tuckvault::settings;
namespace util = tuckvault::util;
namespace tjson = tuckvault::json;
using nlohmann::json;

struct Triggers {
  std::mutex mutex;
  std::shared_ptr<runs::ManualTimers> manual;
  // The host's one set, which the commands reach too (coordination.hpp).
  runs::SchedulerState& schedulers = *host_schedulers();
  runs::WatcherState& watchers = *host_watchers();
  std::unique_ptr<runs::DriveMonitor> drives;
};

Triggers& triggers() {
  static auto* t = new Triggers;  // never destroyed: the host leaves through _Exit
  return *t;
}

std::shared_ptr<runs::Timers> timers() {
  auto& t = triggers();
  std::lock_guard lock(t.mutex);
  if (t.manual) return t.manual;
  return runs::system_timers();
}

std::shared_ptr<runs::ManualTimers> manual() {
  auto& t = triggers();
  std::lock_guard lock(t.mutex);
  if (!t.manual) throw std::runtime_error("start_test_clock has not been called");
  return t.manual;
}

// The clock of whichever timers the triggers sleep on now.
class FollowingClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return timers()->clock().now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return timers()->clock().steady_now();
  }
};

std::chrono::system_clock::time_point wall_of(const std::string& stamp) {
  const auto instant = util::parse_rfc3339(stamp);
  if (!instant) throw std::runtime_error("not an RFC 3339 time: " + stamp);
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(instant->seconds) +
         std::chrono::nanoseconds(instant->nanos);
}

}  // namespace

namespace tuckvault::host {
std::shared_ptr<const util::Clock> coordination_clock() {
  static const auto clock = std::make_shared<const FollowingClock>();
  return clock;
}
}  // namespace tuckvault::host

namespace {

struct StampArgs {
  std::string now;
  static constexpr auto fields = std::tuple{tjson::field("now", &StampArgs::now).required()};
};

// {now} → null: triggers started from here on sleep on a test clock standing at `now`.
TUCKVAULT_HOST_OP("start_test_clock", [](const StampArgs& a) -> Reply {
  auto& t = triggers();
  auto clock = std::make_shared<runs::ManualTimers>(wall_of(a.now));
  std::lock_guard lock(t.mutex);
  if (t.manual) return std::unexpected("start_test_clock was called already");
  t.manual = std::move(clock);
  return "null";
});

// {now} → null: sets the test clock's wall time without firing anything.
TUCKVAULT_HOST_OP("set_test_wall_clock", [](const StampArgs& a) -> Reply {
  manual()->set_wall(wall_of(a.now));
  return "null";
});

struct AdvanceArgs {
  double seconds = 0;
  static constexpr auto fields =
      std::tuple{tjson::field("seconds", &AdvanceArgs::seconds).required()};
};

// {seconds} → {fired, now}: the sleeps fired on the way, and the wall time after.
TUCKVAULT_HOST_OP("advance_test_clock", [](const AdvanceArgs& a) -> Reply {
  auto clock = manual();
  const auto fired = clock->advance(
      std::chrono::duration_cast<runs::Duration>(std::chrono::duration<double>(a.seconds)));
  return json_text({{"fired", fired}, {"now", util::rfc3339_utc(clock->now())}});
});

// → the seconds left of each pending sleep, shortest first.
TUCKVAULT_HOST_OP("test_clock_pending", [](const NoArgs&) -> Reply {
  json left = json::array();
  for (auto d : manual()->pending()) left.push_back(std::chrono::duration<double>(d).count());
  return json_text(left);
});

struct LaunchArgs {
  std::uint64_t watch_limit = 0;  // 0: the system's
  static constexpr auto fields = std::tuple{tjson::field("watch_limit", &LaunchArgs::watch_limit)};
};

runs::WatchOptions watch_options(std::uint64_t limit) {
  runs::WatchOptions o;
  if (limit) o.watch_limit = limit;
  return o;
}

json running() {
  auto& t = triggers();
  return {{"watchers", t.watchers.job_ids()}, {"schedulers", t.schedulers.job_ids()}};
}

// {watch_limit?} → {watchers, schedulers}: the program's launch of both, from the settings.
TUCKVAULT_HOST_OP("start_triggers_at_launch", [](const LaunchArgs& a) -> Reply {
  auto& t = triggers();
  runs::start_watchers_at_launch(t.watchers, coordination_app(), timers(),
                                 watch_options(a.watch_limit));
  runs::start_schedulers_at_launch(t.schedulers, coordination_app(), timers());
  return json_text(running());
});

// → {watchers, schedulers}: the job ids of the running ones.
TUCKVAULT_HOST_OP("running_triggers", [](const NoArgs&) -> Reply { return json_text(running()); });

struct SaveArgs {
  std::optional<settings::BackupJob> before;
  settings::BackupJob saved;
  std::uint64_t watch_limit = 0;
  static constexpr auto fields = std::tuple{tjson::field("before", &SaveArgs::before),
                                            tjson::field("saved", &SaveArgs::saved).required(),
                                            tjson::field("watch_limit", &SaveArgs::watch_limit)};
};

// {before?, saved} → the warnings a save of `saved` (formerly `before`) gives, after it has
// started, replaced or stopped the job's watcher and scheduler.
TUCKVAULT_HOST_OP("triggers_after_save", [](const SaveArgs& a) -> Reply {
  auto& t = triggers();
  json warnings = json::array();
  if (auto w = runs::update_job_watcher(t.watchers, coordination_app(), timers(), a.before, a.saved,
                                        watch_options(a.watch_limit)))
    warnings.push_back(*w);
  if (auto w =
          runs::update_job_scheduler(t.schedulers, coordination_app(), timers(), a.before, a.saved))
    warnings.push_back(*w);
  return json_text(warnings);
});

struct StopArgs {
  std::string job_id;
  std::string command = "Stop";  // for the watcher: "Stop" or "Replace"
  static constexpr auto fields = std::tuple{tjson::field("job_id", &StopArgs::job_id).required(),
                                            tjson::field("command", &StopArgs::command)};
};

// {job_id, command?} → null: takes the job's watcher and scheduler out and stops them.
TUCKVAULT_HOST_OP("stop_triggers", [](const StopArgs& a) -> Reply {
  auto& t = triggers();
  runs::remove_watcher(
      t.watchers, a.job_id,
      a.command == "Replace" ? runs::WatcherCommand::Replace : runs::WatcherCommand::Stop);
  runs::remove_scheduler(t.schedulers, a.job_id);
  return "null";
});

struct DriveArgs {
  std::string mountinfo;  // empty: /proc/self/mountinfo
  static constexpr auto fields = std::tuple{tjson::field("mountinfo", &DriveArgs::mountinfo)};
};

// {mountinfo?} → whether the monitor is listening.
TUCKVAULT_HOST_OP("start_drive_monitor", [](const DriveArgs& a) -> Reply {
  auto& t = triggers();
  runs::DriveMonitorOptions options;
  if (!a.mountinfo.empty()) options.mountinfo = a.mountinfo;
  auto monitor = runs::DriveMonitor::start(coordination_app(), timers(), std::move(options));
  const bool listening = monitor != nullptr;
  std::lock_guard lock(t.mutex);
  t.drives = std::move(monitor);
  return json_text(listening);
});

// → null once the monitor's thread has ended.
TUCKVAULT_HOST_OP("stop_drive_monitor", [](const NoArgs&) -> Reply {
  auto& t = triggers();
  std::unique_ptr<runs::DriveMonitor> monitor;
  {
    std::lock_guard lock(t.mutex);
    monitor = std::move(t.drives);
  }
  monitor.reset();
  return "null";
});

// {home_assistant?} → null: starts the reminder's task. Its Home Assistant notices are written
// as the event "test-home-assistant-notice" {jobId, title, message}, or with `home_assistant`
// true posted as the program posts them, with the host's credential store.
struct ReminderArgs {
  bool home_assistant = false;
  static constexpr auto fields =
      std::tuple{tjson::field("home_assistant", &ReminderArgs::home_assistant)};
};

TUCKVAULT_HOST_OP("start_overdue_reminder", [](const ReminderArgs& a) -> Reply {
  const auto& app = coordination_app();
  runs::HomeAssistantNoticeHook notice = [](const settings::BackupJob& job, std::string_view title,
                                            std::string_view message) {
    emit_event("test-home-assistant-notice",
               json{{"jobId", job.id}, {"title", title}, {"message", message}}.dump());
  };
  if (a.home_assistant)
    notice = tuckvault::app::overdue_home_assistant_notice(app, shared_host_credential_store());
  app.spawn(runs::remind_overdue_jobs(app, timers(), std::move(notice)));
  return "null";
});

struct FireArgs {
  std::uint64_t event_count = 0;
  std::optional<double> first_change, last_change, cooldown_until, retry_at;
  double now = 0;
  std::uint32_t delay_secs = 0;
  using A = FireArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("event_count", &A::event_count).required(),
      tjson::field("first_change", &A::first_change),
      tjson::field("last_change", &A::last_change),
      tjson::field("cooldown_until", &A::cooldown_until),
      tjson::field("retry_at", &A::retry_at),
      tjson::field("now", &A::now).required(),
      tjson::field("delay_secs", &A::delay_secs).required(),
  };
};

// {event_count, first_change?, last_change?, cooldown_until?, retry_at?, now, delay_secs} →
// "Quiet", "MaxWait" or null (wait): a watcher's fire rule. Instants are seconds on the watcher's
// monotonic clock.
Reply decide_watch_fire(const FireArgs& a) {
  using Instant = runs::PendingChanges::Instant;
  auto at = [](std::optional<double> seconds) -> std::optional<Instant> {
    if (!seconds) return std::nullopt;
    return Instant{} +
           std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(*seconds));
  };
  runs::PendingChanges pending{a.event_count, at(a.first_change), at(a.last_change),
                               at(a.cooldown_until), at(a.retry_at)};
  const auto reason =
      runs::decide_watch_fire(pending, *at(a.now), std::chrono::seconds(a.delay_secs));
  if (!reason) return "null";
  return json_text(*reason == runs::FireReason::Quiet ? "Quiet" : "MaxWait");
}

TUCKVAULT_HOST_OP("decide_watch_fire", decide_watch_fire);

struct CountsArgs {
  std::string source;
  std::string path;
  std::vector<std::string> exclusion_patterns;
  using A = CountsArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("source", &A::source).required(),
      tjson::field("path", &A::path).required(),
      tjson::field("exclusion_patterns", &A::exclusion_patterns),
  };
};

// {source, path, exclusion_patterns?} → whether a change of `path` counts for a watcher of
// `source`, or the exclusion compiler's sentence.
TUCKVAULT_HOST_OP("change_counts", [](const CountsArgs& a) -> Reply {
  auto matcher = settings::build_exclusion_matcher(a.exclusion_patterns);
  if (!matcher) return std::unexpected(matcher.error().message);
  return json_text(runs::change_counts(a.source, a.path, *matcher));
});

struct StaleDaysArgs {
  settings::BackupJob job;
  static constexpr auto fields = std::tuple{tjson::field("job", &StaleDaysArgs::job).required()};
};

// {job} → the job's overdue limit in days, or null (never reminded).
TUCKVAULT_HOST_OP("effective_stale_after_days", [](const StaleDaysArgs& a) -> Reply {
  const auto days = runs::effective_stale_after_days(a.job);
  return days ? json_text(*days) : "null";
});

struct StaleArgs {
  std::vector<settings::BackupJob> jobs;
  std::map<std::string, std::string> first_runs;
  std::map<std::string, std::string> last_reminded;
  std::string now;
  using A = StaleArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("jobs", &A::jobs).required(),
      tjson::field("first_runs", &A::first_runs),
      tjson::field("last_reminded", &A::last_reminded),
      tjson::field("now", &A::now).required(),
  };
};

// {jobs, first_runs?, last_reminded?, now} → {stale: [{jobId, jobName, message}],
// last_reminded}: one pass of the overdue reminder's selection. `first_runs` maps a job id to
// its earliest run's start, `last_reminded` a job id to when it was last told; times are RFC
// 3339 text.
TUCKVAULT_HOST_OP("stale_jobs", [](const StaleArgs& a) -> Reply {
  runs::LastReminded reminded;
  for (const auto& [id, stamp] : a.last_reminded) {
    const auto at = util::parse_rfc3339(stamp);
    if (!at) return std::unexpected("not an RFC 3339 time: " + stamp);
    reminded[id] = *at;
  }
  const auto now = util::parse_rfc3339(a.now);
  if (!now) return std::unexpected("not an RFC 3339 time: " + a.now);
  json stale = json::array();
  for (const auto& job : runs::stale_jobs(a.jobs, a.first_runs, reminded, *now))
    stale.push_back({{"jobId", job.job_id}, {"jobName", job.job_name}, {"message", job.message}});
  json told = json::object();
  for (const auto& [id, at] : reminded) told[id] = util::rfc3339_utc(at);
  return json_text({{"stale", stale}, {"last_reminded", told}});
});

}  // namespace
