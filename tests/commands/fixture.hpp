// What the command bodies' tests share: a runtime, an application handle whose shell records
// every event, the managed state a program registers, a configuration folder of the test's own,
// and a way to run one body to its answer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/queued_run.hpp"
#include "commands/frame.hpp"
#include "runs/claims.hpp"
#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::commands::testing {

using nlohmann::json;

struct Event {
  std::string name;
  json payload;
};

class RecordingShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), json::parse(payload)});
  }
  void exit(int) override {}

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json> payloads(std::string_view name) const {
    std::vector<json> out;
    for (const Event& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    runs::ManagedState managed;
    managed.backups = backups;
    managed.keys = keys;
    managed.credentials = credentials;
    cx.app = runs::AppHandle(shell, runtime.executor(), std::move(managed));
    cx.runs = app::make_run_services(credentials);
    cx.ransomware = ransomware;
    // The backups here count every file; the ransomware scan's canary would be one more.
    EXPECT_TRUE(
        state::update_config([](settings::AppConfig& c) { c.ransomware_protection = false; }));
  }

  // Runs a body on the runtime and waits for its one answer.
  Reply call(runs::Task<Reply> body) {
    auto handle = runtime.spawn(std::move(body));
    std::promise<std::expected<Reply, runs::TaskError>> done;
    auto answer = done.get_future();
    runtime.spawn([](runs::JoinHandle<Reply> h,
                     std::promise<std::expected<Reply, runs::TaskError>> p) -> runs::Task<void> {
      p.set_value(co_await h.join());
    }(std::move(handle), std::move(done)));
    auto joined = answer.get();
    if (!joined) {
      ADD_FAILURE() << "the body did not finish: " << joined.error().reason;
      return std::unexpected(joined.error().reason);
    }
    return std::move(*joined);
  }

  void set_jobs(std::vector<settings::BackupJob> jobs) {
    ASSERT_TRUE(state::update_config([&](settings::AppConfig& c) { c.jobs = jobs; }));
  }
  settings::BackupJob job(std::string id, const std::filesystem::path& source,
                          const std::filesystem::path& folder) const {
    settings::BackupJob j = settings::BackupJob::make(id, source.string(), folder.string());
    j.id = std::move(id);
    return j;
  }
  const settings::BackupJob* stored_job(std::string_view id) const {
    stored_ = state::load_config();
    for (const auto& j : stored_.jobs)
      if (j.id == id) return &j;
    return nullptr;
  }
  std::size_t registered() const { return backups->lock()->runs.size(); }

  state::testing::TempDir dir;
  state::testing::ScopedEnv config_dir{"TUCKVAULT_CONFIG_DIR", (dir / "cfg").string()};
  runs::Runtime runtime;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<runs::BackupState> backups =
      std::make_shared<runs::BackupState>(std::make_shared<runs::WakeSignal>());
  std::shared_ptr<crypto::KeySessions> keys = std::make_shared<crypto::KeySessions>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<backup::RansomwareWaitState> ransomware =
      std::make_shared<backup::RansomwareWaitState>();
  Context cx{runs::AppHandle(shell, runtime.executor(), {}),
             nullptr,
             nullptr,
             nullptr,
             nullptr,
             nullptr,
             nullptr};

 private:
  mutable settings::AppConfig stored_;
};

}  // namespace tuckvault::commands::testing
