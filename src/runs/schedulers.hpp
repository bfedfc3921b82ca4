// The schedulers: one task per job whose schedule or scheduled check is on. It wakes once a
// minute and queues a scheduled backup when the schedule's most recent slot has not been served,
// and a scheduled check when the last one is old enough. It never runs anything itself.
//
// A scheduler works from its own copy of the job taken when it starts and never reads the
// settings again; when it queues a run it stamps its copy with the time, so a slot is not queued
// twice while the run waits. The stored stamps are written by the runs themselves. A save that
// changes the schedule or the check settings restarts the job's scheduler, so a scheduler never
// goes on with settings the user has since changed.
//
// Times of day are local: the C library's view of the zone (TZ) decides, including the days the
// clocks change.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/app.hpp"
#include "runs/handle_registry.hpp"
#include "runs/queue.hpp"
#include "runs/timers.hpp"
#include "settings/job.hpp"
#include "settings/schedule.hpp"

namespace tuckvault::runs {

inline constexpr auto kSchedulerTick = std::chrono::seconds(60);

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The one sender of a scheduler's stop channel. Dropping it closes the channel, which ends the
// task like a stop message.
class SchedulerHandle {
 public:
  explicit SchedulerHandle(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  SchedulerHandle(SchedulerHandle&&) noexcept = default;
  SchedulerHandle& operator=(SchedulerHandle&& other) noexcept;
  SchedulerHandle(const SchedulerHandle&) = delete;
  SchedulerHandle& operator=(const SchedulerHandle&) = delete;
  ~SchedulerHandle();

  // Ends the task: closes the channel, which the task takes as its stop message.
  void stop();

 private:
  std::shared_ptr<StopChannel> channel_;
};

// The running schedulers by job id; the lock is held only to insert, look up or remove.
struct SchedulerState : HandleRegistry<SchedulerHandle> {};

// Whether the schedule's most recent slot not later than `now` is unserved: the stamp is earlier
// than the slot, or, with no stamp that reads, the slot lies today. A time that does not read
// logs "Invalid schedule time format" and answers false.
bool should_run_now(const settings::Schedule& schedule,
                    const std::optional<std::string>& last_scheduled_run,
                    std::chrono::system_clock::time_point now);

// The most recent slot not later than `now`, as seconds since the epoch; none when the schedule
// has none in its look-back or its time does not read.
std::optional<std::int64_t> most_recent_slot(const settings::Schedule& schedule,
                                             std::chrono::system_clock::time_point now);

// Whether a scheduled check is due: no stamp, one that does not read, one in the future, or
// max(every_days, 1) days old or older.
bool check_due(const std::optional<std::string>& last_check, std::uint32_t every_days,
               std::chrono::system_clock::time_point now);

// Queue and log; true when accepted.
bool queue_scheduled_backup(RunQueue& queue, std::string_view job_id);
bool queue_scheduled_check(RunQueue& queue, std::string_view job_id);

// Starts the job's scheduler (the first look comes one tick after), or "Nothing is scheduled
// for this job" when neither the schedule nor the check is on. A schedule that can never come
// due is logged as a warning and started anyway.
[[nodiscard]] std::expected<SchedulerHandle, std::string> start_job_scheduler(
    const AppHandle& app, std::shared_ptr<Timers> timers, std::string_view job_id,
    const settings::Schedule& schedule, const std::optional<std::string>& last_scheduled_run,
    const std::optional<std::string>& last_check, const settings::VerificationSettings& check);

// Enabled, and its schedule or its scheduled check on.
bool wants_scheduler(const settings::BackupJob& job);

// Takes the job's scheduler out of the registry and stops it.
void remove_scheduler(SchedulerState& state, std::string_view job_id);

// After a save of a job that wants a scheduler: starts one and registers it unless another was
// registered meanwhile (then the new one is stopped). A failure is logged and returned as
// "The schedule could not be started: " + the error.
std::optional<std::string> start_scheduler_after_save(SchedulerState& state, const AppHandle& app,
                                                      std::shared_ptr<Timers> timers,
                                                      const settings::BackupJob& job);

// What a save does to the job's scheduler: starts one when wanted and none runs, restarts it
// when the schedule or the check settings (on/off, every_days) changed, stops it when no longer
// wanted. `before` is the job as it was, none for a new job. Returns a warning for the reply.
std::optional<std::string> update_job_scheduler(SchedulerState& state, const AppHandle& app,
                                                std::shared_ptr<Timers> timers,
                                                const std::optional<settings::BackupJob>& before,
                                                const settings::BackupJob& saved);

// Starts a scheduler for every enabled job that wants one, in settings order; a displaced
// handle is dropped, a failed start skipped. Reads the settings: blocking.
void start_schedulers_at_launch(SchedulerState& state, const AppHandle& app,
                                std::shared_ptr<Timers> timers);

}  // namespace tuckvault::runs
