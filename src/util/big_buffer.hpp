// Room for data of many megabytes (the backup record of a large folder read or written whole,
// the list of every file of a large source), offered transparent huge pages where the system
// allows them: on first touch, faulting such memory in page by page can cost more than filling
// it.
#pragma once

#include <cstddef>
#include <string>

namespace tuckvault::util {

// Makes `s` able to hold `n` bytes without growing; false, with `s` as it was, when the memory
// cannot be had. A buffer of megabytes is offered huge pages.
bool reserve_big(std::string& s, std::size_t n);

// Offers huge pages for the whole ones inside `size` bytes at `data`, memory that is the caller's
// alone (one allocation of its own) and mostly not touched yet. Below a few huge pages nothing
// is asked. A hint: where it is refused the pages are ordinary ones.
void offer_huge_pages(const void* data, std::size_t size);

}  // namespace tuckvault::util
