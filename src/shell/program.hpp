// The program's assembly of the core, shared by the window and by the interface's browser
// harness: the run queue and backup state around one wake-up signal, the managed state, the
// command Context every call gets, the set-up step's core work (the owed undo work, the move of
// plain cloud secrets, the background work), the tray's Backup All and quitting.
//
// The window side supplies a runs::Shell (events to the page, leaving the process) and the
// commands' ShellFacilities (printing, restarting after an update); everything here needs no
// window and no GTK.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "commands/frame.hpp"
#include "runs/app.hpp"
#include "runs/runtime.hpp"

namespace tuckvault::shell {

// True when any argument, the program path included, is exactly "--minimized".
bool started_minimized(std::span<const std::string> args);

enum class LaunchMode {
  normal,     // TUCKVAULT_CONFIG_DIR unset or empty: the single-instance guard, "queue.json"
  pointed_at  // TUCKVAULT_CONFIG_DIR set: no guard, the waiting line in memory only
};
LaunchMode launch_mode();

// The Linux test for a session bus the single-instance guard can stand on:
// DBUS_SESSION_BUS_ADDRESS set, or a "bus" file in $XDG_RUNTIME_DIR.
bool session_bus_available();

struct ProgramOptions {
  std::shared_ptr<runs::Shell> window;                     // events and exit
  std::shared_ptr<commands::ShellFacilities> facilities;  // printing, restart
  // The single-instance guard was taken: only then is the waiting line kept in "queue.json".
  // Without it, logs the pointed-at information line or the no-session-bus warning.
  bool single_instance_guard = false;
};

class Program {
 public:
  // Builds the runtime, the wake-up signal, RunQueue, BackupState and the rest of the managed
  // state, and the Context of the commands. Logging is started by the caller first.
  explicit Program(ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const runs::AppHandle& app() const;
  // The Context every command call starts from (the dispatcher puts the calling window in).
  const commands::Context& context() const;

  // Set-up, the core's steps in their order around the window's own (tray, close, minimised):
  // first the undo work an interrupted earlier run still owes; blocking, on the calling thread.
  void settle_owed_work();
  // Then the plain cloud secrets moved to the credential store, with the log lines of the move.
  void move_plain_cloud_secrets();
  // Then the background work, none of it awaited: the saved waiting line resumed after 5 s, the
  // queue dispatcher, the folder watchers, the schedulers, the drive monitor, the overdue reminder.
  void start_background_work();

  // The tray's Backup All: every enabled job queued as "manual"; the number accepted, logged as
  // "Tray Backup All queued".
  std::size_t backup_all();
  // The tray's Quit (and SIGTERM): the queue closed and emptied in memory, every run cancelled,
  // the process ended with code 0 at once or once the runs stopped (at most 5 s).
  void quit();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tuckvault::shell
