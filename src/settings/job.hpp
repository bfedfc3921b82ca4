// BackupJob: one backup job, as "config.json" keeps it and as it travels to and from the window
// (the same snake_case keys in both).
//
// The record holds settings and stamps only and ties no key to another: combinations the rest of
// the program refuses (sources with encryption, hidden names without it, ...) are read, kept and
// written like any other; the commands that save jobs and the runs judge them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/blank.hpp"
#include "settings/cloud_records.hpp"
#include "settings/options.hpp"
#include "settings/schedule.hpp"
#include "settings/source.hpp"
#include "util/json/record.hpp"

namespace tuckvault::settings {

// Seconds a folder watcher lets changes settle before it queues a backup.
constexpr std::uint32_t default_sync_delay() { return 30; }

// The exclusion patterns a new job starts with (a job read without the key has none).
std::vector<std::string> default_exclusion_patterns();

struct BackupJob {
  std::string id;
  std::string name;
  std::string source_path;  // unused (and may be empty) when the job has sources
  std::optional<std::string> destination_path;  // none: the job copies only to the cloud
  VersioningSettings versioning;
  VerificationSettings verification;
  ChangeDetection change_detection;
  std::optional<std::string> last_verification;
  std::optional<std::string> last_backup;
  bool enabled = true;
  bool auto_sync = false;
  std::uint32_t sync_delay_secs = default_sync_delay();
  std::optional<std::string> last_backup_type;  // "manual", "auto" or "scheduled"
  std::optional<std::string> last_auto_sync;
  std::vector<std::string> exclusion_patterns;
  settings::Schedule schedule;
  std::optional<std::string> last_scheduled_run;
  std::vector<CloudDestination> cloud_destinations;
  bool compression = false;
  bool encryption_enabled = false;
  bool name_encryption = false;
  bool append_only = false;
  bool verify_after_backup = false;
  bool auto_backup_on_connect = false;
  std::vector<Source> sources;
  std::optional<std::string> destination_uuid;  // filesystem UUID of the backup drive
  bool power_off_after_backup = false;
  std::optional<HomeAssistantNotify> notify_home_assistant;
  std::optional<std::uint32_t> stale_after_days;  // 0: never remind
  std::optional<std::string> last_success;

  // A new job: a fresh random id, the given texts as they are (untrimmed), the default
  // exclusion patterns, and every other key at its default.
  static BackupJob make(std::string name, std::string source_path,
                        std::optional<std::string> destination_path);

  friend bool operator==(const BackupJob&, const BackupJob&) = default;
};

// The copy of a job that may be shown: every destination's `refresh_token` blanked.
BackupJob window_copy(const BackupJob& job);

// Reading a job from settings text (positions in the messages).
json::Result<BackupJob> read_job_text(std::string_view text);

// The replies of get_job, get_jobs and create_job: compact, from the window copy.
std::string write_job_compact(const BackupJob& job);
std::string write_jobs_compact(const std::vector<BackupJob>& jobs);
// The job in the indented form of the settings document, as held.
std::string write_job_pretty(const BackupJob& job);

}  // namespace tuckvault::settings

namespace tuckvault::json {

// `destination_path`: null, and text that would be empty once white space is trimmed from both
// ends, mean no backup folder; any other text is kept exactly as given, untrimmed.
struct BlankAsNone {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  [[nodiscard]] static Result<std::optional<std::string>> read(In& in) {
    auto v = Codec<std::optional<std::string>>::read(in);
    if (v && *v && settings::is_blank(**v)) v->reset();
    return v;
  }
  static void write(Writer& w, const std::optional<std::string>& v) {
    Codec<std::optional<std::string>>::write(w, v);
  }
};

template <>
struct Record<settings::BackupJob> {
  using J = settings::BackupJob;
  static constexpr std::string_view name = "BackupJob";
  static constexpr auto fields = std::tuple{
      field("id", &J::id).required(),
      field("name", &J::name).required(),
      field("source_path", &J::source_path).required(),
      field<BlankAsNone>("destination_path", &J::destination_path),
      field("versioning", &J::versioning),
      field("verification", &J::verification),
      field("change_detection", &J::change_detection),
      field("last_verification", &J::last_verification),
      field("last_backup", &J::last_backup),
      field("enabled", &J::enabled),
      field("auto_sync", &J::auto_sync),
      field("sync_delay_secs", &J::sync_delay_secs),
      field("last_backup_type", &J::last_backup_type),
      field("last_auto_sync", &J::last_auto_sync),
      field("exclusion_patterns", &J::exclusion_patterns),
      field("schedule", &J::schedule),
      field("last_scheduled_run", &J::last_scheduled_run),
      field("cloud_destinations", &J::cloud_destinations),
      field("compression", &J::compression),
      field("encryption_enabled", &J::encryption_enabled),
      field("name_encryption", &J::name_encryption),
      field("append_only", &J::append_only),
      field("verify_after_backup", &J::verify_after_backup),
      field("auto_backup_on_connect", &J::auto_backup_on_connect),
      field("sources", &J::sources).if_not_empty(),
      field("destination_uuid", &J::destination_uuid).if_present(),
      field("power_off_after_backup", &J::power_off_after_backup),
      field("notify_home_assistant", &J::notify_home_assistant).if_present(),
      field("stale_after_days", &J::stale_after_days).if_present(),
      field("last_success", &J::last_success).if_present(),
  };
};

}  // namespace tuckvault::json
