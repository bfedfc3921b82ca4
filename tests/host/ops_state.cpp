// Ops of the configuration folder, the state-file layer and the log.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "host.hpp"
#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"

namespace {
using namespace tuckvault::host;
namespace state = tuckvault::state;
using nlohmann::json;

Reply ok_null() { return std::string("null"); }

Reply io_result(const std::expected<void, state::IoError>& r) {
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

}  // namespace
