// The op of the window's commands: `invoke` hands a call to the command dispatcher exactly as the
// window's shell does and waits for its one answer. Events a command sends while it works are
// written as lines as they are emitted, so they come before the reply's line.
//
// The commands get the host's one set of managed state: the run coordination (started with the
// program's settings when no op has started it), the host's watchers, schedulers and ransomware
// answers, and a stand-in for the shell that only counts the windows it was asked to print and
// ends the host where the program would restart, the run services of the host's backups, and
// the cloud and update settings the host takes from its environment.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud_host.hpp"
#include "commands/dispatcher.hpp"
#include "commands/updates.hpp"
#include "coordination.hpp"
#include "host.hpp"
#include "run_services.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace cloud = tuckvault::cloud;
namespace commands = tuckvault::commands;
namespace tjson = tuckvault::json;
using nlohmann::json;

class StandInShell final : public commands::ShellFacilities {
 public:
  std::expected<void, std::string> print_window(const std::shared_ptr<void>& window,
                                                std::string_view) override {
    std::lock_guard lock(mutex_);
    ++(window ? printed_ : printed_without_window_);
    return {};
  }
  // A restart after an update: the event "restarted", then the host ends with status 0.
  [[noreturn]] void restart_program() override {
    emit_event("restarted", "{}");
    tuckvault::runs::leave_process(0);
  }
  json calls() const {
    std::lock_guard lock(mutex_);
    return {{"printed", printed_}, {"printed_without_window", printed_without_window_}};
  }

 private:
  mutable std::mutex mutex_;
  int printed_ = 0;
  int printed_without_window_ = 0;
};

const std::shared_ptr<StandInShell>& stand_in_shell() {
  static const auto* shell = new std::shared_ptr<StandInShell>(std::make_shared<StandInShell>());
  return *shell;
}

// The cloud drive and the bucket time-outs of the host's cloud options (cloud_host.hpp), and
// as the browser the program of TUCKVAULT_TEST_BROWSER, a JSON list of the program and its first
// arguments (the sign-in's URL follows them); xdg-open without it. Read by the test host only.
std::shared_ptr<const commands::CloudFacilities> host_cloud_facilities() {
  auto facilities = std::make_shared<commands::CloudFacilities>();
  const cloud::CloudOptions options = host_cloud_options();
  facilities->drive = options.drive;
  facilities->bucket_timeouts = options.bucket_timeouts;
  if (const char* browser = std::getenv("TUCKVAULT_TEST_BROWSER")) {
    const json command = json::parse(browser, nullptr, /*allow_exceptions=*/false);
    if (command.is_array())
      facilities->browser =
          std::make_shared<cloud::ProgramBrowserOpener>(command.get<std::vector<std::string>>());
  }
  return facilities;
}

// The updater of the build's settings, or, when TUCKVAULT_TEST_UPDATE_MANIFEST_URL is set, of
// that manifest address, the key of TUCKVAULT_TEST_UPDATE_PUBLIC_KEY and the authorities of
// TUCKVAULT_TEST_UPDATE_CA_FILE (the loopback server's throwaway one), with the download limits
// of TUCKVAULT_TEST_UPDATE_LIMITS ("floor bytes per second,floor seconds,overall seconds") so a
// slow server's test takes seconds. Read by the test host only.
std::shared_ptr<tuckvault::platform::Updater> host_updater() {
  auto settings = tuckvault::platform::built_in_updater_settings();
  if (const char* url = std::getenv("TUCKVAULT_TEST_UPDATE_MANIFEST_URL")) {
    settings.manifest_url = url;
    const char* key = std::getenv("TUCKVAULT_TEST_UPDATE_PUBLIC_KEY");
    const char* ca = std::getenv("TUCKVAULT_TEST_UPDATE_CA_FILE");
    settings.public_key = key ? key : "";
    settings.ca_file = ca ? ca : "";
  }
  if (const char* limits = std::getenv("TUCKVAULT_TEST_UPDATE_LIMITS")) {
    auto& l = settings.limits;
    std::sscanf(limits, "%ld,%ld,%ld", &l.floor_bytes_per_second, &l.floor_seconds,
                &l.overall_seconds);
  }
  return commands::make_updater(std::move(settings));
}

const commands::Context& host_context() {
  static const auto* cx =
      new commands::Context{started_coordination_app(), host_watchers(),         host_schedulers(),
                            host_ransomware_waits(),    stand_in_shell(),        nullptr,
                            host_run_services(),        host_cloud_facilities(), host_updater()};
  return *cx;
}

// {name, args?, bytes?, window?} → the command's reply, or its refusal. `args` is the JSON the
// window sends (absent: {}); `bytes`, when given, is sent as a raw bytes payload instead.
// `window` false makes the call without a calling window.
struct InvokeArgs {
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  std::optional<std::string> bytes;
  bool window = true;
  using A = InvokeArgs;
  static constexpr auto fields =
      std::tuple{tjson::field("name", &A::name).required(), tjson::field("args", &A::args),
                 tjson::field("bytes", &A::bytes), tjson::field("window", &A::window)};
};

// The arguments as the dispatcher takes them, copied member by member: their texts are bytes by
// now (main reads them back from the driver's form), which a round trip through JSON text would
// refuse.
json plain_json(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) out[key] = plain_json(item);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(plain_json(item));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  return json::parse(value.dump());  // numbers keep their exact form
}

// The sentence of a refusal's JSON text, whose bytes need not be UTF-8.
std::string refusal_sentence(const std::string& text) {
  return tuckvault::util::from_reversible_text(
      json::parse(tuckvault::util::to_reversible_text(text)).get<std::string>());
}

commands::CommandCall call_of(const InvokeArgs& a) {
  commands::CommandCall call;
  call.name = a.name;
  if (a.bytes)
    call.args = commands::RawBytes{*a.bytes};
  else
    call.args = plain_json(a.args);
  if (a.window) call.window = std::make_shared<int>(0);
  return call;
}

// Set when the dispatcher lets go of a call, which it does once the call's work for after its
// answer is done too.
struct CallEnd {
  std::promise<void> ended;
  ~CallEnd() { ended.set_value(); }
};

Reply invoke(const InvokeArgs& a) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answer = answered->get_future();
  // The answer counts as given once its line is written, as the window's once it has it: the
  // work a command leaves for after its answer waits for that, and the next request waits for
  // that work, so that a test sees the command's whole effect.
  auto written = std::make_shared<std::promise<void>>();
  std::shared_future<void> line_written = written->get_future().share();
  auto end = std::make_shared<CallEnd>();
  std::future<void> ended = end->ended.get_future();
  commands::CommandCall call = call_of(a);
  call.reply = [answered, line_written, end, caller = std::this_thread::get_id()](
                   bool ok, std::string text) {
    answered->set_value({ok, std::move(text)});
    // A command answered at once answers on this thread, before any line can be written.
    if (std::this_thread::get_id() != caller) line_written.wait();
  };
  end.reset();
  if (!commands::dispatch_command(host_context(), std::move(call)))
    return std::unexpected("Command " + a.name + " not found");
  auto [ok, text] = answer.get();
  after_this_reply([written, ended = std::make_shared<std::future<void>>(std::move(ended))] {
    written->set_value();
    ended->wait();
  });
  if (ok) return text;
  return std::unexpected(refusal_sentence(text));
}

TUCKVAULT_HOST_OP("invoke", invoke);

// As `invoke`, without waiting: → {call} at once, the call's number; its answer comes later as
// the event "invoke-answer" {call, ok} or {call, err}. The host goes on reading requests
// meanwhile, so a test can call other commands while this one runs, as the window does.
Reply invoke_later(const InvokeArgs& a) {
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t number = ++calls;
  commands::CommandCall call = call_of(a);
  call.reply = [number](bool ok, const std::string& text) {
    emit_event("invoke-answer", "{\"call\":" + std::to_string(number) +
                                    (ok ? ",\"ok\":" : ",\"err\":") + text + "}");
  };
  if (!commands::dispatch_command(host_context(), std::move(call)))
    return std::unexpected("Command " + a.name + " not found");
  return json_text({{"call", number}});
}

TUCKVAULT_HOST_OP("invoke_later", invoke_later);

// {} → {printed, printed_without_window}: how often the commands asked the shell to print.
TUCKVAULT_HOST_OP("print_calls",
                  [](const NoArgs&) -> Reply { return json_text(stand_in_shell()->calls()); });

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
