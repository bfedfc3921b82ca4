// Work handed to an executor that never makes anyone wait for a thread.
//
// A Task is a piece of work posted to an executor whose result is taken later. Whoever takes the
// result first while nobody has started the work runs it on their own thread; only work that is
// already running on another thread is ever waited for. So a thread of a pool can take results
// of work it posted to that same pool without any risk of deadlock, however busy the pool is:
// nothing waits on work that sits queued behind it.
//
// A WorkQueue runs the tasks given to it on at most `width` threads of its executor at once, in
// the order they were given: up to `width` drains are posted, each taking the next task that
// nobody has started until the queue is empty. It keeps the side-by-side limits of long work (the
// copy workers, the listing threads) on the shared blocking pool. A taker that finds its task not
// started runs it on its own thread, as it would otherwise sit waiting.
//
// A Task that is dropped before anyone started it is never run; one that is running is waited
// for. So the work may refer to what outlives its Task, and nothing more.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tuckvault::util {

namespace detail {

// The part of a task that the executor's handler, the queue and the taker share.
class TaskCore {
 public:
  virtual ~TaskCore() = default;

  // Runs the work here unless somebody has claimed it already; true when it ran here.
  bool run_if_unclaimed() {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true)) return false;
    run();
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    return true;
  }
  // Claims the work so that nobody runs it; true when it had not started.
  bool drop_if_unclaimed() {
    bool expected = false;
    if (!claimed_.compare_exchange_strong(expected, true)) return false;
    forget();
    return true;
  }
  void wait_until_done() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_; });
  }

 protected:
  virtual void run() = 0;
  virtual void forget() = 0;

 private:
  std::atomic<bool> claimed_{false};
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  explicit TaskState(std::function<T()> work) : work_(std::move(work)) {}

  T take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*result_);
  }

 private:
  void run() override {
    try {
      if constexpr (std::is_void_v<T>) {
        work_();
        result_.emplace();
      } else {
        result_.emplace(work_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    work_ = nullptr;
  }
  void forget() override { work_ = nullptr; }

  std::function<T()> work_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      settle();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { settle(); }

  // Posts `work` to `executor`.
  template <class F>
  static Task post(const boost::asio::any_io_executor& executor, F work) {
    Task task(std::function<T()>(std::move(work)));
    boost::asio::post(executor, [core = task.core()] { core->run_if_unclaimed(); });
    return task;
  }

  bool valid() const { return state_ != nullptr; }

  // The work's result: run here when nobody has started it, else waited for. Once only.
  T get() {
    auto state = std::move(state_);
    if (!state->run_if_unclaimed()) state->wait_until_done();
    return state->take();
  }

 private:
  friend class WorkQueue;
  explicit Task(std::function<T()> work)
      : state_(std::make_shared<detail::TaskState<T>>(std::move(work))) {}
  std::shared_ptr<detail::TaskCore> core() const { return state_; }

  // A task given up: never run when not started, else waited for.
  void settle() {
    if (state_ && !state_->drop_if_unclaimed()) state_->wait_until_done();
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

class WorkQueue {
 public:
  WorkQueue(boost::asio::any_io_executor executor, std::size_t width)
      : shared_(std::make_shared<Shared>(std::move(executor), width == 0 ? 1 : width)) {}
  WorkQueue(WorkQueue&&) noexcept = default;
  WorkQueue& operator=(WorkQueue&&) = delete;
  // Lanes still lingering for more work leave at once; work already given is still run.
  ~WorkQueue() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->more.notify_all();
  }

  template <class F>
  auto submit(F work) -> Task<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    Task<T> task(std::function<T()>(std::move(work)));
    bool post_drain = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->waiting.push_back(task.core());
      if (shared_->draining < shared_->width) {
        ++shared_->draining;
        post_drain = true;
      }
    }
    if (post_drain)
      boost::asio::post(shared_->executor, [shared = shared_] { drain(*shared); });
    else
      shared_->more.notify_one();
    return task;
  }

 private:
  struct Shared {
    Shared(boost::asio::any_io_executor ex, std::size_t w) : executor(std::move(ex)), width(w) {}
    boost::asio::any_io_executor executor;
    const std::size_t width;
    std::mutex mutex;
    std::deque<std::shared_ptr<detail::TaskCore>> waiting;
    std::size_t draining = 0;
    std::condition_variable more;
    bool closed = false;
  };

  // How long a lane waits for more work before it hands its thread back. Work that comes one
  // small piece at a time (the copy of one small file after another) would otherwise post a new
  // lane for nearly every piece and pay a thread's wake-up each time, while the taker, finding
  // its piece not started, did the work itself one piece after another.
  static constexpr std::chrono::microseconds kLinger{2000};

  static void drain(Shared& shared) {
    for (;;) {
      std::shared_ptr<detail::TaskCore> next;
      {
        std::unique_lock lock(shared.mutex);
        if (shared.waiting.empty() && !shared.closed)
          shared.more.wait_for(lock, kLinger,
                               [&] { return !shared.waiting.empty() || shared.closed; });
        if (shared.waiting.empty()) {
          --shared.draining;
          return;
        }
        next = std::move(shared.waiting.front());
        shared.waiting.pop_front();
      }
      next->run_if_unclaimed();
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace tuckvault::util
