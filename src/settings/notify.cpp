/*
 * Finds the source that carries a job's notice and words the refusal when there is none. The check
 * uses the same lookup that yields the target, so a notice it passes has one among the job's
 * sources. The service name is tested first, so a bad name is the one reported when the source is
 * missing too.
 */
#include "settings/notify.hpp"

#include <algorithm>

namespace tuckvault::settings {
namespace {

// Characters are compared by value, so the locale plays no part: "mobile_app_pixel_8" passes,
// "notify.phone" fails on the dot and "Phone" on its capital.
bool is_notify_service_name(const std::string& service) {
  if (service.empty() || service.size() > 128) return false;
  return std::all_of(service.begin(), service.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::optional<HomeAssistantNotifyTarget> home_assistant_notify_target(
    const std::optional<HomeAssistantNotify>& notify, const std::vector<Source>& sources) {
  if (!notify) return std::nullopt;
  auto it = std::find_if(sources.begin(), sources.end(),
                         [&](const Source& s) { return s.id == notify->source; });
  if (it == sources.end()) return std::nullopt;
  const auto* ha = std::get_if<HomeAssistant>(&it->kind);
  if (!ha) return std::nullopt;
  return HomeAssistantNotifyTarget{ha->url, it->id, notify->service};
}

std::optional<std::string> check_home_assistant_notify(const BackupJob& job) {
  if (!job.notify_home_assistant) return std::nullopt;
  const std::string& service = job.notify_home_assistant->service;
  if (!is_notify_service_name(service))
    return "\"" + service +
           "\" is not a Home Assistant notify service. It is the part after \"notify.\" in Home "
           "Assistant, such as mobile_app_pixel_8.";
  if (!home_assistant_notify_target(job.notify_home_assistant, job.sources))
    return std::string(
        "Notifications are sent through one of this job's Home Assistant sources, and the one "
        "chosen is not among them.");
  return std::nullopt;
}

}  // namespace tuckvault::settings
