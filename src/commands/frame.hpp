// The frame every command body stands on: what a body receives besides the window's arguments,
// how it answers, and the routines the bodies share.
//
// A body is a coroutine of the shape
//     runs::Task<Reply> name(const Context& cx, <the window's arguments, in table order>);
// and answers once: the reply as compact JSON text (records keep their own key order, so the
// reply is text, not a json value), "null" when there is nothing to return, or the sentence of
// a refusal or failure (a decline because the folder is busy starts with runs::kBusyMarker).
// The dispatcher (dispatcher.hpp) reads the arguments, starts the body as a task of its own and
// sends the reply; a body never sees a refused argument.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/ransomware_wait.hpp"
#include "runs/app.hpp"
#include "runs/folder_watch.hpp"
#include "runs/runtime.hpp"
#include "runs/schedulers.hpp"
#include "settings/job.hpp"

namespace tuckvault::commands {

// Compact JSON text on success, the sentence on failure.
using Reply = std::expected<std::string, std::string>;

// What the window's shell offers the commands beyond the core: printing the calling window and
// the updater. The program's shell implements it; the test host has a stand-in.
class ShellFacilities {
 public:
  virtual ~ShellFacilities() = default;
  // Opens the system print dialog for the calling window's page; the sentence when it cannot.
  virtual std::expected<void, std::string> print_window(const std::shared_ptr<void>& window) = 0;
};

// What the dispatcher hands every body: the application handle (events, the runtime, the managed
// state it carries: RunQueue, BackupState, NotificationPolicy, KeySessions, the credential store),
// the managed state the handle does not carry, the shell's facilities, and the calling window
// (an opaque handle the shell gave with the call; only print_this_window looks at it).
struct Context {
  runs::AppHandle app;
  std::shared_ptr<runs::WatcherState> watchers;
  std::shared_ptr<runs::SchedulerState> schedulers;
  std::shared_ptr<backup::RansomwareWaitState> ransomware;
  std::shared_ptr<ShellFacilities> shell;
  std::shared_ptr<void> window;
};

}  // namespace tuckvault::commands
