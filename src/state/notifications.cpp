/*
 * Turns what happens to a backup job into notices: a log line, an event for the window and, where
 * the notice has a desktop title, a desktop notification. The notify functions build a Notice and
 * hand it to send; refusals pass through send_refusal first, which drops a sentence already
 * standing for that job. What has been told is kept per job in the NotificationPolicy and is
 * changed inside with_job, so deciding to tell and remembering it are one step. A run's start must
 * be notified before its completion, because the completion reads the unattended flag the start
 * stored. The remaining functions seed, forget or list that remembered state without sending
 * anything.
 */
#include "state/notifications.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <boost/asio/post.hpp>
#include <tuple>

#include "state/history.hpp"
#include "state/logging.hpp"
#include "state/operation.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::state {

namespace {

// Lines from here carry the target "tuckvault_lib::notifications", so a directive for that target
// filters them separately.
constexpr std::string_view kNotificationsModule = "notifications";

// Filled by position in the functions below, so the field order matters: swapping two neighbours
// of the same type would still compile. The type, icon and log_line are views and must outlive the
// call to send; string literals do. An empty desktop_title keeps the notice off the desktop.
struct Notice {
  std::string_view type;
  std::string_view icon;
  std::string window_title;
  std::string message;
  std::optional<std::string> desktop_title;
  log::Level level;
  std::string_view log_line;
  std::optional<bool> safe = std::nullopt;  // the drive-release line's own field
  bool desktop_out_of_view_only = false;
};

// 0 gives "0 files", 1 gives "1 file", 2 gives "2 files".
std::string files_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// Runs the policy step under the lock; without a policy every notice is told.
template <class Step>
bool told(const NoticeChannel& channel, std::string_view job_id, Step&& step) {
  // The step is not run at all here, so a caller must not rely on its side effects, or on its
  // having filtered out a case.
  if (!channel.policy) return true;
  return channel.policy->with_job(job_id, step);
}

// Does no filtering of repeats: callers settle that beforehand, so each call logs a line. The
// window and the desktop are optional, and a channel lacking either still gets the rest.
void send(const NoticeChannel& channel, std::string_view job_id, std::string_view job_name,
          const Notice& notice) {
  // Tests whether a value is present, not whether it is true: a drive that is not yet safe to
  // unplug is logged with safe=false.
  if (notice.safe)
    log::event(notice.level, kNotificationsModule, notice.log_line,
               {{"job_id", job_id}, {"safe", *notice.safe}});
  else
    log::event(notice.level, kNotificationsModule, notice.log_line, {{"job_id", job_id}});
  // The payload owns copies of the texts and goes out as one compact JSON string.
  if (channel.emit) {
    NotificationPayload payload{notice.window_title,      notice.message,
                                std::string(notice.type), std::string(job_id),
                                std::string(job_name),    std::string(notice.icon)};
    channel.emit(NotificationPayload::kEvent, json::write_compact(payload));
  }
  if (!notice.desktop_title || !channel.show_desktop) return;
  // Applies to refusals alone, which set the flag. Without a window_in_view callback the window
  // counts as out of view, so the notice reaches the desktop rather than being lost.
  if (notice.desktop_out_of_view_only && channel.window_in_view && channel.window_in_view()) return;
  channel.show_desktop(*notice.desktop_title, notice.message);
}

// Returns true when the sentence is new for the job and should be told. Sentences are compared
// exactly: after "A", another "A" returns false, while "B" replaces it and returns true, and a
// later "A" is then new again.
bool note_refusal(NotificationPolicy& policy, std::string_view job_id, std::string_view reason,
                  JobNotifyState::Cause cause) {
  return policy.with_job(job_id, [&](JobNotifyState& s) {
    if (s.blocked && *s.blocked == reason) {
      // A sentence told again keeps the cause it was told with (a run's own refusal repeats
      // the key's); one remembered from the history learns its cause from the run telling it.
      if (s.blocked_by == JobNotifyState::Cause::unknown) s.blocked_by = cause;
      return false;
    }
    // Sentence and cause are set together, since the forget functions judge a standing refusal by
    // its cause.
    s.blocked = std::string(reason);
    s.blocked_by = cause;
    return true;
  });
}

// Forgets the job's refusal when it waits on one of `causes`; a refusal remembered from the
// history, whose cause is not known, goes with any of them.
void forget_refusal_of(NotificationPolicy& policy, std::string_view job_id,
                       std::initializer_list<JobNotifyState::Cause> causes) {
  // Only the sentence is cleared. The old cause may stay behind because it is read only while a
  // sentence stands, and whoever sets a new sentence sets its cause too. Once forgotten, the same
  // refusal is told again if it recurs.
  policy.with_job(job_id, [&](JobNotifyState& s) {
    if (!s.blocked) return;
    if (s.blocked_by == JobNotifyState::Cause::unknown ||
        std::find(causes.begin(), causes.end(), s.blocked_by) != causes.end())
      s.blocked.reset();
  });
}

void send_refusal(const NoticeChannel& channel, std::string_view job_id, std::string_view job_name,
                  std::string_view reason, std::string_view icon, log::Level level,
                  std::string_view log_line,
                  JobNotifyState::Cause cause = JobNotifyState::Cause::other) {
  // The refusal is noted before it is sent, and a repeat leaves no log line either. Without a
  // policy nothing is remembered and each refusal is sent.
  if (channel.policy && !note_refusal(*channel.policy, job_id, reason, cause)) return;
  Notice notice{"error",    icon,     std::string(job_name), std::string(reason),
                "Backup stopped: " + std::string(job_name),  level, log_line};
  // The window in view says the refusal itself, in its banner; the desktop is for when it is not.
  notice.desktop_out_of_view_only = true;
  send(channel, job_id, job_name, notice);
}

}  // namespace

// Gives up to two entries per job, one "blocked" and one "key". The last member of a "blocked"
// entry says whether the cause is a damaged record; a refusal remembered from the history has an
// unknown cause and gives false until a run supplies it.
std::vector<StandingProblem> NotificationPolicy::standing_problems() const {
  std::vector<StandingProblem> out;
  {
    // The lock covers the copying alone; the sort works on the local list and needs no lock.
    std::lock_guard lock(mutex_);
    for (const auto& [job_id, state] : jobs_) {
      if (state.blocked)
        out.push_back({job_id, "blocked", *state.blocked,
                       state.blocked_by == JobNotifyState::Cause::damaged_record});
      if (state.key) out.push_back({job_id, "key", *state.key});
    }
  }
  // Makes the result independent of the order in which jobs_ is walked: by job, then "blocked"
  // before "key".
  std::stable_sort(out.begin(), out.end(), [](const StandingProblem& a, const StandingProblem& b) {
    return std::tie(a.job_id, a.kind) < std::tie(b.job_id, b.kind);
  });
  return out;
}

// Reads the configuration and calls the notifier on the calling thread, which is why
// desktop_on_blocking_pool moves it to the pool. A failure is only logged, at debug level.
void show_notification(platform::DesktopNotifier& notifier, std::string_view title,
                       std::string_view body) {
  // Read afresh each time, so switching the setting takes effect at the next notice.
  if (!state::load_config().desktop_notifications) return;
  if (auto shown = notifier.show(title, body); !shown)
    log::debug(kNotificationsModule, "Failed to show OS notification", {{"error", shown.error()}});
}

std::function<void(std::string_view title, std::string_view body)> desktop_on_blocking_pool(
    std::shared_ptr<platform::DesktopNotifier> notifier) {
  // An empty function is what send tests for, so a missing notifier simply means no desktop
  // notices.
  if (!notifier) return {};
  return [notifier = std::move(notifier)](std::string_view title, std::string_view body) {
    // The views may be gone by the time the pool runs the task, so it takes its own copies of the
    // texts, and its share of the notifier keeps that alive until then.
    boost::asio::post(blocking_pool(),
                      [notifier, title = std::string(title), body = std::string(body)] {
                        show_notification(*notifier, title, body);
                      });
  };
}

// Makes the next unattended run speak up at its start and on success. The flag stays set until a
// run completes without errors.
void announce_next_run(NotificationPolicy& policy, std::string_view job_id) {
  policy.with_job(job_id, [](JobNotifyState& s) { s.announce_next = true; });
}

// Records the refusal without sending anything. If it returns true, the caller has to do the
// telling, because a later send_refusal with the same sentence stays quiet.
bool note_blocked_reason(NotificationPolicy& policy, std::string_view job_id,
                         std::string_view reason) {
  return note_refusal(policy, job_id, reason, JobNotifyState::Cause::other);
}

// Leaves a problem reported through notify_key_problem standing; that one is kept separately and
// is cleared by notify_key_problem itself.
void key_now_available(NotificationPolicy& policy, std::string_view job_id) {
  forget_refusal_of(policy, job_id, {JobNotifyState::Cause::key});
}

// A refusal that waits on the key stays, since connecting the drive does not supply it.
void drive_now_connected(NotificationPolicy& policy, std::string_view job_id) {
  forget_refusal_of(policy, job_id,
                    {JobNotifyState::Cause::damaged_record, JobNotifyState::Cause::other});
}

void record_rebuilt(NotificationPolicy& policy, std::string_view job_id) {
  forget_refusal_of(policy, job_id, {JobNotifyState::Cause::damaged_record});
}

// Seeds the policy so that a refusal already in the history is not told again: if the last run
// failed with "X", the next refusal "X" finds it standing, stays silent and merely supplies the
// cause.
void remember_refusals_from_history(NotificationPolicy& policy, const HistoryFile& history,
                                    const std::vector<std::string>& job_ids) {
  // The keys view the strings in job_ids and the values point into history.records, so neither may
  // change during this call. Walking oldest first lets the last assignment win, leaving each job's
  // latest record, or null if it has none.
  std::unordered_map<std::string_view, const BackupRecord*> latest;
  for (const std::string& id : job_ids) latest[id] = nullptr;
  for (const BackupRecord& record : history.records)  // oldest first
    if (auto found = latest.find(record.job_id); found != latest.end()) found->second = &record;
  for (const auto& [job_id, record] : latest) {
    // Only a failed run that copied and uploaded nothing and left a message counts as a refusal. A
    // run that failed after moving some files is not one.
    if (!record || record->status != "failed" || record->files_copied != 0 ||
        record->cloud_files_uploaded != 0 || record->error_messages.empty())
      continue;
    policy.with_job(job_id, [&](JobNotifyState& s) {
      // A refusal noted in the meantime is newer than the history and keeps its known cause.
      if (s.blocked) return;
      s.blocked = record->error_messages.front();
      s.blocked_by = JobNotifyState::Cause::unknown;
    });
  }
}

void notify_backup_started(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::string_view backup_type) {
  // The tray's Backup All runs as "manual" and counts as attended.
  const bool unattended = backup_type == "scheduled" || backup_type == "auto";
  // Stores the flag even when the start is not told, because notify_backup_complete needs it. The
  // announce_next flag is read but not cleared here, so the completion of the same run can still
  // see it.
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
  // Bypasses the quiet rule: a run that missed files is told even when unattended. It also asks
  // for the next run to be announced, so the person hears when things are well again.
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
        // Must be worked out before the next line overwrites announce_next. After an attended
        // success the flag is true, so the first scheduled run is told and sets it to false; the
        // second scheduled run then stays silent.
        const bool tell = !s.unattended || s.announce_next;
        s.announce_next = !s.unattended;
        // Done for silent successes too, so a refusal after a good run is told even if its wording
        // is the same as before.
        s.blocked.reset();
        return tell;
      }))
    return;
  const std::string name(job_name);
  // A run that ended without errors passed over only files it found unchanged; the window says
  // "unchanged" of them too, so the desktop's words agree with what the person reads there.
  send(channel, job_id, job_name,
       {"success", "\u2713", name,
        files_text(files_copied) + " backed up, " + std::to_string(files_skipped) +
            " unchanged (" + std::to_string(duration_secs) + "s)",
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

// Has no desktop title, so it goes to the log and the window alone. The next run is announced even
// if it is a scheduled one.
void notify_backup_cancelled(const NoticeChannel& channel, std::string_view job_id,
                             std::string_view job_name) {
  if (channel.policy) announce_next_run(*channel.policy, job_id);
  send(channel, job_id, job_name,
       {"info", "\u23F9", "Cancelled: " + std::string(job_name), "Backup was cancelled",
        std::nullopt, log::Level::info, "Sending backup cancelled notification"});
}

void notify_key_problem(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, const std::optional<std::string>& problem) {
  // An absent problem clears the remembered one silently, so the same problem is told afresh if it
  // returns. An unchanged problem is not repeated; a different one replaces it and is told.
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
  // Needed when the channel has no policy: told then returns true without running the step, and
  // *problem below would read an empty optional.
  if (!problem) return;
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\U0001F511", name, *problem, "Check the key for: " + name, log::Level::warn,
        "This backup was copied successfully and something is wrong with the key file its "
        "copies can be opened with"});
}

// Takes the default cause, other, so drive_now_connected forgets this refusal while record_rebuilt
// does not.
void notify_record_unreadable(const NoticeChannel& channel, std::string_view job_id,
                              std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F4CB", log::Level::error,
               "Backup refused: this backup's record of what it holds could not be read");
}

// The damaged_record cause sets the flag in standing_problems and lets either a rebuilt record or
// a connected drive clear the refusal.
void notify_record_damaged(const NoticeChannel& channel, std::string_view job_id,
                           std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F4CB", log::Level::error,
               "Backup refused: this backup's record of what it holds does not parse",
               JobNotifyState::Cause::damaged_record);
}

void notify_key_unavailable(const NoticeChannel& channel, std::string_view job_id,
                            std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F512", log::Level::error,
               "Backup refused: this job's encryption key is not available",
               JobNotifyState::Cause::key);
}

void notify_run_refused(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, std::string_view reason) {
  send_refusal(channel, job_id, job_name, reason, "\U0001F6D1", log::Level::warn,
               "Backup refused before it started, and the user was told");
}

void notify_ransomware_warning(const NoticeChannel& channel, std::string_view job_id,
                               std::string_view job_name, std::string_view risk_level,
                               const std::vector<std::string>& reasons) {
  const std::string name(job_name);
  std::string risk(risk_level);
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (char& c : risk) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string found;
  for (const std::string& reason : reasons) found += (found.empty() ? "" : "; ") + reason;
  send(channel, job_id, job_name,
       {"warning", "\u26A0", "Suspicious activity before backing up " + name,
        risk + " risk \u2014 " + found +
            ". The backup went ahead; earlier versions are kept if versioning is on.",
        "Suspicious activity: " + name, log::Level::warn,
        "Sending ransomware warning notification"});
}

void notify_check_failed(const NoticeChannel& channel, std::string_view job_id,
                         std::string_view job_name) {
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\u26A0", name,
        "A check of this backup found a problem. Open TuckVault to see what it found.",
        "Check Warning: " + name, log::Level::warn, "Sending failed-check notification"});
}

// Keeps no state, like the failed-check and suspicious-activity notices: each call is told, so how
// often it repeats is up to the caller.
void notify_job_overdue(const NoticeChannel& channel, std::string_view job_id,
                        std::string_view job_name, std::string_view message) {
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {"warning", "\u26A0", name, std::string(message), "No complete backup: " + name,
        log::Level::warn, "Sending staleness notification"});
}

// The trailing safe argument fills the optional field of the Notice, which adds it to the log
// line; the log level is info in both cases.
void notify_drive_release(const NoticeChannel& channel, std::string_view job_id,
                          std::string_view job_name, std::string_view message, bool safe) {
  const std::string name(job_name);
  send(channel, job_id, job_name,
       {safe ? "success" : "warning", safe ? "\u23CF" : "\u26A0", name, std::string(message),
        (safe ? "Safe to unplug: " : "Do not unplug yet: ") + name, log::Level::info,
        "Sending drive-release notification", safe});
}

}  // namespace tuckvault::state
