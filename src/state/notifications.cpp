#include "state/notifications.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <tuple>

#include "state/logging.hpp"
#include "state/operation.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kNotificationsModule = "notifications";

struct Notice {
  std::string_view type;
  std::string_view icon;
  std::string window_title;
  std::string message;
  std::optional<std::string> desktop_title;
  log::Level level;
  std::string_view log_line;
  std::optional<bool> safe = std::nullopt;  // the drive-release line's own field
};

// Runs the policy step under the lock; without a policy every notice is told.
template <class Step>
bool told(const NoticeChannel& channel, std::string_view job_id, Step&& step) {
  if (!channel.policy) return true;
  return channel.policy->with_job(job_id, step);
}

void send(const NoticeChannel& channel, std::string_view job_id, std::string_view job_name,
          const Notice& notice) {
  if (notice.safe)
    log::event(notice.level, kNotificationsModule, notice.log_line,
               {{"job_id", job_id}, {"safe", *notice.safe}});
  else
    log::event(notice.level, kNotificationsModule, notice.log_line, {{"job_id", job_id}});
  if (channel.emit) {
    NotificationPayload payload{notice.window_title,      notice.message,
                                std::string(notice.type), std::string(job_id),
                                std::string(job_name),    std::string(notice.icon)};
    channel.emit(NotificationPayload::kEvent, json::write_compact(payload));
  }
  if (!notice.desktop_title || !channel.show_desktop) return;
  channel.show_desktop(*notice.desktop_title, notice.message);
}

void send_refusal(const NoticeChannel& channel, std::string_view job_id, std::string_view job_name,
                  std::string_view reason, std::string_view icon, log::Level level,
                  std::string_view log_line) {
  if (channel.policy && !note_blocked_reason(*channel.policy, job_id, reason)) return;
  send(channel, job_id, job_name,
       {"error", icon, std::string(job_name), std::string(reason),
        "Backup stopped: " + std::string(job_name), level, log_line});
}

}  // namespace

std::vector<StandingProblem> NotificationPolicy::standing_problems() const {
  std::vector<StandingProblem> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [job_id, state] : jobs_) {
      if (state.blocked) out.push_back({job_id, "blocked", *state.blocked});
      if (state.key) out.push_back({job_id, "key", *state.key});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const StandingProblem& a, const StandingProblem& b) {
    return std::tie(a.job_id, a.kind) < std::tie(b.job_id, b.kind);
  });
  return out;
}

void show_notification(platform::DesktopNotifier& notifier, std::string_view title,
                       std::string_view body) {
  // Read afresh each time, so switching the setting takes effect at the next notice.
  if (!state::load_config().desktop_notifications) return;
  if (auto shown = notifier.show(title, body); !shown)
    log::debug(kNotificationsModule, "Failed to show OS notification", {{"error", shown.error()}});
}

std::function<void(std::string_view title, std::string_view body)> desktop_on_blocking_pool(
    std::shared_ptr<platform::DesktopNotifier> notifier) {
  if (!notifier) return {};
  return [notifier = std::move(notifier)](std::string_view title, std::string_view body) {
    boost::asio::post(blocking_pool(),
                      [notifier, title = std::string(title), body = std::string(body)] {
                        show_notification(*notifier, title, body);
                      });
  };
}

void announce_next_run(NotificationPolicy& policy, std::string_view job_id) {
  policy.with_job(job_id, [](JobNotifyState& s) { s.announce_next = true; });
}

bool note_blocked_reason(NotificationPolicy& policy, std::string_view job_id,
                         std::string_view reason) {
  return policy.with_job(job_id, [&](JobNotifyState& s) {
    if (s.blocked && *s.blocked == reason) return false;
    s.blocked = std::string(reason);
    return true;
  });
}

void notify_backup_started(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::string_view backup_type) {
  // The tray's Backup All runs as "manual" and counts as attended.
  const bool unattended = backup_type == "scheduled" || backup_type == "auto";
  if (!told(channel, job_id, [&](JobNotifyState& s) {
        s.unattended = unattended;
        return !unattended || s.announce_next;
      }))
    return;
  const std::string name(job_name);
  Notice notice{"info",
                backup_type == "auto"        ? "\U0001F504"
                : backup_type == "scheduled" ? "\u23F0"
                                             : "\u25B6",
                (backup_type == "auto"        ? "Auto-Sync: "
                 : backup_type == "scheduled" ? "Scheduled Backup: "
                                              : "Backup: ") +
                    name,
                "Starting backup...",
                std::nullopt,
                log::Level::debug,
                "Sending backup started notification"};
  send(channel, job_id, job_name, notice);
}

void notify_backup_complete(const NoticeChannel& channel, std::string_view job_id,
                            std::string_view job_name, std::uint64_t files_copied,
                            std::uint64_t files_skipped, std::uint64_t duration_secs,
                            std::uint64_t files_not_backed_up) {
  if (files_not_backed_up > 0) {
    if (channel.policy) announce_next_run(*channel.policy, job_id);
    const std::string name(job_name);
    send(channel, job_id, job_name,
         {"warning", "\u26A0", name,
          std::to_string(files_copied) + " files backed up, " + std::to_string(files_skipped) +
              " skipped, " + std::to_string(files_not_backed_up) + " could not be backed up (" +
              std::to_string(duration_secs) + "s)",
          "Backup Warning: " + name, log::Level::warn,
          "Sending backup complete notification: some files could not be backed up"});
    return;
  }
  if (!told(channel, job_id, [](JobNotifyState& s) {
        const bool tell = !s.unattended || s.announce_next;
        s.announce_next = !s.unattended;
        s.blocked.reset();
        return tell;
      }))
    return;
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"success", "\u2713", name,
        std::to_string(files_copied) + " files backed up, " + std::to_string(files_skipped) +
            " skipped (" + std::to_string(duration_secs) + "s)",
        "Backup Complete: " + name, log::Level::info, "Sending backup complete notification"});
}

void notify_backup_warning(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::uint64_t errors_count) {
  if (channel.policy) announce_next_run(*channel.policy, job_id);
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\u26A0", name, "Completed with " + std::to_string(errors_count) + " errors",
        "Backup Warning: " + name, log::Level::warn, "Sending backup failed notification"});
}

void notify_backup_cancelled(const NoticeChannel& channel, std::string_view job_id,
                             std::string_view job_name) {
  if (channel.policy) announce_next_run(*channel.policy, job_id);
  send(channel, job_id, job_name,
       {"info", "\u23F9", "Cancelled: " + std::string(job_name), "Backup was cancelled",
        std::nullopt, log::Level::info, "Sending backup cancelled notification"});
}

void notify_key_problem(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, const std::optional<std::string>& problem) {
  if (!told(channel, job_id, [&](JobNotifyState& s) {
        if (!problem) {
          s.key.reset();
          return false;
        }
        if (s.key == problem) return false;
        s.key = problem;
        return true;
      }))
    return;
  if (!problem) return;
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\U0001F511", name, *problem, "Check the key for: " + name, log::Level::warn,
        "This backup was copied successfully and something is wrong with the key file its "
        "copies can be opened with"});
}

void notify_record_unreadable(const NoticeChannel& channel, std::string_view job_id,
                              std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F4CB", log::Level::error,
               "Backup refused: this backup's record of what it holds could not be read");
}

void notify_key_unavailable(const NoticeChannel& channel, std::string_view job_id,
                            std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F512", log::Level::error,
               "Backup refused: this job's encryption key is not available");
}

void notify_run_refused(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F6D1", log::Level::warn,
               "Backup refused before it started, and the user was told");
}

void notify_check_failed(const NoticeChannel& channel, std::string_view job_id,
                         std::string_view job_name) {
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\u26A0", name,
        "A check of this backup found a problem. Open TuckVault to see what it found.",
        "Check Warning: " + name, log::Level::warn, "Sending failed-check notification"});
}

void notify_job_overdue(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, std::string_view message) {
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\u26A0", name, std::string(message), "No complete backup: " + name,
        log::Level::warn, "Sending staleness notification"});
}

void notify_drive_release(const NoticeChannel& channel, std::string_view job_id,
                          std::string_view job_name, std::string_view message, bool safe) {
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {safe ? "success" : "warning", safe ? "\u23CF" : "\u26A0", name, std::string(message),
        (safe ? "Safe to unplug: " : "Do not unplug yet: ") + name, log::Level::info,
        "Sending drive-release notification", safe});
}

}  // namespace tuckvault::state
