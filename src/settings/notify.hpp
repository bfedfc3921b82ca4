// A job's Home Assistant notice: where it goes, and the check applied when the job is saved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/job.hpp"

namespace tuckvault::settings {

struct HomeAssistantNotifyTarget {
  std::string url;        // the Home Assistant source's address
  std::string source_id;  // whose token in the credential store signs the call
  std::string service;
};

// The target of a job's notice: the first source whose id is the notice's `source` decides, and
// only a home_assistant source gives one. Runs send the notice only to a target found here.
std::optional<HomeAssistantNotifyTarget> home_assistant_notify_target(
    const std::optional<HomeAssistantNotify>& notify, const std::vector<Source>& sources);

// Why a job's notice setting cannot be saved, or none (also none for a job without one).
std::optional<std::string> check_home_assistant_notify(const BackupJob& job);

}  // namespace tuckvault::settings
