// Ops of the configuration folder, the state-file layer, the log, the settings store with its
// job edits, and the run history with its summaries.
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host.hpp"
#include "runs/stamps.hpp"
#include "settings/args.hpp"
#include "state/config_dir.hpp"
#include "state/history.hpp"
#include "state/job_edits.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "state/settings_store.hpp"

namespace {
using namespace tuckvault::host;
namespace state = tuckvault::state;
using nlohmann::json;

Reply ok_null() { return std::string("null"); }

Reply io_result(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return ok_null();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The host's stand-in document reader: every state file is a JSON object carrying an unsigned
// `version`. The real documents' readers get ops of their own.
std::expected<json, std::string> read_versioned_json(std::string_view bytes) {
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") ||
      !doc["version"].is_number_unsigned())
    return std::unexpected(std::string("not a versioned JSON document"));
  return doc;
}

json load_reply(const state::StateLoad<json>& load) {
  return std::visit(
      [](const auto& outcome) -> json {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, state::Loaded<json>>)
          return {{"outcome", "loaded"}, {"document", outcome.document}};
        else if constexpr (std::is_same_v<T, state::Missing>)
          return {{"outcome", "missing"}};
        else if constexpr (std::is_same_v<T, state::Recovered<json>>)
          return {{"outcome", "recovered"}, {"document", outcome.document}};
        else if constexpr (std::is_same_v<T, state::Damaged>)
          return {{"outcome", "damaged"}};
        else
          return {{"outcome", "unreadable"}, {"error", outcome.error}};
      },
      load);
}

TUCKVAULT_HOST_OP("config_file_path", [](const json&) -> Reply {
  return json_text(state::config_file_path().string());
});

TUCKVAULT_HOST_OP("keys_dir",
                  [](const json&) -> Reply { return json_text(state::keys_dir().string()); });

TUCKVAULT_HOST_OP("migrate_former_config_dir", [](const json&) -> Reply {
  state::migrate_former_config_dir();
  return ok_null();
});

// {path, text} writes once; {path, texts: [...], repeat: n} writes texts[i % size] for i < n,
// for the crash tests that kill the host in the middle of a rewrite.
TUCKVAULT_HOST_OP("write_file_atomically", [](const json& args) -> Reply {
  const std::string path = arg_string(args, "path");
  std::vector<std::string> texts;
  if (has_arg(args, "texts"))
    texts = args.at("texts").get<std::vector<std::string>>();
  else
    texts.push_back(arg_string(args, "text"));
  if (texts.empty()) throw BadArgs{"argument `texts` must not be empty"};
  const std::uint64_t repeat = has_arg(args, "repeat") ? args.at("repeat").get<std::uint64_t>() : 1;
  for (std::uint64_t i = 0; i < repeat; ++i)
    if (auto r = state::write_file_atomically(path, texts[i % texts.size()]); !r)
      return std::unexpected(r.error().text());
  return ok_null();
});

TUCKVAULT_HOST_OP("copy_file_atomically", [](const json& args) -> Reply {
  return io_result(state::copy_file_atomically(arg_string(args, "from"), arg_string(args, "to")));
});

TUCKVAULT_HOST_OP("check_state_file_size", [](const json& args) -> Reply {
  return io_result(state::check_state_file_size(arg_string(args, "path")));
});

// The bytes are summarised (size and SHA-256) rather than sent: a state file may be 64 MiB.
TUCKVAULT_HOST_OP("read_state_file", [](const json& args) -> Reply {
  auto bytes = state::read_state_file(arg_string(args, "path"));
  if (!bytes) return std::unexpected(bytes.error().text());
  return json_text({{"size", bytes->size()}, {"sha256", sha256_hex(*bytes)}});
});

TUCKVAULT_HOST_OP("load_state_file", [](const json& args) -> Reply {
  return json_text(
      load_reply(state::load_state_file(arg_string(args, "path"), read_versioned_json)));
});

TUCKVAULT_HOST_OP("peek_state_file", [](const json& args) -> Reply {
  return json_text(
      load_reply(state::peek_state_file(arg_string(args, "path"), read_versioned_json)));
});

TUCKVAULT_HOST_OP("read_bak_copy", [](const json& args) -> Reply {
  auto doc = state::read_bak_copy(arg_string(args, "path"), read_versioned_json);
  return json_text(doc ? *doc : json(nullptr));
});

TUCKVAULT_HOST_OP("preserve_damaged_file", [](const json& args) -> Reply {
  state::preserve_damaged_file(arg_string(args, "path"));
  return ok_null();
});

TUCKVAULT_HOST_OP("is_key_file_name", [](const json& args) -> Reply {
  return json_text(state::is_key_file_name(arg_string(args, "name")));
});

TUCKVAULT_HOST_OP("to_forward_slashes", [](const json& args) -> Reply {
  return json_text(state::to_forward_slashes(arg_string(args, "text")));
});

TUCKVAULT_HOST_OP("log_dir",
                  [](const json&) -> Reply { return json_text(state::log_dir().string()); });

TUCKVAULT_HOST_OP("init_logging", [](const json&) -> Reply {
  if (auto r = state::init_logging(); !r) return std::unexpected(r.error());
  return ok_null();
});

TUCKVAULT_HOST_OP("start_logging", [](const json&) -> Reply {
  state::start_logging();
  return ok_null();
});

TUCKVAULT_HOST_OP("trim_log_dir", [](const json& args) -> Reply {
  const state::TrimReport r = state::trim_log_dir(arg_string(args, "dir"));
  return json_text({{"removed", r.removed}, {"bytes_freed", r.bytes_freed}, {"kept", r.kept}});
});

const std::map<std::string, state::log::Level, std::less<>>& level_names() {
  static const std::map<std::string, state::log::Level, std::less<>> names = {
      {"trace", state::log::Level::trace},
      {"debug", state::log::Level::debug},
      {"info", state::log::Level::info},
      {"warn", state::log::Level::warn},
      {"error", state::log::Level::error}};
  return names;
}

// {level: "info", module: "persist", message, fields: [[name, text], ...]} (a list keeps the order)
TUCKVAULT_HOST_OP("log_event", [](const json& args) -> Reply {
  const auto& levels = level_names();
  auto level = levels.find(arg_string(args, "level"));
  if (level == levels.end()) throw BadArgs{"argument `level` must be a level name"};
  std::vector<state::log::Field> fields;
  if (has_arg(args, "fields"))
    for (const auto& pair : args.at("fields"))
      fields.emplace_back(pair.at(0).get_ref<const std::string&>(), pair.at(1).get<std::string>());
  const std::string target = "tuckvault_lib::" + arg_string(args, "module");
  state::log::event_for_target(level->second, target, arg_string(args, "message"), fields);
  return ok_null();
});

// ---- the settings store and job edits ------------------------------------------------------

namespace settings = tuckvault::settings;
namespace runs = tuckvault::runs;
namespace tjson = tuckvault::json;

settings::BackupJob job_arg(const json& value) {
  auto job = settings::backup_job_from_value(value);
  if (!job) throw BadArgs{"a job does not read: " + job.error().message};
  return std::move(*job);
}

std::vector<std::string> strings_arg(const json& args, std::string_view key) {
  if (!has_arg(args, key)) throw BadArgs{"argument `" + std::string(key) + "` is missing"};
  return args.at(std::string(key)).get<std::vector<std::string>>();
}

// Settings and jobs as held (secrets included: the tests check what is stored), compact.
std::string config_text(const settings::AppConfig& config) { return tjson::write_compact(config); }
std::string job_text(const settings::BackupJob& job) { return tjson::write_compact(job); }

// One edit of a settings change, read before the update starts. It gives its value (null, or
// the refusal a nested call met) or the error that cancels the save.
using Edit = std::function<std::expected<json, std::string>(settings::AppConfig&)>;

Edit edit_arg(const json& edit) {
  if (!edit.is_object() || edit.size() != 1) throw BadArgs{"an edit is an object with one key"};
  const std::string& name = edit.begin().key();
  const json& a = edit.begin().value();
  const auto done = [](auto apply) -> Edit {
    return [apply](settings::AppConfig& c) -> std::expected<json, std::string> {
      apply(c);
      return json(nullptr);
    };
  };
  if (name == "add_job")
    return done([job = job_arg(a)](settings::AppConfig& c) { c.jobs.push_back(job); });
  if (name == "replace_job")
    return done([job = job_arg(a)](settings::AppConfig& c) {
      if (settings::BackupJob* found = tuckvault::state::find_job(c, job.id)) *found = job;
    });
  if (name == "remove_job")
    return done([id = a.get<std::string>()](settings::AppConfig& c) {
      std::erase_if(c.jobs, [&](const settings::BackupJob& j) { return j.id == id; });
    });
  if (name == "record_run_time")
    return done([job_id = arg_string(a, "job_id"), type = arg_string(a, "backup_type"),
                 covers = a.value("covers_auto", false),
                 stamp = arg_string(a, "stamp")](settings::AppConfig& c) {
      runs::record_run_time(c, job_id, type, covers, stamp);
    });
  if (name == "record_backup_all_time")
    return done([ids = strings_arg(a, "job_ids"), stamp = arg_string(a, "stamp")](
                    settings::AppConfig& c) { runs::record_backup_all_time(c, ids, stamp); });
  if (name == "set_job_last_success")
    return done([job_id = arg_string(a, "job_id"), stamp = arg_string(a, "stamp")](
                    settings::AppConfig& c) { state::set_job_last_success(c, job_id, stamp); });
  if (name == "set_sources_last_success")
    return done([job_id = arg_string(a, "job_id"), ids = strings_arg(a, "source_ids"),
                 stamp = arg_string(a, "stamp")](settings::AppConfig& c) {
      state::set_sources_last_success(c, job_id, ids, stamp);
    });
  if (name == "stamp_last_verification")
    return done([job_id = arg_string(a, "job_id")](settings::AppConfig& c) {
      state::stamp_last_verification(c, job_id);
    });
  if (name == "fail")
    return [text = a.get<std::string>()](settings::AppConfig&) -> std::expected<json, std::string> {
      return std::unexpected(text);
    };
  if (name == "nested_update")
    return [](settings::AppConfig&) -> std::expected<json, std::string> {
      auto inner = state::update_config([](settings::AppConfig&) {});
      return inner ? json(nullptr) : json(inner.error().text());
    };
  if (name == "nested_reset")
    return [](settings::AppConfig&) -> std::expected<json, std::string> {
      auto inner = state::reset_config();
      return inner ? json(nullptr) : json(inner.error().text());
    };
  throw BadArgs{"unknown edit `" + name + "`"};
}

std::vector<Edit> edits_arg(const json& args, std::string_view key) {
  if (!has_arg(args, key) || !args.at(std::string(key)).is_array())
    throw BadArgs{"argument `" + std::string(key) + "` must be a list of edits"};
  std::vector<Edit> edits;
  for (const json& e : args.at(std::string(key))) edits.push_back(edit_arg(e));
  return edits;
}

TUCKVAULT_HOST_OP("load_config",
                  [](const json&) -> Reply { return config_text(state::load_config()); });

TUCKVAULT_HOST_OP("config_health", [](const json&) -> Reply {
  return json_text(std::string(state::config_health_text(state::config_health())));
});

// {edits: [...]}: one update whose change applies the edits in order; the reply lists their
// values. {cycle: [...], repeat: n}: n updates, the i-th applying cycle[i % len] alone (crash
// tests kill the host inside this loop).
TUCKVAULT_HOST_OP("update_config", [](const json& args) -> Reply {
  if (has_arg(args, "cycle")) {
    const std::vector<Edit> cycle = edits_arg(args, "cycle");
    if (cycle.empty()) throw BadArgs{"argument `cycle` must not be empty"};
    const std::uint64_t repeat = args.value("repeat", std::uint64_t{1});
    for (std::uint64_t i = 0; i < repeat; ++i) {
      auto r =
          state::update_config([&](settings::AppConfig& c) -> std::expected<void, std::string> {
            auto value = cycle[i % cycle.size()](c);
            if (!value) return std::unexpected(value.error());
            return {};
          });
      if (!r) return std::unexpected(r.error().text());
    }
    return ok_null();
  }
  const std::vector<Edit> edits = edits_arg(args, "edits");
  auto r = state::update_config([&](settings::AppConfig& c) -> std::expected<json, std::string> {
    json values = json::array();
    for (const Edit& edit : edits) {
      auto value = edit(c);
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
    return values;
  });
  if (!r) return std::unexpected(r.error().text());
  return json_text(*r);
});

TUCKVAULT_HOST_OP("reset_config", [](const json&) -> Reply {
  if (auto r = state::reset_config(); !r) return std::unexpected(r.error().text());
  return ok_null();
});

TUCKVAULT_HOST_OP("keep_stored_refresh_tokens", [](const json& args) -> Reply {
  if (!has_arg(args, "incoming") || !has_arg(args, "stored"))
    throw BadArgs{"arguments `incoming` and `stored` are needed"};
  settings::BackupJob incoming = job_arg(args.at("incoming"));
  state::keep_stored_refresh_tokens(incoming, job_arg(args.at("stored")));
  return job_text(incoming);
});

TUCKVAULT_HOST_OP("single_folder_backup_refusal", [](const json& args) -> Reply {
  if (!has_arg(args, "job")) throw BadArgs{"argument `job` is missing"};
  auto refusal = state::single_folder_backup_refusal(job_arg(args.at("job")));
  return json_text(refusal ? json(*refusal) : json(nullptr));
});

// ---- the run history ------------------------------------------------------------------------

// `path`, or the history file's own path when it is not given.
std::filesystem::path history_path_arg(const json& args) {
  if (has_arg(args, "path")) return arg_string(args, "path");
  auto path = state::history_file_path();
  if (!path) throw BadArgs{path.error().text()};
  return *path;
}

state::BackupRecord record_arg(const json& value) {
  auto record = tjson::read_value<state::BackupRecord>(value);
  if (!record) throw BadArgs{"a record does not read: " + record.error().message};
  return std::move(*record);
}

TUCKVAULT_HOST_OP("history_file_path", [](const json&) -> Reply {
  auto path = state::history_file_path();
  if (!path) return std::unexpected(path.error().text());
  return json_text(path->string());
});

TUCKVAULT_HOST_OP("load_history", [](const json& args) -> Reply {
  return tjson::write_compact(state::load_history(history_path_arg(args)));
});

// {path?, record} adds once; {path?, records: [...], repeat: n} adds records[i % len] for i < n
// (crash tests kill the host inside this loop).
TUCKVAULT_HOST_OP("add_history_record", [](const json& args) -> Reply {
  const std::filesystem::path path = history_path_arg(args);
  std::vector<state::BackupRecord> records;
  if (has_arg(args, "records")) {
    for (const json& r : args.at("records")) records.push_back(record_arg(r));
  } else {
    if (!has_arg(args, "record")) throw BadArgs{"argument `record` is missing"};
    records.push_back(record_arg(args.at("record")));
  }
  if (records.empty()) throw BadArgs{"argument `records` must not be empty"};
  const std::uint64_t repeat = args.value("repeat", std::uint64_t{1});
  for (std::uint64_t i = 0; i < repeat; ++i)
    if (auto r = state::add_history_record(path, records[i % records.size()]); !r)
      return std::unexpected(r.error().text());
  return ok_null();
});

TUCKVAULT_HOST_OP("remove_history_record", [](const json& args) -> Reply {
  if (auto r = state::remove_history_record(history_path_arg(args), arg_string(args, "id")); !r)
    return std::unexpected(r.error().text());
  return ok_null();
});

TUCKVAULT_HOST_OP("job_history", [](const json& args) -> Reply {
  if (!has_arg(args, "limit")) throw BadArgs{"argument `limit` is missing"};
  return state::write_records_compact(state::job_history(
      history_path_arg(args), arg_string(args, "job_id"), args.at("limit").get<std::size_t>()));
});

// {path?, jobs?}: the jobs default to those of the settings, as the dashboard asks.
TUCKVAULT_HOST_OP("health_summary", [](const json& args) -> Reply {
  std::vector<settings::BackupJob> jobs;
  if (has_arg(args, "jobs"))
    for (const json& j : args.at("jobs")) jobs.push_back(job_arg(j));
  else
    jobs = state::load_config().jobs;
  return state::write_health_summary_compact(state::health_summary(history_path_arg(args), jobs));
});

TUCKVAULT_HOST_OP("first_run_per_job", [](const json& args) -> Reply {
  if (!has_arg(args, "records")) throw BadArgs{"argument `records` is missing"};
  std::vector<state::BackupRecord> records;
  for (const json& r : args.at("records")) records.push_back(record_arg(r));
  return json_text(json(state::first_run_per_job(records)));
});

}  // namespace
