// The overdue reminder: once an hour, each enabled job that has gone past its limit without a
// complete backup is told about, in the window and on the desktop and, when the job names a
// Home Assistant notify target, as a Home Assistant notice. A job is told at most once a day
// while it stays overdue; what was told is kept in memory only, so a restart may tell again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runs/app.hpp"
#include "runs/timers.hpp"
#include "settings/job.hpp"
#include "util/time_text.hpp"

namespace tuckvault::runs {

inline constexpr auto kOverdueFirstWait = std::chrono::seconds(600);
inline constexpr auto kOverduePassWait = std::chrono::seconds(3'600);
inline constexpr std::int64_t kOverdueRepeatSecs = 86'400;

// The job's limit in days, or none (never reminded): stale_after_days when set (0: none), else 10
// for a job with sources or a destination_uuid, else none.
std::optional<std::uint32_t> effective_stale_after_days(const settings::BackupJob& job);

struct StaleJob {
  std::string job_id;
  std::string job_name;
  std::string message;
  bool operator==(const StaleJob&) const = default;
};

// Job id → when it was last reminded.
using LastReminded = std::unordered_map<std::string, util::Instant>;

// The overdue jobs of this pass in settings order; updates `last_reminded`. `first_runs` maps a
// job id to its earliest history start as RFC 3339 text.
std::vector<StaleJob> stale_jobs(std::span<const settings::BackupJob> jobs,
                                 const std::map<std::string, std::string>& first_runs,
                                 LastReminded& last_reminded, util::Instant now);

// Sends a job's Home Assistant notice (title: the job's name) without waiting for it; the
// integration resolves the job's notify target and does nothing for a job without one.
using HomeAssistantNoticeHook = std::function<void(
    const settings::BackupJob& job, std::string_view title, std::string_view message)>;

// The reminder's task: first pass 600 s after start, then a pass 3,600 s after the end of each.
Task<void> remind_overdue_jobs(AppHandle app, std::shared_ptr<Timers> timers,
                               HomeAssistantNoticeHook home_assistant);

}  // namespace tuckvault::runs
