/*
 * Backs the Clock interface with the standard library's system and steady clocks, through one
 * stateless object that every caller shares.
 */
#include "util/clock.hpp"

namespace tuckvault::util {

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tuckvault::util
