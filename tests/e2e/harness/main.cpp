// tuckvault-ui-harness: the web interface's test server, never shipped. It runs the real core
// (the program's assembly) against TUCKVAULT_CONFIG_DIR and serves the embedded interface files on
// 127.0.0.1, bridging the page's calls and the core's events the way the window does, so that a
// browser driven by a test meets the same core as a user does.
//
//   tuckvault-ui-harness [--port N] [--max-seconds S]
//
// On start it prints one JSON line, {"port": N, "origin": "http://127.0.0.1:N", "key": K}, and
// serves until standard input closes or S seconds (default 300) have passed, whichever is first.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "backup/ransomware_wait.hpp"
#include "delivery.hpp"
#include "facilities.hpp"
#include "platform/heap.hpp"
#include "server.hpp"
#include "shell/program.hpp"
#include "state/logging.hpp"
#include "util/random.hpp"

namespace tuckvault::harness {
namespace {

struct Options {
  std::uint16_t port = 0;
  int max_seconds = 300;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i], value = argv[i + 1];
    int number = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), number).ec != std::errc() ||
        number < 0)
      return std::nullopt;
    if (name == "--port" && number <= 65535)
      options.port = static_cast<std::uint16_t>(number);
    else if (name == "--max-seconds")
      options.max_seconds = number;
    else
      return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

// The window's side of the core: events go to every page load's stream; leaving ends the process.
class StreamShell : public runs::Shell {
 public:
  explicit StreamShell(Delivery& delivery) : delivery_(delivery) {}
  void emit(std::string_view event, std::string_view payload) override {
    delivery_.to_all(event_item(event, payload));
  }
  void exit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

 private:
  Delivery& delivery_;
};

// The page is always in view of the test, so an attended run waits for its questions' answers.
class ShownWindow : public backup::MainWindow {
 public:
  std::optional<bool> visible() const override { return true; }
  std::optional<bool> minimised() const override { return false; }
};

class NoPrinting : public commands::ShellFacilities {
 public:
  std::expected<void, std::string> print_window(const std::shared_ptr<void>&,
                                                std::string_view) override {
    return std::unexpected(std::string("the browser harness cannot print"));
  }
  // The harness is built without an update server, so no update is ever installed.
  [[noreturn]] void restart_program() override { std::abort(); }
};

// Returns when standard input reaches its end: the test that started the harness is gone.
void wait_for_stdin_end() {
  char buffer[256];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

int run(const Options& options) {
  state::start_logging();
  boost::asio::io_context io(1);
  Delivery delivery(io);
  Facilities facilities;
  shell::Program program({.window = std::make_shared<StreamShell>(delivery),
                          .facilities = std::make_shared<NoPrinting>(),
                          .single_instance_guard = false});
  backup::set_main_window(std::make_shared<ShownWindow>());
  program.settle_owed_work();
  program.move_plain_cloud_secrets();
  program.start_background_work();

  Server server(io, options.port, util::random_hex(32), program, delivery, facilities);
  server.start();
  std::printf(
      "%s\n",
      nlohmann::json{{"port", server.port()}, {"origin", server.origin()}, {"key", server.key()}}
          .dump()
          .c_str());
  std::fflush(stdout);

  boost::asio::steady_timer deadline(io, std::chrono::seconds(options.max_seconds));
  deadline.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  std::thread([&io] {
    wait_for_stdin_end();
    boost::asio::post(io, [&io] { io.stop(); });
  }).detach();
  io.run();

  // Quitting ends the process once the runs have stopped; this is the bound if it does not.
  program.quit();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace tuckvault::harness

int main(int argc, char** argv) {
  tuckvault::platform::settle_allocator();
  auto options = tuckvault::harness::parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: tuckvault-ui-harness [--port N] [--max-seconds S]\n");
    return 2;
  }
  return tuckvault::harness::run(*options);
}
