// RunServices: what a backup run is given besides its operation context and its BackupRun — the
// run's own collaborators on the application's side.
//
//   - the notification policy and the desktop notifier behind the run's notices (whose window
//     events go to the context's event sink);
//   - whether the main window is in view, and the application's ransomware answer table (for the
//     wait after a suspicious scan; without a table nobody can answer, and the run goes on);
//   - the cloud backends;
//   - how many copies may be prepared side by side on the context's executor (1: all on the
//     caller's thread);
//   - which drive holds a folder, for a job bound to its drive by filesystem UUID (the platform
//     layer unless a test puts a fake in its place).
//
// They stand beside the state::OperationContext rather than inside it: the context is the same
// type for every kind of long work and whoever starts work builds one per operation, while these
// belong to a backup run alone. Every member may be left empty: no desktop, window not in view,
// no answer table, no cloud backend, no drive lookup (a bound job is then refused).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>

#include "backup/cloud_phase.hpp"
#include "backup/preflight.hpp"
#include "backup/ransomware_wait.hpp"
#include "state/notifications.hpp"
#include "state/operation.hpp"
#include "util/cores.hpp"

namespace tuckvault::backup {

// One worker a core, up to eight: hashing and compressing parallelise well, and a copy of a
// small file is mostly the kernel's work on file metadata, which overlaps across cores; past
// eight, more writers in flight only fight over one backup drive.
inline std::size_t default_copy_workers() {
  return std::clamp<std::size_t>(util::usable_cores(), 1, 8);
}

struct RunServices {
  state::NotificationPolicy* notification_policy = nullptr;
  std::function<void(std::string_view title, std::string_view body)> show_desktop;
  std::function<bool()> main_window_in_view;
  backup::RansomwareWaitState* ransomware_answers = nullptr;
  CloudServices cloud = unavailable_cloud_services();
  std::size_t copy_workers = default_copy_workers();
  DriveLookup drive_of_folder = platform::drive_of_folder;

  bool window_in_view() const { return main_window_in_view && main_window_in_view(); }
  // The run's notices: their window events go where the context sends its events.
  state::NoticeChannel notices(const state::OperationContext& ctx) const {
    return {ctx.events, show_desktop, notification_policy, main_window_in_view};
  }
};

}  // namespace tuckvault::backup
