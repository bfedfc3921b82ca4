/*
 * Builds a hook that sends a job's title and message as a Home Assistant notice, working out the
 * target at each call.
 */
#include "app/overdue_notice.hpp"

#include <utility>

#include "settings/notify.hpp"
#include "sources/ha_notice.hpp"

namespace tuckvault::app {

// The hook shares ownership of credentials, which must not be null: each call dereferences it.
runs::HomeAssistantNoticeHook overdue_home_assistant_notice(
    runs::AppHandle app, std::shared_ptr<platform::CredentialStore> credentials) {
  return [app = std::move(app), credentials = std::move(credentials)](
             const settings::BackupJob& job, std::string_view title, std::string_view message) {
    sources::spawn_home_assistant_notice(
        app, *credentials,
        settings::home_assistant_notify_target(job.notify_home_assistant, job.sources), job.id,
        title, message);
  };
}

}  // namespace tuckvault::app
