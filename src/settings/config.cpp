/*
 * Converts the settings to and from text and prepares the copies meant for display. The compact
 * writers run their argument through window_copy first; write_config_pretty keeps the secrets as
 * held, so its text is not for display.
 */
#include "settings/config.hpp"

namespace tuckvault::settings {

AppConfig default_config() { return AppConfig{}; }

CloudCredentials window_copy(const CloudCredentials& credentials) {
  // The secret becomes null whether or not one was stored, so a reader of the copy cannot tell the
  // two cases apart.
  return CloudCredentials{credentials.google_client_id, std::nullopt};
}

AppConfig window_copy(const AppConfig& config) {
  AppConfig copy = config;
  for (auto& job : copy.jobs) job = window_copy(job);
  copy.cloud_credentials = window_copy(copy.cloud_credentials);
  return copy;
}

json::Result<AppConfig> read_config_text(std::string_view text) {
  return json::read_text<AppConfig>(text);
}

json::Result<VersionProbe> read_version_probe(std::string_view text) {
  return json::read_text<VersionProbe>(text);
}

std::string write_config_pretty(const AppConfig& config) { return json::write_pretty(config); }

std::string write_config_compact(const AppConfig& config) {
  return json::write_compact(window_copy(config));
}

std::string write_cloud_credentials_compact(const CloudCredentials& credentials) {
  return json::write_compact(window_copy(credentials));
}

std::optional<OAuthClient> builtin_oauth_client() {
  // Passed in by the build; empty unless whoever builds the program supplies a client.
  static constexpr std::string_view kId = TUCKVAULT_GOOGLE_CLIENT_ID;
  static constexpr std::string_view kSecret = TUCKVAULT_GOOGLE_CLIENT_SECRET;
  // The id alone decides: a secret without an id gives no client.
  if (kId.empty()) return std::nullopt;
  return OAuthClient{std::string(kId), SecretField(kSecret)};
}

}  // namespace tuckvault::settings
