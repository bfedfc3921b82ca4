// Ops of running backups end to end: the queue dispatcher with the queued run, "Back up now"
// and the window's Backup All, all under the run coordination of `start_run_coordination`.
//
// The stagers, the restore guide and the Home Assistant notice are the program's own, with the
// host's one credential store.
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "app/attended_run.hpp"
#include "app/queued_run.hpp"
#include "cloud_host.hpp"
#include "coordination.hpp"
#include "credentials.hpp"
#include "host.hpp"
#include "run_services.hpp"
#include "runs/claims.hpp"
#include "runs/dispatcher.hpp"
#include "runs/queue.hpp"

namespace {
using namespace tuckvault::host;
namespace app_layer = tuckvault::app;
namespace runs = tuckvault::runs;
namespace settings = tuckvault::settings;
namespace tjson = tuckvault::json;
using nlohmann::json;

// The Home Assistant sources whose staging throws, as a stage that panics (start_dispatcher).
struct PanickingSources {
  std::mutex mutex;
  std::set<std::string> ids;
};

PanickingSources& panicking_sources() {
  static auto* sources = new PanickingSources;  // never destroyed: the host leaves through _Exit
  return *sources;
}

// {panic_job_ids?, panic_source_ids?, resume_after_ms?, look_ms?} → null. The saved line is
// picked up after `resume_after_ms` (5,000 as in the program); a queued backup of a job in
// `panic_job_ids` throws, as a run that panics, and so does the staging of a Home Assistant
// source in `panic_source_ids` (in every run, "Back up now" included).
struct StartDispatcherArgs {
  std::vector<std::string> panic_job_ids;
  std::vector<std::string> panic_source_ids;
  std::int64_t resume_after_ms = 5000;
  std::int64_t look_ms = 60000;
  using A = StartDispatcherArgs;
  static constexpr auto fields = std::tuple{tjson::field("panic_job_ids", &A::panic_job_ids),
                                            tjson::field("panic_source_ids", &A::panic_source_ids),
                                            tjson::field("resume_after_ms", &A::resume_after_ms),
                                            tjson::field("look_ms", &A::look_ms)};
};

Reply start_dispatcher(const StartDispatcherArgs& a) {
  static bool started = false;
  const runs::AppHandle& app = coordination_app();
  if (started) return std::unexpected("start_dispatcher was called already");
  started = true;
  {
    auto& panics = panicking_sources();
    std::lock_guard lock(panics.mutex);
    panics.ids.insert(a.panic_source_ids.begin(), a.panic_source_ids.end());
  }
  auto body = app_layer::queued_backup_body(host_run_services());
  std::set<std::string> panics(a.panic_job_ids.begin(), a.panic_job_ids.end());
  runs::QueuedBackupBody wrapped = [body, panics](
                                       runs::AppHandle h, std::shared_ptr<runs::BackupState> s,
                                       settings::BackupJob job, std::string trigger,
                                       bool covers_auto) -> runs::Task<runs::JobRunResult> {
    if (panics.contains(job.id)) throw std::runtime_error("a test asked this run to fail");
    auto run = body(std::move(h), std::move(s), std::move(job), std::move(trigger), covers_auto);
    co_return co_await std::move(run);
  };
  app.spawn(
      runs::resume_saved_queue(app.run_queue(), std::chrono::milliseconds(a.resume_after_ms)));
  app.spawn(runs::run_queue_dispatcher(app, app.run_queue(), app.backup_state(), wrapped, {},
                                       std::chrono::milliseconds(a.look_ms)));
  return "null";
}

TUCKVAULT_HOST_OP("start_dispatcher", start_dispatcher);

// {} → {waiting, running}: how many runs wait in the line and how many claims are registered.
TUCKVAULT_HOST_OP("dispatch_state", [](const NoArgs&) -> Reply {
  const runs::AppHandle& app = coordination_app();
  const std::size_t waiting = app.run_queue()->lock()->waiting.size();
  const std::size_t running = app.backup_state()->lock()->runs.size();
  return json_text({{"waiting", waiting}, {"running", running}});
});

struct StartBackupArgs {
  std::string job_id;
  std::optional<std::string> backup_type;
  static constexpr auto fields =
      std::tuple{tjson::field("job_id", &StartBackupArgs::job_id).required(),
                 tjson::field("backup_type", &StartBackupArgs::backup_type)};
};

// {job_id, backup_type?} → null once the run has ended, or the command's error.
TUCKVAULT_HOST_OP("start_backup", [](const StartBackupArgs& a) -> Reply {
  const runs::AppHandle& app = coordination_app();
  auto answer = run_to_end(app_layer::start_backup(app, app.backup_state(), a.job_id, a.backup_type,
                                                   host_run_services()));
  if (!answer) return std::unexpected(answer.error());
  return "null";
});

// {} → {completed, skipped} once the window's Backup All has ended, or its error.
TUCKVAULT_HOST_OP("start_all_backups", [](const NoArgs&) -> Reply {
  const runs::AppHandle& app = coordination_app();
  auto answer =
      run_to_end(app_layer::start_all_backups(app, app.backup_state(), host_run_services()));
  if (!answer) return std::unexpected(answer.error());
  return tjson::write_compact(*answer);
});

// {} → null: the start-up retry of owed undo work, Home Assistant backups deleted as the runs
// delete them.
// {} → null; the set-up step's settling of what interrupted writes left behind.
TUCKVAULT_HOST_OP("settle_interrupted_writes_at_start", [](const NoArgs&) -> Reply {
  app_layer::settle_interrupted_writes_at_start();
  return std::string("null");
});

TUCKVAULT_HOST_OP("retry_owed_releases_at_start", [](const NoArgs&) -> Reply {
  app_layer::retry_owed_releases_at_start(host_run_services()->staging);
  return "null";
});

}  // namespace

std::shared_ptr<const app_layer::RunServices> tuckvault::host::host_run_services() {
  static const auto services = [] {
    app_layer::StagingServices staging;
    staging.stage_home_assistant =
        [real = app_layer::with_defaults({}, shared_host_credential_store()).stage_home_assistant](
            const settings::Source& source, const settings::HomeAssistant& home_assistant,
            std::string_view job_id, const std::filesystem::path& config_folder,
            const std::filesystem::path& staging_root) {
          {
            auto& panics = panicking_sources();
            std::lock_guard lock(panics.mutex);
            if (panics.ids.contains(source.id))
              throw std::runtime_error("a test asked this source's staging to fail");
          }
          return real(source, home_assistant, job_id, config_folder, staging_root);
        };
    tuckvault::backup::RunServices engine;
    engine.ransomware_answers = host_ransomware_waits().get();
    engine.main_window_in_view = [] { return tuckvault::backup::main_window_in_view(); };
    engine.cloud = tuckvault::cloud::cloud_services(host_cloud_options());
    return app_layer::make_run_services(shared_host_credential_store(), std::move(staging),
                                        std::move(engine));
  }();
  return services;
}
