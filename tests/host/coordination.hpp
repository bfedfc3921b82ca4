// The run coordination that `start_run_coordination` (ops_queue.cpp) builds, for the ops of
// other files that drive it or run work under it, and the rest of the host's one set of managed
// state. coordination_app and coordination_runtime throw (answered as the op's error) before it
// is built; the commands build it with the program's settings when no op has yet.
#pragma once

#include <memory>

#include "backup/ransomware_wait.hpp"
#include "runs/app.hpp"
#include "runs/folder_watch.hpp"
#include "runs/runtime.hpp"
#include "runs/schedulers.hpp"

namespace tuckvault::host {
const runs::AppHandle& coordination_app();
runs::Runtime& coordination_runtime();
// The coordination, started as start_run_coordination with no arguments starts it when it has
// not been started yet.
const runs::AppHandle& started_coordination_app();

// Never freed: the host leaves through _Exit.
inline const std::shared_ptr<runs::WatcherState>& host_watchers() {
  static const auto* state =
      new std::shared_ptr<runs::WatcherState>(std::make_shared<runs::WatcherState>());
  return *state;
}
inline const std::shared_ptr<runs::SchedulerState>& host_schedulers() {
  static const auto* state =
      new std::shared_ptr<runs::SchedulerState>(std::make_shared<runs::SchedulerState>());
  return *state;
}
inline const std::shared_ptr<backup::RansomwareWaitState>& host_ransomware_waits() {
  static const auto* state = new std::shared_ptr<backup::RansomwareWaitState>(
      std::make_shared<backup::RansomwareWaitState>());
  return *state;
}
}  // namespace tuckvault::host
