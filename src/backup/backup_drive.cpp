#include "backup/backup_drive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "util/clock.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;

namespace {

// The numbers of a small text file of the kernel, summed at the given places (0 = the first),
// with the bytes and read calls the reading took added to `own_reads`. Zero when it cannot be
// read.
std::uint64_t sum_of_fields(const char* path, std::initializer_list<int> places,
                            std::uint64_t& own_reads) {
  util::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char text[1024];
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  own_reads += static_cast<std::uint64_t>(n) + 1;
  std::uint64_t total = 0;
  int place = 0;
  for (const char* at = text; *at;) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(at, &end, 10);
    if (end == at) {
      ++at;
      continue;
    }
    for (int wanted : places)
      if (wanted == place) total += value;
    ++place;
    at = end;
  }
  return total;
}

}  // namespace

std::string drive_disconnected_text(const fs::path& folder) {
  return "The backup drive was disconnected during the backup, so the run stopped before it "
         "finished and wrote nothing anywhere else. Reconnect the drive that holds " +
         folder.string() + " and run the backup again.";
}

std::string drive_write_failed_text(const std::string& reason) {
  return "The backup drive failed to save what this run wrote to it (" + reason +
         "), so the copies of this run cannot be trusted and the record of the backup was left "
         "as it was. Check the drive, then run the backup again.";
}

std::expected<HeldFolder, std::error_code> HeldFolder::hold(const fs::path& folder) {
  int fd;
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::last_os_error());
  HeldFolder held;
  held.fd_ = util::UniqueFd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(util::last_os_error());
  held.path_ = folder;
  held.write_root_ = "/proc/self/fd/" + std::to_string(fd);
  held.device_ = st.st_dev;
  held.inode_ = st.st_ino;
  return held;
}

std::string HeldFolder::shown(std::string text) const {
  const std::string& root = write_root_.native();
  if (root.empty()) return text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(root, from)) != std::string::npos;) {
    const std::size_t end = at + root.size();
    out.append(text, from, at - from);
    // Only the whole name of the root: "/proc/self/fd/1" is not the start of "/proc/self/fd/12".
    out += end == text.size() || text[end] == '/' ? path_.native() : root;
    from = end;
  }
  out.append(text, from);
  return out;
}

bool HeldFolder::still_there() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

std::expected<void, std::error_code> HeldFolder::flush_drive() const {
  if (util::sync_drive(fd_.get()) < 0) return std::unexpected(util::last_os_error());
  // A FUSE filesystem (exFAT through exfat-fuse) never hears of a syncfs: the kernel writes its
  // own caches back and stops there. It flushes what it holds on an fsync, which on a kernel
  // filesystem finds nothing left to do by now. A filesystem that takes no fsync of a folder
  // has had all it takes.
  if (util::sync_fd(fd_.get()) < 0 && errno != EINVAL && errno != EOPNOTSUPP)
    return std::unexpected(util::last_os_error());
  return {};
}

DriveWatch::DriveWatch(dev_t device, std::chrono::milliseconds quiet, Report report)
    : quiet_(quiet), report_(std::move(report)) {
  // A filesystem on a block device has the device's counts of finished requests; the counts
  // of requests still in flight (which grow while the drive holds them) are left out.
  if (major(device) != 0)
    device_stat_ = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                   std::to_string(minor(device)) + "/stat";
  thread_ = std::thread([this] { watch(); });
}

DriveWatch::~DriveWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DriveWatch::beat(const RunPosition& at) noexcept {
  current_.store(at.current, std::memory_order_relaxed);
  total_.store(at.total, std::memory_order_relaxed);
  copied_.store(at.files_copied, std::memory_order_relaxed);
  skipped_.store(at.files_skipped, std::memory_order_relaxed);
  beats_.fetch_add(1, std::memory_order_release);
}

// Reading and writing finished so far, by this process (its "rchar", "wchar", "syscr" and
// "syscw", a copy the kernel makes between files included) and by the drive's device (reads,
// read sectors, writes, write sectors), less what the watch's own reading of them took.
std::uint64_t DriveWatch::work_done() {
  std::uint64_t done = 0;
  // In /proc/self/io the numbers follow the names rchar, wchar, syscr, syscw, ...
  done += sum_of_fields("/proc/self/io", {0, 1, 2, 3}, own_reads_);
  if (!device_stat_.empty()) done += sum_of_fields(device_stat_.c_str(), {0, 2, 4, 6}, own_reads_);
  return done - own_reads_;
}

void DriveWatch::watch() {
  // Looked at a few times within each quiet span, so that a stall is told within a span and a
  // little more.
  const auto step = std::max(quiet_ / 4, std::chrono::milliseconds(10));
  std::uint64_t last_beats = beats_.load(std::memory_order_acquire);
  std::uint64_t last_work = work_done();
  auto still_since = util::system_clock().steady_now();
  bool stalled = false;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, step, [this] { return stopping_; })) {
    const std::uint64_t beats = beats_.load(std::memory_order_acquire);
    const std::uint64_t work = work_done();
    const auto now = util::system_clock().steady_now();
    const RunPosition at{current_.load(std::memory_order_relaxed),
                         total_.load(std::memory_order_relaxed),
                         copied_.load(std::memory_order_relaxed),
                         skipped_.load(std::memory_order_relaxed)};
    if (beats != last_beats || work != last_work) {
      last_beats = beats;
      last_work = work;
      still_since = now;
      if (stalled) {
        stalled = false;
        report_(false, at);
      }
      continue;
    }
    if (!stalled && now - still_since >= quiet_) {
      stalled = true;
      report_(true, at);
    }
  }
}

}  // namespace tuckvault::backup
