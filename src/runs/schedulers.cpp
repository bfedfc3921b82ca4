/*
 * Works out from a job's schedule and stamps whether a backup or a check is due, and runs a
 * coroutine that asks this on each tick. start_job_scheduler copies the job's settings into a
 * SchedulerCopy and spawns run_job_scheduler, whose loop calls should_run_now and check_due and
 * hands due work to the queue. The copy belongs to that coroutine alone and needs no lock; the
 * loop shares its stop channel with the SchedulerHandle. The functions for a save and for the
 * launch start, swap and stop such handles in SchedulerState.
 */
#include "runs/schedulers.hpp"

#include <time.h>

#include <algorithm>

#include "runs/stamps.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"
#include "util/time_text.hpp"

namespace tuckvault::runs {

namespace log = state::log;
namespace chr = std::chrono;

namespace {

constexpr std::string_view kSchedulersModule = "scheduler";

std::string_view type_name(settings::ScheduleType t) {
  switch (t) {
    case settings::ScheduleType::Daily:
      return "daily";
    case settings::ScheduleType::Weekly:
      return "weekly";
    case settings::ScheduleType::Monthly:
      return "monthly";
  }
  return "daily";
}

// tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 2 become March 2025.
chr::year_month_day local_date(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return chr::year_month_day{chr::year{tm.tm_year + 1900},
                             chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                             chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

// The instant of a local date and time when it exists: of two (the hour repeated when clocks go
// back) the earlier; none when the clocks jumped over it.
std::optional<std::time_t> local_instant(chr::sys_days day, unsigned hour, unsigned minute) {
  // Plain calendar arithmetic with no zone applied, so an hour past 23 carries over: hour 24,
  // minute 30 on 31 March becomes 00:30 on 1 April. most_recent_slot relies on this when it moves
  // a late time on.
  const auto at = chr::sys_seconds{day} + chr::hours{hour} + chr::minutes{minute};
  const auto date = chr::floor<chr::days>(at);
  const chr::year_month_day ymd{date};
  const chr::hh_mm_ss hms{at - date};
  std::optional<std::time_t> best;
  // The time is tried as standard and as daylight time, since a repeated hour is valid as both.
  // With a one-hour shift, a summer 12:00 taken as standard time reads back as 13:00 and is
  // dropped below.
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_hour = static_cast<int>(hms.hours().count());
    tm.tm_min = static_cast<int>(hms.minutes().count());
    tm.tm_isdst = isdst;
    // mktime normalizes its argument in place, so the requested fields are kept for the
    // comparison.
    std::tm want = tm;
    const std::time_t t = mktime(&tm);
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // A time the clocks jumped over reads back with another hour under both settings, which leaves
    // best empty.
    if (back.tm_year != want.tm_year || back.tm_mon != want.tm_mon ||
        back.tm_mday != want.tm_mday || back.tm_hour != want.tm_hour ||
        back.tm_min != want.tm_min || back.tm_sec != 0)
      continue;
    if (!best || t < *best) best = t;
  }
  return best;
}

bool day_qualifies(const settings::Schedule& s, chr::sys_days day) {
  switch (s.schedule_type) {
    case settings::ScheduleType::Daily:
      return true;
    case settings::ScheduleType::Weekly: {
      // iso_encoding runs from 1 for Monday to 7 for Sunday, so Sunday is looked up as 6. An empty
      // list matches no day.
      const unsigned weekday = chr::weekday{day}.iso_encoding() - 1;  // 0 = Monday
      return std::ranges::find(s.days, weekday) != s.days.end();
    }
    case settings::ScheduleType::Monthly: {
      if (!s.day_of_month || *s.day_of_month == 0) return false;
      const chr::year_month_day ymd{day};
      const unsigned last = static_cast<unsigned>(
          chr::year_month_day_last{ymd.year() / ymd.month() / chr::last}.day());
      // A day past the month's end falls on its last day: 31 matches 30 April, and 28 February in
      // 2025.
      return static_cast<unsigned>(ymd.day()) == std::min<unsigned>(*s.day_of_month, last);
    }
  }
  return false;
}

}  // namespace

// The scheduler held so far is ended before its channel is replaced. Without the self check,
// assigning a handle to itself would close its own channel.
SchedulerHandle& SchedulerHandle::operator=(SchedulerHandle&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// The channel is null after stop() or a move, so a handle that was moved from ends nothing.
SchedulerHandle::~SchedulerHandle() {
  if (channel_) channel_->close();
}

void SchedulerHandle::stop() {
  if (!channel_) return;
  // Closing rather than sending: the task takes a closing like a stop message, and a message
  // sent right after a wake-up cancelled the task's receive can be refused by this Boost's
  // channels, which would leave the scheduler running.
  channel_->close();
  // Makes a second stop() and the destructor do nothing.
  channel_.reset();
}

// Walks back from today and returns the first slot that falls on a qualifying day, exists and is
// not in the future. For a daily 14:00 looked at on Tuesday at 09:00, today's slot is still ahead,
// so the next step back finds Monday 14:00.
std::optional<std::int64_t> most_recent_slot(const settings::Schedule& schedule,
                                             chr::system_clock::time_point now) {
  const auto time = settings::parse_schedule_time(schedule.time);
  if (!time) return std::nullopt;
  const std::time_t now_t = chr::system_clock::to_time_t(now);
  const chr::sys_days today{local_date(now_t)};
  const int back = settings::schedule_look_back_days(schedule.schedule_type);
  // Both ends count: a look-back of n days examines n + 1 dates.
  for (int k = 0; k <= back; ++k) {
    const auto day = today - chr::days{k};
    if (!day_qualifies(schedule, day)) continue;
    std::optional<std::time_t> slot;
    // A time that does not exist moves on by whole hours: 02:30 on a night that jumps from 02:00
    // to 03:00 becomes 03:30. After two moves the day is given up.
    for (unsigned later = 0; later <= 2 && !slot; ++later)
      slot = local_instant(day, time->hour + later, time->minute);
    if (!slot) continue;
    if (chr::system_clock::from_time_t(*slot) > now) continue;
    return static_cast<std::int64_t>(*slot);
  }
  return std::nullopt;
}

bool should_run_now(const settings::Schedule& schedule,
                    const std::optional<std::string>& last_scheduled_run,
                    chr::system_clock::time_point now) {
  // Tested here as well because most_recent_slot gives none both for an unreadable time and for a
  // schedule without a recent slot, and only the first is logged as an error.
  if (!settings::parse_schedule_time(schedule.time)) {
    log::error(kSchedulersModule, "Invalid schedule time format", {{"time", schedule.time}});
    return false;
  }
  const auto slot = most_recent_slot(schedule, now);
  if (!slot) return false;
  // A stamp equal to the slot counts as served. For a slot on Monday at 14:00, a stamp from Sunday
  // is due and one from Monday 14:00:20 is not. A stamp that does not parse falls through to the
  // rule for no stamp.
  if (last_scheduled_run) {
    if (auto last = util::parse_rfc3339(*last_scheduled_run))
      return *last < util::Instant{*slot, 0};
  }
  const std::time_t now_t = chr::system_clock::to_time_t(now);
  // Keeps a job that has never run from catching up on an older day: a daily 14:00 first seen at
  // 09:00 waits for today's slot, while one first seen at 15:00 is due at once.
  return local_date(static_cast<std::time_t>(*slot)) == local_date(now_t);
}

bool check_due(const std::optional<std::string>& last_check, std::uint32_t every_days,
               chr::system_clock::time_point now) {
  if (!last_check) return true;
  const auto last = util::parse_rfc3339(*last_check);
  if (!last) return true;
  const auto elapsed = util::whole_seconds_between(*last, util::to_instant(now));
  // A stamp can lie ahead when the clock was set back; without this the check would wait until the
  // clock had caught up.
  if (elapsed < 0) return true;
  // Widened to 64 bits before multiplying, since a large day count would overflow 32 bits. 7 days
  // make 604,800 seconds, and 0 counts as 1 day, 86,400 seconds.
  return elapsed >= static_cast<std::int64_t>(std::max<std::uint32_t>(every_days, 1)) * 86'400;
}

bool queue_scheduled_backup(RunQueue& queue, std::string_view job_id) {
  const auto outcome = queue_backup(queue, job_id, "scheduled");
  if (is_accepted(outcome)) {
    log::info(kSchedulersModule, "Queued scheduled backup",
              {{"job_id", job_id}, {"outcome", outcome_name(outcome)}});
    return true;
  }
  log::warn(kSchedulersModule,
            "Scheduled backup could not be queued; it will be tried again on the next tick",
            {{"job_id", job_id}, {"outcome", outcome_name(outcome)}});
  // On false the scheduler leaves its stamp alone, so the same slot is still due at the next tick.
  return false;
}

bool queue_scheduled_check(RunQueue& queue, std::string_view job_id) {
  const auto outcome = queue_check(queue, job_id);
  if (is_accepted(outcome)) {
    log::info(kSchedulersModule, "Queued a check of this backup",
              {{"job_id", job_id}, {"outcome", outcome_name(outcome)}});
    return true;
  }
  log::warn(kSchedulersModule, "Check could not be queued; it will be tried again on the next tick",
            {{"job_id", job_id}, {"outcome", outcome_name(outcome)}});
  return false;
}

namespace {

// What a scheduler keeps of its job for its whole life.
struct SchedulerCopy {
  // start_job_scheduler fills these members by position. The two stamps have the same type, so
  // swapping them here would still compile and mix up backups and checks.
  std::string job_id;
  settings::Schedule schedule;
  std::optional<std::string> last_scheduled_run;
  std::optional<std::string> last_check;
  bool check_enabled = false;
  std::uint32_t every_days = 7;
};

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references would dangle.
Task<void> run_job_scheduler(SchedulerCopy copy, std::shared_ptr<RunQueue> queue,
                             std::shared_ptr<Timers> timers, std::shared_ptr<StopChannel> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto sleeper = timers->sleeper();
  for (;;) {
    // as_tuple turns the error of a closed channel into an ordinary result, so the receive wins
    // the race at once. Thrown as an exception it would count as a failure, and the operator would
    // go on waiting for the sleep.
    auto first = co_await (sleeper->sleep(kSchedulerTick) ||
                           stop->async_receive(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      log::info(kSchedulersModule, "Stopping scheduler", {{"job_id", copy.job_id}});
      co_return;
    }
    const auto now = timers->clock().now();
    // The order of the tests matters: a scheduler that runs only for checks never reads the
    // schedule's time, and the stamp moves only after the queue has accepted the run.
    if (copy.schedule.enabled && should_run_now(copy.schedule, copy.last_scheduled_run, now) &&
        queue_scheduled_backup(*queue, copy.job_id))
      copy.last_scheduled_run = stamp_now(timers->clock());
    if (copy.check_enabled && check_due(copy.last_check, copy.every_days, now) &&
        queue_scheduled_check(*queue, copy.job_id))
      copy.last_check = stamp_now(timers->clock());
  }
}

// Compares just the two fields a SchedulerCopy holds; a difference elsewhere does not restart the
// task.
bool check_settings_changed(const settings::VerificationSettings& a,
                            const settings::VerificationSettings& b) {
  return a.enabled != b.enabled || a.every_days != b.every_days;
}

}  // namespace

std::expected<SchedulerHandle, std::string> start_job_scheduler(
    const AppHandle& app, std::shared_ptr<Timers> timers, std::string_view job_id,
    const settings::Schedule& schedule, const std::optional<std::string>& last_scheduled_run,
    const std::optional<std::string>& last_check, const settings::VerificationSettings& check) {
  if (!schedule.enabled && !check.enabled)
    return std::unexpected(std::string("Nothing is scheduled for this job"));
  log::info(kSchedulersModule, "Starting job scheduler",
            {{"job_id", job_id},
             {"schedule_type", type_name(schedule.schedule_type)},
             {"time", schedule.time}});
  if (auto reason = settings::check_schedule(schedule))
    log::warn(kSchedulersModule, "This schedule can never come due: " + *reason,
              {{"job_id", job_id}, {"schedule_type", type_name(schedule.schedule_type)}});
  auto channel = std::make_shared<StopChannel>(app.tasks_executor(), 1);
  SchedulerCopy copy{std::string(job_id), schedule,      last_scheduled_run,
                     last_check,          check.enabled, check.every_days};
  // The channel is copied here and moved into the handle afterwards, so task and handle each own a
  // share; the two lines cannot change places.
  app.spawn(run_job_scheduler(std::move(copy), app.run_queue(), std::move(timers), channel));
  return SchedulerHandle(std::move(channel));
}

// start_job_scheduler does not look at job.enabled, so callers ask here first.
bool wants_scheduler(const settings::BackupJob& job) {
  return job.enabled && (job.schedule.enabled || job.verification.enabled);
}

void remove_scheduler(SchedulerState& state, std::string_view job_id) {
  if (auto handle = state.take(job_id)) handle->stop();
}

std::optional<std::string> start_scheduler_after_save(SchedulerState& state, const AppHandle& app,
                                                      std::shared_ptr<Timers> timers,
                                                      const settings::BackupJob& job) {
  auto handle =
      start_job_scheduler(app, std::move(timers), job.id, job.schedule, job.last_scheduled_run,
                          job.last_verification, job.verification);
  if (!handle) {
    log::warn(kSchedulersModule, "Could not start this job's scheduler",
              {{"job_id", job.id}, {"error", handle.error()}});
    return "The schedule could not be started: " + handle.error();
  }
  // Another save may have registered a scheduler since the caller looked; the job has one either
  // way, so this is no failure.
  if (auto extra = state.keep_unless_present(job.id, std::move(*handle))) extra->stop();
  return std::nullopt;
}

std::optional<std::string> update_job_scheduler(SchedulerState& state, const AppHandle& app,
                                                std::shared_ptr<Timers> timers,
                                                const std::optional<settings::BackupJob>& before,
                                                const settings::BackupJob& saved) {
  const bool registered = state.contains(saved.id);
  // With no earlier job to compare, a scheduler already registered under this id is restarted.
  const bool changed = !before || before->schedule != saved.schedule ||
                       check_settings_changed(before->verification, saved.verification);
  if (wants_scheduler(saved)) {
    if (!registered) return start_scheduler_after_save(state, app, std::move(timers), saved);
    if (!changed) return std::nullopt;
    // The old one must go first: keep_unless_present would otherwise keep it and the new one would
    // be stopped.
    remove_scheduler(state, saved.id);
    return start_scheduler_after_save(state, app, std::move(timers), saved);
  }
  if (registered) remove_scheduler(state, saved.id);
  return std::nullopt;
}

void start_schedulers_at_launch(SchedulerState& state, const AppHandle& app,
                                std::shared_ptr<Timers> timers) {
  const auto config = state::load_config();
  for (const auto& job : config.jobs) {
    if (!wants_scheduler(job)) continue;
    auto handle = start_job_scheduler(app, timers, job.id, job.schedule, job.last_scheduled_run,
                                      job.last_verification, job.verification);
    if (!handle) continue;
    // Here the newer scheduler wins, unlike after a save: if two jobs shared an id, the later
    // one's would stay.
    if (auto displaced = state.replace(job.id, std::move(*handle))) displaced->stop();
  }
}

}  // namespace tuckvault::runs
