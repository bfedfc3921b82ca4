// What the tests of the commands that run work stand on, besides the commands' own fixture: the
// managed state a run reaches through the handle (the unlocked keys, a credential store in
// memory), the run services the program makes once, and jobs of the test's own.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/queued_run.hpp"
#include "commands/fixture.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::commands::testing {

using nlohmann::json;

class RunCommandTest : public CommandTest {
 protected:
  RunCommandTest() {
    cx.app = runs::AppHandle(
        shell, runtime->executor(),
        runs::ManagedState{cx.app.run_queue(), backups, std::make_shared<state::NotificationPolicy>(),
                           nullptr, keys, credentials, {}});
    cx.runs = app::make_run_services(credentials);
    // The backups here count every file; the ransomware scan's canary would be one more.
    EXPECT_TRUE(
        state::update_config([](settings::AppConfig& c) { c.ransomware_protection = false; }));
  }

  using CommandTest::call;
  // Runs a body on the runtime and waits for its one answer.
  Reply call(runs::Task<Reply> body) {
    auto handle = runtime->spawn(std::move(body));
    std::promise<std::expected<Reply, runs::TaskError>> done;
    auto answer = done.get_future();
    runtime->spawn([](runs::JoinHandle<Reply> h,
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

  // The payloads of the events of this name, in the order they were sent.
  std::vector<json> payloads(std::string_view name) {
    std::lock_guard lock(shell->mutex);
    std::vector<json> out;
    for (const auto& [event, payload] : shell->events)
      if (event == name) out.push_back(json::parse(payload));
    return out;
  }
  std::size_t event_count() {
    std::lock_guard lock(shell->mutex);
    return shell->events.size();
  }
  void clear_events() {
    std::lock_guard lock(shell->mutex);
    shell->events.clear();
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
  // The job as the settings hold it now.
  settings::BackupJob stored_job(std::string_view id) const {
    for (const auto& j : state::load_config().jobs)
      if (j.id == id) return j;
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  std::size_t registered() const { return backups->lock()->runs.size(); }

  std::shared_ptr<runs::BackupState> backups = std::make_shared<runs::BackupState>(wake);
  std::shared_ptr<crypto::KeySessions> keys = std::make_shared<crypto::KeySessions>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>();
};

}  // namespace tuckvault::commands::testing
