/*
 * Counts the cores in the affinity mask, or the machine's when that gives no count.
 */
#include "util/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tuckvault::util {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace tuckvault::util
