// What a command body's test stands on: a fresh configuration folder and temporary folder, a
// runtime, an application handle whose shell records the events it is sent, the managed state
// the commands reach through it (BackupState, KeySessions, an in-memory credential store), and
// a way to run a body to its answer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "platform/credential_store.hpp"
#include "runs/claims.hpp"
#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::commands::testing {

// Keeps every event, and runs a hook on each (on whatever thread sent it).
class RecordingShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
      hook = on_event;
    }
    if (hook) hook(event);
  }
  void exit(int) override {}

  std::vector<std::string> event_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) names.push_back(name);
    return names;
  }

  std::function<void(std::string_view)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() { std::filesystem::create_directories(temp_); }

  // Runs the body to its answer.
  Reply run(runs::Task<Reply> body) {
    auto handle = rt.spawn(std::move(body));
    std::promise<Reply> answered;
    auto answer = answered.get_future();
    rt.spawn([](runs::JoinHandle<Reply> h, std::promise<Reply> p) -> runs::Task<void> {
      auto joined = co_await h.join();
      p.set_value(joined ? std::move(*joined) : std::unexpected("the body did not finish"));
    }(std::move(handle), std::move(answered)));
    return answer.get();
  }

  // Puts these jobs into the settings, in this order.
  void save_jobs(std::vector<settings::BackupJob> jobs) {
    auto saved =
        state::update_config([&](settings::AppConfig& config) { config.jobs = std::move(jobs); });
    ASSERT_TRUE(saved) << saved.error().text();
  }

  static settings::BackupJob job(std::string id, std::optional<std::string> folder,
                                 std::string source = "/nonexistent-source") {
    settings::BackupJob j =
        settings::BackupJob::make("Job " + id, std::move(source), std::move(folder));
    j.id = std::move(id);
    return j;
  }

  // Registers other work as its claim would, until the returned guard goes.
  runs::FolderClaim hold(runs::ClaimKind kind, std::string_view job_id,
                         std::optional<std::string_view> folder = std::nullopt) {
    auto claim = runs::claim_folder(backups, kind, job_id, "Other work", folder, {});
    EXPECT_TRUE(claim) << claim.error();
    return std::move(*claim);
  }

  std::size_t registered() { return backups->lock()->runs.size(); }

  std::filesystem::path temp_folder() const { return temp_; }

  state::testing::TempDir root_;
  std::filesystem::path temp_ = root_ / "tmp";
  state::testing::ScopedEnv config_dir_{"TUCKVAULT_CONFIG_DIR", (root_ / "config").string()};
  state::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
  runs::Runtime rt;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<runs::BackupState> backups =
      std::make_shared<runs::BackupState>(std::make_shared<runs::WakeSignal>());
  std::shared_ptr<crypto::KeySessions> keys = std::make_shared<crypto::KeySessions>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>();
  Context cx{runs::AppHandle(shell, rt.executor(), managed_state()), {}, {}, {}, {}, {}};

 private:
  runs::ManagedState managed_state() const {
    runs::ManagedState managed;
    managed.backups = backups;
    managed.keys = keys;
    managed.credentials = credentials;
    return managed;
  }
};

}  // namespace tuckvault::commands::testing
