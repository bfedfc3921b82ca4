/*
 * Sends each notification through libnotify under one lock, starting the library on first need and
 * returning any failure as text.
 */
#include "platform/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace tuckvault::platform {

namespace {

class LibnotifyNotifier final : public DesktopNotifier {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    // libnotify keeps process-wide state and is not safe to enter from two threads at once.
    std::lock_guard lock(mutex_);
    // Checked on every call, so a failed start is tried again by the next one.
    if (!notify_is_initted() && !notify_init("TuckVault"))
      return std::unexpected(std::string("the notification library could not start"));
    // A string_view need not end in a null, which libnotify's C strings require.
    const std::string t(title);
    const std::string b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (shown) return {};
    // Copied out before the error that owns the message is freed.
    std::string reason = error != nullptr ? error->message : "the notification was not shown";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(reason));
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<DesktopNotifier> libnotify_notifier() {
  // One instance for all callers, so they share its mutex.
  static const auto notifier = std::make_shared<LibnotifyNotifier>();
  return notifier;
}

}  // namespace tuckvault::platform
