// Ops of the run coordination: the run queue, folder claims, notices and quitting.
//
// `start_run_coordination` builds what the program builds at start-up — the task runtime, the
// shared wake-up signal, the RunQueue, the BackupState, the NotificationPolicy and the desktop
// notifier (libnotify) — behind an application handle whose events are written on the host's
// output and whose exit ends the host with its status. Every other op here needs it first.
//
// Claims are held by the host under their claim id. A claim made with `on_cancel` "release"
// behaves like a run that stops at its next file: once its cancel handle is triggered it waits
// `linger_ms` and frees itself; "ignore" keeps it until `release_claim` (or the exit).
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "coordination.hpp"
#include "credentials.hpp"
#include "host.hpp"
#include "platform/desktop_notifier.hpp"
#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "runs/quit.hpp"
#include "runs/runtime.hpp"
#include "state/config_dir.hpp"
#include "state/notifications.hpp"
#include "state/settings_store.hpp"

namespace {
using namespace tuckvault::host;
namespace runs = tuckvault::runs;
namespace state = tuckvault::state;
namespace json_layer = tuckvault::json;
namespace tjson = tuckvault::json;
using nlohmann::json;

// A fault put in a run's way (the op panic_on_event): the n-th event of a name that the windows
// are sent throws once it has been written, as a run whose thread fails at that point.
struct EventFault {
  std::mutex mutex;
  std::string event;
  std::uint64_t left = 0;  // 0: no fault armed
};

EventFault& event_fault() {
  static auto* fault = new EventFault;  // never destroyed: the host leaves through _Exit
  return *fault;
}

bool event_fault_strikes(std::string_view event) {
  EventFault& fault = event_fault();
  std::lock_guard lock(fault.mutex);
  return fault.left > 0 && event == fault.event && --fault.left == 0;
}

class HostShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    emit_event(event, payload);
    if (event_fault_strikes(event))
      throw std::runtime_error("the test host failed the run at its " + std::string(event));
  }
  void exit(int code) override { runs::leave_process(code); }
};

struct Coordination {
  std::mutex start_mutex;
  std::unique_ptr<runs::Runtime> runtime;
  std::optional<std::filesystem::path> queue_file;
  std::optional<runs::AppHandle> app;
  std::mutex claims_mutex;
  std::map<std::uint64_t, runs::FolderClaim> claims;
};

Coordination& coordination() {
  static auto* c = new Coordination;  // never destroyed: the host leaves through _Exit
  return *c;
}

// Ops other than start_run_coordination run only once it has been called; before that they
// answer with this sentence and touch nothing.
struct NotStarted : std::runtime_error {
  NotStarted() : std::runtime_error("start_run_coordination has not been called") {}
};

const runs::AppHandle& started_app() {
  auto& c = coordination();
  if (!c.app) throw NotStarted{};
  return *c.app;
}

runs::RunQueue& queue() { return *started_app().run_queue(); }

std::string outcome_text(runs::EnqueueOutcome o) {
  return json(std::string(runs::outcome_name(o))).dump();
}

// A claim kind by its log name.
struct ClaimKindName {
  static constexpr std::string_view expecting = "Backup, Restore, Verify or Delete";
  template <class In>
  static tjson::Result<runs::ClaimKind> read(In& in) {
    auto kind = in.read_string(expecting);
    if (!kind) return std::unexpected(kind.error());
    for (auto k : {runs::ClaimKind::Backup, runs::ClaimKind::Restore, runs::ClaimKind::Verify,
                   runs::ClaimKind::Delete})
      if (runs::claim_kind_log_name(k) == *kind) return k;
    return std::unexpected(in.fail("must be Backup, Restore, Verify or Delete"));
  }
};

}  // namespace

namespace tuckvault::host {
const runs::AppHandle& coordination_app() { return started_app(); }
runs::Runtime& coordination_runtime() {
  started_app();
  return *coordination().runtime;
}
}  // namespace tuckvault::host

namespace {

// {keep_queue_file?, key_file_wait_ms?, credential_store_wait_ms?} → {queue_file}: with
// keep_queue_file the line is kept in "queue.json" beside "config.json" as the program does without
// TUCKVAULT_CONFIG_DIR; otherwise the start-up rule applies (no file under TUCKVAULT_CONFIG_DIR).
// The waits of the key fetch are the program's (60 s, 20 s) unless shortened.
struct StartArgs {
  bool keep_queue_file = false;
  std::optional<std::int64_t> key_file_wait_ms;
  std::optional<std::int64_t> credential_store_wait_ms;
  static constexpr auto fields =
      std::tuple{tjson::field("keep_queue_file", &StartArgs::keep_queue_file),
                 tjson::field("key_file_wait_ms", &StartArgs::key_file_wait_ms),
                 tjson::field("credential_store_wait_ms", &StartArgs::credential_store_wait_ms)};
};

// Builds the coordination; false when it was built already.
bool start_coordination(const StartArgs& a) {
  auto& c = coordination();
  std::lock_guard lock(c.start_mutex);
  if (c.app) return false;
  std::optional<std::filesystem::path> file = runs::queue_file_for_start();
  if (a.keep_queue_file) {
    file = state::config_file_path();
    file->replace_filename(runs::kQueueFileName);
  }
  c.runtime = std::make_unique<runs::Runtime>();
  auto wake = std::make_shared<runs::WakeSignal>();
  runs::KeyWaits waits;
  if (a.key_file_wait_ms) waits.key_file = std::chrono::milliseconds(*a.key_file_wait_ms);
  if (a.credential_store_wait_ms)
    waits.credential_store = std::chrono::milliseconds(*a.credential_store_wait_ms);
  c.queue_file = file;
  c.app.emplace(std::make_shared<HostShell>(), c.runtime->executor(),
                runs::ManagedState{std::make_shared<runs::RunQueue>(file, wake),
                                   std::make_shared<runs::BackupState>(wake),
                                   std::make_shared<state::NotificationPolicy>(),
                                   tuckvault::platform::libnotify_notifier(), host_key_sessions(),
                                   key_fetch_credential_store(), waits, coordination_clock(),
                                   key_fetch_key_file_step()});
  return true;
}

}  // namespace

namespace tuckvault::host {
const runs::AppHandle& started_coordination_app() {
  start_coordination(StartArgs{});
  return started_app();
}
}  // namespace tuckvault::host

namespace {

TUCKVAULT_HOST_OP("start_run_coordination", [](const StartArgs& a) -> Reply {
  if (!start_coordination(a)) return std::unexpected("start_run_coordination was called already");
  const auto& file = coordination().queue_file;
  return json_text({{"queue_file", file ? json(file->string()) : json(nullptr)}});
});

struct EventFaultArgs {
  std::string event;
  std::uint64_t after = 1;
  static constexpr auto fields =
      std::tuple{tjson::field("event", &EventFaultArgs::event).required(),
                 tjson::field("after", &EventFaultArgs::after)};
};

// {event, after?} → null: the `after`-th (default the first) event of that name sent to the
// windows from now on throws, once written, in whatever sent it. Strikes once.
TUCKVAULT_HOST_OP("panic_on_event", [](const EventFaultArgs& a) -> Reply {
  EventFault& fault = event_fault();
  std::lock_guard lock(fault.mutex);
  fault.event = a.event;
  fault.left = a.after;
  return "null";
});

struct JobArgs {
  std::string job_id;
  static constexpr auto fields = std::tuple{tjson::field("job_id", &JobArgs::job_id).required()};
};

struct TriggerArgs {
  std::string trigger;
  static constexpr auto fields =
      std::tuple{tjson::field("trigger", &TriggerArgs::trigger).required()};
};

struct QueueBackupArgs {
  std::string job_id;
  std::string trigger;
  static constexpr auto fields =
      std::tuple{tjson::field("job_id", &QueueBackupArgs::job_id).required(),
                 tjson::field("trigger", &QueueBackupArgs::trigger).required()};
};

// → the EnqueueOutcome's name.
TUCKVAULT_HOST_OP("queue_backup", [](const QueueBackupArgs& a) -> Reply {
  return outcome_text(runs::queue_backup(queue(), a.job_id, a.trigger));
});

// → the EnqueueOutcome's name.
TUCKVAULT_HOST_OP("queue_check", [](const JobArgs& a) -> Reply {
  return outcome_text(runs::queue_check(queue(), a.job_id));
});

// → how many of the settings' enabled jobs were queued.
TUCKVAULT_HOST_OP("queue_all_enabled_jobs", [](const TriggerArgs& a) -> Reply {
  const auto config = state::load_config();
  return json_text(runs::queue_all_enabled_jobs(queue(), config.jobs, a.trigger));
});

// → the front run (snake_case, as in "queue.json"), or null.
TUCKVAULT_HOST_OP("take_next_run", [](const NoArgs&) -> Reply {
  auto run = runs::take_next_run(queue());
  return run ? json_layer::write_compact(*run) : "null";
});

struct HandBackArgs {
  runs::QueuedRun run;
  static constexpr auto fields = std::tuple{tjson::field("run", &HandBackArgs::run).required()};
};

// → null.
TUCKVAULT_HOST_OP("hand_back_run", [](const HandBackArgs& a) -> Reply {
  runs::hand_back_run(queue(), a.run);
  return "null";
});

// → whether anything was removed.
TUCKVAULT_HOST_OP("drop_queued_runs_of_job", [](const JobArgs& a) -> Reply {
  return json_text(runs::drop_queued_runs_of_job(queue(), a.job_id));
});

// → the number of runs waiting after the load.
TUCKVAULT_HOST_OP("load_saved_queue", [](const NoArgs&) -> Reply {
  return json_text(runs::load_saved_queue(queue()));
});

// → {waiting: [runs…], shutting_down}.
TUCKVAULT_HOST_OP("waiting_runs", [](const NoArgs&) -> Reply {
  auto line = queue().lock();
  std::string runs_text = "[";
  for (const auto& run : line->waiting) {
    if (runs_text.size() > 1) runs_text += ",";
    runs_text += json_layer::write_compact(run);
  }
  return "{\"waiting\":" + runs_text +
         "],\"shutting_down\":" + (line->shutting_down ? "true" : "false") + "}";
});

struct ChurnArgs {
  std::vector<std::string> job_ids;
  std::uint64_t repeat = 0;
  static constexpr auto fields = std::tuple{tjson::field("job_ids", &ChurnArgs::job_ids).required(),
                                            tjson::field("repeat", &ChurnArgs::repeat).required()};
};

// → null after `repeat` changes of the line: the i-th submits a backup of job_ids[i % len], and
// the front run is taken whenever 20 wait (crash tests kill the host inside it).
TUCKVAULT_HOST_OP("queue_churn", [](const ChurnArgs& a) -> Reply {
  const auto& ids = a.job_ids;
  const auto repeat = a.repeat;
  if (ids.empty()) return std::unexpected("argument `job_ids` must not be empty");
  for (std::uint64_t i = 0; i < repeat; ++i) {
    runs::queue_backup(queue(), ids[i % ids.size()], i % 3 == 0 ? "auto" : "manual");
    if (queue().lock()->waiting.size() >= 20) runs::take_next_run(queue());
  }
  return "null";
});

struct ClaimArgs {
  runs::ClaimKind kind = runs::ClaimKind::Backup;
  std::string job_id;
  std::string job_name;
  std::optional<std::string> folder;
  std::string on_cancel = "ignore";  // or "release"
  std::int64_t linger_ms = 0;
  using A = ClaimArgs;
  static constexpr auto fields = std::tuple{
      tjson::field<ClaimKindName>("kind", &A::kind).required(),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("job_name", &A::job_name).required(),
      tjson::field("folder", &A::folder),
      tjson::field("on_cancel", &A::on_cancel),
      tjson::field("linger_ms", &A::linger_ms),
  };
};

// → {claim}, or the refusal sentence.
TUCKVAULT_HOST_OP("claim_folder", [](const ClaimArgs& a) -> Reply {
  const auto& folder = a.folder;
  std::stop_source cancel;
  auto claim =
      runs::claim_folder(started_app().backup_state(), a.kind, a.job_id, a.job_name,
                         folder ? std::optional<std::string_view>(*folder) : std::nullopt, cancel);
  if (!claim) return std::unexpected(claim.error());
  const std::uint64_t id = claim->id();
  auto& c = coordination();
  {
    std::lock_guard lock(c.claims_mutex);
    c.claims.emplace(id, std::move(*claim));
  }
  if (a.on_cancel == "release") {
    const auto linger = std::chrono::milliseconds(a.linger_ms);
    std::thread([cancel, linger, id] {
      while (!cancel.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(linger);
      auto& c = coordination();
      std::lock_guard lock(c.claims_mutex);
      c.claims.erase(id);
    }).detach();
  }
  return json_text({{"claim", id}});
});

struct ReleaseArgs {
  std::uint64_t claim = 0;
  static constexpr auto fields = std::tuple{tjson::field("claim", &ReleaseArgs::claim).required()};
};

// → whether the host still held it.
TUCKVAULT_HOST_OP("release_claim", [](const ReleaseArgs& a) -> Reply {
  auto& c = coordination();
  std::lock_guard lock(c.claims_mutex);
  return json_text(c.claims.erase(a.claim) > 0);
});

// → "Name (Kind)" of every registered run, sorted.
TUCKVAULT_HOST_OP("registered_runs", [](const NoArgs&) -> Reply {
  return json_text(runs::registered_runs(*started_app().backup_state()));
});

// {notice, job_id, job_name, …the notice's own arguments} → null; the "notification" events are
// written as they go out. Notices: backup_started {backup_type}, backup_complete
// {files_copied, files_skipped, duration_secs}, backup_warning {errors_count}, backup_cancelled,
// key_problem {problem?}, record_unreadable {reason}, key_unavailable {reason}, run_refused
// {reason}, check_failed, job_overdue {message}, drive_release {message, safe}, announce_next_run.
struct NotifyArgs {
  std::string notice;
  std::string job_id;
  std::string job_name;
  std::optional<std::string> backup_type, problem, reason, message;
  std::uint64_t files_copied = 0, files_skipped = 0, duration_secs = 0, errors_count = 0;
  bool safe = false;
  using A = NotifyArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("notice", &A::notice).required(),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("job_name", &A::job_name),
      tjson::field("backup_type", &A::backup_type),
      tjson::field("problem", &A::problem),
      tjson::field("reason", &A::reason),
      tjson::field("message", &A::message),
      tjson::field("files_copied", &A::files_copied),
      tjson::field("files_skipped", &A::files_skipped),
      tjson::field("duration_secs", &A::duration_secs),
      tjson::field("errors_count", &A::errors_count),
      tjson::field("safe", &A::safe),
  };
};

Reply notify_op(const NotifyArgs& a) {
  const auto channel = started_app().notices();
  const std::string& notice = a.notice;
  const std::string& id = a.job_id;
  const std::string& name = a.job_name;
  // The text argument a notice cannot go without is checked before anything is sent.
  static const std::map<std::string, std::string, std::less<>> needs = {
      {"backup_started", "backup_type"}, {"record_unreadable", "reason"},
      {"key_unavailable", "reason"},     {"run_refused", "reason"},
      {"job_overdue", "message"},        {"drive_release", "message"}};
  if (auto need = needs.find(notice); need != needs.end()) {
    const auto& value = need->second == "backup_type" ? a.backup_type
                        : need->second == "reason"    ? a.reason
                                                      : a.message;
    if (!value) return std::unexpected("argument `" + need->second + "` of op `notify` is missing");
  }
  auto text = [](const std::optional<std::string>& value, const char*) { return *value; };
  if (notice == "backup_started")
    state::notify_backup_started(channel, id, name, text(a.backup_type, "backup_type"));
  else if (notice == "backup_complete")
    state::notify_backup_complete(channel, id, name, a.files_copied, a.files_skipped,
                                  a.duration_secs);
  else if (notice == "backup_warning")
    state::notify_backup_warning(channel, id, name, a.errors_count);
  else if (notice == "backup_cancelled")
    state::notify_backup_cancelled(channel, id, name);
  else if (notice == "key_problem")
    state::notify_key_problem(channel, id, name, a.problem);
  else if (notice == "record_unreadable")
    state::notify_record_unreadable(channel, id, name, text(a.reason, "reason"));
  else if (notice == "key_unavailable")
    state::notify_key_unavailable(channel, id, name, text(a.reason, "reason"));
  else if (notice == "run_refused")
    state::notify_run_refused(channel, id, name, text(a.reason, "reason"));
  else if (notice == "check_failed")
    state::notify_check_failed(channel, id, name);
  else if (notice == "job_overdue")
    state::notify_job_overdue(channel, id, name, text(a.message, "message"));
  else if (notice == "drive_release")
    state::notify_drive_release(channel, id, name, text(a.message, "message"), a.safe);
  else if (notice == "announce_next_run")
    state::announce_next_run(*started_app().notification_policy(), id);
  else
    return std::unexpected("unknown notice " + notice);
  return "null";
}

TUCKVAULT_HOST_OP("notify", notify_op);

// {} → the standing problems, sorted.
TUCKVAULT_HOST_OP("standing_problems", [](const NoArgs&) -> Reply {
  std::string out = "[";
  for (const auto& p : started_app().notification_policy()->standing_problems()) {
    if (out.size() > 1) out += ",";
    out += json_layer::write_compact(p);
  }
  return out + "]";
});

// {} → null while the quit waits for runs in flight; the host then exits with the quit's status.
// With nothing in flight it exits at once, before any reply.
TUCKVAULT_HOST_OP("handle_exit", [](const NoArgs&) -> Reply {
  runs::handle_exit(started_app());
  return "null";
});

}  // namespace
