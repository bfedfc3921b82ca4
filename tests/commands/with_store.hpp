// The command fixture with a credential store in memory registered, as the program registers
// its own, and the configuration folder's settings file at hand.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "commands/fixture.hpp"
#include "platform/credential_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::commands::testing {

class CommandTestWithStore : public CommandTest {
 protected:
  CommandTestWithStore() {
    cx.app = runs::AppHandle(shell, runtime->executor(),
                             runs::ManagedState{cx.app.run_queue(),
                                                cx.app.backup_state(),
                                                std::make_shared<state::NotificationPolicy>(),
                                                nullptr,
                                                nullptr,
                                                store,
                                                {}});
  }

  // The secret the store holds for `account`, or "<none>".
  std::string secret_of(std::string_view account) {
    auto secret = store->get_secret(account);
    return secret ? std::string(secret->view()) : "<none>";
  }

  void write_settings(const nlohmann::json& settings) {
    std::filesystem::create_directories(config_file().parent_path());
    state::testing::write_file(config_file(), settings.dump());
  }
  nlohmann::json settings_on_disk() const {
    return nlohmann::json::parse(state::testing::read_file(config_file()));
  }

  std::shared_ptr<platform::MemoryCredentialStore> store =
      std::make_shared<platform::MemoryCredentialStore>();
};

}  // namespace tuckvault::commands::testing
