/*
 * Checks how a run obtains its encryption key when the credential store is slow, and how long
 * later runs then leave the store alone. The back-off arithmetic and the refusal sentences are
 * tested directly. The last test drives fetch_backup_key on a real Runtime against a store whose
 * reads can be held: a time-out starts the back-off, and the read that finally returns puts the
 * key into the shared KeySessions, where the next run finds it.
 */
#include "runs/key_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "crypto/keysetup.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace std::chrono_literals;

TEST(KeyFetch, BackoffDoublesToItsCap) {
  KeyStoreBackoff backoff;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::vector<long> periods;
  auto now = t0;
  for (int i = 0; i < 7; ++i) {
    periods.push_back(backoff.lengthen(now).count());
    EXPECT_TRUE(backoff.refusing_at(now + 1s));
    // Moves to the exact end of the period: the refusal covers the times before until, but not
    // until itself.
    now = backoff.current()->until;
    EXPECT_FALSE(backoff.refusing_at(now));
  }
  // 1800 doubles four times to 28800; the next doubling, 57600, is cut to 43200, where it stays.
  EXPECT_EQ(periods, (std::vector<long>{1800, 3600, 7200, 14400, 28800, 43200, 43200}));
  backoff.clear();
  EXPECT_EQ(backoff.lengthen(now).count(), 1800);
}

TEST(KeyFetch, KeyFileSentences) {
  // A run without encryption succeeds with an empty value, whereas the cases below are errors.
  EXPECT_FALSE(*key_file_for_encrypted_run(false, std::nullopt));
  EXPECT_EQ(key_file_for_encrypted_run(true, "  ").error(),
            "This backup is set to be encrypted but it has no backup folder to write to, so there "
            "is nowhere for its encryption key to live. Choose a backup folder, or turn "
            "encryption off.");
  state::testing::TempDir dir;
  // The padded path appears in the sentence without its spaces, so it is trimmed first.
  EXPECT_EQ(key_file_for_encrypted_run(true, " " + dir.path().string() + " ").error(),
            "This backup is set to be encrypted, but " + dir.path().string() +
                " has no encryption key. Set up encryption for this backup folder, or turn "
                "encryption off for this job. Nothing was copied.");
  EXPECT_EQ(unfinished_task_message("Reading this backup's encryption key", "task 3 panicked"),
            "Reading this backup's encryption key did not finish (task 3 panicked). Nothing has "
            "been changed.");
}

// A store whose reads wait until they are let go.
class HangingStore final : public platform::CredentialStore {
 public:
  std::expected<util::SecretText, util::Error> get_secret(std::string_view account) override {
    // Counted before the wait, so a read that is still hanging already shows in the total.
    ++reads;
    std::unique_lock lock(mutex);
    gate.wait(lock, [&] { return open; });
    return inner.get_secret(account);
  }
  std::expected<void, util::Error> set_secret(std::string_view a, std::string_view s) override {
    return inner.set_secret(a, s);
  }
  std::expected<void, util::Error> delete_secret(std::string_view a) override {
    return inner.delete_secret(a);
  }
  void let_go() {
    {
      // Changing open under the mutex keeps a reader from testing it, missing the notify and then
      // sleeping for good.
      std::lock_guard lock(mutex);
      open = true;
    }
    gate.notify_all();
  }
  platform::MemoryCredentialStore inner;
  std::atomic<int> reads{0};
  std::mutex mutex;
  std::condition_variable gate;
  bool open = true;
};

class NullShell final : public Shell {
 public:
  void emit(std::string_view, std::string_view) override {}
  void exit(int) override {}
};

// Runs a task on the runtime and blocks the calling thread for its result. A second coroutine
// joins the task and fulfils the promise. Handle and promise are passed as parameters, not
// captured, because parameters are moved into the coroutine frame and outlive the temporary
// lambda.
template <class T>
T wait_for(Runtime& rt, Task<T> task) {
  auto handle = rt.spawn(std::move(task));
  std::promise<T> done;
  auto f = done.get_future();
  rt.spawn([](JoinHandle<T> h, std::promise<T> p) -> Task<void> {
    p.set_value(std::move(*co_await h.join()));
  }(std::move(handle), std::move(done)));
  return f.get();
}

TEST(KeyFetch, SilentStoreBacksOffUnattendedRunsAndKeepsTheLateKey) {
  state::testing::TempDir dir;
  auto store = std::make_shared<HangingStore>();
  auto made = crypto::create_repository(dir.path(), "correct horse battery", true, *store);
  ASSERT_TRUE(made) << made.error();
  Runtime rt;
  auto sessions = std::make_shared<crypto::KeySessions>();
  ManagedState managed;
  managed.keys = sessions;
  managed.credentials = store;
  managed.key_waits.credential_store = 200ms;
  AppHandle app(std::make_shared<NullShell>(), rt.executor(), managed);
  // The back-off is shared by all users of key_store_backoff(), so it is cleared at both ends of
  // the test; one left over would refuse the first fetch.
  key_store_backoff().clear();

  store->open = false;
  // The 200 ms limit ends the fetch while the read itself stays blocked inside the store.
  auto first = wait_for(rt, fetch_backup_key(app, true, dir.path().string(), false));
  EXPECT_EQ(std::get<backup::KeyProblem>(first.key).text, store_silent_for_run_sentence(0s));
  EXPECT_EQ(key_store_backoff().current()->period, 1800s);
  // During the back-off an unattended run does not ask; an attended one does.
  const int asked = store->reads;
  auto second = wait_for(rt, fetch_backup_key(app, true, dir.path().string(), false));
  EXPECT_TRUE(std::holds_alternative<backup::KeyProblem>(second.key));
  EXPECT_EQ(store->reads, asked);
  auto attended = wait_for(rt, fetch_backup_key(app, true, dir.path().string(), true));
  EXPECT_TRUE(std::holds_alternative<backup::KeyProblem>(attended.key));
  EXPECT_EQ(store->reads, asked + 1);
  EXPECT_EQ(key_store_backoff().current()->period, 1800s);  // a person's time-out adds nothing

  // The store answers late: the key is kept, and the next run has it although the back-off
  // still refuses.
  store->let_go();
  // The late read finishes on another thread, so this polls for up to 1000 times 10 ms, about ten
  // seconds.
  for (int i = 0; i < 1000 && !sessions->is_key_held(made->key_id); ++i)
    std::this_thread::sleep_for(10ms);
  auto third = wait_for(rt, fetch_backup_key(app, true, dir.path().string(), false));
  ASSERT_TRUE(backup::held_key(third.key));
  EXPECT_TRUE(key_store_backoff().current());
  key_store_backoff().clear();
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
