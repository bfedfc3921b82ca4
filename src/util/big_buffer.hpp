// Room for texts of many megabytes (the backup record of a large folder, read or written whole).
#pragma once

#include <cstddef>
#include <string>

namespace tuckvault::util {

// Makes `s` able to hold `n` bytes without growing; false, with `s` as it was, when the memory
// cannot be had. A buffer of megabytes is offered transparent huge pages where the system allows
// them: on first touch, faulting such a buffer in page by page can cost more than filling it.
bool reserve_big(std::string& s, std::size_t n);

}  // namespace tuckvault::util
