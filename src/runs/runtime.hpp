// The task runtime of the run coordination: Boost.Asio.
//
//   - tasks are coroutines (Task<T>) on one io_context, run by a few threads that never block;
//   - timers are steady_timers; a task sleeps with sleep_for without holding a thread;
//   - a WakeSignal is a capacity-1 channel: a wake given while nobody waits is kept (one, not a
//     count), so a wake during a busy stretch is never lost and many wakes cost one extra look;
//   - blocking steps (files, processes, the credential store) go to the process's blocking pool
//     (state::blocking_pool()) through run_blocking, and the task waits for them without holding
//     a thread. run_blocking_within races a timer against the step: when the timer wins the task
//     goes on and the abandoned step keeps its pool thread until it returns by itself (the pool
//     is large, so a few hung steps cannot starve it);
//   - spawn starts a task from any thread and gives a JoinHandle; awaiting it yields the task's
//     result, or a TaskError when the task threw or was cancelled. Dropping the handle does not
//     stop the task.
//
// A lambda that owns what it captures (strings, records, shared pointers) is never built inside
// a co_await expression: GCC 12 destroys such a temporary twice. The task is made first and then
// awaited: `auto task = run_blocking([name] {...}); auto done = co_await std::move(task);`.
//
// An exception that leaves a task or a blocking step is what the rest of the program calls a
// panic: it ends that task only, and whoever awaits it gets the TaskError.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "state/operation.hpp"

namespace tuckvault::runs {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Why a task or a blocking step gave no result.
struct TaskError {
  enum class Kind { panicked, cancelled, timed_out };
  Kind kind;
  std::string reason;  // "it panicked: <what>", "it was cancelled", "it timed out"
};

namespace detail {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

TaskError panic_error(std::exception_ptr e);
TaskError cancelled_error();
TaskError timed_out_error();

// A result that one thread fills in and a task awaits: the slot, and a capacity-1 channel that
// says it is filled.
template <class T>
struct Slot {
  explicit Slot(const asio::any_io_executor& ex) : done(ex, 1) {}
  std::mutex mutex;
  std::optional<std::expected<T, TaskError>> result;
  DoneChannel done;

  void fill(std::expected<T, TaskError> r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(r));
    }
    done.try_send(boost::system::error_code{});
  }
  std::expected<T, TaskError> take() {
    std::lock_guard lock(mutex);
    return std::move(*result);
  }
};

template <class F>
using StepResult = std::invoke_result_t<F&>;

// Runs `step` and turns what it returns or throws into the slot's value.
template <class F>
void run_into(Slot<StepResult<F>>& slot, F& step) {
  try {
    if constexpr (std::is_void_v<StepResult<F>>) {
      step();
      slot.fill({});
    } else {
      slot.fill(step());
    }
  } catch (...) {
    slot.fill(std::unexpected(panic_error(std::current_exception())));
  }
}

}  // namespace detail

// One wake-up at most waits to be taken.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& ex) : channel_(ex, 1) {}

  // Gives the wake-up; when one is already pending this one merges into it. Any thread.
  void notify() { channel_.try_send(boost::system::error_code{}); }

  // Waits until a wake-up comes or `timeout` has passed; true when woken.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // Takes a pending wake-up without waiting; true when there was one. For tests and for code
  // that only wants to know.
  bool take_pending();

 private:
  detail::DoneChannel channel_;
};

// Sleeps on the current task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  // Waits for the task to end and yields its result, or why it gave none. Once only.
  Task<std::expected<T, TaskError>> join() {
    auto [ec] = co_await slot_->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(detail::cancelled_error());
    co_return slot_->take();
  }

  bool finished() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->result.has_value();
  }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

// Starts `task` on `ex`; callable from any thread.
template <class T>
JoinHandle<T> spawn_on(const asio::any_io_executor& ex, Task<T> task) {
  auto slot = std::make_shared<detail::Slot<T>>(ex);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [slot](std::exception_ptr e) {
      if (e)
        slot->fill(std::unexpected(detail::panic_error(e)));
      else
        slot->fill({});
    });
  } else {
    asio::co_spawn(ex, std::move(task), [slot](std::exception_ptr e, T value) {
      if (e)
        slot->fill(std::unexpected(detail::panic_error(e)));
      else
        slot->fill(std::move(value));
    });
  }
  return JoinHandle<T>(std::move(slot));
}

// Runs `step` on the blocking pool and waits for it without holding the task's thread.
template <class F>
Task<std::expected<detail::StepResult<F>, TaskError>> run_blocking(
    F step, asio::any_io_executor pool = state::blocking_pool().get_executor()) {
  using R = detail::StepResult<F>;
  auto slot = std::make_shared<detail::Slot<R>>(co_await asio::this_coro::executor);
  asio::post(pool, [slot, step = std::move(step)]() mutable { detail::run_into(*slot, step); });
  auto [ec] = co_await slot->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(detail::cancelled_error());
  co_return slot->take();
}

// Runs `step` on a thread of its own and waits for it without holding the task's thread: for
// work that can block for very long (a source's staging can wait an hour), which must hold
// neither a runtime thread nor one of the blocking pool's.
template <class F>
Task<std::expected<detail::StepResult<F>, TaskError>> run_on_own_thread(F step) {
  using R = detail::StepResult<F>;
  auto slot = std::make_shared<detail::Slot<R>>(co_await asio::this_coro::executor);
  std::thread([slot, step = std::move(step)]() mutable { detail::run_into(*slot, step); }).detach();
  auto [ec] = co_await slot->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(detail::cancelled_error());
  co_return slot->take();
}

// run_blocking that gives up after `timeout`: the task then gets timed_out and goes on, and the
// step runs to its end on its own thread, its result dropped.
template <class F>
Task<std::expected<detail::StepResult<F>, TaskError>> run_blocking_within(
    std::chrono::steady_clock::duration timeout, F step,
    asio::any_io_executor pool = state::blocking_pool().get_executor()) {
  using namespace asio::experimental::awaitable_operators;
  using R = detail::StepResult<F>;
  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<detail::Slot<R>>(ex);
  asio::post(pool, [slot, step = std::move(step)]() mutable { detail::run_into(*slot, step); });
  asio::steady_timer timer(ex, timeout);
  // Both sides can be cancelled, so the race ends as soon as either does; the step itself is
  // not part of it.
  auto first = co_await (slot->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected(detail::timed_out_error());
  co_return slot->take();
}

// The io_context and the threads that run its tasks.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2);
  // Stops the tasks and joins the task threads (they never block, so this ends).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return spawn_on(executor(), std::move(task));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Ends the process with `code`: standard output and error are flushed (log lines are written
// unbuffered as they happen), and no destructor runs, so no thread is joined — a blocking step
// that hangs cannot hold the exit up.
[[noreturn]] void leave_process(int code);

}  // namespace tuckvault::runs
