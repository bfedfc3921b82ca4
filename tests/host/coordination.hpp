// The run coordination that `start_run_coordination` (ops_queue.cpp) builds, for the ops of
// other files that drive it or run work under it. Both throw (answered as the op's error) before
// it is built.
#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runs/app.hpp"
#include "runs/runtime.hpp"
#include "util/clock.hpp"

namespace tuckvault::host {
const runs::AppHandle& coordination_app();
runs::Runtime& coordination_runtime();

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
