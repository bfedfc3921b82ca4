// A folder as a computer with another clock shows it: a FUSE passthrough over a folder that
// shows every file time shifted by a number of seconds, or cut down to steps of some seconds, as
// a file server whose clock runs ahead or behind, or a FAT stick, gives them. A time set through
// it is shifted back (and cut to the step) before it is set below, so that it reads back as set;
// a file written through it is stamped below by this computer's clock and so shows the skewed
// clock's time, as if that clock had stamped it.
//
// With --fail-reads=TEXT, every read of a file whose path holds TEXT answers EIO, as a failing
// stick or a share that drops does: the file is listed, its metadata reads and it opens.
//
// Usage: tuckvault-skewfs [--shift=SECONDS] [--step=SECONDS] [--fail-reads=TEXT] UNDER MOUNTPOINT
// (runs in the foreground until unmounted).
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

int under = -1;             // the folder shown, held open
std::int64_t shift_ns = 0;  // added to every time shown
std::int64_t step_ns = 1;   // every time shown is cut down to a multiple of this
std::string failing_reads;  // reads of files whose path holds this fail; empty: none

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : (a + 1) / b - 1; }

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

struct timespec spec_of(std::int64_t ns) {
  const std::int64_t sec = floor_div(ns, kSecondNs);
  return {static_cast<time_t>(sec), static_cast<long>(ns - sec * kSecondNs)};
}

std::int64_t on_step(std::int64_t ns) { return floor_div(ns, step_ns) * step_ns; }

struct timespec shown(const struct timespec& below) {
  return spec_of(on_step(ns_of(below) + shift_ns));
}

struct timespec below(const struct timespec& asked) {
  if (asked.tv_nsec == UTIME_NOW || asked.tv_nsec == UTIME_OMIT) return asked;
  return spec_of(on_step(ns_of(asked)) - shift_ns);
}

void skew(struct stat* st) {
  st->st_atim = shown(st->st_atim);
  st->st_mtim = shown(st->st_mtim);
  st->st_ctim = shown(st->st_ctim);
}

// The path below the shown folder, relative to it.
const char* rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

int fail() { return -errno; }

void* fs_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // The times asked for each time, never the kernel's cached ones; inode numbers from below,
  // so that a file keeps its identity; a removed file gone at once, not renamed aside.
  cfg->use_ino = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  const int r = fi ? ::fstat(static_cast<int>(fi->fh), st)
                   : ::fstatat(under, rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return fail();
  skew(st);
  return 0;
}

int fs_access(const char* path, int mask) {
  return ::faccessat(under, rel(path), mask, 0) == 0 ? 0 : fail();
}

int fs_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(under, rel(path), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  return ::mkdirat(under, rel(path), mode) == 0 ? 0 : fail();
}

int fs_unlink(const char* path) { return ::unlinkat(under, rel(path), 0) == 0 ? 0 : fail(); }

int fs_rmdir(const char* path) {
  return ::unlinkat(under, rel(path), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int fs_symlink(const char* target, const char* path) {
  return ::symlinkat(target, under, rel(path)) == 0 ? 0 : fail();
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  return ::renameat2(under, rel(from), under, rel(to), flags) == 0 ? 0 : fail();
}

int fs_link(const char* from, const char* to) {
  return ::linkat(under, rel(from), under, rel(to), 0) == 0 ? 0 : fail();
}

int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int r =
      fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::fchmodat(under, rel(path), mode, 0);
  return r == 0 ? 0 : fail();
}

int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  const int r = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                   : ::fchownat(under, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
  const int fd = ::openat(under, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  const int r = ::ftruncate(fd, size) == 0 ? 0 : fail();
  ::close(fd);
  return r;
}

int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  const struct timespec times[2] = {below(tv[0]), below(tv[1])};
  const int r = fi ? ::futimens(static_cast<int>(fi->fh), times)
                   : ::utimensat(under, rel(path), times, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const int fd = ::openat(under, rel(path), fi->flags | O_CLOEXEC, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(under, rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (!failing_reads.empty() && std::strstr(path, failing_reads.c_str())) return -EIO;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int fs_statfs(const char*, struct statvfs* st) { return ::fstatvfs(under, st) == 0 ? 0 : fail(); }

int fs_flush(const char*, struct fuse_file_info* fi) {
  // A close of a duplicate, for the errors a close of the file would give.
  const int dup = ::dup(static_cast<int>(fi->fh));
  if (dup < 0) return fail();
  return ::close(dup) == 0 ? 0 : fail();
}

int fs_release(const char*, struct fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char*, int datasync, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int fs_fallocate(const char*, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
  return ::fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : fail();
}

int fs_opendir(const char* path, struct fuse_file_info* fi) {
  const int fd = ::openat(under, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int r = fail();
    ::close(fd);
    return r;
  }
  fi->fh = reinterpret_cast<std::uint64_t>(dir);
  return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
               enum fuse_readdir_flags) {
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    errno = 0;
  }
  return errno ? fail() : 0;
}

int fs_releasedir(const char*, struct fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

bool seconds_option(const char* arg, const char* name, std::int64_t& out) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  out = std::strtoll(arg + n, nullptr, 10) * kSecondNs;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> places;
  for (int i = 1; i < argc; ++i) {
    std::int64_t step = 0;
    if (seconds_option(argv[i], "--shift=", shift_ns)) continue;
    if (seconds_option(argv[i], "--step=", step)) {
      step_ns = step > 0 ? step : 1;
      continue;
    }
    if (std::strncmp(argv[i], "--fail-reads=", 13) == 0) {
      failing_reads = argv[i] + 13;
      continue;
    }
    places.push_back(argv[i]);
  }
  if (places.size() != 2) {
    std::fprintf(stderr,
                 "usage: %s [--shift=SECONDS] [--step=SECONDS] [--fail-reads=TEXT] UNDER "
                 "MOUNTPOINT\n",
                 argv[0]);
    return 2;
  }
  under = ::open(places[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (under < 0) {
    std::perror(places[0]);
    return 1;
  }

  struct fuse_operations ops {};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.access = fs_access;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.rename = fs_rename;
  ops.link = fs_link;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.create = fs_create;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.flush = fs_flush;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.fallocate = fs_fallocate;
  ops.opendir = fs_opendir;
  ops.readdir = fs_readdir;
  ops.releasedir = fs_releasedir;

  std::string prog = argv[0];
  std::vector<char*> args = {prog.data(), const_cast<char*>("-f"), const_cast<char*>(places[1]),
                             nullptr};
  return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops, nullptr);
}
