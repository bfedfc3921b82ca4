// The notice posted to Home Assistant after a run (and by the overdue reminder and the drive
// check): a job that names a notify target gets a title and a message through Home Assistant's
// notify service, on a task of its own. It never holds up or changes the run: a notice that
// cannot be delivered is one "backup-warning" event and one log warning, and is then dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "runs/app.hpp"
#include "settings/notify.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

inline constexpr std::chrono::seconds kNoticeTimeout{30};

// What a run tells: none for a cancelled run, "The backup is complete." for a successful one,
// otherwise the headline, the first error (or "no reason was given") and how many more.
std::optional<std::string> run_outcome_message(std::string_view status,
                                               const std::vector<std::string>& errors);

// The address of the notify service: the source's address without trailing "/", then
// "/api/services/notify/" and the service; or why the address or the name cannot be used.
[[nodiscard]] util::Result<std::string> home_assistant_notify_url(std::string_view url, std::string_view service);

// The blocking POST of one notice: the address, and {"title","message"} with the Bearer
// token, at most 30 s. None when delivered, else the problem sentence.
std::optional<std::string> deliver_home_assistant_notice(
    std::string_view token, const settings::HomeAssistantNotifyTarget& target,
    std::string_view full_title, std::string_view message);

// One notice as a task: reads the token and then delivers the notice, each on the blocking
// pool, and, on a problem, logs "Home Assistant was not told" and sends {"jobId", "message":
// "Home Assistant was not told: ..."} as "backup-warning". A step that breaks on the pool is
// told as the step it was. `store` lives as long as the program.
runs::Task<void> send_home_assistant_notification(runs::AppHandle app,
                                                  platform::CredentialStore& store,
                                                  settings::HomeAssistantNotifyTarget target,
                                                  std::string job_id, std::string full_title,
                                                  std::string message);

// Starts the notice "TuckVault: <title>" on its own task and returns at once; without a target
// it does nothing.
void spawn_home_assistant_notice(const runs::AppHandle& app, platform::CredentialStore& store,
                                 const std::optional<settings::HomeAssistantNotifyTarget>& target,
                                 std::string_view job_id, std::string_view title,
                                 std::string_view message);

}  // namespace tuckvault::sources
