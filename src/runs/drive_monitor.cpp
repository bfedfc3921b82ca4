/*
 * Watches the table of mounted drives on a thread of its own and queues backups when a drive
 * arrives. start takes a first snapshot, then the thread sleeps in poll until the table changes or
 * the destructor signals; each change is compared with last_, which gives the removals and
 * arrivals to send. Once started, last_ is used by that thread alone and needs no lock. The settle
 * wait of an arrival runs in a spawned task, so it does not hold up the watching.
 */
#include "runs/drive_monitor.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runs/queue.hpp"
#include "state/logging.hpp"
#include "state/notifications.hpp"
#include "state/settings_store.hpp"
#include "util/posix.hpp"

namespace tuckvault::runs {

namespace log = state::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDriveMonitorModule = "drive_monitor";

bool same_uuid(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// Rewinds first because compare reads the same open table again and again. It reads until end of
// file, as files under /proc do not report their real size; on failure errno is left for the
// caller's log.
std::optional<std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_path(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return read_all(fd.get());
}

std::optional<std::string> blkid_uuid(const platform::DeviceMount& mount) {
  if (mount.source.empty() || mount.source.front() != '/') return std::nullopt;
  auto uuid = platform::filesystem_uuid_of_device(mount.source);
  if (!uuid) return std::nullopt;
  return *uuid;
}

}  // namespace

bool path_on_mount(std::string_view path, std::string_view mount_point) {
  if (mount_point.empty() || path.empty()) return false;
  while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.remove_suffix(1);
  // Root needs its own case: with "/" the test below would look for a slash at the "m" of "/mnt"
  // and refuse it.
  if (mount_point == "/") return path.front() == '/';
  if (!path.starts_with(mount_point)) return false;
  // The match must end at a whole folder name: "/mnt/usb" holds "/mnt/usb/a" but not "/mnt/usb2".
  // Equal length is tested first so that the index stays inside the path.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

bool job_on_drive(const settings::BackupJob& job, std::string_view mount_point,
                  const std::optional<std::string>& uuid) {
  // Empty UUIDs are ruled out, or a job and a drive that both have a blank one would match. A UUID
  // match finds the drive even when it is mounted somewhere else.
  const bool by_uuid = uuid && !uuid->empty() && job.destination_uuid &&
                       !job.destination_uuid->empty() && same_uuid(*job.destination_uuid, *uuid);
  return by_uuid || (job.destination_path && path_on_mount(*job.destination_path, mount_point));
}

std::vector<std::string> jobs_for_drive(std::span<const settings::BackupJob> jobs,
                                        std::string_view mount_point,
                                        const std::optional<std::string>& uuid) {
  std::vector<std::string> ids;
  for (const auto& job : jobs)
    if (job.enabled && job.auto_backup_on_connect && job_on_drive(job, mount_point, uuid))
      ids.push_back(job.id);
  return ids;
}

Task<void> queue_drive_arrival(AppHandle app, std::shared_ptr<Timers> timers,
                               std::string mount_point, std::vector<std::string> job_ids) {
  auto sleeper = timers->sleeper();
  co_await sleeper->sleep(kDriveSettleWait);
  app.send(DriveConnectedPayload{mount_point, job_ids});
  for (const auto& id : job_ids) {
    // Done before queueing, which wakes the dispatcher and may let the run start at once.
    if (auto* policy = app.notification_policy()) state::announce_next_run(*policy, id);
    const auto outcome = queue_backup(*app.run_queue(), id, "auto");
    if (is_accepted(outcome))
      log::info(kDriveMonitorModule, "Drive monitor: queued auto-backup for job " + id);
    else
      log::warn(kDriveMonitorModule, "Drive monitor: could not queue auto-backup for job " + id +
                                         " (" + std::string(outcome_name(outcome)) + ")");
  }
}

DriveMonitor::DriveMonitor(AppHandle app, std::shared_ptr<Timers> timers,
                           DriveMonitorOptions options)
    : app_(std::move(app)), timers_(std::move(timers)), options_(std::move(options)) {
  if (!options_.uuid_of) options_.uuid_of = blkid_uuid;
}

std::unique_ptr<DriveMonitor> DriveMonitor::start(AppHandle app, std::shared_ptr<Timers> timers,
                                                  DriveMonitorOptions options) {
  std::unique_ptr<DriveMonitor> m(
      new DriveMonitor(std::move(app), std::move(timers), std::move(options)));
  const auto& path = m->options_.mountinfo;
  util::UniqueFd table(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct statfs sfs {};
  if (!table.valid() || ::fstatfs(table.get(), &sfs) != 0) {
    log::warn(kDriveMonitorModule, "Drive monitor: the list of mounted drives could not be read: " +
                                       util::os_error_text(errno));
    return nullptr;
  }
  m->proc_ = sfs.f_type == PROC_SUPER_MAGIC;
  auto text = read_all(table.get());
  if (!text) {
    log::warn(kDriveMonitorModule, "Drive monitor: the list of mounted drives could not be read: " +
                                       util::os_error_text(errno));
    return nullptr;
  }
  // Drives already mounted form the baseline and are not announced as arrivals.
  m->last_ = platform::mounts_in(*text);
  if (m->proc_) {
    m->table_ = std::move(table);
  } else {
    // A plain file stands for the table (tests): its folder is watched for a new version.
    m->table_ = util::UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!m->table_.valid() || inotify_add_watch(m->table_.get(), path.parent_path().c_str(),
                                                IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      log::warn(kDriveMonitorModule,
                "Drive monitor: the list of mounted drives could not be watched: " +
                    util::os_error_text(errno));
      return nullptr;
    }
  }
  m->stop_ = util::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m->stop_.valid()) {
    log::warn(kDriveMonitorModule,
              "Drive monitor: listening for mount changes could not be set up: " +
                  util::os_error_text(errno));
    return nullptr;
  }
  log::info(kDriveMonitorModule, "Drive monitor: listening for volume change events");
  // Started last, once the fields it reads are set. The raw pointer holds because the object stays
  // where it is on the heap and the destructor joins the thread.
  m->thread_ = std::thread([p = m.get()] { p->run(); });
  return m;
}

// The write wakes the poll, which has no time limit; joining without it could wait for ever. After
// a start that gave up early there is no thread and the join is skipped.
DriveMonitor::~DriveMonitor() {
  const std::uint64_t one = 1;
  if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void DriveMonitor::run() {
  for (;;) {
    pollfd fds[2] = {{table_.get(), static_cast<short>(proc_ ? POLLPRI : POLLIN), 0},
                     {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn(kDriveMonitorModule,
                "Drive monitor: waiting for mount changes failed: " + util::os_error_text(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    if (!proc_) {
      char buffer[4096];
      // Drains the events, or poll would keep returning at once. The descriptor is non-blocking,
      // so the loop ends when nothing is left; the contents do not matter, as compare reads the
      // whole file.
      while (::read(table_.get(), buffer, sizeof buffer) > 0) {
      }
    }
    compare();
  }
}

void DriveMonitor::compare() {
  // The /proc table is reread through its open descriptor. A plain file is opened by path, since a
  // descriptor kept from before a replacement would still show the old contents. A failed read
  // keeps last_, so the change can still be found next time.
  auto text = proc_ ? read_all(table_.get()) : read_path(options_.mountinfo);
  if (!text) return;
  auto now = platform::mounts_in(*text);
  auto has = [](const std::vector<platform::DeviceMount>& set, const std::string& mp) {
    return std::ranges::any_of(set, [&](const auto& m) { return m.mount_point == mp; });
  };
  for (const auto& old : last_) {
    if (has(now, old.mount_point)) continue;
    log::info(kDriveMonitorModule, "Drive monitor: drive removed \u2014 " + old.mount_point);
    app_.send(DriveDisconnectedPayload{old.mount_point});
  }
  // One mount point can be listed twice when something is mounted over it; this keeps it to a
  // single arrival.
  std::vector<std::string> seen;
  for (const auto& mount : now) {
    if (has(last_, mount.mount_point) || std::ranges::find(seen, mount.mount_point) != seen.end())
      continue;
    seen.push_back(mount.mount_point);
    log::info(kDriveMonitorModule, "Drive monitor: drive arrived \u2014 " + mount.mount_point);
    const auto uuid = options_.uuid_of(mount);
    const auto config = state::load_config();
    // A job refused while this drive was away no longer is: its banner goes at once, and its
    // next run says whatever still stands in its way.
    if (auto* policy = app_.notification_policy())
      for (const auto& job : config.jobs)
        if (job_on_drive(job, mount.mount_point, uuid)) state::drive_now_connected(*policy, job.id);
    auto ids = jobs_for_drive(config.jobs, mount.mount_point, uuid);
    if (ids.empty())
      log::debug(kDriveMonitorModule,
                 "Drive monitor: no jobs configured for auto-backup on " + mount.mount_point);
    // Spawned even when no job matches, so that the arrival event still goes out.
    app_.spawn(queue_drive_arrival(app_, timers_, mount.mount_point, std::move(ids)));
  }
  // Replaced last, as both loops compare against the old table.
  last_ = std::move(now);
}

// Without the release the monitor would be destroyed at once and its thread stopped. When start
// gives nothing, the program goes on without drive events.
void spawn_drive_monitor(AppHandle app, std::shared_ptr<Timers> timers) {
  // Lives as long as the process: the program never stops it, so it is let go on purpose.
  (void)DriveMonitor::start(std::move(app), std::move(timers)).release();
}

}  // namespace tuckvault::runs
