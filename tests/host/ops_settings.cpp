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
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace settings = tuckvault::settings;
namespace tjson = tuckvault::json;
using nlohmann::json;

// json(text) makes a string value and does not parse the text, so JSON inside it is quoted once
// more: {"a":1} goes out as "{\"a\":1}". Parsing it instead would lose the indentation that the
// pretty and compact writers differ in.
Reply text_reply(const std::string& text) { return json_text(json(text)); }

// Keeps no text apart from empty text: an absent one is null, a present but empty one is the two
// quote characters.
Reply optional_text(const std::optional<std::string>& text) {
  return text ? json_text(json(*text)) : std::string("null");
}

// A record as read: the record, or the reader's message, which is then the op's answer.
template <class T>
using Read = std::expected<T, std::string>;

// Settings text when the value is a string, any other value through the value reader.
template <class T>
Read<T> read_settings_record(const json& v) {
  // The type of the value alone decides the reader. Where a record's own JSON form is a string, it
  // has to be sent quoted twice, as the outer string is taken as settings text: sent as "abc" the
  // reader gets the bare letters abc, sent as "\"abc\"" it gets a JSON string.
  auto r = v.is_string() ? tjson::read_text<T>(v.get_ref<const std::string&>())
                         : tjson::read_value<T>(v);
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

// A record argument, read as read_settings_record reads it.
template <class T>
struct RecordArg {
  static constexpr std::string_view expecting = "a record";
  template <class In>
  static tjson::Result<Read<T>> read(In& in) {
    // The record's own failure is put inside a successful outer result. Reading the arguments
    // therefore goes on, and the op can answer with the reader's exact message, where a failed
    // outer result would make it a failure of the argument.
    return read_settings_record<T>(in.current());
  }
};

// Writes by the record's general table and not by a writer of its own such as write_job_pretty, so
// one function serves every type that read_record knows.
template <class T>
Reply write_pretty_reply(const Read<T>& record) {
  if (!record) return std::unexpected(record.error());
  return text_reply(tjson::write_pretty(*record));
}

// ---- the settings document ----

// `text`, or `hex` for bytes that are not UTF-8 (a JSON request cannot carry those).
struct ConfigBytesArgs {
  // Both are optional in the table, as a request needs only one. When both are sent, `hex` is used
  // and `text` is ignored.
  std::optional<std::string> text;
  std::optional<std::string> hex;
  static constexpr auto fields = std::tuple{tjson::field("text", &ConfigBytesArgs::text),
                                            tjson::field("hex", &ConfigBytesArgs::hex)};
};

TUCKVAULT_HOST_OP("parse_config_bytes", [](const ConfigBytesArgs& a) -> Reply {
  std::string bytes;
  if (a.hex) {
    // The loop below takes two digits at a time. With an odd count the last piece would be a
    // single digit and still be read as a byte, so "abc" would silently become ab and 0c.
    if (a.hex->size() % 2) return std::unexpected("argument `hex` must have an even length");
    // Each pair of digits becomes one byte: "c3a9" takes two rounds and gives C3 and A9. The cast
    // is needed because stoi returns an int from 0 to 255 for such a pair.
    for (std::size_t i = 0; i < a.hex->size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(a.hex->substr(i, 2), nullptr, 16)));
  } else if (a.text) {
    bytes = *a.text;
  } else {
    // Only a request with neither field ends here. An empty `text` is present, so it goes on to
    // the parser as a document of no bytes.
    return std::unexpected("argument `text` of op `parse_config_bytes` is missing");
  }
  // The answer is the parsed settings written anew, not the bytes that came in, so a test can see
  // what reading has filled in, changed or dropped.
  auto config = settings::parse_config_bytes(bytes);
  if (!config) return std::unexpected(config.error().text());
  return text_reply(settings::write_config_pretty(*config));
});

TUCKVAULT_HOST_OP("default_config", [](const NoArgs&) -> Reply {
  return text_reply(settings::write_config_pretty(settings::default_config()));
});

struct ConfigArgs {
  // Holds either the settings or the reader's message. A request with a bad record thus still
  // reaches the op, and each op that takes one must look at it before using the value.
  Read<settings::AppConfig> config;
  static constexpr auto fields = std::tuple{
      tjson::field<RecordArg<settings::AppConfig>>("config", &ConfigArgs::config).required()};
};

TUCKVAULT_HOST_OP("write_config_pretty", [](const ConfigArgs& a) -> Reply {
  if (!a.config) return std::unexpected(a.config.error());
  return text_reply(settings::write_config_pretty(*a.config));
});

TUCKVAULT_HOST_OP("write_config_compact", [](const ConfigArgs& a) -> Reply {
  // The same check as in write_config_pretty: dereferencing a failed read would be undefined
  // behaviour, so the message is returned first.
  if (!a.config) return std::unexpected(a.config.error());
  return text_reply(settings::write_config_compact(*a.config));
});

struct CredentialsArgs {
  Read<settings::CloudCredentials> credentials;
  static constexpr auto fields = std::tuple{tjson::field<RecordArg<settings::CloudCredentials>>(
                                                "credentials", &CredentialsArgs::credentials)
                                                .required()};
};

TUCKVAULT_HOST_OP("write_cloud_credentials_compact", [](const CredentialsArgs& a) -> Reply {
  if (!a.credentials) return std::unexpected(a.credentials.error());
  return text_reply(settings::write_cloud_credentials_compact(*a.credentials));
});

struct SourcePathArgs {
  std::string source_path;
  static constexpr auto fields =
      std::tuple{tjson::field("source_path", &SourcePathArgs::source_path).required()};
};

TUCKVAULT_HOST_OP("job_name_for_source", [](const SourcePathArgs& a) -> Reply {
  return json_text(json(settings::job_name_for_source(a.source_path)));
});

// ---- jobs ----

struct TextArgs {
  std::string text;
  static constexpr auto fields = std::tuple{tjson::field("text", &TextArgs::text).required()};
};

// Calls the job's own text reader directly, not the general one behind RecordArg, so its results
// and messages can be tested on their own.
TUCKVAULT_HOST_OP("read_job_text", [](const TextArgs& a) -> Reply {
  auto job = settings::read_job_text(a.text);
  if (!job) return std::unexpected(job.error().message);
  return text_reply(settings::write_job_pretty(*job));
});

// The job as a parsed value only, as the command bridge reads it (a string is refused).
struct JobValueArgs {
  // Kept as raw JSON so that no reader touches it before the op. The op then hands it to
  // backup_job_from_value, whose refusals are what a test wants to see.
  json job;
  static constexpr auto fields =
      std::tuple{tjson::field<AnyValue>("job", &JobValueArgs::job).required()};
};

TUCKVAULT_HOST_OP("backup_job_from_value", [](const JobValueArgs& a) -> Reply {
  auto job = settings::backup_job_from_value(a.job);
  if (!job) return std::unexpected(job.error().message);
  return text_reply(settings::write_job_pretty(*job));
});

struct JobArgs {
  Read<settings::BackupJob> job;
  static constexpr auto fields =
      std::tuple{tjson::field<RecordArg<settings::BackupJob>>("job", &JobArgs::job).required()};
};

TUCKVAULT_HOST_OP("write_job_compact", [](const JobArgs& a) -> Reply {
  if (!a.job) return std::unexpected(a.job.error());
  return text_reply(settings::write_job_compact(*a.job));
});

TUCKVAULT_HOST_OP("write_job_pretty", [](const JobArgs& a) -> Reply {
  if (!a.job) return std::unexpected(a.job.error());
  return text_reply(settings::write_job_pretty(*a.job));
});

struct JobsArgs {
  // The list is read as one record: `jobs` may be an array or a string with the text of a whole
  // array, not an array of job texts to be read one by one.
  Read<std::vector<settings::BackupJob>> jobs;
  static constexpr auto fields =
      std::tuple{tjson::field<RecordArg<std::vector<settings::BackupJob>>>("jobs", &JobsArgs::jobs)
                     .required()};
};

TUCKVAULT_HOST_OP("write_jobs_compact", [](const JobsArgs& a) -> Reply {
  if (!a.jobs) return std::unexpected(a.jobs.error());
  return text_reply(settings::write_jobs_compact(*a.jobs));
});

struct NewJobArgs {
  std::string name;
  std::string source_path;
  // Passed on as an optional, so a job made without a destination differs from one made with an
  // empty path.
  std::optional<std::string> destination_path;
  using A = NewJobArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("name", &A::name).required(),
      tjson::field("source_path", &A::source_path).required(),
      tjson::field("destination_path", &A::destination_path),
  };
};

TUCKVAULT_HOST_OP("new_backup_job", [](const NewJobArgs& a) -> Reply {
  return text_reply(settings::write_job_compact(
      settings::BackupJob::make(a.name, a.source_path, a.destination_path)));
});

TUCKVAULT_HOST_OP("check_home_assistant_notify", [](const JobArgs& a) -> Reply {
  if (!a.job) return std::unexpected(a.job.error());
  // The text found by the check is the op's normal answer, and null means the check returned none.
  // Only a job that could not be read is an error, so a test can tell the two apart.
  return optional_text(settings::check_home_assistant_notify(*a.job));
});

TUCKVAULT_HOST_OP("home_assistant_notify_target", [](const JobArgs& a) -> Reply {
  if (!a.job) return std::unexpected(a.job.error());
  // Only the notification settings and the sources are handed over, so no other field of the job
  // can affect the target.
  auto target =
      settings::home_assistant_notify_target(a.job->notify_home_assistant, a.job->sources);
  // Having no target is a valid answer and not an error; it must be caught before the three fields
  // are read.
  if (!target) return std::string("null");
  return json_text(
      {{"url", target->url}, {"source_id", target->source_id}, {"service", target->service}});
});

// ---- command arguments ----

// `args` is a command's arguments as the window sends them; absent, the command got none.
struct BridgeArgs {
  // Not required in the table. A json that was never assigned is null, so read_argument gets null
  // when the request leaves this out.
  json args;
  std::string argument;
  std::string command;
  using A = BridgeArgs;
  static constexpr auto fields = std::tuple{
      tjson::field<AnyValue>("args", &A::args),
      tjson::field("argument", &A::argument).required(),
      tjson::field("command", &A::command).required(),
  };
};

TUCKVAULT_HOST_OP("read_job_arg", [](const BridgeArgs& a) -> Reply {
  // Uses the same converter as the backup_job_from_value op, but reached through the argument's
  // name. Comparing the two ops shows what the bridge adds, above all in the error, which is made
  // with the names of the argument and the command at hand.
  auto job =
      settings::read_argument(a.args, a.argument, a.command, settings::backup_job_from_value);
  if (!job) return std::unexpected(job.error().text());
  return text_reply(settings::write_job_pretty(*job));
});

TUCKVAULT_HOST_OP("read_bucket_settings_arg", [](const BridgeArgs& a) -> Reply {
  auto bucket =
      settings::read_argument(a.args, a.argument, a.command, settings::bucket_settings_from_value);
  // Both bridge ops return the bridge's full error text, not the bare message of a record reader.
  if (!bucket) return std::unexpected(bucket.error().text());
  return text_reply(settings::serialize_bucket_settings(*bucket));
});

// ---- cloud destinations ----

struct NameArgs {
  std::string name;
  static constexpr auto fields = std::tuple{tjson::field("name", &NameArgs::name).required()};
};

TUCKVAULT_HOST_OP("cloud_provider_from_name", [](const NameArgs& a) -> Reply {
  auto provider = settings::cloud_provider_from_name(a.name);
  if (!provider) return std::unexpected(provider.error().message);
  // The name is turned into a provider and back, so the answer is the name the settings use for
  // it, not an echo of the request.
  return json_text(json(std::string(settings::cloud_provider_name(*provider))));
});

struct DestinationArgs {
  Read<settings::CloudDestination> destination;
  static constexpr auto fields = std::tuple{tjson::field<RecordArg<settings::CloudDestination>>(
                                                "destination", &DestinationArgs::destination)
                                                .required()};
};

TUCKVAULT_HOST_OP("bucket_refusal", [](const DestinationArgs& a) -> Reply {
  if (!a.destination) return std::unexpected(a.destination.error());
  // A refusal is the answer being asked for, so it comes back as text, with null for none. An
  // error means only that the destination itself could not be read.
  return optional_text(settings::bucket_refusal(*a.destination));
});

// ---- any one record, for the readers' edge cases ----

template <class T>
std::pair<std::string_view, Reply (*)(const json&)> record_entry(std::string_view name) {
  // The lambda captures nothing, so it converts to a plain function pointer. That gives entries
  // for different record types one common type and lets them stand in the same array.
  return {name, [](const json& value) -> Reply {
            return write_pretty_reply(read_settings_record<T>(value));
          }};
}

// `record` names the record; `value` is its text or its parsed value.
struct ReadRecordArgs {
  std::string record;
  json value;
  static constexpr auto fields =
      std::tuple{tjson::field("record", &ReadRecordArgs::record).required(),
                 tjson::field<AnyValue>("value", &ReadRecordArgs::value).required()};
};

// → the record written pretty.
Reply read_record(const ReadRecordArgs& a) {
  // Made once, on the first call. The views in it point to string literals, which live as long as
  // the program. A record type becomes readable by this op through one more line here.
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
  // The name has to match exactly, capitals included: "BackupJob" is found, while "backupJob" runs
  // through the whole table and ends in the error below.
  for (const auto& [name, read] : kRecords)
    if (name == a.record) return read(a.value);
  return std::unexpected("unknown record " + a.record);
}

TUCKVAULT_HOST_OP("read_record", read_record);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
