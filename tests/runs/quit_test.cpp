/*
 * Checks how handle_exit ends the program in three situations: nothing in flight, runs waiting in
 * the queue, and a backup that still holds its claim. The fixture puts a RunQueue over a file in a
 * temporary folder, adds a BackupState, and hands both to an AppHandle whose shell only notes the
 * exit code. The tests then read that code, the captured log messages and what is left in the
 * queue.
 */
#include "runs/quit.hpp"

#include <gtest/gtest.h>

#include <future>

#include "state/logging.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace std::chrono_literals;

// Records the exit instead of leaving the process.
class FakeShell final : public Shell {
 public:
  void emit(std::string_view, std::string_view) override {}
  // Only the first code counts. Both expressions after the `if` depend on it, since a second
  // set_value on the same promise would throw std::future_error.
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    if (!exited_) exited_.emplace(code), promise_.set_value(code);
  }
  // The exit code, once the program has exited.
  int wait_for_exit() { return future_.get(); }
  std::optional<int> exited() {
    std::lock_guard lock(mutex_);
    return exited_;
  }

 private:
  std::mutex mutex_;
  std::optional<int> exited_;
  std::promise<int> promise_;
  // Initialised from promise_, so it has to be declared after it. get() uses the future up, so
  // wait_for_exit works once per shell.
  std::future<int> future_ = promise_.get_future();
};

class QuitTest : public ::testing::Test {
 protected:
  QuitTest()
      : runtime(std::make_shared<Runtime>()),
        wake(std::make_shared<WakeSignal>()),
        queue(std::make_shared<RunQueue>(dir / "queue.json", wake)),
        backups(std::make_shared<BackupState>(wake)),
        shell(std::make_shared<FakeShell>()),
        app(shell, runtime->executor(), ManagedState{queue, backups, nullptr, nullptr}) {}

  state::testing::TempDir dir;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<RunQueue> queue;
  std::shared_ptr<BackupState> backups;
  std::shared_ptr<FakeShell> shell;
  AppHandle app;
  state::log::Capture logs;
};

TEST_F(QuitTest, WithNothingInFlightItExitsAtOnceWithoutTheWarning) {
  handle_exit(app);
  // Read without waiting: the exit must already have happened when handle_exit returns.
  EXPECT_EQ(shell->exited(), 0);
  EXPECT_TRUE(logs.with_message("Quitting with work in flight; cancelling it").empty());
  EXPECT_EQ(queue_backup(*queue, "a", "manual"), EnqueueOutcome::Closed);
}

TEST_F(QuitTest, WaitingRunsStayInTheFileForTheNextStart) {
  queue_backup(*queue, "a", "manual");
  queue_check(*queue, "b");
  handle_exit(app);
  EXPECT_EQ(shell->wait_for_exit(), 0);
  auto warned = logs.with_message("Quitting with work in flight; cancelling it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("queued_dropped"), "2");
  EXPECT_TRUE(queue->lock()->waiting.empty());

  // A second queue on the same file plays the next start: both runs come back although the first
  // queue's waiting line was emptied.
  RunQueue next(dir / "queue.json", wake);
  EXPECT_EQ(load_saved_queue(next), 2u);
}

TEST_F(QuitTest, ARunningBackupIsCancelledAndTheExitFollowsItsRelease) {
  std::stop_source cancel;
  auto claim = claim_folder(backups, ClaimKind::Backup, "a", "Photos", "/mnt/B", cancel);
  ASSERT_TRUE(claim);
  // The run: stops at its next file once cancelled, freeing its claim.
  std::thread run([&, claim = std::move(*claim)]() mutable {
    while (!cancel.stop_requested()) std::this_thread::sleep_for(1ms);
    // Holds the claim for a while after the cancellation, so the exit has a release to wait for.
    std::this_thread::sleep_for(150ms);
    { [[maybe_unused]] auto freed = std::move(claim); }
  });
  const auto start = std::chrono::steady_clock::now();
  handle_exit(app);
  EXPECT_EQ(shell->wait_for_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(logs.with_message("Quitting with work in flight; cancelling it").size(), 1u);
  EXPECT_TRUE(logs.with_message("Quitting before the copy reached a file boundary; the "
                                "destination is intact but this run has no history record")
                  .empty());
  run.join();
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
