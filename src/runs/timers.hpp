// Timers that tasks sleep on, behind one interface so that a test can run time by hand.
//
// Every wait of the triggers (the schedulers' minute, the watchers' 100 ms tick, the hold-back,
// the reminder's hours, the drive wait) is a Sleeper's sleep. The program uses system_timers():
// Asio steady timers and the machine's clocks. A test uses ManualTimers: time stands still until
// advance() moves it, and advance() fires the sleeps that fall due one deadline at a time, in
// order, waiting after each for the woken tasks to settle (to sleep again or to end), so what a
// test sees after advance() returns is what the program would have done in that time.
//
// A sleep is cancellable like any Asio operation: raced against a channel with `||`, the losing
// sleep is cancelled and leaves nothing behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runs/runtime.hpp"
#include "util/clock.hpp"

namespace tuckvault::runs {

using Duration = std::chrono::steady_clock::duration;

// The sleeps of one task. A task makes one and sleeps on it again and again.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Completes once `d` has passed on the timers' clock.
  virtual Task<void> sleep(Duration d) = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // The clock the sleeps are measured on, and the wall time tasks read.
  virtual const util::Clock& clock() const = 0;
  virtual std::unique_ptr<Sleeper> sleeper() = 0;
};

// Asio timers on the machine's clocks.
std::shared_ptr<Timers> system_timers();

// Time that moves only when told. Safe from any thread.
class ManualTimers final : public Timers,
                           public util::Clock,
                           public std::enable_shared_from_this<ManualTimers> {
 public:
  // Made with std::make_shared: its sleepers keep it alive.
  explicit ManualTimers(std::chrono::system_clock::time_point start);
  ~ManualTimers() override;

  const util::Clock& clock() const override { return *this; }
  std::unique_ptr<Sleeper> sleeper() override;

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves time forward by `by`, firing every sleep that falls due on the way, earliest first.
  // Returns the number of sleeps fired. A woken task that does not settle within `settle` (real
  // time) is left to go on by itself.
  std::uint64_t advance(Duration by, std::chrono::milliseconds settle = std::chrono::seconds(10));
  // Sets the wall time without firing anything (the clock set back or forward by the user).
  void set_wall(std::chrono::system_clock::time_point wall);
  // What is left of each pending sleep, shortest first.
  std::vector<Duration> pending() const;

 private:
  struct Waiter;
  friend class ManualSleeper;

  mutable std::mutex mutex_;
  std::condition_variable settled_cv_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Waiter>> waiting_;
  std::uint64_t unsettled_ = 0;  // sleepers woken that have not slept again or ended
};

}  // namespace tuckvault::runs
