// How many cores this process may run on, for sizing its thread pools.
#pragma once

#include <cstddef>

namespace tuckvault::util {

// The cores in the process's affinity mask (taskset, a container's cpuset), which can be far
// fewer than the machine has; the machine's count when the mask cannot be read. At least 1.
std::size_t usable_cores();

}  // namespace tuckvault::util
