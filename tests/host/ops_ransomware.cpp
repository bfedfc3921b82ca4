// Ops of the ransomware scan and the question it asks: the scan of a source folder, the answer
// to a pending question, and what the window says about being in view.
#include <cstdio>
#include <iostream>

#include "backup/ransomware.hpp"
#include "backup/ransomware_wait.hpp"
#include "host.hpp"
#include "ransomware_host.hpp"

namespace {
using namespace tuckvault::host;
namespace backup = tuckvault::backup;
using nlohmann::json;

std::uint64_t arg_count(const json& args, std::string_view key) {
  if (!has_arg(args, key)) return 0;
  const auto& v = args.at(std::string(key));
  if (!v.is_number_unsigned()) throw BadArgs{"argument `" + std::string(key) + "`: not unsigned"};
  return v.get<std::uint64_t>();
}

bool arg_flag(const json& args, std::string_view key) {
  if (!has_arg(args, key)) return false;
  const auto& v = args.at(std::string(key));
  if (!v.is_boolean()) throw BadArgs{"argument `" + std::string(key) + "`: not a bool"};
  return v.get<bool>();
}

// The host's managed state, as the application keeps one.
backup::RansomwareWaitState& wait_state() {
  static backup::RansomwareWaitState state;
  return state;
}

struct FixedWindow : backup::MainWindow {
  bool in_view = false;
  std::optional<bool> visible() const override { return in_view; }
  std::optional<bool> minimised() const override { return false; }
};

// Reads one request line and answers it through the registry, as the host's loop does.
void serve_one_request() {
  std::string line;
  if (!std::getline(std::cin, line)) return;
  json id = nullptr;
  std::string reply;
  try {
    auto request = json::parse(line);
    id = request.value("id", json());
    auto op = registry().find(request.at("op").get<std::string>());
    if (op == registry().end()) throw BadArgs{"unknown op " + request.at("op").get<std::string>()};
    Reply r = op->second(request.value("args", json::object()));
    reply =
        "{\"id\":" + id.dump() + (r ? ",\"ok\":" + *r : ",\"err\":" + json(r.error()).dump()) + "}";
  } catch (const BadArgs& e) {
    reply = "{\"id\":" + id.dump() + ",\"err\":" + json(e.message).dump() + "}";
  } catch (const std::exception& e) {
    reply = "{\"id\":" + id.dump() +
            ",\"err\":" + json(std::string("bad request: ") + e.what()).dump() + "}";
  }
  // The waiting run's thread is the only one writing now: nothing else runs during its wait.
  reply.push_back('\n');
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
}

TUCKVAULT_HOST_OP("scan_source_for_ransomware", [](const json& args) -> Reply {
  auto result = backup::scan_source_for_ransomware(
      arg_string(args, "source"), arg_count(args, "files_to_copy"), arg_count(args, "total_files"),
      arg_flag(args, "velocity_applies"));
  std::string reply = json_text({{"risk_level", result.risk_level},
                                 {"reasons", result.reasons},
                                 {"suspicious_files", result.suspicious_files},
                                 {"is_suspicious", result.is_suspicious}});
  // The payload as the event carries it, its key order kept.
  reply.pop_back();
  return reply + ",\"warning_payload\":" +
         backup::ransomware_warning_payload(arg_string(args, "source"), result, false) + "}";
});

TUCKVAULT_HOST_OP("ransomware_acknowledge", [](const json& args) -> Reply {
  auto done = backup::ransomware_acknowledge(wait_state(), arg_string(args, "jobId"),
                                             arg_string(args, "action"));
  if (!done) return std::unexpected(done.error().text());
  return "null";
});

TUCKVAULT_HOST_OP("set_ransomware_answer_timeout_for_tests", [](const json& args) -> Reply {
  std::optional<std::chrono::milliseconds> timeout;
  if (has_arg(args, "ms")) timeout = std::chrono::milliseconds(arg_count(args, "ms"));
  backup::set_ransomware_answer_timeout_for_tests(timeout);
  return json_text(backup::ransomware_answer_timeout().count());
});

TUCKVAULT_HOST_OP("set_main_window_in_view", [](const json& args) -> Reply {
  if (!has_arg(args, "in_view") || args.at("in_view").is_null()) {
    backup::set_main_window(nullptr);  // no window at all
  } else {
    auto window = std::make_shared<FixedWindow>();
    window->in_view = arg_flag(args, "in_view");
    backup::set_main_window(window);
  }
  return json_text(backup::main_window_in_view());
});

}  // namespace

void tuckvault::host::connect_ransomware_answers(state::OperationContext& ctx,
                                                 backup::RunServices& services) {
  services.ransomware_answers = &wait_state();
  services.main_window_in_view = [] { return backup::main_window_in_view(); };
  ctx.events = [emit = std::move(ctx.events)](std::string_view event, std::string_view payload) {
    if (emit) emit(event, payload);
    if (event == "ransomware-warning" &&
        nlohmann::json::parse(payload).value("awaitingAnswer", false))
      serve_one_request();
  };
}
