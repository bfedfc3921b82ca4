// Ops of the job and settings model: the settings document, jobs and their records, the former
// settings formats and the command-argument bridge.
//
// Every op that writes a record answers with the written text as a JSON string, so the tests
// see its exact bytes. A record given to an op is taken as settings text when it is a string
// (read with the text reader) and as a parsed value otherwise (read with the value reader).
#include <expected>
#include <optional>
#include <string>

#include "host.hpp"
#include "settings/args.hpp"
#include "settings/legacy.hpp"
#include "settings/notify.hpp"

namespace {
using namespace tuckvault::host;
namespace settings = tuckvault::settings;
namespace tjson = tuckvault::json;
using nlohmann::json;

Reply text_reply(const std::string& text) { return json_text(json(text)); }

template <class T>
std::expected<T, std::string> record_arg(const json& args, std::string_view key) {
  if (!has_arg(args, key)) throw BadArgs{"argument `" + std::string(key) + "` is missing"};
  const json& v = args.at(std::string(key));
  auto r = v.is_string() ? tjson::read_text<T>(v.get_ref<const std::string&>())
                         : tjson::read_value<T>(v);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

// `text`, or `hex` for bytes that are not UTF-8 (a JSON request cannot carry those).
std::string bytes_arg(const json& args) {
  if (!has_arg(args, "hex")) return arg_string(args, "text");
  std::string hex = arg_string(args, "hex"), out;
  if (hex.size() % 2) throw BadArgs{"argument `hex` must have an even length"};
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Reply optional_text(const std::optional<std::string>& text) {
  return text ? json_text(json(*text)) : std::string("null");
}

template <class T>
Reply write_pretty_reply(const std::expected<T, std::string>& record) {
  if (!record) return std::unexpected(record.error());
  return text_reply(tjson::write_pretty(*record));
}

// ---- the settings document ----

TUCKVAULT_HOST_OP("parse_config_bytes", [](const json& args) -> Reply {
  auto config = settings::parse_config_bytes(bytes_arg(args));
  if (!config) return std::unexpected(config.error().text());
  return text_reply(settings::write_config_pretty(*config));
});

TUCKVAULT_HOST_OP("default_config", [](const json&) -> Reply {
  return text_reply(settings::write_config_pretty(settings::default_config()));
});

TUCKVAULT_HOST_OP("write_config_pretty", [](const json& args) -> Reply {
  auto config = record_arg<settings::AppConfig>(args, "config");
  if (!config) return std::unexpected(config.error());
  return text_reply(settings::write_config_pretty(*config));
});

TUCKVAULT_HOST_OP("write_config_compact", [](const json& args) -> Reply {
  auto config = record_arg<settings::AppConfig>(args, "config");
  if (!config) return std::unexpected(config.error());
  return text_reply(settings::write_config_compact(*config));
});

TUCKVAULT_HOST_OP("write_cloud_credentials_compact", [](const json& args) -> Reply {
  auto credentials = record_arg<settings::CloudCredentials>(args, "credentials");
  if (!credentials) return std::unexpected(credentials.error());
  return text_reply(settings::write_cloud_credentials_compact(*credentials));
});

TUCKVAULT_HOST_OP("job_name_for_source", [](const json& args) -> Reply {
  return json_text(json(settings::job_name_for_source(arg_string(args, "source_path"))));
});

// ---- jobs ----

TUCKVAULT_HOST_OP("read_job_text", [](const json& args) -> Reply {
  auto job = settings::read_job_text(arg_string(args, "text"));
  if (!job) return std::unexpected(job.error().message);
  return text_reply(settings::write_job_pretty(*job));
});

TUCKVAULT_HOST_OP("backup_job_from_value", [](const json& args) -> Reply {
  if (!has_arg(args, "job")) throw BadArgs{"argument `job` is missing"};
  auto job = settings::backup_job_from_value(args.at("job"));
  if (!job) return std::unexpected(job.error().message);
  return text_reply(settings::write_job_pretty(*job));
});

TUCKVAULT_HOST_OP("write_job_compact", [](const json& args) -> Reply {
  auto job = record_arg<settings::BackupJob>(args, "job");
  if (!job) return std::unexpected(job.error());
  return text_reply(settings::write_job_compact(*job));
});

TUCKVAULT_HOST_OP("write_job_pretty", [](const json& args) -> Reply {
  auto job = record_arg<settings::BackupJob>(args, "job");
  if (!job) return std::unexpected(job.error());
  return text_reply(settings::write_job_pretty(*job));
});

TUCKVAULT_HOST_OP("write_jobs_compact", [](const json& args) -> Reply {
  auto jobs = record_arg<std::vector<settings::BackupJob>>(args, "jobs");
  if (!jobs) return std::unexpected(jobs.error());
  return text_reply(settings::write_jobs_compact(*jobs));
});

TUCKVAULT_HOST_OP("new_backup_job", [](const json& args) -> Reply {
  std::optional<std::string> destination;
  if (has_arg(args, "destination_path") && !args.at("destination_path").is_null())
    destination = arg_string(args, "destination_path");
  return text_reply(settings::write_job_compact(settings::BackupJob::make(
      arg_string(args, "name"), arg_string(args, "source_path"), std::move(destination))));
});

TUCKVAULT_HOST_OP("check_home_assistant_notify", [](const json& args) -> Reply {
  auto job = record_arg<settings::BackupJob>(args, "job");
  if (!job) return std::unexpected(job.error());
  return optional_text(settings::check_home_assistant_notify(*job));
});

TUCKVAULT_HOST_OP("home_assistant_notify_target", [](const json& args) -> Reply {
  auto job = record_arg<settings::BackupJob>(args, "job");
  if (!job) return std::unexpected(job.error());
  auto target = settings::home_assistant_notify_target(job->notify_home_assistant, job->sources);
  if (!target) return std::string("null");
  return json_text(
      {{"url", target->url}, {"source_id", target->source_id}, {"service", target->service}});
});

// ---- command arguments ----

TUCKVAULT_HOST_OP("read_job_arg", [](const json& args) -> Reply {
  auto job = settings::read_argument(args.value("args", json()), arg_string(args, "argument"),
                                     arg_string(args, "command"), settings::backup_job_from_value);
  if (!job) return std::unexpected(job.error().text());
  return text_reply(settings::write_job_pretty(*job));
});

TUCKVAULT_HOST_OP("read_bucket_settings_arg", [](const json& args) -> Reply {
  auto bucket =
      settings::read_argument(args.value("args", json()), arg_string(args, "argument"),
                              arg_string(args, "command"), settings::bucket_settings_from_value);
  if (!bucket) return std::unexpected(bucket.error().text());
  return text_reply(settings::serialize_bucket_settings(*bucket));
});

// ---- cloud destinations ----

TUCKVAULT_HOST_OP("cloud_provider_from_name", [](const json& args) -> Reply {
  auto provider = settings::cloud_provider_from_name(arg_string(args, "name"));
  if (!provider) return std::unexpected(provider.error().message);
  return json_text(json(std::string(settings::cloud_provider_name(*provider))));
});

TUCKVAULT_HOST_OP("bucket_refusal", [](const json& args) -> Reply {
  auto destination = record_arg<settings::CloudDestination>(args, "destination");
  if (!destination) return std::unexpected(destination.error());
  return optional_text(settings::bucket_refusal(*destination));
});

// ---- any one record, for the readers' edge cases ----

template <class T>
std::pair<std::string_view, Reply (*)(const json&)> record_entry(std::string_view name) {
  return {name, [](const json& args) -> Reply {
            return write_pretty_reply(record_arg<T>(args, "record_text"));
          }};
}

Reply read_record(const json& args) {
  static const std::pair<std::string_view, Reply (*)(const json&)> kRecords[] = {
      record_entry<settings::AppConfig>("AppConfig"),
      record_entry<settings::CloudCredentials>("CloudCredentials"),
      record_entry<settings::BackupJob>("BackupJob"),
      record_entry<settings::VersioningSettings>("VersioningSettings"),
      record_entry<settings::VerificationSettings>("VerificationSettings"),
      record_entry<settings::ChangeDetection>("ChangeDetection"),
      record_entry<tuckvault::settings::Schedule>("Schedule"),
      record_entry<settings::Source>("Source"),
      record_entry<settings::CloudDestination>("CloudDestination"),
      record_entry<settings::BucketSettings>("BucketSettings"),
      record_entry<settings::HomeAssistantNotify>("HomeAssistantNotify"),
  };
  std::string record = arg_string(args, "record");
  if (!has_arg(args, "value")) throw BadArgs{"argument `value` is missing"};
  for (const auto& [name, read] : kRecords)
    if (name == record) return read(json{{"record_text", args.at("value")}});
  throw BadArgs{"unknown record " + record};
}

// {record: "Schedule", value: <text or parsed value>} → the record written pretty.
TUCKVAULT_HOST_OP("read_record", read_record);

}  // namespace
