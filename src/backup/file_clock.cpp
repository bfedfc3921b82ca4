#include "backup/file_clock.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <thread>

#include "util/clock.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// The file timestamps come from a clock that may lag the wall clock by a tick: this much past
// the second's end, a write can no longer be stamped inside it.
constexpr std::chrono::milliseconds kFileClockTick{20};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : (a + 1) / b - 1; }

std::int64_t second_of(std::int64_t ns) { return floor_div(ns, kSecondNs); }

std::int64_t ns_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The step of the clock that stamped `modified_ns`, as far as the time shows it: a fraction of a
// second shows steps finer than a second (1 ns stands for all of them); a whole second may be
// a filesystem's that keeps whole seconds, and an even one FAT's, which keeps two.
std::int64_t step_of(std::int64_t modified_ns) {
  if (modified_ns - second_of(modified_ns) * kSecondNs != 0) return 1;
  return second_of(modified_ns) % 2 == 0 ? 2 * kSecondNs : kSecondNs;
}

// Whether a filesystem of this type is one the kernel keeps, which stamps files from this
// computer's clock. Any other, a network or FUSE filesystem above all, is taken to have a clock
// of its own.
bool kept_by_the_kernel(std::uint32_t type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case UDF_SUPER_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case 0x5346544e:  // ntfs3
    case 0x3153464a:  // JFS
    case 0x482b:      // HFS+
    case 0xca451a4e:  // bcachefs
    case 0x2fc12fc1:  // ZFS
      return true;
    default:
      return false;
  }
}

}  // namespace

bool SourceClocks::stamped_by_this_computer(const fs::path& source, std::uint64_t device) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [known, stamped] : known_)
      if (known == device) return stamped;
  }
  // A filesystem that does not say what it is is taken for one with a clock of its own, and
  // asked again for the next file.
  struct statfs fs;
  if (::statfs(source.c_str(), &fs) != 0) return false;
  const bool stamped = kept_by_the_kernel(static_cast<std::uint32_t>(fs.f_type));
  std::lock_guard lock(mutex_);
  known_.emplace_back(device, stamped);
  return stamped;
}

bool clock_has_left_the_step(std::int64_t modified_ns, std::int64_t clock_ns) {
  // The earliest time a write from then on can be given is the clock's reading cut down to the
  // step; a later reading gives no earlier time.
  const std::int64_t step = step_of(modified_ns);
  return second_of(floor_div(clock_ns, step) * step) > second_of(modified_ns);
}

ReadVerdict judge_read(const fs::path& source, const state::FileStamp& read,
                       std::chrono::system_clock::time_point read_began,
                       const SourceClocks& clocks) {
  // The record holds the modification time alone: a later write stamps it anew, and only one in
  // the same second can leave it as recorded. Nearly every file was last written long before it
  // was read, past any clock within the bound: that costs no look at its filesystem.
  const std::int64_t modified = read.modified_ns;
  if (clock_has_left_the_step(modified, ns_of(read_began - kSourceClockLag - kFileClockTick)))
    return ReadVerdict::settled;
  if (!clocks.stamped_by_this_computer(source, read.device)) return ReadVerdict::unsettled;
  // The clock as it stood when the read began: a write during the read in the file's own step
  // would keep its stamp and so not show.
  if (clock_has_left_the_step(modified, ns_of(read_began - kFileClockTick)))
    return ReadVerdict::settled;
  if (step_of(modified) != 1) return ReadVerdict::unsettled;
  // Within the second, with times finer than the record's: once that second is over on the
  // clock that stamps the file, a file whose stamp is still the one read can only change under a
  // later one, and any write since the read began has stamped it anew. The clock is waited for
  // before the stamp is taken, so that no write falls between the two unseen.
  const auto second_begins =
      std::chrono::system_clock::time_point(std::chrono::seconds(second_of(modified)));
  if (second_begins > util::system_clock().now()) return ReadVerdict::unsettled;
  // Finer steps are still steps (a tick of the kernel's clock, exFAT's hundredths): a write in
  // the step of the one read would keep its stamp too, so a read begun that soon after it is
  // made again once the step is over.
  const auto step_over = std::chrono::system_clock::time_point(std::chrono::nanoseconds(modified)) +
                         2 * kFileClockTick;
  if (read_began < step_over) {
    std::this_thread::sleep_until(step_over);
    return ReadVerdict::changed;
  }
  std::this_thread::sleep_until(second_begins + std::chrono::seconds(1) + kFileClockTick);
  return state::file_stamp(source) == read ? ReadVerdict::settled : ReadVerdict::changed;
}

}  // namespace tuckvault::backup
