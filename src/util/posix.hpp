// The few POSIX pieces every layer needs: an owned file descriptor, the operating system's text
// for an error number, and the one way a file we only read is opened.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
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
  // systems report a failed write only there. It goes through the storage faults below.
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

// Whether `name` leads to the file `file` describes (same device and inode; a link at the name
// is not followed). A writer asks it before removing what may no longer be its own file.
bool leads_to(const std::filesystem::path& name, const struct stat& file);

// A path as the *at calls take it. A path below "/proc/self/fd/<n>/" (how a held folder is
// named) is taken relative to descriptor n itself: the same file, without the kernel walking
// /proc and checking the process behind it at every call. Any other path is taken as it is.
// `name` points into the path given.
struct AtPath {
  int dir;
  const char* name;
};
AtPath at_path(const std::filesystem::path& path);

// ---- The writes, flushes and renames of the program's files ---------------------------------
//
// The store and the state writer write, flush and rename their files through these, and the
// folder walk reads its listings through them, so that a unit test can stand between them and
// the system: fail one call with an error of its choosing, or keep track of what a power cut
// would take back. The program installs nothing, and each is
// then the system call itself after one load of a pointer. Each answers as the system call does:
// -1 with errno set on failure.

class StorageFaults {
 public:
  enum class Op { create, write, sync, sync_drive, rename, link, close, list };
  struct Call {
    Op op;
    int fd = -1;  // the descriptor (for list, the folder's); for create, known only after
    const std::filesystem::path* path = nullptr;  // create, rename and link (the name given)
    const std::filesystem::path* to = nullptr;    // rename and link
  };
  // Asked before the call: an error number fails it without making it, 0 lets it go ahead (a
  // close is made all the same and then answers with the error, as a close that fails does).
  virtual int before(const Call& call) = 0;
  // Told after the call succeeded. An error number makes the call answer with it all the same,
  // as a network or FUSE filesystem may after carrying a rename out; 0 lets the success through.
  virtual int after(const Call& call) = 0;

 protected:
  ~StorageFaults() = default;
};

// Puts `faults` (or nothing) between the program and its files; only tests call it.
void set_storage_faults(StorageFaults* faults);

// open(2) of a file to write, with O_CREAT among `flags`; interrupted calls are retried.
int open_for_writing(const std::filesystem::path& path, int flags, mode_t mode);
// One write(2).
ssize_t write_fd(int fd, const void* data, std::size_t size);
// fsync(2) of a file or a folder; interrupted calls are retried.
int sync_fd(int fd);
// syncfs(2) of the filesystem that holds `fd`; interrupted calls are retried.
int sync_drive(int fd);
// rename(2).
int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// link(2): `to` becomes a second name of the file `from` names.
int link_path(const std::filesystem::path& from, const std::filesystem::path& to);
// readdir(3): the folder's next entry, or null at its end (errno untouched) or when its listing
// breaks off (errno set).
dirent* read_folder_entry(DIR* folder);

}  // namespace tuckvault::util
