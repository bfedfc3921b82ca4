// The drive monitor: when a drive is mounted, the enabled jobs that back up to it with
// `auto_backup_on_connect` are queued with the trigger "auto", and the window hears of it
// ("drive-connected"); when one is unmounted the window only hears of it ("drive-disconnected").
//
// A thread of its own waits on the mount table (/proc/self/mountinfo signals a change with
// POLLPRI) and compares the set of mount points with the one before; the table at start is the
// baseline, so what is mounted already is no arrival. Each arrival is handed to a short task that
// waits 3 s, so the new drive is ready before a run is tried, then tells the window and queues.
//
// A job matches a mount when its `destination_uuid` is the mounted filesystem's UUID (libblkid,
// letter case aside), or when its `destination_path` is the mount point or lies below it, compared
// component by component with case kept: a drive at /media/u/USB is not the one at /media/u/USB2,
// and a job without a backup folder or UUID matches nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/drives.hpp"
#include "runs/app.hpp"
#include "runs/timers.hpp"
#include "settings/job.hpp"
#include "util/posix.hpp"

namespace tuckvault::runs {

inline constexpr auto kDriveSettleWait = std::chrono::seconds(3);

struct DriveConnectedPayload {
  static constexpr std::string_view kEvent = "drive-connected";
  std::string drive_letter;  // the mount point as it stands
  std::vector<std::string> matching_jobs;
};

struct DriveDisconnectedPayload {
  static constexpr std::string_view kEvent = "drive-disconnected";
  std::string drive_letter;
};

// Whether `path` is `mount_point` or lies below it, component by component, case kept.
bool path_on_mount(std::string_view path, std::string_view mount_point);

// Whether the job's backup folder is on the drive mounted at `mount_point`: by the drive's
// filesystem UUID when the job names one, or by its path.
bool job_on_drive(const settings::BackupJob& job, std::string_view mount_point,
                  const std::optional<std::string>& uuid);

// The ids of the enabled jobs that back up to the arriving mount when it is connected, in
// settings order.
std::vector<std::string> jobs_for_drive(std::span<const settings::BackupJob> jobs,
                                        std::string_view mount_point,
                                        const std::optional<std::string>& uuid);

// The task of one arrival: waits 3 s, sends "drive-connected", then queues each job.
Task<void> queue_drive_arrival(AppHandle app, std::shared_ptr<Timers> timers,
                               std::string mount_point, std::vector<std::string> job_ids);

struct DriveMonitorOptions {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // The filesystem UUID of a mount, none when it has none (not a block device, unreadable).
  std::function<std::optional<std::string>(const platform::DeviceMount&)> uuid_of;
};

class DriveMonitor {
 public:
  // Reads the baseline and starts the thread; none (after a warning line) when the mount table
  // cannot be read or watched.
  static std::unique_ptr<DriveMonitor> start(AppHandle app, std::shared_ptr<Timers> timers,
                                             DriveMonitorOptions options = {});
  // Stops the thread and waits for it.
  ~DriveMonitor();
  DriveMonitor(const DriveMonitor&) = delete;
  DriveMonitor& operator=(const DriveMonitor&) = delete;

 private:
  DriveMonitor(AppHandle app, std::shared_ptr<Timers> timers, DriveMonitorOptions options);
  void run();
  void compare();

  AppHandle app_;
  std::shared_ptr<Timers> timers_;
  DriveMonitorOptions options_;
  util::UniqueFd table_;  // the mount table, or the inotify of a plain file standing for it
  bool proc_ = true;      // the table is procfs (POLLPRI), else a plain file watched by inotify
  util::UniqueFd stop_;
  std::vector<platform::DeviceMount> last_;
  std::thread thread_;
};

// The program's monitor: started once and never stopped (it ends with the process).
void spawn_drive_monitor(AppHandle app, std::shared_ptr<Timers> timers);

}  // namespace tuckvault::runs

namespace tuckvault::json {
template <>
struct Record<runs::DriveConnectedPayload> {
  using P = runs::DriveConnectedPayload;
  static constexpr std::string_view name = "DriveConnectedPayload";
  static constexpr auto fields =
      std::tuple{field("driveLetter", &P::drive_letter), field("matchingJobs", &P::matching_jobs)};
};
template <>
struct Record<runs::DriveDisconnectedPayload> {
  using P = runs::DriveDisconnectedPayload;
  static constexpr std::string_view name = "DriveDisconnectedPayload";
  static constexpr auto fields = std::tuple{field("driveLetter", &P::drive_letter)};
};
}  // namespace tuckvault::json
