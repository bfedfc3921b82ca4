#include "platform/heap.hpp"

#include <malloc.h>

namespace tuckvault::platform {

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace tuckvault::platform
