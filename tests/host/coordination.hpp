// The run coordination that `start_run_coordination` (ops_queue.cpp) builds, for the ops of
// other files that drive it or run work under it, and the rest of the host's one set of managed
// state. coordination_app and coordination_runtime throw (answered as the op's error) before it
// is built; the commands build it with the program's settings when no op has yet.
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "backup/ransomware_wait.hpp"
#include "runs/app.hpp"
#include "runs/folder_watch.hpp"
#include "runs/runtime.hpp"
#include "runs/schedulers.hpp"
#include "util/clock.hpp"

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

// The clock the run coordination reads (its stamps, the key fetch's back-off): the test clock
// once `start_test_clock` has made one (ops_triggers.cpp), the machine's until then.
std::shared_ptr<const util::Clock> coordination_clock();

// The stand-ins the run coordination's key fetch is given (ops_key_fetch.cpp): the credential
// store it asks, and its key-file step.
std::shared_ptr<platform::CredentialStore> key_fetch_credential_store();
runs::KeyFileStep key_fetch_key_file_step();

// Waits on the host's thread for a task of the runtime; a task that threw is the op's error.
template <class T>
T run_to_end(runs::Task<T> task) {
  auto handle = coordination_runtime().spawn(std::move(task));
  std::promise<std::expected<T, runs::TaskError>> done;
  auto future = done.get_future();
  coordination_runtime().spawn(
      [](runs::JoinHandle<T> h,
         std::promise<std::expected<T, runs::TaskError>> p) -> runs::Task<void> {
        p.set_value(co_await h.join());
      }(std::move(handle), std::move(done)));
  auto result = future.get();
  if (!result) throw std::runtime_error(result.error().reason);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tuckvault::host
