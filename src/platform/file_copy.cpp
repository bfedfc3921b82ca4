#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "util/posix.hpp"

namespace tuckvault::platform {

namespace {

// A read that returned less than it asked for, with at least the size the file had when opened
// read: the end of the file. Stopping there saves the read (or copy) that would only return 0.
bool reached_end(ssize_t n, std::size_t asked, std::uint64_t done, std::uint64_t size) {
  return static_cast<std::size_t>(n) < asked && done >= size;
}

// An error number, and whether the source's read gave it rather than the copy's write.
struct Fault {
  int err = 0;
  bool reading = false;
};

// The bytes through a buffer, for file systems that cannot copy between themselves and for a
// caller that watches them go by.
std::expected<std::uint64_t, Fault> copy_by_reading(int in, int out, std::uint64_t done,
                                                    std::uint64_t size,
                                                    const CopyObserver* observe) {
  std::array<std::uint8_t, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Fault{errno, true});
    }
    if (n == 0) return done;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Fault{errno, false});
      }
      off += w;
    }
    if (observe) (*observe)(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
    if (reached_end(n, buf.size(), done, size)) return done;
  }
}

std::expected<std::uint64_t, Fault> copy_bytes(int in, int out, std::uint64_t size) {
  constexpr std::size_t kAsk = std::size_t{1} << 30;
  std::uint64_t done = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kAsk, 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      if (reached_end(n, kAsk, done, size)) return done;
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    // Not offered between these two files: carry on by reading, from where it stopped. Any
    // other failure is carried on the same way: the kernel's copy does not say whether the
    // source or the copy failed, and a read and a write apart do (a failed call moved neither
    // file's offset).
    return copy_by_reading(in, out, done, size, nullptr);
  }
}

util::Result<std::uint64_t> copy_file(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      const CopyObserver* observe) {
  struct stat st;
  auto opened = util::open_regular_for_reading(from, {.stat_out = &st});
  if (!opened) return std::unexpected(util::Error::from_error_code(opened.error()));
  auto copied = copy_open_file(opened->get(), st, to, st.st_mode & 07777, observe);
  if (!copied) return std::unexpected(std::move(copied.error().error));
  return copied->bytes;
}

}  // namespace

std::expected<OpenCopy, CopyFault> copy_open_file(int in, const struct stat& source,
                                                  const std::filesystem::path& to, mode_t mode,
                                                  const CopyObserver* observe) {
  const auto size = static_cast<std::uint64_t>(source.st_size);
  // Written with the owner's permission first, so that a read-only source can be copied; the
  // bits asked for are put on at the end. A copy into a held folder is opened relative to it.
  const util::AtPath at = util::at_path(to);
  int raw;
  do raw = ::openat(at.dir, at.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (raw < 0 && errno == EINTR);
  util::UniqueFd out(raw);
  if (!out.valid()) return std::unexpected(CopyFault{util::Error::from_errno(errno), false});
  auto copied =
      observe ? copy_by_reading(in, out.get(), 0, size, observe) : copy_bytes(in, out.get(), size);
  if (!copied)
    return std::unexpected(
        CopyFault{util::Error::from_errno(copied.error().err), copied.error().reading});

  // The permission bits and times are what a desktop copy carries; failing to carry them leaves
  // a copy whose bytes are right, so it is not a failure of the copy.
  OpenCopy done{*copied, {}};
  (void)::fchmod(out.get(), mode & 07777);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  (void)::futimens(out.get(), times);
  if (::fstat(out.get(), &done.copy) != 0) done.copy = {};
  if (int err = out.close(); err != 0)
    return std::unexpected(CopyFault{util::Error::from_errno(err), false});
  return done;
}

util::Result<std::uint64_t> copy_whole_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  return copy_file(from, to, nullptr);
}

util::Result<std::uint64_t> copy_whole_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to,
                                            const CopyObserver& observe) {
  return copy_file(from, to, &observe);
}

}  // namespace tuckvault::platform
