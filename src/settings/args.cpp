/*
 * Turns JSON values from a command's arguments into settings records, and builds the errors for
 * arguments that are absent or refused. Each reader only picks the type for json::read_value,
 * which gives read_argument a plain function to call for it. read_argument then wraps a reader's
 * failure with invalid_argument.
 */
#include "settings/args.hpp"

namespace tuckvault::settings {

json::Result<BackupJob> backup_job_from_value(const nlohmann::json& value) {
  return json::read_value<BackupJob>(value);
}
json::Result<BucketSettings> bucket_settings_from_value(const nlohmann::json& value) {
  return json::read_value<BucketSettings>(value);
}
json::Result<CloudDestination> cloud_destination_from_value(const nlohmann::json& value) {
  return json::read_value<CloudDestination>(value);
}
json::Result<Source> source_from_value(const nlohmann::json& value) {
  return json::read_value<Source>(value);
}
json::Result<VersioningSettings> versioning_settings_from_value(const nlohmann::json& value) {
  return json::read_value<VersioningSettings>(value);
}
json::Result<VerificationSettings> verification_settings_from_value(const nlohmann::json& value) {
  return json::read_value<VerificationSettings>(value);
}
json::Result<ChangeDetection> change_detection_from_value(const nlohmann::json& value) {
  return json::read_value<ChangeDetection>(value);
}
json::Result<settings::Schedule> schedule_from_value(const nlohmann::json& value) {
  return json::read_value<settings::Schedule>(value);
}
json::Result<HomeAssistantNotify> home_assistant_notify_from_value(const nlohmann::json& value) {
  return json::read_value<HomeAssistantNotify>(value);
}
// The codec is named explicitly because the plain optional string type would not select the
// blank-text rule.
json::Result<std::optional<std::string>> deserialize_blank_as_none(const nlohmann::json& value) {
  return json::read_value<std::optional<std::string>, json::BlankAsNone>(value);
}

// read_argument also returns this when the arguments are not an object at all. A key that is
// present with null is not missing: its value goes to the reader.
SettingsError missing_argument(std::string_view argument, std::string_view command) {
  // Copied into strings first, since a literal and a string_view have no + between them.
  std::string a(argument), c(command);
  return SettingsError{"invalid args `" + a + "` for command `" + c + "`: command " + c +
                       " missing required key " + a};
}

// Shares its opening words with missing_argument; the reader's message follows unchanged.
SettingsError invalid_argument(std::string_view argument, std::string_view command,
                               std::string_view message) {
  return SettingsError{"invalid args `" + std::string(argument) + "` for command `" +
                       std::string(command) + "`: " + std::string(message)};
}

}  // namespace tuckvault::settings
