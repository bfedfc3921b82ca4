// The platform's whole-file copy: the bytes of a file and, as a desktop copy carries them, its
// permission bits (a read-only file stays read-only) and its access and modification times.
// The kernel copies the bytes itself where it can (copy_file_range), so they never pass through
// this process.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace tuckvault::platform {

// Copies `from` onto `to`, creating `to` or emptying a file of that name, and returns the number
// of bytes copied. The error's sentence is the system's own words, nothing in front: a source
// that is not a plain file gives the words of EISDIR, anything else but a regular file
// "Not a regular file".
[[nodiscard]] util::Result<std::uint64_t> copy_whole_file(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Sees the bytes of a copy in order, as they are written.
using CopyObserver = std::function<void(std::span<const std::uint8_t>)>;

// As above, with every byte written to `to` shown to `observe` on its way, so that a caller that
// needs a digest of the copy gets it without reading the file again. The bytes then pass through
// this process rather than being copied by the kernel.
[[nodiscard]] util::Result<std::uint64_t> copy_whole_file(const std::filesystem::path& from,
                                                          const std::filesystem::path& to,
                                                          const CopyObserver& observe);

// A copy made from a file already open, for a caller that took the source's stamp from that
// open and wants the copy's own: `in` is the source, `source` its fstat.
struct OpenCopy {
  std::uint64_t bytes = 0;
  struct stat copy {};  // the copy's fstat once its permission bits and times are set
};

// A failed copy, and which side failed: a read of the source (a failing stick or share), or
// the creating, writing or closing of the copy.
struct CopyFault {
  util::Error error;
  bool reading_source = false;
};

// As copy_whole_file, from the open source `in` (fstat `source`) onto `to`, whose permission
// bits become `mode` (the source's carried in part or whole, as the caller decides). `observe`
// may be null.
[[nodiscard]] std::expected<OpenCopy, CopyFault> copy_open_file(int in, const struct stat& source,
                                                                const std::filesystem::path& to,
                                                                mode_t mode,
                                                                const CopyObserver* observe);

}  // namespace tuckvault::platform
