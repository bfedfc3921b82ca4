#include "platform/heap.hpp"

#include <malloc.h>

namespace tuckvault::platform {

namespace {
// Blocks from 1 MiB up are mapped on their own and unmapped when freed; an arena keeps at most
// 1 MiB free at its top. At the allocator's starting 128 KiB a compressed first backup on four
// copy workers mapped and unmapped five times as often and ran a tenth slower.
constexpr int kMapFrom = 1024 * 1024;
constexpr int kTrimAbove = 1024 * 1024;
}  // namespace

void settle_allocator() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace tuckvault::platform
