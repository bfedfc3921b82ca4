/*
 * Supplies sleeps that run on real Asio timers, and sleeps that end when a caller moves a
 * hand-driven clock. In the manual kind, a sleeper files a waiter under its deadline and blocks on
 * the waiter's channel; advance() takes due waiters out, marks them, sends on their channels and
 * waits until each sleeper has slept again or been destroyed. One mutex guards the deadlines, the
 * clocks and the count of unsettled sleepers.
 */
#include "runs/timers.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <utility>

namespace tuckvault::runs {

namespace {

class SystemSleeper final : public Sleeper {
 public:
  Task<void> sleep(Duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple hands the error back as a value, so a cancelled wait does not throw here and
    // sleep() ends as it does after a full wait.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

class SystemTimers final : public Timers {
 public:
  const util::Clock& clock() const override { return util::system_clock(); }
  std::unique_ptr<Sleeper> sleeper() override { return std::make_unique<SystemSleeper>(); }
};

}  // namespace

std::shared_ptr<Timers> system_timers() {
  static const auto timers = std::make_shared<SystemTimers>();
  return timers;
}

struct ManualTimers::Waiter {
  // Room for one message lets advance() send before the sleeper has begun to receive: sleep()
  // drops the lock between filing the waiter and waiting on it.
  explicit Waiter(const asio::any_io_executor& ex) : done(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  bool* woken = nullptr;  // the owning sleeper's mark, set when the deadline fires
  bool fired = false;
};

// All of its state is guarded by the timers' lock.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(std::shared_ptr<ManualTimers> timers) : timers_(std::move(timers)) {}
  ~ManualSleeper() override {
    bool was = false;
    {
      std::lock_guard lock(timers_->mutex_);
      // Takes out a deadline still on file, so that advance() cannot write through the waiter's
      // pointer to a destroyed woken_.
      if (current_) erase(current_);
      was = std::exchange(woken_, false);
      // advance() zeroes the count when settling times out, so a late sleeper may find 0 here; the
      // test keeps the unsigned count from wrapping.
      if (was && timers_->unsettled_ > 0) --timers_->unsettled_;
    }
    if (was) timers_->settled_cv_.notify_all();
  }

  Task<void> sleep(Duration d) override {
    auto w = std::make_shared<ManualTimers::Waiter>(co_await asio::this_coro::executor);
    w->woken = &woken_;
    bool was = false;
    {
      std::lock_guard lock(timers_->mutex_);
      current_ = w;
      timers_->waiting_.emplace(timers_->steady_ + d, w);
      // Settling comes after the new deadline is filed, under the same lock, so advance() sees
      // that deadline when it looks for the next one.
      was = std::exchange(woken_, false);
      if (was && timers_->unsettled_ > 0) --timers_->unsettled_;
    }
    if (was) timers_->settled_cv_.notify_all();
    auto [ec] = co_await w->done.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lock(timers_->mutex_);
    if (current_ == w) current_.reset();
    // Cancelled: the sleep lost a race and leaves no deadline behind.
    if (!w->fired) erase(w);
  }

 private:
  void erase(const std::shared_ptr<ManualTimers::Waiter>& w) {
    for (auto it = timers_->waiting_.begin(); it != timers_->waiting_.end(); ++it)
      if (it->second == w) {
        timers_->waiting_.erase(it);
        return;
      }
  }

  std::shared_ptr<ManualTimers> timers_;
  std::shared_ptr<ManualTimers::Waiter> current_;
  bool woken_ = false;
};

ManualTimers::ManualTimers(std::chrono::system_clock::time_point start) : wall_(start) {}
ManualTimers::~ManualTimers() = default;

std::unique_ptr<Sleeper> ManualTimers::sleeper() {
  // shared_from_this() throws std::bad_weak_ptr if no shared_ptr owns this object.
  return std::make_unique<ManualSleeper>(shared_from_this());
}

std::chrono::system_clock::time_point ManualTimers::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualTimers::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// With steady_ at 0 and a task that sleeps 100 ms over and over, advance(250 ms) fires at 100 and
// 200, finds the next deadline at 300, moves the clocks on to 250 and returns 2.
std::uint64_t ManualTimers::advance(Duration by, std::chrono::milliseconds settle) {
  std::uint64_t fired = 0;
  std::unique_lock lock(mutex_);
  const auto target = steady_ + by;
  for (;;) {
    auto first = waiting_.begin();
    if (first == waiting_.end() || first->first > target) {
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(target - steady_);
      steady_ = target;
      return fired;
    }
    const auto at = first->first;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(at - steady_);
    steady_ = at;
    std::vector<std::shared_ptr<Waiter>> due;
    while (!waiting_.empty() && waiting_.begin()->first == at) {
      due.push_back(std::move(waiting_.begin()->second));
      waiting_.erase(waiting_.begin());
    }
    for (auto& w : due) {
      w->fired = true;
      *w->woken = true;
      ++unsettled_;
      ++fired;
    }
    for (auto& w : due) w->done.try_send(boost::system::error_code{});
    // Waiting releases the mutex, which the woken tasks need in order to file their next sleep or
    // end.
    settled_cv_.wait_for(lock, settle, [&] { return unsettled_ == 0; });
    unsettled_ = 0;
  }
}

// Deadlines are kept on steady_, so a new wall time brings no sleep nearer.
void ManualTimers::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::vector<Duration> ManualTimers::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<Duration> left;
  for (const auto& [at, w] : waiting_) left.push_back(at - steady_);
  return left;
}

}  // namespace tuckvault::runs
