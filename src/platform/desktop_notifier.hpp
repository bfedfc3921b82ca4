// Desktop notifications: a title and a body shown by the desktop's notification service.
//
// The program's form is libnotify (the freedesktop notification service over the session bus).
// Showing blocks on the bus, so callers run it on the blocking pool. Where no notification
// service runs (a server, CI) showing answers an error, which callers log and drop.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tuckvault::platform {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows one notification with the title and the body only (no icon, sound or action).
  [[nodiscard]] virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

// The libnotify form, for the application "TuckVault". Thread-safe.
std::shared_ptr<DesktopNotifier> libnotify_notifier();

}  // namespace tuckvault::platform
