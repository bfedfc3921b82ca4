/*
 * Edits a settings document in memory: it stamps successes and checks onto jobs and sources, and
 * carries stored cloud tokens over into an edited job. The stamp functions find their job through
 * find_job and leave the config alone when there is none. The refusal check is separate from
 * these: it looks at the file system, without changing it, to see whether a folder already holds a
 * backup laid out another way.
 */
#include "state/job_edits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "settings/blank.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace tuckvault::state {

namespace {

// The names a backup by a job without sources leaves in its folder: the manifest, the store
// folder and the older version folder.
constexpr std::array<std::string_view, 3> kOneFolderBackupNames = {".backup-manifest.json",
                                                                   ".tuckvault", ".versions"};

// `text` without the Unicode White_Space characters at either end. A byte that is not UTF-8 is
// not white space.
std::string_view trim_white_space(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t last_end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // next_code_point moves pos past what it read, so start is where this character begins and pos
    // where it ends. For " a b " first becomes 1 and last_end 4, which gives "a b".
    const std::size_t start = pos;
    const std::optional<char32_t> cp = util::next_code_point(text, pos);
    if (!cp || !settings::is_unicode_white_space(*cp)) {
      if (first == std::string_view::npos) first = start;
      last_end = pos;
    }
  }
  // Empty text and text of white space alone end here; substr would throw if it were given npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, last_end - first);
}

// Something is at this name, even a link that leads nowhere.
bool something_at(const std::filesystem::path& p) {
  struct stat st {};
  // A failing lstat, as for a missing parent folder, counts as nothing there.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

void set_job_last_success(settings::AppConfig& config, std::string_view job_id,
                          std::string_view stamp) {
  if (settings::BackupJob* job = find_job(config, job_id)) job->last_success = std::string(stamp);
}

void set_sources_last_success(settings::AppConfig& config, std::string_view job_id,
                              std::span<const std::string> source_ids, std::string_view stamp) {
  settings::BackupJob* job = find_job(config, job_id);
  if (job == nullptr || source_ids.empty()) return;
  for (settings::Source& source : job->sources)
    if (std::find(source_ids.begin(), source_ids.end(), source.id) != source_ids.end())
      source.last_success = std::string(stamp);
}

void stamp_last_verification(settings::AppConfig& config, std::string_view job_id) {
  if (settings::BackupJob* job = find_job(config, job_id))
    job->last_verification = util::rfc3339_utc_now();
}

void keep_stored_refresh_tokens(settings::BackupJob& incoming, const settings::BackupJob& stored) {
  for (settings::CloudDestination& dest : incoming.cloud_destinations) {
    const auto match =
        std::find_if(stored.cloud_destinations.begin(), stored.cloud_destinations.end(),
                     [&](const settings::CloudDestination& s) { return s.id == dest.id; });
    if (match != stored.cloud_destinations.end())
      dest.refresh_token = match->refresh_token;
    else
      dest.refresh_token = {};
  }
}

std::optional<std::string> single_folder_backup_refusal(const settings::BackupJob& job) {
  // A job without sources writes these names itself, so finding them in its folder is no conflict.
  if (job.sources.empty() || !job.destination_path) return std::nullopt;
  // The lookup and the message share the trimmed text, so the refusal names the folder that was
  // checked.
  const std::string_view folder = trim_white_space(*job.destination_path);
  const std::filesystem::path dir{std::string(folder)};
  for (std::string_view name : kOneFolderBackupNames) {
    if (something_at(dir / name))
      return std::string(folder) +
             " already holds a backup of one folder. A job with sources keeps each source in a "
             "folder of its own, so choose a new, empty folder for it.";
  }
  return std::nullopt;
}

}  // namespace tuckvault::state
