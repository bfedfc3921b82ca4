// What the tests of the commands that run work stand on, besides the commands' own fixture: the
// run services the program makes once, with the fixture's credential store, the ransomware scan
// off (a backup here counts every file, and the scan's canary would be one more), jobs of the
// test's own and the events the runs sent.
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
    cx.runs = app::make_run_services(credentials);
    EXPECT_TRUE(
        state::update_config([](settings::AppConfig& c) { c.ransomware_protection = false; }));
  }

  using CommandTest::call;
  // Runs a body as the dispatcher does and waits for its one answer.
  Reply call(runs::Task<Reply> body) { return run(std::move(body)); }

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

  const std::shared_ptr<runs::BackupState>& backups = cx.app.backup_state();
};

}  // namespace tuckvault::commands::testing
