// The task runtime of the run coordination: Boost.Asio.
//
//   - tasks are coroutines (Task<T>) on one io_context, run by a few threads that never block;
//   - timers are steady_timers; a task sleeps with sleep_for without holding a thread;
//   - a WakeSignal keeps a wake given while nobody waits (one, not a count), so a wake during a
//     busy stretch is never lost and many wakes cost one extra look;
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
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runs/long_steps.hpp"
#include "state/operation.hpp"

namespace tuckvault::runs {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// Why a task or a blocking step gave no result. Every task and blocking step gets a number of
// its own when it starts (one counter for the process), which the reason names, so a user who
// reports a broken step names that step:
//   "task 12 was cancelled", "task 12 panicked" (it threw something that is not an exception
//   with a text), "task 12 panicked with message \"disk gone\"" (the text quoted, with quotes,
//   backslashes and control characters escaped), "task 12 timed out".
struct TaskError {
  enum class Kind { panicked, cancelled, timed_out };
  Kind kind;
  std::uint64_t task;
  std::string reason;
};

// The number of a task or blocking step about to start: 1, 2, 3, … in the order asked.
std::uint64_t next_task_number();

namespace detail {

TaskError panic_error(std::exception_ptr e, std::uint64_t task);
TaskError cancelled_error(std::uint64_t task);
TaskError timed_out_error(std::uint64_t task);

// The tasks of one execution context that are parked on slots. A blocking step may outlive the
// runtime that started it (the process pool outlives every runtime, and a hung step is never
// joined), so a slot must not hold a task's handler past its context: when the context shuts
// down, the service below destroys the parked tasks while the context's scheduler still stands,
// as the context's own services do with theirs, and a step that ends later finds nobody to wake.
class SlotBase;

struct WaitRegistry {
  std::mutex mutex;
  bool open = true;
  std::unordered_set<SlotBase*> parked;
};

class WaitRegistryService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitRegistryService(asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<WaitRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override;
  std::shared_ptr<WaitRegistry> registry_ = std::make_shared<WaitRegistry>();
};

// Becomes ready once, from any thread, and wakes the one task that waits for it. The wait is an
// asynchronous operation of its own (not a channel, whose service would be gone when a late step
// touched it) and can be cancelled, so it can be raced against a timer.
class SlotBase : public std::enable_shared_from_this<SlotBase> {
 public:
  SlotBase() = default;
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;
  ~SlotBase();

  // Completes with no error once the slot is ready, or with operation_aborted when cancelled.
  // The slot must be owned by a shared_ptr.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(std::move(handler)); }, token);
  }

 protected:
  // Held while the slot's value is read or written; set_ready is called with it held.
  mutable std::mutex mutex_;
  // Marks the slot ready; the caller then calls wake_parked(). Returns false when it already was.
  bool set_ready() {
    if (ready_) return false;
    ready_ = true;
    return true;
  }
  void wake_parked(boost::system::error_code ec);

 private:
  friend class WaitRegistryService;
  using Wake = std::move_only_function<void(boost::system::error_code)>;

  template <class Handler>
  void park(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    auto registry =
        asio::use_service<WaitRegistryService>(asio::query(ex, asio::execution::context))
            .registry();
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    // Calling it posts the handler to the task's executor; it never runs the task inline.
    Wake wake = [h = std::move(handler),
                 work = std::move(work)](boost::system::error_code ec) mutable {
      auto on = work;
      asio::post(on,
                 [h = std::move(h), ec, work = std::move(work)]() mutable { std::move(h)(ec); });
    };
    std::lock_guard registry_lock(registry->mutex);
    std::lock_guard lock(mutex_);
    if (ready_ || !registry->open) {
      wake(ready_ ? boost::system::error_code{} : asio::error::operation_aborted);
      return;
    }
    waiter_ = std::move(wake);
    waiter_registry_ = registry;
    registry->parked.insert(this);
    if (cancel.is_connected()) cancel.template emplace<Canceller>(Canceller{weak_from_this()});
  }

  struct Canceller {
    std::weak_ptr<SlotBase> slot;
    void operator()(asio::cancellation_type_t) {
      if (auto s = slot.lock()) s->wake_parked(asio::error::operation_aborted);
    }
  };

  bool ready_ = false;
  Wake waiter_;
  std::shared_ptr<WaitRegistry> waiter_registry_;
};

// A result that one thread fills in and a task awaits.
template <class T>
class Slot : public SlotBase {
 public:
  // The first value stays; later ones are dropped.
  void fill(std::expected<T, TaskError> r) {
    {
      std::lock_guard lock(mutex_);
      if (!set_ready()) return;
      result_.emplace(std::move(r));
    }
    wake_parked({});
  }
  [[nodiscard]] std::expected<T, TaskError> take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }
  bool filled() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

 private:
  std::optional<std::expected<T, TaskError>> result_;
};

template <class F>
using StepResult = std::invoke_result_t<F&>;

// Runs `step` (numbered `task`) and turns what it returns or throws into the slot's value.
template <class F>
void run_into(Slot<StepResult<F>>& slot, F& step, std::uint64_t task) {
  try {
    if constexpr (std::is_void_v<StepResult<F>>) {
      step();
      slot.fill({});
    } else {
      slot.fill(step());
    }
  } catch (...) {
    slot.fill(std::unexpected(panic_error(std::current_exception(), task)));
  }
}

}  // namespace detail

// One wake-up at most waits to be taken, by one waiting task at a time.
class WakeSignal {
 public:
  WakeSignal() = default;

  // Gives the wake-up; when one is already pending this one merges into it. Any thread.
  void notify();

  // Waits until a wake-up comes or `timeout` has passed; true when woken. A wake-up that comes
  // as the time runs out is taken, never dropped.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);

  // Takes a pending wake-up without waiting; true when there was one. For tests and for code
  // that only wants to know.
  bool take_pending();

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<detail::Slot<bool>> waiting_;  // filled by the wake-up a task waits for
};

// Sleeps on the current task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

template <class T>
class JoinHandle {
 public:
  JoinHandle(std::shared_ptr<detail::Slot<T>> slot, std::uint64_t task)
      : slot_(std::move(slot)), task_(task) {}

  // Waits for the task to end and yields its result, or why it gave none. Once only.
  Task<std::expected<T, TaskError>> join() {
    auto [ec] = co_await slot_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(detail::cancelled_error(task_));
    co_return slot_->take();
  }

  bool finished() const { return slot_->filled(); }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
  std::uint64_t task_;
};

// Starts `task` on `ex`; callable from any thread.
template <class T>
JoinHandle<T> spawn_on(const asio::any_io_executor& ex, Task<T> task) {
  auto slot = std::make_shared<detail::Slot<T>>();
  const std::uint64_t number = next_task_number();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [slot, number](std::exception_ptr e) {
      if (e)
        slot->fill(std::unexpected(detail::panic_error(e, number)));
      else
        slot->fill({});
    });
  } else {
    asio::co_spawn(ex, std::move(task), [slot, number](std::exception_ptr e, T value) {
      if (e)
        slot->fill(std::unexpected(detail::panic_error(e, number)));
      else
        slot->fill(std::move(value));
    });
  }
  return JoinHandle<T>(std::move(slot), number);
}

// Runs `step` on the blocking pool and waits for it without holding the task's thread.
template <class F>
Task<std::expected<detail::StepResult<F>, TaskError>> run_blocking(
    F step, asio::any_io_executor pool = state::blocking_pool().get_executor()) {
  using R = detail::StepResult<F>;
  auto slot = std::make_shared<detail::Slot<R>>();
  const std::uint64_t number = next_task_number();
  asio::post(pool, [slot, step = std::move(step), number]() mutable {
    detail::run_into(*slot, step, number);
  });
  auto [ec] = co_await slot->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(detail::cancelled_error(number));
  co_return slot->take();
}

// Runs `step` on a thread of its own (see long_steps.hpp) and waits for it without holding the
// task's thread: for work that can block for very long (a backup run, a source's staging that
// can wait an hour), which must hold neither a runtime thread nor one of the blocking pool's.
template <class F>
Task<std::expected<detail::StepResult<F>, TaskError>> run_on_own_thread(
    F step, LongStep kind = LongStep::run) {
  using R = detail::StepResult<F>;
  auto slot = std::make_shared<detail::Slot<R>>();
  const std::uint64_t number = next_task_number();
  LongStepThreads::process().run(
      [slot, step = std::move(step), number]() mutable {
        detail::run_into(*slot, step, number);
        note_work_done();  // a run started by no command (a queued backup) counts too
      },
      kind);
  auto [ec] = co_await slot->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(detail::cancelled_error(number));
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
  auto slot = std::make_shared<detail::Slot<R>>();
  const std::uint64_t number = next_task_number();
  asio::post(pool, [slot, step = std::move(step), number]() mutable {
    detail::run_into(*slot, step, number);
  });
  asio::steady_timer timer(ex, timeout);
  // Both sides can be cancelled, so the race ends as soon as either does; the step itself is
  // not part of it.
  auto first = co_await (slot->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return std::unexpected(detail::timed_out_error(number));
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
// that hangs cannot hold the exit up. Programs still running for the sources are killed first
// (util/children.hpp).
[[noreturn]] void leave_process(int code);

}  // namespace tuckvault::runs
