// The few POSIX pieces every layer needs: an owned file descriptor, the operating system's text
// for an error number, and the one way a file we only read is opened.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tuckvault::util {

// Owns one open descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and gives what close itself said (0, or the error number): some network file
  // systems report a failed write only there.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// The operating system's own text for an error number ("Permission denied").
std::string os_error_text(int err);

// errno as a std::error_code, for the readers and writers that report one.
std::error_code last_os_error();

// The error a reader gives for a path that names a pipe, a device, a socket or a folder: its
// text is "Not a regular file".
std::error_code not_regular_file_error();

struct OpenReadOptions {
  // Refuse a symbolic link at the last component instead of following it.
  bool no_follow = false;
  // When given, receives the file's fstat, which the open takes anyway: a caller that needs the
  // size or times makes no second call for them.
  struct stat* stat_out = nullptr;
};

// Opens an existing regular file for reading. The open itself never blocks (a pipe or a device
// in a file's place would otherwise hang the caller until a writer appears), and anything that
// is not a regular file is refused: a folder with EISDIR, anything else with
// not_regular_file_error(). The descriptor is ready for ordinary reads: it keeps the O_NONBLOCK
// the open was made with, which Linux ignores for reads and writes of a regular file (the only
// kind returned), so clearing it would cost two calls per file for nothing. Interrupted calls are
// retried.
[[nodiscard]] std::expected<UniqueFd, std::error_code> open_regular_for_reading(const std::filesystem::path& path,
                                                                  OpenReadOptions options = {});

}  // namespace tuckvault::util
