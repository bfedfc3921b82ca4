#include "util/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tuckvault::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::string os_error_text(int err) { return std::system_category().message(err); }

std::error_code last_os_error() { return {errno, std::generic_category()}; }

namespace {
class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "Not a regular file"; }
};
}  // namespace

std::error_code not_regular_file_error() {
  static const FileKindCategory category;
  return {1, category};
}

std::expected<UniqueFd, std::error_code> open_regular_for_reading(const std::filesystem::path& path,
                                                                  OpenReadOptions options) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  int raw;
  do raw = ::open(path.c_str(), flags);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // O_NOFOLLOW on a link fails with ELOOP; to the reader that is a file of the wrong kind.
    if (errno == ELOOP && options.no_follow) return std::unexpected(not_regular_file_error());
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  // O_NONBLOCK stays set: it only ever mattered for the open of a pipe or a device, and those
  // were refused above.
  if (options.stat_out) *options.stat_out = st;
  return fd;
}

}  // namespace tuckvault::util
