// Notices about a job's runs, and the policy that keeps them from repeating themselves.
//
// Each notice goes out as the window event "notification" and, when the setting
// `desktop_notifications` is on, as a desktop notification. Unattended runs can come every few
// minutes and a refused job would say the same thing on every retry, so NotificationPolicy
// remembers per job what was last told and quiets what would only repeat it:
//   - an unattended start and completion are told once after each announcement (start-up, a
//     run with errors, a cancellation, a refusal reported by the engine); attended runs always;
//   - a refusal sentence is told once until a run completes without errors;
//   - a key-file problem is told once until a run reports none.
//
// The senders never fail and never block on anything but the policy's lock: the desktop side
// (the settings read of its gate and the notification service) is handed to the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/desktop_notifier.hpp"
#include "util/json/record.hpp"

namespace tuckvault::state {

struct HistoryFile;

// What the policy remembers about one job.
struct JobNotifyState {
  std::optional<std::string> blocked;  // the refusal sentence last told
  // What `blocked` waits on: the job's key (its encryption key was not available), a record that
  // is there and does not parse (which a rebuild mends), or anything else (the drive, the
  // folder, a locked record); a refusal remembered from the run history since the program
  // started may be any of them, until a run tells it again.
  enum class Cause { key, damaged_record, other, unknown };
  Cause blocked_by = Cause::other;
  std::optional<std::string> key;      // the key-file problem last told
  bool unattended = false;             // the job's latest run started unattended
  bool announce_next = true;           // the next unattended start and completion are told
};

// One thing still wrong with a job, for the window's list of standing problems.
struct StandingProblem {
  std::string job_id;
  std::string kind;  // "blocked" or "key"
  std::string reason;
  // A refusal over a record that is there and does not parse: the window offers to rebuild it
  // (rebuild_backup_record). Said only where it holds, so the window's other lines stay as
  // they were.
  bool rebuild_record = false;
  bool operator==(const StandingProblem&) const = default;
};

class NotificationPolicy {
 public:
  // Runs `step` on the job's entry (created with the initial values when absent) under the
  // policy's lock, and returns what it returns. The lock is never held beyond the step.
  template <class Step>
  auto with_job(std::string_view job_id, Step&& step) {
    std::lock_guard lock(mutex_);
    return step(jobs_[std::string(job_id)]);
  }

  // Sorted by job id, then kind.
  std::vector<StandingProblem> standing_problems() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, JobNotifyState> jobs_;
};

// The payload of the window event "notification".
struct NotificationPayload {
  static constexpr std::string_view kEvent = "notification";
  std::string title;
  std::string message;
  std::string notification_type;  // "info", "success", "warning" or "error"
  std::string job_id;
  std::string job_name;
  std::string icon;  // one emoji code point
};

// Where notices go: the window's event emitter, the desktop, and the policy (none: every notice
// is told unquieted and nothing is remembered).
struct NoticeChannel {
  std::function<void(std::string_view event, std::string_view payload)> emit;
  // The desktop side of a notice (show_notification, or what stands in for it); none where the
  // program has no desktop to show it on.
  std::function<void(std::string_view title, std::string_view body)> show_desktop;
  NotificationPolicy* policy = nullptr;
  // Whether the main window is in view; none: it is taken as out of view. A refusal the window
  // shows (its banner of standing problems) goes to the desktop only while nobody sees the window.
  std::function<bool()> window_in_view;
};

// The desktop notification of a notice: reads the settings afresh and, while
// `desktop_notifications` is on, shows the title and the body. A failure to show is logged at
// debug level ("Failed to show OS notification") and dropped. Blocks on the settings read and on
// the notification service.
void show_notification(platform::DesktopNotifier& notifier, std::string_view title,
                       std::string_view body);

// A NoticeChannel's show_desktop that runs show_notification on the blocking pool, so a sender
// never waits for the desktop.
std::function<void(std::string_view title, std::string_view body)> desktop_on_blocking_pool(
    std::shared_ptr<platform::DesktopNotifier> notifier);

// Marks the job so that its next unattended start and completion are told.
void announce_next_run(NotificationPolicy& policy, std::string_view job_id);

// True (and remembered) when `reason` is not the refusal last told for the job.
bool note_blocked_reason(NotificationPolicy& policy, std::string_view job_id,
                         std::string_view reason);

// A refusal follows its cause: the job's key was unlocked, or the drive of its backup folder
// came back. The refusal waiting on that is forgotten (the next run tells whatever still holds);
// one waiting on something else stays.
void key_now_available(NotificationPolicy& policy, std::string_view job_id);
void drive_now_connected(NotificationPolicy& policy, std::string_view job_id);
// The job's record was written again where it did not parse: the refusal waiting on it goes.
void record_rebuilt(NotificationPolicy& policy, std::string_view job_id);

// The memory is empty at start: a job whose latest run in the history was refused (it failed and
// wrote nothing) is remembered as refused with that run's sentence, unless something was told
// of it already. `job_ids`: the jobs of the settings; the history of others is passed over.
void remember_refusals_from_history(NotificationPolicy& policy, const HistoryFile& history,
                                    const std::vector<std::string>& job_ids);

void notify_backup_started(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::string_view backup_type);
// A run that could not back up some of the source's files says how many, as a warning that
// quieting never holds back.
void notify_backup_complete(const NoticeChannel& channel, std::string_view job_id,
                            std::string_view job_name, std::uint64_t files_copied,
                            std::uint64_t files_skipped, std::uint64_t duration_secs,
                            std::uint64_t files_not_backed_up = 0);
void notify_backup_warning(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::uint64_t errors_count);
void notify_backup_cancelled(const NoticeChannel& channel, std::string_view job_id,
                             std::string_view job_name);
void notify_key_problem(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, const std::optional<std::string>& problem);
void notify_record_unreadable(const NoticeChannel& channel, std::string_view job_id,
                              std::string_view job_name, std::string_view reason);
// The refusal of a record that is there and does not parse, which a rebuild can mend.
void notify_record_damaged(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::string_view reason);
void notify_key_unavailable(const NoticeChannel& channel, std::string_view job_id,
                            std::string_view job_name, std::string_view reason);
void notify_run_refused(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, std::string_view reason);
// A ransomware scan that flagged the source of a run that nobody was asked about, so the run
// went on: the job, the risk level (as the scan gives it) and what was found. No policy step:
// it is always told, on the desktop too.
void notify_ransomware_warning(const NoticeChannel& channel, std::string_view job_id,
                               std::string_view job_name, std::string_view risk_level,
                               const std::vector<std::string>& reasons);
// These three have no policy step: they are always told.
void notify_check_failed(const NoticeChannel& channel, std::string_view job_id,
                         std::string_view job_name);
void notify_job_overdue(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, std::string_view message);
void notify_drive_release(const NoticeChannel& channel, std::string_view job_id,
                          std::string_view job_name, std::string_view message, bool safe);

}  // namespace tuckvault::state

namespace tuckvault::json {

template <>
struct Record<state::NotificationPayload> {
  using P = state::NotificationPayload;
  static constexpr std::string_view name = "NotificationPayload";
  static constexpr auto fields = std::tuple{
      field("title", &P::title),
      field("message", &P::message),
      field("notificationType", &P::notification_type),
      field("jobId", &P::job_id),
      field("jobName", &P::job_name),
      field("icon", &P::icon),
  };
};

template <>
struct Record<state::StandingProblem> {
  using P = state::StandingProblem;
  static constexpr std::string_view name = "StandingProblem";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id),
      field("kind", &P::kind),
      field("reason", &P::reason),
      field("rebuildRecord", &P::rebuild_record).if_present(),
  };
};

}  // namespace tuckvault::json
