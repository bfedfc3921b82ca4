#include "commands/jobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>

#include "app/staging_dispatch.hpp"
#include "backup/preflight.hpp"
#include "restore/checks.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "runs/timers.hpp"
#include "sources/validation.hpp"
#include "state/job_edits.hpp"
#include "state/logging.hpp"
#include "store/store.hpp"

namespace tuckvault::commands {

namespace {

namespace log = state::log;
constexpr std::string_view kJobsModule = "commands";

// The folder as the same-folder check compares it.
std::string comparable_folder(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return sources::unicode_lower(text);
}

bool exists_or_dangles(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A backup folder inside another backup's store folder, or inside what the job backs up, or the
// other way round: the job's source folder, or each folder source of a job with several
// sources. Blocking: links are resolved.
std::optional<std::string> job_folders_nesting_refusal(const settings::BackupJob& job) {
  if (!job.destination_path || settings::is_blank(*job.destination_path)) return std::nullopt;
  const std::string_view folder = settings::trim_blank(*job.destination_path);
  if (auto refusal = backup::inside_a_backup_store_refusal(folder)) return refusal;
  if (!job.sources.empty()) return backup::folder_sources_nesting_refusal(job.sources, folder);
  return backup::folders_nesting_refusal(job.source_path, folder);
}

// The refusals of a job the program could not run, first refusal first. Blocking: the sources,
// the backup folder and its store are looked at.
std::optional<std::string> job_refusal(const settings::BackupJob& job) {
  if (auto r = validate_paths(job.source_path, job.destination_path)) return r;
  if (auto r = job_folders_nesting_refusal(job)) return r;
  if (auto r = backup::encryption_and_cloud_refusal(job.encryption_enabled, job.cloud_destinations))
    return r;
  if (auto r = backup::name_encryption_refusal(job.name_encryption, job.encryption_enabled,
                                               job.compression, job.cloud_destinations))
    return r;
  if (auto r = app::job_sources_refusal(job)) return r;
  if (auto r = state::single_folder_backup_refusal(job)) return r;
  if (auto r = sources::check_destination_uuid(job, /*on_linux=*/true)) return r;
  if (auto r = sources::check_home_assistant_notify(job)) return r;
  std::optional<std::string> folder;
  if (job.destination_path && !settings::is_blank(*job.destination_path))
    folder = std::string(settings::trim_blank(*job.destination_path));
  return check_add_only_matches_folder(folder, job.append_only);
}

// The backup folder's refusals a run would meet before copying, in the order the run meets them.
std::optional<std::string> backup_folder_refusal(const std::string& source,
                                                 const std::string& chosen) {
  if (settings::is_blank(chosen)) return std::nullopt;
  const std::string folder(settings::trim_blank(chosen));
  if (auto r = validate_paths(source, folder)) return r;
  if (auto r = backup::folders_nesting_refusal(source, folder)) return r;
  if (auto r = backup::inside_a_backup_store_refusal(folder)) return r;
  // A folder not made yet says nothing here: the run makes it, and says what stops it then.
  return backup::unwritable_folder_refusal(folder, backup::FolderCheck::for_choice);
}

// The stored job that `job` replaced, with its stored tokens given to `job`'s destinations.
std::expected<settings::BackupJob, std::string> put_in_place(settings::AppConfig& config,
                                                             settings::BackupJob job) {
  settings::BackupJob* stored = state::find_job(config, job.id);
  if (!stored) return std::unexpected(std::string("Job not found"));
  settings::BackupJob old = *stored;
  state::keep_stored_refresh_tokens(job, old);
  *stored = std::move(job);
  return old;
}

// Drops the job's waiting runs and forgets its check records; problems are logged, since the
// job goes either way. Blocking.
void forget_job_runs_and_checks(runs::RunQueue& queue, const std::string& job_id) {
  runs::drop_queued_runs_of_job(queue, job_id);
  auto path = restore::checks_file_path();
  auto forgotten = path ? restore::forget_job_checks(*path, job_id)
                        : std::expected<void, restore::ChecksError>(std::unexpect, path.error());
  if (!forgotten)
    log::warn(kJobsModule, "Could not forget this job's checks",
              {{"job_id", job_id}, {"error", forgotten.error().text()}});
}

}  // namespace

std::optional<std::string> validate_paths(std::string_view source,
                                          const std::optional<std::string>& destination) {
  if (!destination) return std::nullopt;
  if (comparable_folder(source) == comparable_folder(*destination))
    return std::string(backup::kSameFolderRefusal);
  return std::nullopt;
}

std::optional<std::string> check_add_only_matches_folder(const std::optional<std::string>& folder,
                                                         bool append_only) {
  if (!folder) return std::nullopt;
  const std::filesystem::path path(*folder);
  // A store record that cannot be read does not block a save: the next run reports it.
  auto layout = store::read_store_layout(path);
  if (!layout) return std::nullopt;
  const bool is_new = !exists_or_dangles(store::store_dir(path)) &&
                      !exists_or_dangles(store::store_record_path(path));
  return backup::add_only_layout_refusal(append_only, *layout == store::StoreLayout::log, is_new);
}

runs::Task<Reply> get_jobs(const Context&) {
  co_return settings::write_jobs_compact(state::load_config().jobs);
}

runs::Task<Reply> get_job(const Context&, std::string job_id) {
  auto job = find_job(job_id);
  if (!job) co_return std::string(kNull);
  co_return settings::write_job_compact(*job);
}

runs::Task<Reply> create_job(const Context&, std::string name, std::string source_path,
                             std::optional<std::string> destination_path) {
  if (auto refusal = validate_paths(source_path, destination_path))
    co_return std::unexpected(std::move(*refusal));
  auto job = settings::BackupJob::make(std::move(name), std::move(source_path),
                                       std::move(destination_path));
  auto checking = blocking_step("Checking this job's settings",
                                [job] { return job_folders_nesting_refusal(job); });
  auto refusal = co_await std::move(checking);
  if (!refusal) co_return std::unexpected(std::move(refusal.error()));
  if (*refusal) co_return std::unexpected(std::move(**refusal));
  auto change = change_settings([job](settings::AppConfig& c) { c.jobs.push_back(job); });
  auto saved = co_await std::move(change);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return settings::write_job_compact(job);
}

runs::Task<Reply> update_job(const Context& cx, settings::BackupJob job) {
  auto checking = blocking_step("Checking this job's settings", [job] { return job_refusal(job); });
  auto refusal = co_await std::move(checking);
  if (!refusal) co_return std::unexpected(std::move(refusal.error()));
  if (*refusal) co_return std::unexpected(std::move(**refusal));

  auto change = change_settings([job](settings::AppConfig& c) { return put_in_place(c, job); });
  auto old = co_await std::move(change);
  if (!old) co_return std::unexpected(std::move(old.error()));

  nlohmann::json warnings = nlohmann::json::array();
  // Starting a watcher walks the source folder, so it runs on the blocking pool.
  auto watching =
      blocking_step("Starting auto-sync", [watchers = cx.watchers, app = cx.app, old = *old, job] {
        return runs::update_job_watcher(*watchers, app, runs::system_timers(), old, job);
      });
  auto watched = co_await std::move(watching);
  if (!watched)
    warnings.push_back(watched.error());
  else if (*watched)
    warnings.push_back(**watched);
  if (auto w = runs::update_job_scheduler(*cx.schedulers, cx.app, runs::system_timers(), *old, job))
    warnings.push_back(*w);
  co_return nlohmann::json{{"warnings", warnings}}.dump();
}

runs::Task<Reply> delete_job(const Context& cx, std::string job_id) {
  auto job = find_job(job_id);
  if (!job) co_return "false";
  // Naming no folder, the claim stands in the way of this job's own work only.
  auto claim = runs::claim_folder(cx.app.backup_state(), runs::ClaimKind::Delete, job->id,
                                  job->name, std::nullopt, std::stop_source());
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  runs::remove_watcher(*cx.watchers, job_id, runs::WatcherCommand::Stop);
  runs::remove_scheduler(*cx.schedulers, job_id);
  auto forgetting = runs::run_blocking(
      [queue = cx.app.run_queue(), job_id] { forget_job_runs_and_checks(*queue, job_id); });
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten)
    log::warn(kJobsModule, "Could not forget this job's checks",
              {{"job_id", job_id}, {"error", forgotten.error().reason}});

  auto change =
      change_settings([job_id](settings::AppConfig& c) -> std::expected<bool, std::string> {
        return std::erase_if(c.jobs, [&](const settings::BackupJob& j) { return j.id == job_id; }) >
               0;
      });
  auto removed = co_await std::move(change);
  // Released once the settings step has ended, whatever its outcome.
  { const runs::FolderClaim released = std::move(*claim); }
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return *removed ? "true" : "false";
}

runs::Task<Reply> check_backup_folder(const Context&, std::string source_path, std::string folder) {
  auto checking = blocking_step("Checking the backup folder", [source_path, folder] {
    return backup_folder_refusal(source_path, folder);
  });
  auto refusal = co_await std::move(checking);
  if (!refusal) co_return std::unexpected(std::move(refusal.error()));
  if (!*refusal) co_return std::string(kNull);
  // The sentence names the folders, and a name need not be valid UTF-8.
  co_return nlohmann::json(**refusal).dump(-1, ' ', false,
                                           nlohmann::json::error_handler_t::replace);
}

runs::Task<Reply> reset_settings(const Context&) {
  auto resetting = runs::run_blocking([] { return state::reset_config(); });
  auto reset = co_await std::move(resetting);
  if (!reset)
    co_return std::unexpected("Resetting settings did not finish: " + reset.error().reason);
  if (!*reset) co_return std::unexpected(reset->error().text());
  co_return std::string(kNull);
}

}  // namespace tuckvault::commands
