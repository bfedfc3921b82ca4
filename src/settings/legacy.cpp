#include "settings/legacy.hpp"

#include <map>
#include <optional>
#include <vector>

#include "settings/blank.hpp"

namespace tuckvault::settings {
namespace {

struct LegacyV1Config {
  std::optional<std::string> source_path;
  std::optional<std::string> destination_path;
  std::optional<std::string> last_backup;
};

struct LegacyProfile {
  std::string id;    // not carried over
  std::string name;  // not carried over
  std::vector<std::string> source_paths;
  std::optional<std::string> destination_path;
  VersioningSettings versioning;
  std::optional<std::string> last_backup;
};

struct LegacyProfileConfig {
  std::uint32_t version = 0;
  std::map<std::string, LegacyProfile> profiles;  // a repeated id: the later profile counts
  std::optional<std::string> active_profile_id;   // not carried over
};

}  // namespace
}  // namespace tuckvault::settings

// The former formats' array forms hold every value, the optional ones included.
namespace tuckvault::json {

template <>
struct Record<settings::LegacyV1Config> {
  using L = settings::LegacyV1Config;
  static constexpr std::string_view name = "LegacyV1Config";
  static constexpr auto fields = std::tuple{
      field("source_path", &L::source_path),
      field("destination_path", &L::destination_path),
      field("last_backup", &L::last_backup),
  };
  static constexpr std::size_t array_required = 3;
};

template <>
struct Record<settings::LegacyProfile> {
  using P = settings::LegacyProfile;
  static constexpr std::string_view name = "LegacyProfile";
  static constexpr auto fields = std::tuple{
      field("id", &P::id).required(),
      field("name", &P::name).required(),
      field("source_paths", &P::source_paths).required(),
      field("destination_path", &P::destination_path),
      field("versioning", &P::versioning).required(),
      field("last_backup", &P::last_backup),
  };
  static constexpr std::size_t array_required = 6;
};

template <>
struct Record<settings::LegacyProfileConfig> {
  using C = settings::LegacyProfileConfig;
  static constexpr std::string_view name = "LegacyProfileConfig";
  static constexpr auto fields = std::tuple{
      field("version", &C::version).required(),
      field("profiles", &C::profiles).required(),
      field("active_profile_id", &C::active_profile_id),
  };
  static constexpr std::size_t array_required = 3;
};

}  // namespace tuckvault::json

namespace tuckvault::settings {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Length of the leading drive, share or device prefix of a Windows path ("D:", "\\server\share",
// "\\?\UNC\server\share", "\\?\D:", "\\.\device"), 0 when there is none.
std::size_t prefix_length(std::string_view p) {
  auto next_component_end = [&](std::size_t from) {
    std::size_t i = from;
    while (i < p.size() && !is_separator(p[i])) ++i;
    return i;
  };
  auto letter_colon = [&](std::size_t at) {
    return at + 1 < p.size() && p[at + 1] == ':' &&
           ((p[at] >= 'A' && p[at] <= 'Z') || (p[at] >= 'a' && p[at] <= 'z'));
  };
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_separator(p[3])) {
      std::size_t rest = 4;
      if (p[2] == '?' && p.substr(rest, 4) == "UNC\\") {
        std::size_t server = next_component_end(rest + 4);
        return server < p.size() ? next_component_end(server + 1) : server;
      }
      if (p[2] == '?' && letter_colon(rest)) return rest + 2;
      return next_component_end(rest);
    }
    std::size_t server = next_component_end(2);
    return server < p.size() ? next_component_end(server + 1) : server;
  }
  return letter_colon(0) ? 2 : 0;
}

AppConfig converted_config() { return default_config(); }

// A former document's backup folder as a converted job holds it. A blank folder becomes none
// here, as it does whenever settings are read, so the converted settings are the ones the next
// load finds once they have been saved (a folder of spaces would otherwise be a path relative to
// wherever the program runs until that save, and none after it).
std::optional<std::string> backup_folder(const std::optional<std::string>& folder) {
  if (folder && is_blank(*folder)) return std::nullopt;
  return folder;
}

std::optional<AppConfig> convert_profiles(const LegacyProfileConfig& doc) {
  if (doc.version != 2) return std::nullopt;
  AppConfig config = converted_config();
  // The profiles are an unordered map in the former format; they are taken in the byte order
  // of their ids, which keeps the conversion of one document the same each time.
  for (const auto& [key, profile] : doc.profiles) {
    if (!profile.destination_path) continue;
    for (const auto& source : profile.source_paths) {
      BackupJob job = BackupJob::make(job_name_for_source(source), source,
                                      backup_folder(profile.destination_path));
      job.versioning = profile.versioning;
      job.last_backup = profile.last_backup;
      config.jobs.push_back(std::move(job));
    }
  }
  return config;
}

std::optional<AppConfig> convert_single_job(const LegacyV1Config& doc) {
  if (!doc.source_path || !doc.destination_path) return std::nullopt;
  AppConfig config = converted_config();
  BackupJob job = BackupJob::make(job_name_for_source(*doc.source_path), *doc.source_path,
                                  backup_folder(doc.destination_path));
  job.last_backup = doc.last_backup;
  config.jobs.push_back(std::move(job));
  return config;
}

}  // namespace

std::string job_name_for_source(std::string_view source_path) {
  std::string_view rest = source_path.substr(prefix_length(source_path));
  std::string_view last;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = i;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view component = rest.substr(i, end - i);
    if (!component.empty() && component != ".") last = component;
    i = end + 1;
  }
  if (last.empty() || last == "..") return "Backup";
  return std::string(last);
}

std::expected<AppConfig, SettingsError> parse_config_bytes(std::string_view bytes) {
  auto probe = read_version_probe(bytes);
  if (!probe) return std::unexpected(SettingsError{probe.error().message});
  if (probe->version && *probe->version > 2) {
    auto config = read_config_text(bytes);
    if (!config) return std::unexpected(SettingsError{config.error().message});
    return std::move(*config);
  }
  if (auto profiles = json::read_text<LegacyProfileConfig>(bytes))
    if (auto config = convert_profiles(*profiles)) return std::move(*config);
  if (auto single = json::read_text<LegacyV1Config>(bytes))
    if (auto config = convert_single_job(*single)) return std::move(*config);
  return std::unexpected(SettingsError{"legacy migration failed"});
}

}  // namespace tuckvault::settings
