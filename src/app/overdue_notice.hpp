// The overdue reminder's Home Assistant notice: the job's notify target resolved from its
// settings and the notice posted on a task of its own, as after a run.
#pragma once

#include <memory>

#include "platform/credential_store.hpp"
#include "runs/app.hpp"
#include "runs/overdue.hpp"

namespace tuckvault::app {

// The hook runs::remind_overdue_jobs calls for each overdue job. `credentials` (never null)
// holds the tokens and is kept alive by the hook.
runs::HomeAssistantNoticeHook overdue_home_assistant_notice(
    runs::AppHandle app, std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace tuckvault::app
