// What a test of the commands that work on a job's backup folder adds to the dispatcher's
// fixture: a shell whose events a test can act on, the held keys and a credential store in
// memory behind the application handle, a temporary folder of the test's own for scratch
// folders, jobs put straight into the settings, other work registered as its claim would, and
// each call's answer as the body's Reply.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/fixture.hpp"
#include "platform/credential_store.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::commands::testing {

// Keeps the names of the events it is sent, and runs a hook on each on the thread that sent it
// (a test cancels a run there, at a point the run cannot have passed yet).
class HookedShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      names_.emplace_back(event);
      hook = on_event;
    }
    if (hook) hook(event);
  }
  void exit(int) override {}

  std::vector<std::string> event_names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

  // Set before the call that sends the events.
  std::function<void(std::string_view)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class FolderCommandTest : public CommandTest {
 protected:
  FolderCommandTest() {
    std::filesystem::create_directories(temp_);
    runs::ManagedState managed;
    managed.queue = cx.app.run_queue();
    managed.backups = cx.app.backup_state();
    managed.notification_policy = std::make_shared<state::NotificationPolicy>();
    managed.keys = keys;
    managed.credentials = credentials;
    cx.app = runs::AppHandle(events, runtime->executor(), std::move(managed));
  }

  // The window's call, answered as the body answers: its JSON text, or its sentence.
  Reply invoke(std::string name, nlohmann::json args) {
    Answer a = call(std::move(name), std::move(args));
    if (a.ok) return std::move(a.text);
    return std::unexpected(std::move(a.text));
  }
  Reply invoke(std::string name, const char* job_id) {
    return invoke(std::move(name), nlohmann::json{{"jobId", job_id}});
  }

  // Puts these jobs into the settings, in this order.
  void save_jobs(std::vector<settings::BackupJob> jobs) {
    auto saved =
        state::update_config([&](settings::AppConfig& config) { config.jobs = std::move(jobs); });
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Job `id`, named "Job " + id.
  static settings::BackupJob job(std::string id, std::optional<std::string> folder,
                                 std::string source = "/nonexistent-source") {
    settings::BackupJob j =
        settings::BackupJob::make("Job " + id, std::move(source), std::move(folder));
    j.id = std::move(id);
    return j;
  }

  // Other work ("Other work") registered for the job, until the returned claim goes.
  runs::FolderClaim hold(runs::ClaimKind kind, std::string_view job_id,
                         std::optional<std::string_view> folder = std::nullopt) {
    auto claim = runs::claim_folder(backups(), kind, job_id, "Other work", folder, {});
    EXPECT_TRUE(claim) << claim.error();
    return std::move(*claim);
  }

  const std::shared_ptr<runs::BackupState>& backups() const { return cx.app.backup_state(); }
  std::size_t registered() const { return backups()->lock()->runs.size(); }
  const std::filesystem::path& temp_folder() const { return temp_; }

  std::shared_ptr<HookedShell> events = std::make_shared<HookedShell>();
  std::shared_ptr<crypto::KeySessions> keys = std::make_shared<crypto::KeySessions>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials =
      std::make_shared<platform::MemoryCredentialStore>();

 private:
  std::filesystem::path temp_ = dir / "tmp";
  state::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
};

}  // namespace tuckvault::commands::testing
