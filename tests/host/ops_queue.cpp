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
#include <thread>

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
using nlohmann::json;

class HostShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    emit_event(event, payload);
  }
  void exit(int code) override { runs::leave_process(code); }
};

struct Coordination {
  std::unique_ptr<runs::Runtime> runtime;
  std::optional<runs::AppHandle> app;
  std::mutex claims_mutex;
  std::map<std::uint64_t, runs::FolderClaim> claims;
};

Coordination& coordination() {
  static auto* c = new Coordination;  // never destroyed: the host leaves through _Exit
  return *c;
}

const runs::AppHandle& app() {
  auto& c = coordination();
  if (!c.app) throw BadArgs{"start_run_coordination has not been called"};
  return *c.app;
}

runs::RunQueue& queue() { return *app().run_queue(); }

std::string outcome_text(runs::EnqueueOutcome o) {
  return json(std::string(runs::outcome_name(o))).dump();
}

runs::ClaimKind arg_kind(const json& args) {
  const std::string kind = arg_string(args, "kind");
  for (auto k : {runs::ClaimKind::Backup, runs::ClaimKind::Restore, runs::ClaimKind::Verify,
                 runs::ClaimKind::Delete})
    if (runs::claim_kind_log_name(k) == kind) return k;
  throw BadArgs{"argument `kind` must be Backup, Restore, Verify or Delete"};
}

// {keep_queue_file?} → {queue_file}: with keep_queue_file the line is kept in "queue.json" beside
// "config.json" as the program does without TUCKVAULT_CONFIG_DIR; otherwise the start-up rule
// applies (no file under TUCKVAULT_CONFIG_DIR).
TUCKVAULT_HOST_OP("start_run_coordination", [](const json& args) -> Reply {
  auto& c = coordination();
  if (c.app) throw BadArgs{"start_run_coordination was called already"};
  std::optional<std::filesystem::path> file = runs::queue_file_for_start();
  if (args.value("keep_queue_file", false)) {
    file = state::config_file_path();
    file->replace_filename(runs::kQueueFileName);
  }
  c.runtime = std::make_unique<runs::Runtime>();
  auto wake = std::make_shared<runs::WakeSignal>(c.runtime->executor());
  c.app.emplace(std::make_shared<HostShell>(), c.runtime->executor(),
                runs::ManagedState{std::make_shared<runs::RunQueue>(file, wake),
                                   std::make_shared<runs::BackupState>(wake),
                                   std::make_shared<state::NotificationPolicy>(),
                                   tuckvault::platform::libnotify_notifier()});
  return json_text({{"queue_file", file ? json(file->string()) : json(nullptr)}});
});

// {job_id, trigger} → the EnqueueOutcome's name.
TUCKVAULT_HOST_OP("queue_backup", [](const json& args) -> Reply {
  return outcome_text(
      runs::queue_backup(queue(), arg_string(args, "job_id"), arg_string(args, "trigger")));
});

// {job_id} → the EnqueueOutcome's name.
TUCKVAULT_HOST_OP("queue_check", [](const json& args) -> Reply {
  return outcome_text(runs::queue_check(queue(), arg_string(args, "job_id")));
});

// {trigger} → how many of the settings' enabled jobs were queued.
TUCKVAULT_HOST_OP("queue_all_enabled_jobs", [](const json& args) -> Reply {
  const auto config = state::load_config();
  return json_text(runs::queue_all_enabled_jobs(queue(), config.jobs, arg_string(args, "trigger")));
});

// {} → the front run (snake_case, as in "queue.json"), or null.
TUCKVAULT_HOST_OP("take_next_run", [](const json&) -> Reply {
  auto run = runs::take_next_run(queue());
  return run ? json_layer::write_compact(*run) : "null";
});

// {run} → null.
TUCKVAULT_HOST_OP("hand_back_run", [](const json& args) -> Reply {
  if (!has_arg(args, "run")) throw BadArgs{"argument `run` is missing"};
  auto run = json_layer::read_value<runs::QueuedRun>(args.at("run"));
  if (!run) return std::unexpected("argument `run`: " + run.error().text());
  runs::hand_back_run(queue(), std::move(*run));
  return "null";
});

// {job_id} → whether anything was removed.
TUCKVAULT_HOST_OP("drop_queued_runs_of_job", [](const json& args) -> Reply {
  return json_text(runs::drop_queued_runs_of_job(queue(), arg_string(args, "job_id")));
});

// {} → the number of runs waiting after the load.
TUCKVAULT_HOST_OP("load_saved_queue",
                  [](const json&) -> Reply { return json_text(runs::load_saved_queue(queue())); });

// {} → {waiting: [runs…], shutting_down}.
TUCKVAULT_HOST_OP("waiting_runs", [](const json&) -> Reply {
  auto line = queue().lock();
  std::string runs_text = "[";
  for (const auto& run : line->waiting) {
    if (runs_text.size() > 1) runs_text += ",";
    runs_text += json_layer::write_compact(run);
  }
  return "{\"waiting\":" + runs_text +
         "],\"shutting_down\":" + (line->shutting_down ? "true" : "false") + "}";
});

// {job_ids, repeat} → null after `repeat` changes of the line: the i-th submits a backup of
// job_ids[i % len], and the front run is taken whenever 20 wait (crash tests kill the host inside
// it).
TUCKVAULT_HOST_OP("queue_churn", [](const json& args) -> Reply {
  const auto ids = args.at("job_ids").get<std::vector<std::string>>();
  const auto repeat = args.at("repeat").get<std::uint64_t>();
  if (ids.empty()) throw BadArgs{"argument `job_ids` must not be empty"};
  for (std::uint64_t i = 0; i < repeat; ++i) {
    runs::queue_backup(queue(), ids[i % ids.size()], i % 3 == 0 ? "auto" : "manual");
    if (queue().lock()->waiting.size() >= 20) runs::take_next_run(queue());
  }
  return "null";
});

// {kind, job_id, job_name, folder?, on_cancel?: "release"|"ignore", linger_ms?} → {claim}, or the
// refusal sentence.
TUCKVAULT_HOST_OP("claim_folder", [](const json& args) -> Reply {
  std::optional<std::string> folder;
  if (has_arg(args, "folder") && !args.at("folder").is_null()) folder = arg_string(args, "folder");
  std::stop_source cancel;
  auto claim =
      runs::claim_folder(app().backup_state(), arg_kind(args), arg_string(args, "job_id"),
                         arg_string(args, "job_name"),
                         folder ? std::optional<std::string_view>(*folder) : std::nullopt, cancel);
  if (!claim) return std::unexpected(claim.error());
  const std::uint64_t id = claim->id();
  auto& c = coordination();
  {
    std::lock_guard lock(c.claims_mutex);
    c.claims.emplace(id, std::move(*claim));
  }
  if (args.value("on_cancel", std::string("ignore")) == "release") {
    const auto linger = std::chrono::milliseconds(args.value("linger_ms", 0));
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

// {claim} → whether the host still held it.
TUCKVAULT_HOST_OP("release_claim", [](const json& args) -> Reply {
  auto& c = coordination();
  std::lock_guard lock(c.claims_mutex);
  return json_text(c.claims.erase(args.at("claim").get<std::uint64_t>()) > 0);
});

// {} → "Name (Kind)" of every registered run, sorted.
TUCKVAULT_HOST_OP("registered_runs", [](const json&) -> Reply {
  return json_text(runs::registered_runs(*app().backup_state()));
});

// {notice, job_id, job_name, …the notice's own arguments} → null; the "notification" events are
// written as they go out. Notices: backup_started {backup_type}, backup_complete
// {files_copied, files_skipped, duration_secs}, backup_warning {errors_count}, backup_cancelled,
// key_problem {problem?}, record_unreadable {reason}, key_unavailable {reason}, run_refused
// {reason}, check_failed, job_overdue {message}, drive_release {message, safe}, announce_next_run.
TUCKVAULT_HOST_OP("notify", [](const json& args) -> Reply {
  const auto channel = app().notices();
  const std::string notice = arg_string(args, "notice");
  const std::string id = arg_string(args, "job_id");
  const std::string name = args.value("job_name", std::string());
  auto text = [&](const char* key) { return arg_string(args, key); };
  auto count = [&](const char* key) { return args.value(key, std::uint64_t{0}); };
  if (notice == "backup_started")
    state::notify_backup_started(channel, id, name, text("backup_type"));
  else if (notice == "backup_complete")
    state::notify_backup_complete(channel, id, name, count("files_copied"), count("files_skipped"),
                                  count("duration_secs"));
  else if (notice == "backup_warning")
    state::notify_backup_warning(channel, id, name, count("errors_count"));
  else if (notice == "backup_cancelled")
    state::notify_backup_cancelled(channel, id, name);
  else if (notice == "key_problem")
    state::notify_key_problem(channel, id, name,
                              has_arg(args, "problem") && !args.at("problem").is_null()
                                  ? std::optional(text("problem"))
                                  : std::nullopt);
  else if (notice == "record_unreadable")
    state::notify_record_unreadable(channel, id, name, text("reason"));
  else if (notice == "key_unavailable")
    state::notify_key_unavailable(channel, id, name, text("reason"));
  else if (notice == "run_refused")
    state::notify_run_refused(channel, id, name, text("reason"));
  else if (notice == "check_failed")
    state::notify_check_failed(channel, id, name);
  else if (notice == "job_overdue")
    state::notify_job_overdue(channel, id, name, text("message"));
  else if (notice == "drive_release")
    state::notify_drive_release(channel, id, name, text("message"), args.value("safe", false));
  else if (notice == "announce_next_run")
    state::announce_next_run(*app().notification_policy(), id);
  else
    throw BadArgs{"unknown notice " + notice};
  return "null";
});

// {} → the standing problems, sorted.
TUCKVAULT_HOST_OP("standing_problems", [](const json&) -> Reply {
  std::string out = "[";
  for (const auto& p : app().notification_policy()->standing_problems()) {
    if (out.size() > 1) out += ",";
    out += json_layer::write_compact(p);
  }
  return out + "]";
});

// {} → null while the quit waits for runs in flight; the host then exits with the quit's status.
// With nothing in flight it exits at once, before any reply.
TUCKVAULT_HOST_OP("handle_exit", [](const json&) -> Reply {
  runs::handle_exit(app());
  return "null";
});

}  // namespace
