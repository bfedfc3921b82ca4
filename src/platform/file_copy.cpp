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

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The bytes through a buffer, for file systems that cannot copy between themselves.
std::expected<std::uint64_t, int> copy_by_reading(int in, int out, std::uint64_t done) {
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return done;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      off += w;
    }
    done += static_cast<std::uint64_t>(n);
  }
}

std::expected<std::uint64_t, int> copy_bytes(int in, int out) {
  std::uint64_t done = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    // Not offered between these two files: carry on by reading, from where it stopped.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
        errno == EPERM)
      return copy_by_reading(in, out, done);
    return std::unexpected(errno);
  }
}

}  // namespace

util::Result<std::uint64_t> copy_whole_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  auto opened = util::open_regular_for_reading(from);
  if (!opened) return std::unexpected(util::Error::from_error_code(opened.error()));
  util::UniqueFd in = std::move(*opened);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(util::Error::from_errno(errno));

  // Written with the owner's permission first, so that a read-only source can be copied; its
  // own bits are put on at the end.
  util::UniqueFd out(open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(util::Error::from_errno(errno));
  auto copied = copy_bytes(in.get(), out.get());
  if (!copied) return std::unexpected(util::Error::from_errno(copied.error()));

  // The permission bits and times are what a desktop copy carries; failing to carry them leaves
  // a copy whose bytes are right, so it is not a failure of the copy.
  (void)::fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (int err = out.close(); err != 0) return std::unexpected(util::Error::from_errno(err));
  return *copied;
}

}  // namespace tuckvault::platform
