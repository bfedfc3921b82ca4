#include "state/operation.hpp"

#include <algorithm>

#include "util/cores.hpp"

namespace tuckvault::state {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a step that hangs keeps its thread, and the process must still be able to
  // leave without joining it.
  static auto* pool =
      new boost::asio::thread_pool(std::max<std::size_t>(32, 4 * util::usable_cores()));
  return *pool;
}

}  // namespace tuckvault::state
