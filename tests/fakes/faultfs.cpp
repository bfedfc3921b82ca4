// A disk that a test can hurt: a FUSE filesystem holding one file, "disk.img", backed by an
// image file, for a loop device to stand on and ext4 to be made on.
//
// What was written and not yet flushed (fsync) is held apart, in memory; a flush puts it into
// the image. That is how a drive's write cache behaves, and it lets a test cut the power: what
// was not flushed is thrown away, and later writes are taken and dropped, until the test revives
// the disk and mounts what was left. The loop driver turns the filesystem's flushes into fsyncs
// of this file, so a flush of ext4 arrives here as one.
//
// Commands, one per write to the file "ctl":
//   cut          lose what was not flushed; drop every later write until "revive"
//   revive       take writes again
//   fail-writes  answer every write and flush with EIO until "heal"
//   fail-reads   answer every read with EIO until "heal"
//   heal         stop failing
//   freeze       hold every read, write and flush until "thaw"
//   thaw         let them go
// Reading "ctl" gives the state and the counts of flushes and held requests.
//
// Usage: tuckvault-faultfs IMAGE MOUNTPOINT (runs in the foreground until unmounted).
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 4096;
constexpr const char* kDisk = "/disk.img";
constexpr const char* kControl = "/ctl";

struct Disk {
  int image = -1;
  off_t size = 0;
  std::mutex mutex;
  std::condition_variable thawed;
  // Blocks written since the last flush, by block number.
  std::map<std::uint64_t, std::array<char, kBlock>> unflushed;
  bool dead = false, failing_writes = false, failing_reads = false, frozen = false;
  std::uint64_t flushes = 0, held = 0, failed = 0;
};

Disk disk;

// Waits while the disk is frozen; the lock is held on return.
void wait_while_frozen(std::unique_lock<std::mutex>& lock) {
  if (!disk.frozen) return;
  ++disk.held;
  disk.thawed.wait(lock, [] { return !disk.frozen; });
  --disk.held;
}

// The block as the disk holds it now: unflushed bytes first, else the image's.
void read_block(std::uint64_t block, char* out) {
  if (auto it = disk.unflushed.find(block); it != disk.unflushed.end()) {
    std::memcpy(out, it->second.data(), kBlock);
    return;
  }
  std::memset(out, 0, kBlock);
  (void)::pread(disk.image, out, kBlock, static_cast<off_t>(block * kBlock));
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kDisk) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = disk.size;
  } else if (std::strcmp(path, kControl) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = 0;
  } else {
    return -ENOENT;
  }
  return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, kDisk + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, kControl + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, kDisk) != 0 && std::strcmp(path, kControl) != 0) return -ENOENT;
  // Every read and write comes here, none is answered from the kernel's cache of this file.
  fi->direct_io = 1;
  return 0;
}

int fs_truncate(const char* path, off_t, struct fuse_file_info*) {
  return std::strcmp(path, kControl) == 0 ? 0 : -EPERM;
}

std::string state_text() {
  char text[256];
  std::snprintf(text, sizeof text,
                "dead=%d failing_writes=%d failing_reads=%d frozen=%d unflushed_blocks=%zu "
                "flushes=%llu held=%llu failed=%llu\n",
                disk.dead, disk.failing_writes, disk.failing_reads, disk.frozen,
                disk.unflushed.size(), static_cast<unsigned long long>(disk.flushes),
                static_cast<unsigned long long>(disk.held),
                static_cast<unsigned long long>(disk.failed));
  return text;
}

int fs_read(const char* path, char* out, std::size_t size, off_t offset, struct fuse_file_info*) {
  std::unique_lock lock(disk.mutex);
  if (std::strcmp(path, kControl) == 0) {
    const std::string text = state_text();
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, text.data() + offset, n);
    return static_cast<int>(n);
  }
  wait_while_frozen(lock);
  if (disk.failing_reads) {
    ++disk.failed;
    return -EIO;
  }
  if (offset >= disk.size) return 0;
  size = std::min<std::size_t>(size, static_cast<std::size_t>(disk.size - offset));
  std::array<char, kBlock> block;
  for (std::size_t done = 0; done < size;) {
    const auto at = static_cast<std::uint64_t>(offset) + done;
    const std::size_t within = at % kBlock;
    const std::size_t n = std::min(size - done, kBlock - within);
    read_block(at / kBlock, block.data());
    std::memcpy(out + done, block.data() + within, n);
    done += n;
  }
  return static_cast<int>(size);
}

int control(const std::string& command) {
  std::lock_guard lock(disk.mutex);
  if (command == "cut") {
    disk.unflushed.clear();
    disk.dead = true;
  } else if (command == "revive") {
    disk.dead = false;
  } else if (command == "fail-writes") {
    disk.failing_writes = true;
  } else if (command == "fail-reads") {
    disk.failing_reads = true;
  } else if (command == "heal") {
    disk.failing_writes = disk.failing_reads = false;
  } else if (command == "freeze") {
    disk.frozen = true;
  } else if (command == "thaw") {
    disk.frozen = false;
    disk.thawed.notify_all();
  } else {
    return -EINVAL;
  }
  return 0;
}

int fs_write(const char* path, const char* data, std::size_t size, off_t offset,
             struct fuse_file_info*) {
  if (std::strcmp(path, kControl) == 0) {
    std::string command(data, size);
    while (!command.empty() && (command.back() == '\n' || command.back() == ' '))
      command.pop_back();
    const int r = control(command);
    return r < 0 ? r : static_cast<int>(size);
  }
  std::unique_lock lock(disk.mutex);
  wait_while_frozen(lock);
  if (disk.failing_writes) {
    ++disk.failed;
    return -EIO;
  }
  if (disk.dead) return static_cast<int>(size);
  if (offset >= disk.size) return -ENOSPC;
  size = std::min<std::size_t>(size, static_cast<std::size_t>(disk.size - offset));
  for (std::size_t done = 0; done < size;) {
    const auto at = static_cast<std::uint64_t>(offset) + done;
    const std::uint64_t number = at / kBlock;
    const std::size_t within = at % kBlock;
    const std::size_t n = std::min(size - done, kBlock - within);
    auto it = disk.unflushed.find(number);
    if (it == disk.unflushed.end()) {
      std::array<char, kBlock> fresh;
      read_block(number, fresh.data());
      it = disk.unflushed.emplace(number, fresh).first;
    }
    std::memcpy(it->second.data() + within, data + done, n);
    done += n;
  }
  return static_cast<int>(size);
}

int fs_fsync(const char* path, int, struct fuse_file_info*) {
  if (std::strcmp(path, kDisk) != 0) return 0;
  std::unique_lock lock(disk.mutex);
  wait_while_frozen(lock);
  if (disk.failing_writes) {
    ++disk.failed;
    return -EIO;
  }
  ++disk.flushes;
  if (disk.dead) return 0;
  for (const auto& [number, bytes] : disk.unflushed) {
    if (::pwrite(disk.image, bytes.data(), kBlock, static_cast<off_t>(number * kBlock)) !=
        static_cast<ssize_t>(kBlock))
      return -EIO;
  }
  disk.unflushed.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT\n", argv[0]);
    return 2;
  }
  disk.image = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (disk.image < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (::fstat(disk.image, &st) != 0 || st.st_size % static_cast<off_t>(kBlock) != 0) {
    std::fprintf(stderr, "%s: the image must be a whole number of 4 KiB blocks\n", argv[1]);
    return 1;
  }
  disk.size = st.st_size;

  struct fuse_operations ops {};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.truncate = fs_truncate;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.fsync = fs_fsync;
  // Requests held by a freeze each keep a thread: enough are allowed that "thaw" still gets one.
  std::vector<char*> args = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                             const_cast<char*>("max_threads=256"), argv[2]};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
