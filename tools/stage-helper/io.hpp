// Writing a whole buffer to a descriptor, for the helper's two writers (the copy of a file and
// the list of allowed folders).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tuckvault::stage_helper {

// Writes all of `data`; the error number, or 0.
inline int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return 0;
}

}  // namespace tuckvault::stage_helper
