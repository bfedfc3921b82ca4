// AppConfig: the settings document "config.json" — its format version, the jobs, the user's own
// OAuth client for the cloud drive, and three program-wide switches.
//
// The settings file is written in the indented form, as held (write_config_pretty). Anything
// written for the window goes through window_copy first, so no secret reaches it: destination
// tokens are blanked and the OAuth client secret is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/job.hpp"
#include "settings/secret_field.hpp"
#include "util/json/record.hpp"

namespace tuckvault::settings {

// The format of the settings this build writes. Documents of a lower version are former
// formats (see legacy.hpp); any higher one is read as the current format and kept as it is.
inline constexpr std::uint32_t kConfigVersion = 3;

struct CloudCredentials {
  std::optional<std::string> google_client_id;  // none: the client built into the program
  // At rest a "keyring:" reference; an older document may still hold the secret itself.
  std::optional<SecretField> google_client_secret;

  friend bool operator==(const CloudCredentials&, const CloudCredentials&) = default;
};

struct AppConfig {
  std::uint32_t version = kConfigVersion;
  std::vector<BackupJob> jobs;
  CloudCredentials cloud_credentials;
  bool desktop_notifications = true;
  std::optional<std::uint32_t> upload_speed_limit_kbps;
  bool ransomware_protection = true;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Read before anything else to tell the current format from the former ones.
struct VersionProbe {
  std::optional<std::uint32_t> version;
};

// The settings used whenever there is no usable document; made fresh on each call.
AppConfig default_config();

// The copies that may be shown to the window.
CloudCredentials window_copy(const CloudCredentials& credentials);
AppConfig window_copy(const AppConfig& config);

json::Result<AppConfig> read_config_text(std::string_view text);
json::Result<VersionProbe> read_version_probe(std::string_view text);

// The bytes of "config.json": indented, no final line feed, as held.
std::string write_config_pretty(const AppConfig& config);
// The settings as a reply: compact, from the window copy.
std::string write_config_compact(const AppConfig& config);
// The reply of get_cloud_credentials: the client id as stored, the secret null.
std::string write_cloud_credentials_compact(const CloudCredentials& credentials);

// The cloud drive's OAuth client built into the program: a setting of the build
// (TUCKVAULT_GOOGLE_CLIENT_ID / TUCKVAULT_GOOGLE_CLIENT_SECRET), none when it was built without
// one. The user's own client in CloudCredentials takes precedence.
struct OAuthClient {
  std::string client_id;
  SecretField client_secret;
};
std::optional<OAuthClient> builtin_oauth_client();

}  // namespace tuckvault::settings

namespace tuckvault::json {

template <>
struct Record<settings::CloudCredentials> {
  using C = settings::CloudCredentials;
  static constexpr std::string_view name = "CloudCredentials";
  static constexpr auto fields = std::tuple{
      field("google_client_id", &C::google_client_id),
      field("google_client_secret", &C::google_client_secret),
  };
};

template <>
struct Record<settings::AppConfig> {
  using A = settings::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  static constexpr auto fields = std::tuple{
      field("version", &A::version).required(),
      field("jobs", &A::jobs).required(),
      field("cloud_credentials", &A::cloud_credentials),
      field("desktop_notifications", &A::desktop_notifications),
      field("upload_speed_limit_kbps", &A::upload_speed_limit_kbps),
      field("ransomware_protection", &A::ransomware_protection),
  };
};

template <>
struct Record<settings::VersionProbe> {
  static constexpr std::string_view name = "VersionProbe";
  static constexpr auto fields = std::tuple{field("version", &settings::VersionProbe::version)};
  static constexpr std::size_t array_required = 1;
};

}  // namespace tuckvault::json
