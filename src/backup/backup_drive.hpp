// The backup folder a run checked at its start, held open for the whole run, and the watch that
// notices when the drive under it stops answering.
//
// A drive that is unplugged or lazily unmounted mid-run leaves its mount point behind as an
// empty folder of the system disk: every path below it then names a place on that disk. The run
// therefore writes its copies through the folder it holds (write_root), which keeps naming the
// drive whatever happens to the path, and it asks before each commit whether the path still
// leads to that folder (still_there), so that a run whose drive went away stops instead of
// carrying on somewhere else.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "util/posix.hpp"

namespace tuckvault::backup {

// The sentence a run ends with when its drive went away under it.
std::string drive_disconnected_text(const std::filesystem::path& folder);

// The sentence a run reports when the drive would not take what was written to it.
std::string drive_write_failed_text(const std::string& reason);

// What the run's progress says while the drive does not answer.
inline constexpr std::string_view kDriveNotAnsweringText =
    "The backup drive is not answering. TuckVault is waiting for it; nothing is lost while it "
    "waits.";

class HeldFolder {
 public:
  // Opens the folder the run checked. An error is the system's.
  [[nodiscard]] static std::expected<HeldFolder, std::error_code> hold(
      const std::filesystem::path& folder);

  HeldFolder() = default;
  HeldFolder(HeldFolder&&) noexcept = default;
  HeldFolder& operator=(HeldFolder&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }
  // A path that resolves through the held folder itself, for the run's bulk of writes: it
  // reaches the drive while the folder's own path may already lead elsewhere.
  const std::filesystem::path& write_root() const { return write_root_; }
  // Puts the folder's own path back in front of a text that names the write root.
  std::string shown(std::string text) const;

  dev_t device() const { return device_; }
  // True while the folder's path still leads to the folder held at the start.
  bool still_there() const;
  // Flushes everything written on the drive's filesystem: the copies, blobs and folders the run
  // made. A write the drive failed since the folder was held is reported here.
  [[nodiscard]] std::expected<void, std::error_code> flush_drive() const;

 private:
  std::filesystem::path path_;
  std::filesystem::path write_root_;
  util::UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Where a run stands, for the word the watch gives while the drive holds it.
struct RunPosition {
  std::uint64_t current = 0, total = 0, files_copied = 0, files_skipped = 0;
};

// Watches a run's work on the drive from a thread of its own. The run beats at each file it
// finishes; when no beat has come for `quiet`, and neither the drive's device (when it has one)
// nor this process has finished any reading or writing meanwhile, the drive is taken to be
// holding the run, and `report` is called from the watch's thread with true and the position
// of the last beat; once work moves again it is called with false.
class DriveWatch {
 public:
  using Report = std::function<void(bool stalled, const RunPosition& at)>;
  DriveWatch(dev_t device, std::chrono::milliseconds quiet, Report report);
  DriveWatch(const DriveWatch&) = delete;
  DriveWatch& operator=(const DriveWatch&) = delete;
  ~DriveWatch();

  void beat(const RunPosition& at) noexcept;

 private:
  void watch();
  std::uint64_t work_done();

  std::filesystem::path device_stat_;
  std::chrono::milliseconds quiet_;
  Report report_;
  std::atomic<std::uint64_t> beats_{0};
  std::atomic<std::uint64_t> current_{0}, total_{0}, copied_{0}, skipped_{0};
  std::uint64_t own_reads_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tuckvault::backup
