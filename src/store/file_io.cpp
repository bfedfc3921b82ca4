#include "store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/big_buffer.hpp"
#include "util/posix.hpp"

namespace tuckvault::store {

using util::last_os_error;

std::expected<File, std::error_code> File::open_read(const std::filesystem::path& path) {
  auto fd = util::open_regular_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  return File(std::move(*fd));
}

std::expected<File, std::error_code> File::create_write(const std::filesystem::path& path) {
  // Owner only: what is written this way lands in a backup folder, on a drive others may use.
  const int fd = util::open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(util::UniqueFd(fd));
}

std::expected<std::size_t, std::error_code> File::read(std::span<std::byte> out) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

std::expected<void, std::error_code> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = util::write_fd(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> File::sync() {
  if (util::sync_fd(fd_.get()) < 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> File::close() {
  // After close() fails with EINTR the descriptor is already gone on Linux: never retry it.
  if (const int err = fd_.close(); err != 0 && err != EINTR)
    return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  // Sized once from the file's length, one byte over so that the end shows without growing;
  // reading still goes on to the end in case the file grew since (or has no length, like a
  // file of /proc).
  struct stat st;
  std::size_t room = std::size_t{64} << 10;
  if (::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode))
    room = static_cast<std::size_t>(st.st_size) + 1;
  std::string out;
  const auto no_room = std::make_error_code(std::errc::not_enough_memory);
  if (!util::reserve_big(out, room)) return std::unexpected(no_room);
  std::error_code failed;
  for (bool end = false; !end;) {
    if (out.size() == out.capacity() && !util::reserve_big(out, 2 * out.size()))
      return std::unexpected(no_room);
    const std::size_t have = out.size();
    // Only what was read is kept: the rest of the room is never filled in.
    out.resize_and_overwrite(out.capacity(), [&](char* data, std::size_t size) {
      auto n = file->read(std::as_writable_bytes(std::span(data + have, size - have)));
      if (!n) {
        failed = n.error();
        return have;
      }
      end = *n == 0;
      return have + *n;
    });
    if (failed) return std::unexpected(failed);
  }
  return out;
}

}  // namespace tuckvault::store
