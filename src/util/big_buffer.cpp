#include "util/big_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <stdexcept>

namespace tuckvault::util {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this memory is left to the allocator's own pages.
constexpr std::size_t kAdviseFrom = 2 * kHugePage;
}  // namespace

void offer_huge_pages(const void* data, std::size_t size) {
  if (size < kAdviseFrom) return;
  // Only the whole huge pages inside: the advice must not reach memory the allocator gave to
  // anything else.
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool reserve_big(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return true;
  try {
    s.reserve(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  offer_huge_pages(s.data(), s.capacity());
  return true;
}

}  // namespace tuckvault::util
