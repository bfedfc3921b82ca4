// Settings records given to a command as arguments: `job` of update_job, `settings` of
// save_bucket_destination and test_bucket_destination.
//
// The window sends records in their settings form, already parsed into a JSON value. They are
// read by the same field tables as the settings text, with the value reader's differences:
// keys are visited in ascending byte order (so of several bad values the one whose key sorts
// first is reported), an over-long array is "invalid length n, expected fewer elements in
// array", and the messages carry no position.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "settings/error.hpp"
#include "settings/job.hpp"
#include "settings/schedule.hpp"

namespace tuckvault::settings {

json::Result<BackupJob> backup_job_from_value(const nlohmann::json& value);
json::Result<BucketSettings> bucket_settings_from_value(const nlohmann::json& value);
json::Result<CloudDestination> cloud_destination_from_value(const nlohmann::json& value);
json::Result<Source> source_from_value(const nlohmann::json& value);
json::Result<VersioningSettings> versioning_settings_from_value(const nlohmann::json& value);
json::Result<VerificationSettings> verification_settings_from_value(const nlohmann::json& value);
json::Result<ChangeDetection> change_detection_from_value(const nlohmann::json& value);
json::Result<settings::Schedule> schedule_from_value(const nlohmann::json& value);
json::Result<HomeAssistantNotify> home_assistant_notify_from_value(const nlohmann::json& value);
// The backup folder of a job: null and blank text are none.
json::Result<std::optional<std::string>> deserialize_blank_as_none(const nlohmann::json& value);

// The command bridge: reads the argument `argument` of `command` out of the request's
// arguments with `reader` (one of the readers above). An absent key is "invalid args `job` for
// command `update_job`: command update_job missing required key job"; a refused value is
// "invalid args `job` for command `update_job`: " followed by the reader's message. Either way
// the command must not start its own work.
SettingsError missing_argument(std::string_view argument, std::string_view command);
SettingsError invalid_argument(std::string_view argument, std::string_view command,
                               std::string_view message);

template <class Reader>
auto read_argument(const nlohmann::json& args, std::string_view argument, std::string_view command,
                   Reader&& reader)
    -> std::expected<typename std::invoke_result_t<Reader&, const nlohmann::json&>::value_type,
                     SettingsError> {
  if (!args.is_object()) return std::unexpected(missing_argument(argument, command));
  auto it = args.find(argument);
  if (it == args.end()) return std::unexpected(missing_argument(argument, command));
  auto value = std::invoke(reader, *it);
  if (!value) return std::unexpected(invalid_argument(argument, command, value.error().message));
  return std::move(*value);
}

}  // namespace tuckvault::settings
