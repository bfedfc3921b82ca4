/*
 * Finds enabled jobs that have gone too long without a complete backup and sends reminders from a
 * coroutine that loops without end. Each pass loads settings and history through run_blocking,
 * passes them with the current time to stale_jobs, and sends notices for the jobs it returns. The
 * times of past reminders live in the coroutine's frame, and stale_jobs alone changes them; it
 * takes the time as an argument and reads no clock or file itself.
 */
#include "runs/overdue.hpp"

#include "state/history.hpp"
#include "state/notifications.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::runs {

std::optional<std::uint32_t> effective_stale_after_days(const settings::BackupJob& job) {
  if (job.stale_after_days) {
    if (*job.stale_after_days == 0) return std::nullopt;
    return *job.stale_after_days;
  }
  if (!job.sources.empty() || job.destination_uuid) return 10;
  return std::nullopt;
}

std::vector<StaleJob> stale_jobs(std::span<const settings::BackupJob> jobs,
                                 const std::map<std::string, std::string>& first_runs,
                                 LastReminded& last_reminded, util::Instant now) {
  std::vector<StaleJob> stale;
  for (const auto& job : jobs) {
    if (!job.enabled) continue;
    std::optional<std::string> message;
    if (const auto limit = effective_stale_after_days(job)) {
      const auto since = job.last_success ? util::parse_rfc3339(*job.last_success) : std::nullopt;
      if (since) {
        // Division drops the part day: with a limit of 10, a success 10 days and 23 hours ago
        // gives 10 and stays quiet, and the message first appears at 11 full days.
        const auto days = util::whole_seconds_between(*since, now) / 86'400;
        if (days > static_cast<std::int64_t>(*limit))
          message = job.name + " has not had a complete backup for " + std::to_string(days) +
                    " days. If its backup drive is only plugged in now and then, it has not "
                    "been.";
      } else if (auto first = first_runs.find(job.id); first != first_runs.end()) {
        if (const auto start = util::parse_rfc3339(first->second)) {
          const auto days = util::whole_seconds_between(*start, now) / 86'400;
          if (days > static_cast<std::int64_t>(*limit))
            message = job.name + " has been backing up for " + std::to_string(days) +
                      " days and has never had a complete backup.";
        }
      }
    }
    if (!message) {
      // Forgetting the job here lets its next overdue spell be told at once, even within a day of
      // the last reminder.
      last_reminded.erase(job.id);
      continue;
    }
    if (auto it = last_reminded.find(job.id);
        it != last_reminded.end() &&
        util::whole_seconds_between(it->second, now) < kOverdueRepeatSecs)
      continue;
    last_reminded[job.id] = now;
    stale.push_back({job.id, job.name, std::move(*message)});
  }
  return stale;
}

namespace {

struct ReminderInputs {
  std::vector<settings::BackupJob> jobs;
  std::map<std::string, std::string> first_runs;
};

ReminderInputs load_reminder_inputs() {
  ReminderInputs in;
  in.jobs = state::load_config().jobs;
  // Without a history path the map stays empty, so a job with no last success has no start to
  // count from and is not reported.
  if (auto path = state::history_file_path()) {
    const auto history = state::load_history(*path);
    in.first_runs = state::first_run_per_job(history.records);
  }
  return in;
}

}  // namespace

Task<void> remind_overdue_jobs(AppHandle app, std::shared_ptr<Timers> timers,
                               HomeAssistantNoticeHook home_assistant) {
  LastReminded last_reminded;
  auto sleeper = timers->sleeper();
  co_await sleeper->sleep(kOverdueFirstWait);
  for (;;) {
    auto inputs = co_await run_blocking(load_reminder_inputs);
    // A failed load skips this pass and leaves last_reminded as it was; the next try follows after
    // the usual wait.
    if (inputs) {
      const auto now = util::to_instant(timers->clock().now());
      for (const auto& stale : stale_jobs(inputs->jobs, inputs->first_runs, last_reminded, now)) {
        state::notify_job_overdue(app.notices(), stale.job_id, stale.job_name, stale.message);
        if (!home_assistant) continue;
        for (const auto& job : inputs->jobs)
          if (job.id == stale.job_id) {
            if (job.notify_home_assistant) home_assistant(job, stale.job_name, stale.message);
            break;
          }
      }
    }
    co_await sleeper->sleep(kOverduePassWait);
  }
}

}  // namespace tuckvault::runs
