/*
 * Words the result of a run and posts it to a Home Assistant notify service.
 * spawn_home_assistant_notice starts a task that reads the token, delivers the notice through a
 * blocking POST and clears the token again. Each step yields either nothing or a problem sentence,
 * and a problem ends as one log line and one warning event. The run's own result is never touched.
 */
#include "sources/ha_notice.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "backup/outcome.hpp"
#include "net/http.hpp"
#include "sources/ha_session.hpp"
#include "state/logging.hpp"

namespace tuckvault::sources {

namespace {

constexpr std::string_view kHaNoticeModule = "home_assistant";

// The name goes into the URL path unescaped, so this narrow set keeps "/", "?" and "%" out of it.
// "mobile_app_phone" passes; "notify.phone" fails on its dot.
bool is_service_name(std::string_view service) {
  if (service.empty() || service.size() > 128) return false;
  for (char c : service)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<std::string> run_outcome_message(std::string_view status,
                                               const std::vector<std::string>& errors) {
  if (status == "cancelled") return std::nullopt;
  if (status == "success") return std::string("The backup is complete.");
  std::string message =
      status == "partial_failure" ? "The backup is not complete" : "The backup failed";
  message += ": ";
  message += errors.empty() ? std::string("no reason was given") : errors.front();
  // Only the first error is quoted. Three errors starting with "disk full" give "The backup
  // failed: disk full (and 2 more)".
  if (errors.size() >= 2) message += " (and " + std::to_string(errors.size() - 1) + " more)";
  return message;
}

util::Result<std::string> home_assistant_notify_url(std::string_view url,
                                                    std::string_view service) {
  // Only the verdict is used; the URL is built from the text as given, not from the parsed host
  // and port.
  if (auto checked = check_home_assistant_address(url); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!is_service_name(service))
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        "\"" + std::string(service) + "\" is not a Home Assistant notify service name."));
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/services/notify/" + std::string(service);
}

std::optional<std::string> deliver_home_assistant_notice(
    std::string_view token, const settings::HomeAssistantNotifyTarget& target,
    std::string_view full_title, std::string_view message) {
  auto address = home_assistant_notify_url(target.url, target.service);
  if (!address) return address.error().text();
  // Made before the header: nothing that can throw comes between the token's copy and its wipe.
  const std::string body =
      nlohmann::ordered_json{{"title", full_title}, {"message", message}}.dump();
  std::string authorization = "Bearer ";
  authorization += token;
  auto status =
      net::post_json(*address, authorization, body,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kNoticeTimeout));
  // Wiped before the status is looked at, so every return below comes after the wipe.
  OPENSSL_cleanse(authorization.data(), authorization.size());
  if (!status)
    return "Home Assistant could not be reached to send a notification: " + status.error().text();
  // None stands for success here, and the caller treats any text as a problem to report.
  if (*status >= 200 && *status <= 299) return std::nullopt;
  if (*status == 401) return std::string("Home Assistant did not accept the token.");
  if (*status == 400 || *status == 404)
    return "Home Assistant has no notify service called \"" + target.service + "\".";
  return "Home Assistant answered " + net::status_text(*status) + " to the notification.";
}

// The task outlives the call that spawned it, so everything but the store is taken by value and
// lives in the coroutine's frame.
runs::Task<void> send_home_assistant_notification(runs::AppHandle app,
                                                  platform::CredentialStore& store,
                                                  settings::HomeAssistantNotifyTarget target,
                                                  std::string job_id, std::string full_title,
                                                  std::string message) {
  std::optional<std::string> problem;
  // There are two layers of result: the outer one says whether the blocking job itself ran
  // through, the inner one whether a token was found. Capturing by reference works because the
  // frame stays suspended until the job is done.
  auto token = co_await app.blocking(
      [&store, &target] { return read_home_assistant_token(store, target.source_id); });
  if (!token) {
    problem = "The Home Assistant token could not be read: " + token.error().reason;
  } else if (!*token) {
    problem = token->error().text();
  } else {
    // The token's view is valid only while the secret is held, so clear() comes after this await
    // and before the outcome is examined.
    auto delivered = co_await app.blocking([&token, &target, &full_title, &message] {
      return deliver_home_assistant_notice((*token)->view(), target, full_title, message);
    });
    (*token)->clear();
    if (!delivered)
      problem = "The notification could not be sent to Home Assistant: " + delivered.error().reason;
    else
      problem = std::move(*delivered);
  }
  // A delivered notice ends silently, with neither a log line nor an event.
  if (!problem) co_return;
  state::log::warn(kHaNoticeModule, "Home Assistant was not told",
                   {{"job_id", job_id}, {"error", *problem}});
  app.send(backup::BackupWarningPayload{job_id, "Home Assistant was not told: " + *problem});
}

void spawn_home_assistant_notice(const runs::AppHandle& app, platform::CredentialStore& store,
                                 const std::optional<settings::HomeAssistantNotifyTarget>& target,
                                 std::string_view job_id, std::string_view title,
                                 std::string_view message) {
  // The target is copied into the task below, so the caller's settings may change or go away
  // afterwards.
  if (!target) return;
  (void)app.spawn(send_home_assistant_notification(app, store, *target, std::string(job_id),
                                                   "TuckVault: " + std::string(title),
                                                   std::string(message)));
}

}  // namespace tuckvault::sources
