// Ops of the ransomware scan and the question it asks: the scan of a source folder, the answer
// to a pending question, and what the window says about being in view.
#include <cstdio>
#include <iostream>

#include "backup/ransomware.hpp"
#include "backup/ransomware_wait.hpp"
#include "coordination.hpp"
#include "host.hpp"
#include "ransomware_host.hpp"

namespace {
using namespace tuckvault::host;
namespace backup = tuckvault::backup;
namespace tjson = tuckvault::json;
using nlohmann::json;

// The host's managed state, as the application keeps one (the commands share it).
backup::RansomwareWaitState& wait_state() { return *host_ransomware_waits(); }

struct FixedWindow : backup::MainWindow {
  bool in_view = false;
  std::optional<bool> visible() const override { return in_view; }
  std::optional<bool> minimised() const override { return false; }
};

// Reads one request line and answers it through the registry, as the host's loop does.
void serve_one_request() {
  std::string line;
  if (!std::getline(std::cin, line)) return;
  std::string reply = answer_request(line);
  // The waiting run's thread is the only one writing now: nothing else runs during its wait.
  reply.push_back('\n');
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
}

struct ScanArgs {
  std::string source;
  std::uint64_t files_to_copy = 0;
  std::uint64_t total_files = 0;
  bool velocity_applies = false;
  using A = ScanArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("source", &A::source).required(),
      tjson::field("files_to_copy", &A::files_to_copy),
      tjson::field("total_files", &A::total_files),
      tjson::field("velocity_applies", &A::velocity_applies),
  };
};

TUCKVAULT_HOST_OP("scan_source_for_ransomware", [](const ScanArgs& a) -> Reply {
  auto result = backup::scan_source_for_ransomware(a.source, a.files_to_copy, a.total_files,
                                                   a.velocity_applies);
  std::string reply = json_text({{"risk_level", result.risk_level},
                                 {"reasons", result.reasons},
                                 {"suspicious_files", result.suspicious_files},
                                 {"is_suspicious", result.is_suspicious}});
  // The payload as the event carries it, its key order kept.
  reply.pop_back();
  return reply +
         ",\"warning_payload\":" + backup::ransomware_warning_payload(a.source, result, false) +
         "}";
});

struct AcknowledgeArgs {
  std::string job_id;
  std::string action;
  static constexpr auto fields =
      std::tuple{tjson::field("jobId", &AcknowledgeArgs::job_id).required(),
                 tjson::field("action", &AcknowledgeArgs::action).required()};
};

TUCKVAULT_HOST_OP("ransomware_acknowledge", [](const AcknowledgeArgs& a) -> Reply {
  auto done = backup::ransomware_acknowledge(wait_state(), a.job_id, a.action);
  if (!done) return std::unexpected(done.error().text());
  return "null";
});

// No `ms`: back to the program's own time-out.
struct AnswerTimeoutArgs {
  std::optional<std::uint64_t> ms;
  static constexpr auto fields = std::tuple{tjson::field("ms", &AnswerTimeoutArgs::ms)};
};

TUCKVAULT_HOST_OP("set_ransomware_answer_timeout_for_tests",
                  [](const AnswerTimeoutArgs& a) -> Reply {
                    std::optional<std::chrono::milliseconds> timeout;
                    if (a.ms) timeout = std::chrono::milliseconds(*a.ms);
                    backup::set_ransomware_answer_timeout_for_tests(timeout);
                    return json_text(backup::ransomware_answer_timeout().count());
                  });

// No `in_view` (or null): no window at all.
struct WindowArgs {
  std::optional<bool> in_view;
  static constexpr auto fields = std::tuple{tjson::field("in_view", &WindowArgs::in_view)};
};

TUCKVAULT_HOST_OP("set_main_window_in_view", [](const WindowArgs& a) -> Reply {
  if (!a.in_view) {
    backup::set_main_window(nullptr);
  } else {
    auto window = std::make_shared<FixedWindow>();
    window->in_view = *a.in_view;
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
