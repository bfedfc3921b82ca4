// What a test of the commands stands on: a configuration folder of its own, a task runtime, an
// application handle whose shell records the events, the managed state (with KeySessions and an
// in-memory credential store), and calls that go through the command dispatcher as the window's
// do, or straight to one body.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "platform/credential_store.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "state/config_dir.hpp"
#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::commands::testing {

class RecordingShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::string(payload));
  }
  void exit(int) override {}
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

class NoPrinting final : public ShellFacilities {
 public:
  std::expected<void, std::string> print_window(const std::shared_ptr<void>&,
                                                std::string_view) override {
    return {};
  }
  [[noreturn]] void restart_program() override { std::abort(); }
};

// One answer of a call: success with its JSON text, or the refusal's sentence.
struct Answer {
  bool ok;
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};
inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "err ") << a.text; }

class CommandTest : public ::testing::Test {
 protected:
  CommandTest()
      : config_env(state::kConfigDirVariable.data(), dir.path().string()),
        shell(std::make_shared<RecordingShell>()),
        runtime(std::make_unique<runs::Runtime>(2)),
        wake(std::make_shared<runs::WakeSignal>()),
        queue(std::make_shared<runs::RunQueue>(std::nullopt, wake)),
        policy(std::make_shared<state::NotificationPolicy>()),
        keys(std::make_shared<crypto::KeySessions>()),
        credentials(std::make_shared<platform::MemoryCredentialStore>()),
        cx{runs::AppHandle(shell, runtime->executor(), managed()),
           std::make_shared<runs::WatcherState>(),
           std::make_shared<runs::SchedulerState>(),
           std::make_shared<backup::RansomwareWaitState>(),
           std::make_shared<NoPrinting>(),
           nullptr} {}

  // The managed state of the program, without a desktop notifier.
  runs::ManagedState managed() const {
    runs::ManagedState m;
    m.queue = queue;
    m.backups = std::make_shared<runs::BackupState>(wake);
    m.notification_policy = policy;
    m.keys = keys;
    m.credentials = credentials;
    return m;
  }

  // Set when the dispatcher lets go of a call: after its answer and the work it left for after.
  struct CallEnd {
    std::promise<void> ended;
    ~CallEnd() { ended.set_value(); }
  };

  // Starts `call` through `start` and waits for its answer, and then for the call to end.
  template <class Start>
  static Answer answer_of(Start start, std::string name,
                          std::variant<nlohmann::json, RawBytes> args) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    auto end = std::make_shared<CallEnd>();
    std::future<void> ended = end->ended.get_future();
    CommandCall call{std::move(name), std::move(args), nullptr,
                     [answered, end](bool ok, std::string text) {
                       answered->set_value({ok, std::move(text)});
                     }};
    end.reset();
    if (!start(std::move(call))) return {false, "not found"};
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {false, "no answer"};
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {false, "the call did not end"};
    return answer.get();
  }

  // The window's call of `name`; a refusal's text is the sentence, unquoted.
  Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = answer_of([this](CommandCall c) { return dispatch_command(cx, std::move(c)); },
                         std::move(name), std::move(args));
    if (!a.ok && a.text.starts_with('"')) a.text = nlohmann::json::parse(a.text);
    return a;
  }

  // The reply of a call that must succeed, parsed.
  nlohmann::json ok(std::string name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::json::parse(a.text) : nlohmann::json();
  }

  // The sentence of a call that must be refused.
  std::string refused(std::string name, nlohmann::json args = nlohmann::json::object()) {
    Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a.text;
  }

  // Runs one body as a task of its own, as the dispatcher does, and waits for its reply.
  Reply run(runs::Task<Reply> body) {
    std::promise<Reply> reply;
    auto replied = reply.get_future();
    auto handle = runtime->spawn(std::move(body));
    runtime->spawn([](runs::JoinHandle<Reply> h, std::promise<Reply> p) -> runs::Task<void> {
      auto done = co_await h.join();
      p.set_value(done ? std::move(*done) : Reply(std::unexpected("task: " + done.error().reason)));
    }(std::move(handle), std::move(reply)));
    return replied.get();
  }

  // The settings from now on hold exactly these jobs.
  static void save_jobs(std::vector<settings::BackupJob> jobs) {
    auto saved = state::update_config([&](settings::AppConfig& c) { c.jobs = std::move(jobs); });
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // The folder of "config.json" and the other state files.
  std::filesystem::path config_dir() const { return dir / "TuckVault"; }
  std::filesystem::path config_file() const { return config_dir() / "config.json"; }

  // A file where the configuration folder should be, so that it cannot be made.
  void block_config_dir() const { state::testing::write_file(config_dir(), ""); }

  state::testing::TempDir dir;
  state::testing::ScopedEnv config_env;
  std::shared_ptr<RecordingShell> shell;
  std::unique_ptr<runs::Runtime> runtime;
  std::shared_ptr<runs::WakeSignal> wake;
  std::shared_ptr<runs::RunQueue> queue;
  std::shared_ptr<state::NotificationPolicy> policy;
  std::shared_ptr<crypto::KeySessions> keys;
  std::shared_ptr<platform::MemoryCredentialStore> credentials;
  Context cx;
};

// The JSON of a reply that must be a success.
inline nlohmann::json reply_value(const Reply& reply) {
  EXPECT_TRUE(reply.has_value()) << reply.error();
  return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
}

}  // namespace tuckvault::commands::testing
