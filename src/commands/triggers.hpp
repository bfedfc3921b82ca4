// Starting, stopping and listing the jobs' folder watchers and schedulers by hand. The running
// ones are registered by job id in WatcherState and SchedulerState; a start leaves a registered
// one untouched (it keeps the settings it was started with), and every stop here is the plain
// stop, which drops changes a watcher noticed but had not queued yet. A stop waits only until
// the watcher or scheduler has been told, never for its task to end.
#pragma once

#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

runs::Task<Reply> start_scheduler(const Context& cx, std::string job_id);
// Any id is accepted: the settings are not read.
runs::Task<Reply> stop_scheduler(const Context& cx, std::string job_id);

runs::Task<Reply> start_watching_job(const Context& cx, std::string job_id);
// Any id is accepted: the settings are not read.
runs::Task<Reply> stop_watching_job(const Context& cx, std::string job_id);

// The ids with a registered watcher, also one whose task has since ended by itself.
runs::Task<Reply> get_watching_jobs(const Context& cx);

// A watcher for every enabled auto-sync job that has none; one that fails to start is passed
// over without a word.
runs::Task<Reply> start_all_watchers(const Context& cx);

}  // namespace tuckvault::commands
