#include "app/attended_run.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "backup/outcome.hpp"
#include "runs/run_records.hpp"
#include "runs/stamps.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::app {

namespace log = state::log;

namespace {
constexpr std::string_view kModule = "attended_run";
}

Task<runs::JobRunResult> run_job_now(runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
                                     settings::BackupJob job, std::string trigger,
                                     std::shared_ptr<const RunServices> services) {
  // Tasks are made before they are awaited (see runs/runtime.hpp).
  auto run = run_backup_of_job(std::move(app), std::move(state),
                               JobRunInputs{std::move(job), std::move(trigger), false, false},
                               std::move(services));
  co_return co_await std::move(run);
}

Task<std::expected<void, std::string>> start_backup(runs::AppHandle app,
                                                    std::shared_ptr<runs::BackupState> state,
                                                    std::string job_id,
                                                    std::optional<std::string> backup_type,
                                                    std::shared_ptr<const RunServices> services) {
  auto config = co_await app.blocking([] { return state::load_config(); });
  if (!config) co_return std::unexpected(config.error().reason);
  const settings::BackupJob* found = nullptr;
  for (const settings::BackupJob& job : config->jobs)
    if (job.id == job_id) {
      found = &job;
      break;
    }
  if (found == nullptr) co_return std::unexpected(std::string(kJobNotFound));
  if (!found->enabled) co_return std::unexpected(std::string(kJobDisabled));
  auto run = run_job_now(app, std::move(state), *found,
                         backup_type.value_or(std::string(runs::kBackupTypeManual)), services);
  runs::JobRunResult result = co_await std::move(run);
  if (auto* not_run = std::get_if<runs::NotRun>(&result))
    co_return std::unexpected(std::move(not_run->reason));
  if (auto& error = std::get<runs::Done>(result).error) co_return std::unexpected(*error);
  co_return std::expected<void, std::string>{};
}

Task<std::size_t> start_all_backups(runs::AppHandle app, std::shared_ptr<runs::BackupState> state,
                                    std::shared_ptr<const RunServices> services) {
  auto config = co_await app.blocking([] { return state::load_config(); });
  std::vector<std::string> ran;
  if (config)
    for (const settings::BackupJob& job : config->jobs) {
      if (!job.enabled) continue;
      auto run = run_backup_of_job(
          app, state, JobRunInputs{job, std::string(runs::kBackupTypeManual), false, false, true},
          services);
      runs::JobRunResult result = co_await std::move(run);
      if (auto* not_run = std::get_if<runs::NotRun>(&result)) {
        log::info(kModule, "Backup All skipped a job whose folder is busy",
                  {{"job_id", job.id}, {"reason", not_run->reason}});
        continue;
      }
      ran.push_back(job.id);
    }
  if (!ran.empty()) {
    auto save = runs::save_backup_all_stamps(ran, runs::stamp_now(app.clock()));
    auto saved = co_await std::move(save);
    if (!saved) {
      log::warn(kModule, "Backup All finished but its timestamps were not saved",
                {{"error", saved.error()}});
      app.emit("backup-warning",
               nlohmann::json{{"message",
                               "The backups finished, but their \"last backup\" times could "
                               "not be saved. " +
                                   saved.error()}}
                   .dump());
    }
  }
  co_return ran.size();
}

}  // namespace tuckvault::app
