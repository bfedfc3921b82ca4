#include "util/work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Work posted from the only thread of a pool and taken on that thread is run by the taker: it
// never waits for a thread that it is itself holding.
TEST(Work, ATaskTakenOnTheOnlyThreadOfItsPoolRunsThere) {
  boost::asio::thread_pool pool(1);
  std::promise<int> outer;
  boost::asio::post(pool, [&] {
    auto inner = Task<int>::post(pool.get_executor(), [] { return 41; });
    WorkQueue lanes(pool.get_executor(), 1);
    auto queued = lanes.submit([] { return 1; });
    outer.set_value(inner.get() + queued.get());
  });
  EXPECT_EQ(outer.get_future().get(), 42);
}

// The queue never runs more than its width at once, runs everything it was given, and a task
// dropped before any lane reached it never runs.
TEST(Work, AQueueKeepsToItsWidthAndDropsWhatNobodyStarted) {
  boost::asio::thread_pool pool(8);
  WorkQueue lanes(pool.get_executor(), 2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
  std::latch all_ran(40);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(lanes.submit([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      ++ran;
      all_ran.count_down();
    }));
  }
  // Waited for apart from the tasks, so that no taker runs one itself: the lanes did it all.
  all_ran.wait();
  for (Task<void>& task : tasks) task.get();
  EXPECT_EQ(ran.load(), 40);
  EXPECT_LE(most.load(), 2);

  // A lane busy with a blocked task leaves the next one queued: dropping it means it never runs.
  WorkQueue one(pool.get_executor(), 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto blocker = one.submit([&] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  bool dropped_ran = false;
  {
    auto dropped = one.submit([&] { dropped_ran = true; });
  }
  release.set_value();
  blocker.get();
  EXPECT_FALSE(dropped_ran);
}

TEST(Work, AnExceptionOfTheWorkReachesTheTaker) {
  boost::asio::thread_pool pool(1);
  auto task = Task<int>::post(pool.get_executor(), []() -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(task.get(), std::runtime_error);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
