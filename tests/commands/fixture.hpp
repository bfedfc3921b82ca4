// The surroundings of a command body in its tests: a configuration folder of its own, the task
// runtime, and the Context the dispatcher would hand the body, with a run queue that keeps no
// file, empty managed state, an in-memory credential store and a shell that records events.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "platform/credential_store.hpp"
#include "runs/queue.hpp"
#include "settings/job.hpp"
#include "state/settings_store.hpp"
#include "store/fixtures.hpp"

namespace tuckvault::commands::testing {

class RecordingShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  void exit(int) override {}
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class CommandTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("TUCKVAULT_CONFIG_DIR", (dir() / "cfg").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TUCKVAULT_CONFIG_DIR");
    TempDirTest::TearDown();
  }

  // The folder of "config.json" and the other state files.
  std::filesystem::path config_dir() const { return dir() / "cfg" / "TuckVault"; }

  // A file where the configuration folder should be, so that it cannot be made.
  void block_config_dir() const {
    std::filesystem::create_directories(config_dir().parent_path());
    store::testing::write_file(config_dir(), "");
  }

  // The settings from now on hold exactly these jobs.
  static void save_jobs(std::vector<settings::BackupJob> jobs) {
    auto saved = state::update_config([&](settings::AppConfig& c) { c.jobs = std::move(jobs); });
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Runs the body as a task of its own, as the dispatcher does, and waits for its reply.
  Reply run(runs::Task<Reply> body) {
    std::promise<Reply> reply;
    auto answered = reply.get_future();
    auto handle = runtime.spawn(std::move(body));
    runtime.spawn([](runs::JoinHandle<Reply> h, std::promise<Reply> p) -> runs::Task<void> {
      auto done = co_await h.join();
      p.set_value(done ? std::move(*done) : Reply(std::unexpected("task: " + done.error().reason)));
    }(std::move(handle), std::move(reply)));
    return answered.get();
  }

  runs::Runtime runtime;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<runs::RunQueue> queue =
      std::make_shared<runs::RunQueue>(std::nullopt, std::make_shared<runs::WakeSignal>());
  std::shared_ptr<crypto::KeySessions> keys = std::make_shared<crypto::KeySessions>();
  std::shared_ptr<state::NotificationPolicy> policy = std::make_shared<state::NotificationPolicy>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>();
  Context cx{runs::AppHandle(shell, runtime.executor(), managed()),
             std::make_shared<runs::WatcherState>(),
             std::make_shared<runs::SchedulerState>(),
             std::make_shared<backup::RansomwareWaitState>(),
             nullptr,
             nullptr};

 private:
  runs::ManagedState managed() const {
    runs::ManagedState m;
    m.queue = queue;
    m.notification_policy = policy;
    m.keys = keys;
    m.credentials = credentials;
    return m;
  }
};

// The JSON of a reply, which must be a success.
inline nlohmann::json reply_value(const Reply& reply) {
  EXPECT_TRUE(reply.has_value()) << reply.error();
  return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
}

}  // namespace tuckvault::commands::testing
