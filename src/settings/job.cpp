/*
 * Creates jobs with their starting values, reads them from text and writes them back. The compact
 * writers work on window copies, while write_job_pretty writes the job as held, tokens included.
 */
#include "settings/job.hpp"

#include <utility>

#include "util/random.hpp"

namespace tuckvault::settings {

std::vector<std::string> default_exclusion_patterns() {
  // A bare name such as "target" covers a folder at any depth below the source, because
  // is_excluded also tries each path component alone.
  return {"*.tmp",       "*.log",  "node_modules",  "**/.git",     "target",
          ".next",       ".turbo", "dist",          ".venv",       "venv",
          "__pycache__", "*.pyc",  ".pytest_cache", ".mypy_cache", ".ruff_cache"};
}

BackupJob BackupJob::make(std::string name, std::string source_path,
                          std::optional<std::string> destination_path) {
  BackupJob job;
  job.id = util::uuid_v4();
  job.name = std::move(name);
  job.source_path = std::move(source_path);
  job.destination_path = std::move(destination_path);
  job.exclusion_patterns = default_exclusion_patterns();
  return job;
}

BackupJob window_copy(const BackupJob& job) {
  BackupJob copy = job;
  for (auto& d : copy.cloud_destinations) d = window_copy(d);
  return copy;
}

json::Result<BackupJob> read_job_text(std::string_view text) {
  return json::read_text<BackupJob>(text);
}

std::string write_job_compact(const BackupJob& job) {
  return json::write_compact(window_copy(job));
}

std::string write_jobs_compact(const std::vector<BackupJob>& jobs) {
  // The copies are collected first and written as one array, so the caller's jobs stay unchanged.
  std::vector<BackupJob> shown;
  shown.reserve(jobs.size());
  for (const auto& j : jobs) shown.push_back(window_copy(j));
  return json::write_compact(shown);
}

std::string write_job_pretty(const BackupJob& job) { return json::write_pretty(job); }

}  // namespace tuckvault::settings
