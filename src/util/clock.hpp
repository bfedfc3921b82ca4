// The one place the core reads the time. Everything else asks a Clock, so that a test can set
// the time and long work can be given the clock of the operation it belongs to.
#pragma once

#include <chrono>

namespace tuckvault::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what is written in records and shown to the user.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time: for durations and time-outs, never shown.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The machine's clocks.
const Clock& system_clock();

// A clock that stands still until it is moved: for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = {}) : wall_(start) {}
  std::chrono::system_clock::time_point now() const override { return wall_; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady_; }
  void advance(std::chrono::nanoseconds by) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }
  void set(std::chrono::system_clock::time_point wall) { wall_ = wall; }

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace tuckvault::util
