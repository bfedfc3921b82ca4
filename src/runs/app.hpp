// The application handle: what the run coordination asks of the program around it.
//
// The window's shell (or the test host) implements Shell: sending an event to every window and
// leaving the process. The handle adds the task runtime (starting tasks, running steps on the
// blocking pool) and the managed state the program registered at start-up. It is cheap to copy
// into tasks and threads; every copy names the same shell, runtime and state. It does not keep
// the runtime alive: the runtime lives as long as the program.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/keyload.hpp"
#include "crypto/keysessions.hpp"
#include "platform/credential_store.hpp"
#include "platform/desktop_notifier.hpp"
#include "runs/runtime.hpp"
#include "state/notifications.hpp"
#include "state/operation.hpp"
#include "util/clock.hpp"

namespace tuckvault::runs {

class RunQueue;
class BackupState;

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one event to every window. It may fail (no window, a closed web view); callers never
  // look, so a failure is the implementation's to drop.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
  // Ends the application with `code`. The program's form does not return.
  virtual void exit(int code) = 0;
};

// How long a run waits for the steps of its key fetch that can hang.
struct KeyWaits {
  std::chrono::steady_clock::duration key_file = std::chrono::seconds(60);
  std::chrono::steady_clock::duration credential_store = std::chrono::seconds(20);
};

// The key-file step of a run's key fetch: whether an encrypted run has a key file to open
// (runs::key_file_for_encrypted_run). Blocking.
using KeyFileStep = std::function<std::expected<std::optional<crypto::LoadedKeyFile>, std::string>(
    bool encryption_enabled, const std::optional<std::string>& backup_folder)>;

// The managed state the handle looks up; a member left empty is "not registered".
struct ManagedState {
  std::shared_ptr<RunQueue> queue;
  std::shared_ptr<BackupState> backups;
  std::shared_ptr<state::NotificationPolicy> notification_policy;
  std::shared_ptr<platform::DesktopNotifier> desktop;
  std::shared_ptr<crypto::KeySessions> keys;
  std::shared_ptr<platform::CredentialStore> credentials;
  KeyWaits key_waits;  // the program's are fixed; tests shorten them
  // The time the runs stamp into the settings and the key fetch's back-off is measured on;
  // none: the machine's clocks. Tests set the time.
  std::shared_ptr<const util::Clock> clock;
  // The key fetch's key-file step; none: key_file_for_encrypted_run. Tests stand in a backup
  // drive that stops answering.
  KeyFileStep key_file_step;
};

class AppHandle {
 public:
  // `tasks`: the executor of the runtime the tasks run on (Runtime::executor()); the runtime
  // outlives every handle.
  AppHandle(std::shared_ptr<Shell> shell, asio::any_io_executor tasks, ManagedState managed)
      : shell_(std::move(shell)), tasks_(std::move(tasks)), managed_(std::move(managed)) {}

  void emit(std::string_view event, std::string_view payload) const {
    shell_->emit(event, payload);
  }
  template <state::EventPayload P>
  void send(const P& payload) const {
    emit(P::kEvent, state::event_json(payload));
  }

  // Starts a task on the runtime, from any thread.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) const {
    return spawn_on(tasks_, std::move(task));
  }
  // Runs a blocking step on the blocking pool; awaiting yields its result or why it gave none.
  template <class F>
  auto blocking(F step) const {
    return run_blocking(std::move(step));
  }

  void exit(int code) const { shell_->exit(code); }

  // The executor of the task runtime, for channels and timers that tasks share.
  const asio::any_io_executor& tasks_executor() const { return tasks_; }

  const std::shared_ptr<RunQueue>& run_queue() const { return managed_.queue; }
  const std::shared_ptr<BackupState>& backup_state() const { return managed_.backups; }
  state::NotificationPolicy* notification_policy() const {
    return managed_.notification_policy.get();
  }
  const std::shared_ptr<crypto::KeySessions>& key_sessions() const { return managed_.keys; }
  const std::shared_ptr<platform::CredentialStore>& credential_store() const {
    return managed_.credentials;
  }
  const KeyWaits& key_waits() const { return managed_.key_waits; }
  const KeyFileStep& key_file_step() const { return managed_.key_file_step; }
  const util::Clock& clock() const {
    return managed_.clock ? *managed_.clock : util::system_clock();
  }
  const std::shared_ptr<platform::DesktopNotifier>& desktop() const { return managed_.desktop; }
  // The sink an operation's context sends its events into: the windows.
  state::EventSink event_sink() const {
    return [shell = shell_](std::string_view event, std::string_view payload) {
      shell->emit(event, payload);
    };
  }

  // Where notices go: the windows, the desktop (on the blocking pool), and the policy.
  state::NoticeChannel notices() const {
    return {[shell = shell_](std::string_view event, std::string_view payload) {
              shell->emit(event, payload);
            },
            state::desktop_on_blocking_pool(managed_.desktop), managed_.notification_policy.get(),
            // The runs' refusals go through the engine's channel, which knows the window.
            nullptr};
  }

 private:
  std::shared_ptr<Shell> shell_;
  asio::any_io_executor tasks_;
  ManagedState managed_;
};

}  // namespace tuckvault::runs
