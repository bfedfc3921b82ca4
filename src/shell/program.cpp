#include "shell/program.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/overdue_notice.hpp"
#include "app/queued_run.hpp"
#include "app/staging_dispatch.hpp"
#include "backup/ransomware_wait.hpp"
#include "cloud/create_backend.hpp"
#include "cloud/secrets.hpp"
#include "commands/updates.hpp"
#include "crypto/keysessions.hpp"
#include "platform/credential_store.hpp"
#include "platform/desktop_notifier.hpp"
#include "runs/claims.hpp"
#include "runs/dispatcher.hpp"
#include "runs/drive_monitor.hpp"
#include "runs/folder_watch.hpp"
#include "runs/overdue.hpp"
#include "state/history.hpp"
#include "runs/queue.hpp"
#include "runs/quit.hpp"
#include "runs/schedulers.hpp"
#include "runs/timers.hpp"
#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/notifications.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::shell {

namespace log = state::log;

namespace {

constexpr std::string_view kMinimizedFlag = "--minimized";
constexpr std::string_view kTrayTrigger = "manual";

// Set and not empty.
bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Why this launch keeps its waiting line in memory only, said once at start.
void log_line_without_guard() {
  if (launch_mode() == LaunchMode::pointed_at)
    log::info("startup",
              "Running against a data directory this launch was pointed at, so no machine-wide "
              "reservation is taken and none is relied on: this build may run beside another "
              "TuckVault, and keeps no waiting line on disk.",
              {{"config_dir_env", state::kConfigDirVariable}});
  else
    log::warn("startup",
              "No session bus, so a second TuckVault cannot be turned away. The waiting line will "
              "not be kept across restarts: two processes restoring one queue would start the "
              "same backups at the same moment.");
}

// Only a launch that turns a second one away keeps "queue.json": two processes restoring one
// line would start the same backups at the same moment.
std::optional<std::filesystem::path> queue_file(bool single_instance_guard) {
  if (!single_instance_guard) return std::nullopt;
  return runs::queue_file_for_start();
}

// The engine's collaborators the handle does not carry: the window's ransomware answers and
// whether it is in view, and the cloud backends reading their secrets from `credentials`.
backup::RunServices engine_services(const std::shared_ptr<platform::CredentialStore>& credentials,
                                    backup::RansomwareWaitState& ransomware) {
  backup::RunServices engine;
  engine.ransomware_answers = &ransomware;
  engine.main_window_in_view = [] { return backup::main_window_in_view(); };
  cloud::CloudOptions cloud;
  cloud.store = credentials.get();
  engine.cloud = cloud::cloud_services(std::move(cloud));
  return engine;
}

}  // namespace

bool started_minimized(std::span<const std::string> args) {
  for (const std::string& arg : args)
    if (arg == kMinimizedFlag) return true;
  return false;
}

LaunchMode launch_mode() {
  return variable_set(state::kConfigDirVariable.data()) ? LaunchMode::pointed_at
                                                        : LaunchMode::normal;
}

bool session_bus_available() {
  if (variable_set("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec);
}

struct Program::Parts {
  // The run services point into the ransomware answers and the credential store by plain
  // pointer, so the tasks (and with them the runs) end first: see ~Program.
  std::unique_ptr<runs::Runtime> runtime = std::make_unique<runs::Runtime>();
  std::shared_ptr<platform::CredentialStore> credentials =
      std::make_shared<platform::SecretServiceStore>();
  std::shared_ptr<runs::Timers> timers = runs::system_timers();
  std::optional<commands::Context> context;
};

Program::Program(ProgramOptions options) : parts_(std::make_unique<Parts>()) {
  auto wake = std::make_shared<runs::WakeSignal>();
  if (!options.single_instance_guard) log_line_without_guard();
  runs::ManagedState managed;
  managed.queue = std::make_shared<runs::RunQueue>(queue_file(options.single_instance_guard), wake);
  managed.backups = std::make_shared<runs::BackupState>(wake);
  managed.notification_policy = std::make_shared<state::NotificationPolicy>();
  managed.desktop = platform::libnotify_notifier();
  managed.keys = std::make_shared<crypto::KeySessions>();
  managed.credentials = parts_->credentials;

  auto ransomware = std::make_shared<backup::RansomwareWaitState>();
  auto services = app::make_run_services(parts_->credentials, {},
                                         engine_services(parts_->credentials, *ransomware));
  parts_->context.emplace(commands::Context{
      runs::AppHandle(std::move(options.window), parts_->runtime->executor(), std::move(managed)),
      std::make_shared<runs::WatcherState>(), std::make_shared<runs::SchedulerState>(),
      std::move(ransomware), std::move(options.facilities), nullptr, std::move(services)});
  // The build's update server and key; none when it was built without them.
  parts_->context->updater = commands::make_updater(platform::built_in_updater_settings());
}

Program::~Program() { parts_->runtime.reset(); }

const runs::AppHandle& Program::app() const { return parts_->context->app; }

const commands::Context& Program::context() const { return *parts_->context; }

void Program::settle_owed_work() {
  // On the blocking pool: a backup folder on a share that does not answer must not hold up the
  // window.
  app().spawn(app().blocking([] { app::settle_interrupted_writes_at_start(); }));
  app::retry_owed_releases_at_start(context().runs->staging);
}

void Program::move_plain_cloud_secrets() {
  cloud::move_cloud_tokens_at_start(*parts_->credentials);
}

void Program::start_background_work() {
  const commands::Context& cx = context();
  const runs::AppHandle& handle = cx.app;
  const auto& timers = parts_->timers;
  // Every handle is dropped at once: each piece runs until it ends by itself or the process does.
  // First, so the window's first look at the standing problems finds the refusals that outlived
  // the last run of the program.
  handle.spawn(handle.blocking([policy = handle.notification_policy()] {
    if (!policy) return;
    const settings::AppConfig config = state::load_config();
    std::vector<std::string> ids;
    for (const settings::BackupJob& job : config.jobs) ids.push_back(job.id);
    auto path = state::history_file_path();
    if (path) state::remember_refusals_from_history(*policy, state::load_history(*path), ids);
  }));
  handle.spawn(runs::resume_saved_queue(handle.run_queue()));
  handle.spawn(runs::run_queue_dispatcher(handle, handle.run_queue(), handle.backup_state(),
                                          app::queued_backup_body(cx.runs)));
  // Both read the settings and set up watches: tasks that wait on the blocking pool.
  handle.spawn(handle.blocking([handle, watchers = cx.watchers, timers] {
    runs::start_watchers_at_launch(*watchers, handle, timers);
  }));
  handle.spawn(handle.blocking([handle, schedulers = cx.schedulers, timers] {
    runs::start_schedulers_at_launch(*schedulers, handle, timers);
  }));
  runs::spawn_drive_monitor(handle, timers);
  handle.spawn(runs::remind_overdue_jobs(
      handle, timers, app::overdue_home_assistant_notice(handle, parts_->credentials)));
}

std::size_t Program::backup_all() {
  const settings::AppConfig config = state::load_config();
  const std::size_t queued =
      runs::queue_all_enabled_jobs(*app().run_queue(), config.jobs, kTrayTrigger);
  log::info("tray", "Tray Backup All queued", {{"queued", queued}});
  return queued;
}

void Program::quit() { runs::handle_exit(app()); }

}  // namespace tuckvault::shell
