/*
 * Opens, writes, flushes, renames and lists files by thin wrappers over the system calls. Paths
 * are first split by at_path into a directory descriptor and a name, so a path below a held folder
 * is resolved from that folder. The modifying calls, the explicit close and the folder listing
 * consult one process-wide fault pointer, which can fail them before or after the real call;
 * opening for reading and leads_to do not. Failures reach callers as errno, an error number or a
 * std::error_code, depending on the function.
 */
#include "util/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tuckvault::util {

namespace {
// Not owned: an installed object must stay alive while calls may still use it. The release store
// pairs with the acquire loads, so a thread that sees the pointer also sees the object set up.
std::atomic<StorageFaults*> installed_faults{nullptr};
}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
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
  // Cleared before the system call, so that the destructor cannot close the same number again,
  // even when close fails. Linux frees the number even then, and another thread may already have
  // been given it; for the same reason EINTR is not retried.
  const int fd = std::exchange(fd_, -1);
  int injected = 0;
  StorageFaults* faults = installed_faults.load(std::memory_order_acquire);
  if (faults != nullptr) [[unlikely]]
    injected = faults->before({StorageFaults::Op::close, fd});
  const int err = ::close(fd) == 0 ? 0 : errno;
  if (injected != 0) return injected;
  // The descriptor is gone by now, hence -1. An error injected beforehand wins over the real one,
  // but the real close has been made in either case.
  if (err == 0 && faults != nullptr) return faults->after({StorageFaults::Op::close, -1});
  return err;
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
  // An error_code keeps a pointer to its category, and categories compare by address, so there
  // must be one object that outlives every code made from it. The value 1 only has to be nonzero
  // for the code to test as an error.
  static const FileKindCategory category;
  return {1, category};
}

std::expected<UniqueFd, std::error_code> open_regular_for_reading(const std::filesystem::path& path,
                                                                  OpenReadOptions options) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  const AtPath at = at_path(path);
  int raw;
  do raw = ::openat(at.dir, at.name, flags);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // O_NOFOLLOW on a link fails with ELOOP; to the reader that is a file of the wrong kind.
    if (errno == ELOOP && options.no_follow) return std::unexpected(not_regular_file_error());
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // Owned from here on, so each refusal below closes it. The kind is judged from the open
  // descriptor and not from the path, which could name something else by then.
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

bool leads_to(const std::filesystem::path& name, const struct stat& file) {
  struct stat st {};
  const AtPath at = at_path(name);
  // A name that cannot be examined, for instance because it is missing, also answers false.
  return ::fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == file.st_dev &&
         st.st_ino == file.st_ino;
}

// "/proc/self/fd/7/a/b" gives {7, "a/b"}, while "/proc/self/fd/7" and "/proc/self/fd/7/" give
// AT_FDCWD with the whole text. The result is valid only as long as `path` lives unchanged.
AtPath at_path(const std::filesystem::path& path) {
  static constexpr std::string_view kHeld = "/proc/self/fd/";
  const std::string& text = path.native();
  if (text.size() > kHeld.size() && text.compare(0, kHeld.size(), kHeld) == 0) {
    std::size_t at = kHeld.size();
    int fd = 0;
    // The bound keeps `fd` from overflowing: at most 16777215 * 10 + 9 is reached. If digits
    // remain after it stops, the '/' test below fails and the path is taken as it is.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && fd < (1 << 24))
      fd = fd * 10 + (text[at++] - '0');
    // Only "<n>/" followed by a name: the descriptor's own path, or a name ending in "/", is
    // left to the kernel.
    if (at > kHeld.size() && at + 1 < text.size() && text[at] == '/')
      return {fd, text.c_str() + at + 1};
  }
  return {AT_FDCWD, text.c_str()};
}

namespace {

// Runs `call` through the installed faults, if any: one may fail it before it is made.
template <class Result, class Syscall>
Result through_faults(StorageFaults::Call call, Syscall&& syscall) {
  // Loaded once, so that `before` and `after` reach the same object even if another is installed
  // meanwhile.
  StorageFaults* faults = installed_faults.load(std::memory_order_acquire);
  if (faults == nullptr) [[likely]]
    return syscall();
  if (const int err = faults->before(call); err != 0) {
    errno = err;
    return -1;
  }
  const Result r = syscall();
  // A call that really failed is not reported to `after` and keeps its own errno. On success errno
  // is saved, since `after` may make calls that change it.
  if (r >= 0) {
    const int saved = errno;
    if (call.op == StorageFaults::Op::create) call.fd = static_cast<int>(r);
    if (const int err = faults->after(call); err != 0) {
      errno = err;
      return -1;
    }
    errno = saved;
  }
  return r;
}

}  // namespace

void set_storage_faults(StorageFaults* faults) {
  installed_faults.store(faults, std::memory_order_release);
}

int open_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
  // The retry sits inside the lambda, so the faults see one call however often it is interrupted.
  return through_faults<int>({StorageFaults::Op::create, -1, &path}, [&] {
    const AtPath at = at_path(path);
    int fd;
    do fd = ::openat(at.dir, at.name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
  });
}

// May write fewer bytes than asked or fail with EINTR; the caller has to continue.
ssize_t write_fd(int fd, const void* data, std::size_t size) {
  return through_faults<ssize_t>({StorageFaults::Op::write, fd},
                                 [&] { return ::write(fd, data, size); });
}

int sync_fd(int fd) {
  return through_faults<int>({StorageFaults::Op::sync, fd}, [&] {
    int r;
    do r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    return r;
  });
}

int sync_drive(int fd) {
  return through_faults<int>({StorageFaults::Op::sync_drive, fd}, [&] {
    int r;
    do r = ::syncfs(fd);
    while (r < 0 && errno == EINTR);
    return r;
  });
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return through_faults<int>({StorageFaults::Op::rename, -1, &from, &to}, [&] {
    const AtPath a = at_path(from), b = at_path(to);
    return ::renameat(a.dir, a.name, b.dir, b.name);
  });
}

int link_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return through_faults<int>({StorageFaults::Op::link, -1, &from, &to}, [&] {
    const AtPath a = at_path(from), b = at_path(to);
    // With flags 0 a symbolic link at `from` is itself linked, not its target. An existing `to`
    // fails with EEXIST, whereas renameat would replace it.
    return ::linkat(a.dir, a.name, b.dir, b.name, 0);
  });
}

// Kept apart from through_faults because failure here is a null pointer, not -1. Null also means
// the end, so a caller must set errno to 0 beforehand to tell the two apart.
dirent* read_folder_entry(DIR* folder) {
  StorageFaults* faults = installed_faults.load(std::memory_order_acquire);
  if (faults != nullptr) [[unlikely]] {
    if (const int err = faults->before({StorageFaults::Op::list, ::dirfd(folder)}); err != 0) {
      errno = err;
      return nullptr;
    }
  }
  return ::readdir(folder);
}

}  // namespace tuckvault::util
