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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/queued_run.hpp"
#include "backup/ransomware_wait.hpp"
#include "cloud/bucket_backend.hpp"
#include "cloud/drive_backend.hpp"
#include "cloud/drive_signin.hpp"
#include "platform/updater.hpp"
#include "runs/app.hpp"
#include "runs/folder_watch.hpp"
#include "runs/key_fetch.hpp"
#include "runs/runtime.hpp"
#include "runs/schedulers.hpp"
#include "settings/job.hpp"
#include "state/settings_store.hpp"
#include "util/json/record.hpp"

namespace tuckvault::commands {

// Compact JSON text on success, the sentence on failure.
using Reply = std::expected<std::string, std::string>;

// What the window's shell offers the commands beyond the core: printing the calling window and
// starting the program again after an update. The program's shell implements it; the test host
// has a stand-in.
class ShellFacilities {
 public:
  virtual ~ShellFacilities() = default;
  // Opens the system print dialog for the calling window's page, offering to print it to the
  // file `file_name` (no folder, no extension) in the user's home; the sentence when it cannot.
  [[nodiscard]] virtual std::expected<void, std::string> print_window(
      const std::shared_ptr<void>& window, std::string_view file_name) = 0;
  // Ends this process and starts the program again; called once an update is installed.
  [[noreturn]] virtual void restart_program() = 0;
};

// What the cloud commands reach besides the credential store: where the cloud drive is and
// whose client the program signs in as, the time-outs of a bucket's requests, and the browser
// the drive's sign-in opens. The program uses the build's own and xdg-open; tests point them at
// their fakes.
struct CloudFacilities {
  cloud::DriveOptions drive = cloud::built_in_drive_options();
  cloud::BucketTimeouts bucket_timeouts;
  std::shared_ptr<cloud::BrowserOpener> browser = std::make_shared<cloud::ProgramBrowserOpener>();
};

// Work a body leaves for after its answer has been handed back: what must not happen before the
// caller has the reply, such as retiring the recovery words the reply replaces. The dispatcher
// runs it on the blocking pool once the reply has been given; a process that ends before then
// never runs it, so the work must be safe to leave undone.
class AfterAnswer {
 public:
  void then(std::function<void()> work);
  // The work left, if any; it is handed out once.
  std::function<void()> take();

 private:
  std::mutex mutex_;
  std::function<void()> work_;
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
  // What the backups started from the window run with (the stagers, the engine's collaborators,
  // among them the ransomware answers above): the program makes it once, for these and the
  // queue worker.
  std::shared_ptr<const app::RunServices> runs;
  // Empty: CloudFacilities as the program has them.
  std::shared_ptr<const CloudFacilities> cloud = nullptr;
  // The program's updater; null when the build names no update server (no update is offered).
  std::shared_ptr<platform::Updater> updater = nullptr;
  // This call's work for after its answer; the dispatcher gives every call its own.
  std::shared_ptr<AfterAnswer> after_answer = nullptr;
};

// The Context's cloud facilities, or the program's own when it names none.
const CloudFacilities& cloud_facilities(const Context& cx);

// The credential store the program registered, or "This computer's credential store is not
// available."
[[nodiscard]] std::expected<std::shared_ptr<platform::CredentialStore>, std::string>
credential_store(const Context& cx);

// The reply of a record with a field table, or of a plain value nlohmann writes.
template <class T>
std::string reply_json(const T& value) {
  return json::write_compact(value);
}
inline constexpr std::string_view kNull = "null";

// The refusal of a command that works on one folder, for a job that backs up several sources.
inline constexpr std::string_view kSeveralSourcesRefusal =
    "This job backs up several sources, each into a folder of its own inside the backup folder, "
    "and this version of TuckVault can only do this for a job with one folder. Every source's "
    "files are there, in the folder named after it.";

// The answer to a job id no job has.
inline constexpr std::string_view kJobNotFound = "Job not found";

// The first job with this id (compared byte for byte) in `config`, or null. Settings changes
// look their job up with it in the settings they change.
settings::BackupJob* first_job_with_id(settings::AppConfig& config, std::string_view job_id);
const settings::BackupJob* first_job_with_id(const settings::AppConfig& config,
                                             std::string_view job_id);

// The first job with this id (compared byte for byte) in the settings as they are now, or
// "Job not found". Reads the settings afresh; run it inside the body's task.
[[nodiscard]] std::expected<settings::BackupJob, std::string> find_job(std::string_view job_id);

// The first job with this id, for a command that works on exactly one folder: "Job not found",
// or the several-sources refusal for a job with sources. Reads the settings afresh.
[[nodiscard]] std::expected<settings::BackupJob, std::string> find_single_folder_job(
    std::string_view job_id);

// The job's backup folder, trimmed; none when it has none; or "Job not found".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> job_destination(
    std::string_view job_id);

// The backup folder of a job for a command that works on exactly one folder: the several-sources
// refusal, "Job not found", the no-folder refusal, or the trimmed folder.
[[nodiscard]] std::expected<std::string, std::string> single_folder_destination(
    std::string_view job_id);

// The repository key KeySessions holds for the folder's key file; none when there is no readable
// key file, no KeySessions or no key held. Blocking (it reads the key file).
std::optional<crypto::Key32> held_key_for_folder(const runs::AppHandle& app,
                                                 const std::string& folder);

// fetch_key_for_command for a command that goes on without a key when there is none: the key,
// or none, the fetch's sentence dropped.
runs::Task<std::optional<crypto::Key32>> key_or_none(const runs::AppHandle& app,
                                                     std::string folder);

// Runs `step` on the blocking pool under its label: the step's own result, or, when the step
// did not finish (it panicked or was cancelled), unfinished_task_message for the label.
template <class F>
runs::Task<std::expected<runs::detail::StepResult<F>, std::string>> blocking_step(
    std::string_view label, F step) {
  // Made before it is awaited: GCC 12 destroys an owning temporary of a co_await twice.
  auto task = runs::run_blocking(std::move(step));
  auto done = co_await std::move(task);
  if (!done) co_return std::unexpected(runs::unfinished_task_message(label, done.error().reason));
  co_return std::move(*done);
}

// blocking_step for a step that answers with the command's reply itself: that reply, or the
// sentence of a step that did not finish.
template <class F>
runs::Task<Reply> blocking_reply(std::string_view label, F step) {
  auto task = blocking_step(label, std::move(step));
  auto done = co_await std::move(task);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// blocking_step for a step that builds large structures in memory, such as a point in time's
// whole file map: it runs on the thread that finished such a step last (runs/long_steps.hpp),
// whose allocator still has that memory mapped, where a thread of the blocking pool picked at
// random would fault all of it in again.
template <class F>
runs::Task<std::expected<runs::detail::StepResult<F>, std::string>> large_step(
    std::string_view label, F step) {
  auto run = runs::run_on_own_thread(std::move(step), runs::LongStep::read);
  auto done = co_await std::move(run);
  if (!done) co_return std::unexpected(runs::unfinished_task_message(label, done.error().reason));
  co_return std::move(*done);
}

// A settings change as one step on the blocking pool: update_config's value (the change's, when
// it returns std::expected<T, std::string>), or its sentence (the change's own refusal, the
// load's or the save's), or "Saving settings did not finish: " and the reason when the step did
// not finish. `change` is as update_config takes it.
template <class Change>
auto change_settings(Change change) {
  using Saved = decltype(state::update_config(change));
  using T = typename Saved::value_type;
  return [](Change change) -> runs::Task<std::expected<T, std::string>> {
    auto task = runs::run_blocking(
        [change = std::move(change)]() mutable { return state::update_config(change); });
    auto done = co_await std::move(task);
    if (!done) co_return std::unexpected("Saving settings did not finish: " + done.error().reason);
    if (!*done) co_return std::unexpected(done->error().text());
    if constexpr (std::is_void_v<T>)
      co_return std::expected<T, std::string>();
    else
      co_return std::move(**done);
  }(std::move(change));
}

}  // namespace tuckvault::commands
