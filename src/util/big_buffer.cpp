#include "util/big_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <stdexcept>

namespace tuckvault::util {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a buffer is left to the allocator's own pages.
constexpr std::size_t kAdviseFrom = 2 * kHugePage;
}  // namespace

bool reserve_big(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return true;
  try {
    s.reserve(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  if (s.capacity() < kAdviseFrom) return true;
  // Only the whole huge pages inside the buffer: the advice must not reach memory the allocator
  // gave to anything else. It is a hint; when it is refused the pages are ordinary ones.
  auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + s.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  return true;
}

}  // namespace tuckvault::util
