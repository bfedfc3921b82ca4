#include "shell/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runs/queue.hpp"
#include "runs/runtime.hpp"
#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::shell {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::ScopedEnv;
using state::testing::TempDir;
using namespace std::chrono_literals;

// The guard test searches the captured log for this text and the next one. If the program's
// wording changes without these, the rows that expect a line fail, but the guarded row, which
// expects neither, would still pass.
constexpr std::string_view kPointedAtLine =
    "Running against a data directory this launch was pointed at, so no machine-wide reservation "
    "is taken and none is relied on: this build may run beside another TuckVault, and keeps no "
    "waiting line on disk.";
constexpr std::string_view kNoBusWarning =
    "No session bus, so a second TuckVault cannot be turned away. The waiting line will not be "
    "kept across restarts: two processes restoring one queue would start the same backups at "
    "the same moment.";

TEST(StartedMinimized, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  // The row built with length 12 holds the 11 characters of "--minimized" and a NUL, so a
  // comparison that stops at the NUL would wrongly match. The empty list checks that no first
  // argument is taken for granted.
  const std::vector<Case> cases = {
      {{"/usr/bin/tuckvault", "--minimized"}, true},
      {{"/usr/bin/tuckvault", "--other", "--minimized"}, true},
      {{"--minimized"}, true},  // the program path is looked at too
      {{"/usr/bin/tuckvault", "--Minimized"}, false},
      {{"/usr/bin/tuckvault", "--MINIMIZED"}, false},
      {{"/usr/bin/tuckvault", "--minimized=true"}, false},
      {{"/usr/bin/tuckvault", "--minimized="}, false},
      {{"/usr/bin/tuckvault", "---minimized"}, false},
      {{"/usr/bin/tuckvault", "-minimized"}, false},
      {{"/usr/bin/tuckvault", "--minimize"}, false},
      {{"/usr/bin/tuckvault", "--minimized "}, false},
      {{"/usr/bin/tuckvault", std::string("--minimized\0", 12)}, false},
      {{"/usr/bin/tuckvault"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // Brackets around each argument make a trailing space visible in a failure, as in
    // "[/usr/bin/tuckvault][--minimized ]".
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(started_minimized(c.args), c.minimized) << shown;
  }
}

TEST(LaunchMode, AnEmptyVariableIsTheNormalMode) {
  {
    ScopedEnv unset(state::kConfigDirVariable.data(), nullptr);
    EXPECT_EQ(launch_mode(), LaunchMode::normal);
  }
  {
    ScopedEnv empty(state::kConfigDirVariable.data(), "");
    EXPECT_EQ(launch_mode(), LaunchMode::normal);
  }
  {
    // The test does not create this folder: a non-empty variable is enough to choose the mode.
    ScopedEnv set(state::kConfigDirVariable.data(), "/tmp/elsewhere");
    EXPECT_EQ(launch_mode(), LaunchMode::pointed_at);
  }
}

TEST(SessionBus, EitherTheAddressOrTheBusFileOfTheRuntimeFolder) {
  // A fresh runtime folder keeps a real session bus on the test machine from deciding the result.
  TempDir runtime;
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_FALSE(session_bus_available());
  {
    // An address that is set but empty counts as no address.
    ScopedEnv empty("DBUS_SESSION_BUS_ADDRESS", "");
    EXPECT_FALSE(session_bus_available());
  }
  {
    // There is still no bus file in the runtime folder, so this true comes from the address alone.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    EXPECT_TRUE(session_bus_available());
  }
  // An empty ordinary file is enough, so the check looks for the file's presence and does not
  // connect to a bus.
  state::testing::write_file(runtime / "bus", "");
  EXPECT_TRUE(session_bus_available());
  {
    // The bus file still exists, but without the variable there is no folder to look in, and the
    // address is unset again.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_FALSE(session_bus_available());
  }
}

// The window's side as far as the program reaches it: the events, and leaving the process,
// which here only records the code.
class RecordingShell final : public runs::Shell {
 public:
  void emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    // Only the first code is kept. Setting a promise a second time throws std::future_error, so a
    // repeated exit has to be ignored here.
    if (!code_) {
      code_ = code;
      exited_.set_value(code);
    }
  }
  // Gives none when the limit passes first. get() uses up the future, so this may return a code
  // only once per shell; code() can be read repeatedly and does not wait.
  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    if (exit_code_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return exit_code_.get();
  }
  std::optional<int> code() {
    std::lock_guard lock(mutex_);
    return code_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<int> code_;
  // Must be declared before exit_code_, whose initializer asks it for the future; members are
  // initialized in declaration order.
  std::promise<int> exited_;
  std::future<int> exit_code_ = exited_.get_future();
};

// Creates only the source folder; the destination is merely named. The id is set by hand after
// make() so that queue entries can be compared with known values such as "a".
settings::BackupJob job(const TempDir& dir, std::string id, bool enabled) {
  const fs::path source = dir / ("src-" + id);
  fs::create_directories(source);
  auto j = settings::BackupJob::make(id, source.string(), (dir / ("dst-" + id)).string());
  j.id = std::move(id);
  j.enabled = enabled;
  return j;
}

// Replaces the whole job list in the configuration the environment points at, so the ScopedEnv
// must be in place first. ASSERT_TRUE needs a function returning void, and a failure leaves this
// helper only, not the calling test.
void save_jobs(std::vector<settings::BackupJob> jobs) {
  auto saved = state::update_config([&](settings::AppConfig& c) { c.jobs = std::move(jobs); });
  ASSERT_TRUE(saved) << saved.error().text();
}

// The guard is passed as a plain flag, so a test decides whether the launch counts as holding it,
// without another process being involved.
ProgramOptions options_with(std::shared_ptr<RecordingShell> shell, bool guard) {
  ProgramOptions options;
  options.window = std::move(shell);
  options.single_instance_guard = guard;
  return options;
}

TEST(Program, BackupAllQueuesTheEnabledJobsAndQuitEndsWithCodeZero) {
  TempDir dir;
  ScopedEnv config_dir(state::kConfigDirVariable.data(), dir.path().string());
  // Job "b" is disabled, so Backup All should count two of the three.
  save_jobs({job(dir, "a", true), job(dir, "b", false), job(dir, "c", true)});
  state::log::Capture logs;
  auto shell = std::make_shared<RecordingShell>();
  Program program(options_with(shell, false));

  EXPECT_EQ(program.backup_all(), 2u);
  EXPECT_EQ(program.backup_all(), 2u);  // both still wait: merged, not queued twice
  // Each call writes its own line, and the second also says 2: the count covers jobs that were
  // merged with a waiting run.
  const auto queued = logs.with_message("Tray Backup All queued");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1].field("queued"), "2");
  {
    // The background work is not started in this test, so both runs stay waiting and can be
    // inspected in job order. The block ends the queue's lock before quit() is called.
    auto line = program.app().run_queue()->lock();
    ASSERT_EQ(line->waiting.size(), 2u);
    EXPECT_EQ(line->waiting[0].job_id, "a");
    EXPECT_EQ(line->waiting[0].backup_type, "manual");
    EXPECT_EQ(line->waiting[1].job_id, "c");
  }

  program.quit();
  // With runs still waiting, the exit may come after quit() has returned, hence the wait. A
  // timeout gives none, which does not equal 0 and fails the check.
  EXPECT_EQ(shell->wait_for_exit(10s), 0);
  const auto warned = logs.with_message("Quitting with work in flight; cancelling it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("queued_dropped"), "2");
  EXPECT_EQ(program.backup_all(), 0u);  // the queue is closed for good
}

TEST(Program, QuitWithNothingInFlightEndsAtOnce) {
  TempDir dir;
  ScopedEnv config_dir(state::kConfigDirVariable.data(), dir.path().string());
  state::log::Capture logs;
  auto shell = std::make_shared<RecordingShell>();
  Program program(options_with(shell, false));
  EXPECT_EQ(program.backup_all(), 0u);
  // The line is written even when no job is queued. at(0) throws if it is missing, where an index
  // would read past the end.
  EXPECT_EQ(logs.with_message("Tray Backup All queued").at(0).field("queued"), "0");
  program.quit();
  // Read without waiting: with nothing in flight, the exit has to happen inside quit() itself.
  EXPECT_EQ(shell->code(), 0);
  EXPECT_TRUE(logs.with_message("Quitting with work in flight; cancelling it").empty());
}

// The waiting line goes to disk only when the launch holds the single-instance guard, and a
// launch without the guard says why, once.
TEST(Program, TheWaitingLineIsKeptOnDiskOnlyWithTheGuard) {
  struct Case {
    const char* name;
    bool pointed_at;
    bool guard;
    bool queue_file;
    // None means that neither message may appear; the level of such a row is then not looked at.
    std::optional<std::string_view> line;
    state::log::Level level;
  };
  const std::vector<Case> cases = {
      {"pointed at", true, false, false, kPointedAtLine, state::log::Level::info},
      {"no session bus", false, false, false, kNoBusWarning, state::log::Level::warn},
      {"guarded", false, true, true, std::nullopt, state::log::Level::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Two rows run in normal mode, where the variable below is empty. Redirecting XDG_CONFIG_HOME
    // keeps their configuration and queue in the temporary folder instead of the user's own.
    ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
    ScopedEnv config_dir(state::kConfigDirVariable.data(),
                         c.pointed_at ? dir.path().string() : std::string());
    save_jobs({job(dir, "a", true)});
    // The queue file lies beside the configuration file, so its path can be worked out only after
    // both variables are set.
    fs::path queue_json = state::config_file_path();
    queue_json.replace_filename("queue.json");

    // Capturing starts before the Program is built, so that lines logged during construction are
    // caught too.
    state::log::Capture logs;
    Program program(options_with(std::make_shared<RecordingShell>(), c.guard));
    ASSERT_EQ(program.backup_all(), 1u);
    EXPECT_EQ(fs::exists(queue_json), c.queue_file) << queue_json;
    if (c.queue_file) {
      auto stored = runs::parse_queue_file(state::testing::read_file(queue_json));
      ASSERT_TRUE(stored) << stored.error();
      ASSERT_EQ(stored->waiting.size(), 1u);
      EXPECT_EQ(stored->waiting[0].job_id, "a");
    }
    const auto pointed = logs.with_message(kPointedAtLine);
    const auto warned = logs.with_message(kNoBusWarning);
    // The sum catches both a repeated message and the wrong one beside the right one: exactly one
    // line in all, or none for the guarded launch.
    EXPECT_EQ(pointed.size() + warned.size(), c.line ? 1u : 0u);
    if (c.line) {
      const auto& said = c.line == kPointedAtLine ? pointed : warned;
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].level, c.level);
      if (c.pointed_at) {
        EXPECT_EQ(said[0].field("config_dir_env"), "TUCKVAULT_CONFIG_DIR");
      }
    }
  }
}

// The program's own way out: the events kept for the test, and the exit leaving the process.
class LeavingShell final : public runs::Shell {
 public:
  // The process leaves without running destructors, so the test's folder goes first.
  explicit LeavingShell(fs::path folder) : folder_(std::move(folder)) {}
  void emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
    changed_.notify_all();
  }
  // The error code overload keeps a failed removal from throwing, so the process still leaves with
  // the requested code.
  void exit(int code) override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    runs::leave_process(code);
  }
  // The first of `wanted` that comes, or none after `limit`.
  std::optional<std::string> wait_for_one_of(std::vector<std::string> wanted,
                                             std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> seen;
    // The predicate goes through the kept events, so one sent before this call is found at once
    // and cannot be missed.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (std::find(wanted.begin(), wanted.end(), e) != wanted.end()) seen = e;
      return seen.has_value();
    });
    return seen;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  fs::path folder_;
};

// _Exit skips destructors and exit handlers, which must not run while background threads are still
// working. Code 1 fails the parent's check for 0, and the reason reaches it through stderr.
[[noreturn]] void fail_child(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// Whether a regular file below `dir` holds exactly `bytes`.
bool some_file_holds(const fs::path& dir, std::string_view bytes) {
  // Searches by content, so the test does not depend on how the backup arranges its folders.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && state::testing::read_file(e.path()) == bytes) return true;
  return false;
}

// A run the previous start left in "queue.json" comes back by itself once the background work
// runs, goes through the dispatcher and the program's run services to a real backup, and Quit
// then ends the process with code 0. In a child process: the background work is never stopped,
// as in the program, so it must end with the process.
TEST(ProgramDeathTest, TheBackgroundWorkResumesTheSavedLineAndRunsIt) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must both exit with 0 and print "backed up", so an early exit with 0 does not pass.
  // Nothing in it calls backup_all(): queue.json is written before the Program is built, and the
  // run can only come from there. The file must be empty of runs again before quit() is called.
  EXPECT_EXIT(
      {
        TempDir dir;
        ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
        ScopedEnv config_dir(state::kConfigDirVariable.data(), nullptr);
        const auto a = job(dir, "a", true);
        constexpr std::string_view kBytes = "the photo of the year\n";
        state::testing::write_file(fs::path(a.source_path) / "photo.txt", kBytes);
        save_jobs({a});
        fs::path queue_json = state::config_file_path();
        queue_json.replace_filename("queue.json");
        state::testing::write_file(queue_json,
                                   runs::serialize_queue_file({1, {{"a", "manual", false, {}}}}));

        state::log::Capture logs;
        auto shell = std::make_shared<LeavingShell>(dir.path());
        ProgramOptions options;
        options.window = shell;
        options.single_instance_guard = true;
        Program program(std::move(options));
        program.start_background_work();

        const auto ended = shell->wait_for_one_of(
            {"backup-complete", "backup-failed", "backup-cancelled"}, std::chrono::seconds(60));
        if (ended != "backup-complete") fail_child("the saved run did not complete");
        const auto picked_up = logs.with_message(
            "Picked up backups that were still waiting when TuckVault last stopped");
        if (picked_up.size() != 1 || picked_up[0].field("waiting") != "1")
          fail_child("the pick-up of the saved line was not logged once with waiting=1");
        if (!some_file_holds(*a.destination_path, kBytes))
          fail_child("the backup folder holds no copy of the file");
        auto stored = runs::parse_queue_file(state::testing::read_file(queue_json));
        if (!stored || !stored->waiting.empty()) fail_child("queue.json still holds the run");
        std::fprintf(stderr, "backed up\n");
        // The process ends inside Quit, or in its task once the run has let its folder go.
        program.quit();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        fail_child("Quit did not end the process");
      },
      ::testing::ExitedWithCode(0), "backed up");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::shell
