// RunContext: what a backup run is given besides its BackupRun — the application's side of it.
//
//   - the event sink: every window event the run sends, as its name and compact JSON payload;
//   - the cancellation token that run coordination sets when the user cancels or the program
//     quits (the run tests it before each file);
//   - the yield point, called where the run hands its thread back to the runtime (after each
//     file it tried to copy); a plain blocking caller leaves it empty;
//   - the notification policy and the desktop notifier behind the run's notices;
//   - whether the main window is in view, and the application's ransomware answer table (for the
//     wait after a suspicious scan; without a table nobody can answer, and the run goes on);
//   - the cloud backends;
//   - how many threads may prepare copies side by side (1: all on the caller's thread);
//   - which drive holds a folder, for a job bound to its drive by filesystem UUID (the platform
//     layer unless a test puts a fake in its place).
//
// perform_backup runs on its caller's thread from start to end; the context only has to outlive
// the call. Every member may be left empty: no events, never cancelled, no desktop, window not
// in view, no answer table, no cloud backend, no drive lookup (a bound job is then refused).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "backup/cloud_phase.hpp"
#include "backup/preflight.hpp"
#include "backup/ransomware_wait.hpp"
#include "state/notifications.hpp"
#include "util/json/record.hpp"

namespace tuckvault::backup {

// Up to four cores, never more than the machine has: hashing and compressing parallelise well,
// while more writers in flight only fight over one backup drive.
inline std::size_t default_copy_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

struct RunContext {
  std::function<void(std::string_view event, std::string_view payload)> emit;
  std::stop_token cancel;
  std::function<void()> yield;
  state::NotificationPolicy* notification_policy = nullptr;
  std::function<void(std::string_view title, std::string_view body)> show_desktop;
  std::function<bool()> main_window_in_view;
  backup::RansomwareWaitState* ransomware_answers = nullptr;
  CloudServices cloud = unavailable_cloud_services();
  std::size_t copy_workers = default_copy_workers();
  DriveLookup drive_of_folder = platform::drive_of_folder;

  bool cancelled() const { return cancel.stop_requested(); }
  void yield_now() const {
    if (yield) yield();
  }
  bool window_in_view() const { return main_window_in_view && main_window_in_view(); }
  state::NoticeChannel notices() const { return {emit, show_desktop, notification_policy}; }

  // Sends one event. An event nobody receives is dropped; the run never notices.
  void send(std::string_view event, std::string_view payload) const {
    if (emit) emit(event, payload);
  }
  template <class Payload>
  void send_record(std::string_view event, const Payload& payload) const {
    if (emit) emit(event, json::write_compact(payload));
  }
};

}  // namespace tuckvault::backup
