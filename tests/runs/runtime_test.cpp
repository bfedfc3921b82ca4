#include "runs/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <stdexcept>

#include "runs/poison_lock.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace std::chrono_literals;

// Runs a task to its end from the test's thread.
template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

TEST(Runtime, AWakeGivenWhileNobodyWaitsIsKeptOnce) {
  Runtime rt;
  WakeSignal wake;
  wake.notify();
  wake.notify();
  EXPECT_TRUE(run(rt, wake.wait_for(10s)));
  EXPECT_FALSE(run(rt, wake.wait_for(20ms)));
}

TEST(Runtime, AWaiterIsWokenFromAnotherThread) {
  Runtime rt;
  WakeSignal wake;
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    wake.notify();
  });
  EXPECT_TRUE(run(rt, wake.wait_for(30s)));
  giver.join();
}

// A wait that timed out left the channel the wake-up used to travel in refusing the next one,
// so a run queued then waited for the dispatcher's next minute.
TEST(Runtime, AWakeGivenAfterAWaitTimedOutIsNotLost) {
  Runtime rt;
  WakeSignal wake;
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(run(rt, wake.wait_for(5ms)));
    wake.notify();
    EXPECT_TRUE(run(rt, wake.wait_for(0ms))) << round;
  }
}

TEST(Runtime, BlockingStepsGiveTheirResultOrWhyTheyGaveNone) {
  Runtime rt;
  auto value = run(rt, run_blocking([] { return 42; }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown = run(rt, run_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, TaskError::Kind::panicked);
  EXPECT_EQ(thrown.error().reason,
            "task " + std::to_string(thrown.error().task) + " panicked with message \"disk gone\"");
}

TEST(Runtime, AStepThatHangsIsAbandonedAtItsTimeOutAndKeepsItsThread) {
  Runtime rt;
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto r = run(rt, run_blocking_within(50ms, [release, finished] {
                 release->wait();
                 finished->store(true);
                 return 1;
               }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TaskError::Kind::timed_out);
  // The runtime goes on while the step still holds its pool thread.
  auto other = run(rt, run_blocking_within(10s, [] { return 2; }));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2);
  EXPECT_FALSE(finished->load());
  release->count_down();
}

// Found under AddressSanitizer: a credential-store read that answered after its test's runtime
// was gone woke a task of the freed io_context.
TEST(Runtime, AStepThatEndsAfterItsRuntimeIsGoneWakesNobody) {
  auto release = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::latch>(2);
  {
    Runtime rt;
    auto hung = [release, ended] {
      release->wait();
      ended->count_down();
      return 1;
    };
    // One task is still parked on its step when the runtime goes, one gave up at its time-out.
    rt.spawn(run_blocking(hung));
    auto r = run(rt, run_blocking_within(20ms, hung));
    ASSERT_FALSE(r);
  }
  release->count_down();
  ended->wait();
  // The steps' threads drop the last owners of their slots after counting down.
  std::this_thread::sleep_for(50ms);
}

TEST(Runtime, AJoinHandleYieldsTheTasksResultOrItsPanic) {
  Runtime rt;
  auto good = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 7;
  }());
  auto bad = rt.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("lost");
  }());
  auto both = run(
      rt, [&]() -> Task<std::pair<std::expected<int, TaskError>, std::expected<void, TaskError>>> {
        auto g = co_await good.join();
        auto b = co_await bad.join();
        co_return std::pair{std::move(g), std::move(b)};
      }());
  ASSERT_TRUE(both.first);
  EXPECT_EQ(*both.first, 7);
  ASSERT_FALSE(both.second);
  EXPECT_EQ(both.second.error().reason,
            "task " + std::to_string(both.second.error().task) + " panicked with message \"lost\"");
}

TEST(LongStepThreads, AStepNeverWaitsForABusyThreadAndTheLastIdleOneIsTakenFirst) {
  LongStepThreads threads(1);
  auto ran_on = [&](std::latch* hold) {
    std::promise<std::thread::id> id;
    auto got = id.get_future();
    threads.run([&id, hold] {
      id.set_value(std::this_thread::get_id());
      if (hold) hold->wait();
    });
    return got.get();
  };
  auto wait_idle = [&](std::size_t n) {
    for (int i = 0; i < 1000 && threads.idle_count() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(threads.idle_count(), n);
  };
  std::latch hold(1);
  const auto busy = ran_on(&hold);
  const auto second = ran_on(nullptr);  // would hang here if it waited for the busy thread
  EXPECT_NE(second, busy);
  wait_idle(1);
  hold.count_down();
  // Only one idle thread is kept: the busy one ends, and the one kept serves the next step.
  std::this_thread::sleep_for(20ms);
  wait_idle(1);
  EXPECT_EQ(ran_on(nullptr), second);
}

// What the ends of steps let go of, counted; `dropped` is what the task waiting for a step lets
// go of just after it, as a restore drops its point in time.
struct CountedReleases {
  std::atomic<int> run_ends = 0, settled = 0, settled_before_drop = 0;
  std::atomic<bool> dropped = false;
  LongStepThreads::Releases releases() {
    return {[this] { ++run_ends; },
            [this] {
              ++settled;
              if (!dropped) ++settled_before_drop;
            }};
  }
};

TEST(LongStepThreads, ARunsEndForgetsWhatTheWindowKeptAndAReadsEndKeepsIt) {
  for (const auto& [kind, forgets] : {std::pair{LongStep::run, 1}, std::pair{LongStep::read, 0}}) {
    CountedReleases counted;
    LongStepThreads threads(1, 50ms, counted.releases());
    std::promise<void> ended;
    threads.run([&] { ended.set_value(); }, kind);
    ended.get_future().wait();
    for (int i = 0; i < 1000 && counted.settled == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(counted.run_ends, forgets);
    EXPECT_EQ(counted.settled, 1);  // the allocator's free memory goes back after either
  }
}

TEST(LongStepThreads, MemoryGoesBackOnceTheLastStepHasEndedAndItsWaiterLetGo) {
  CountedReleases counted;
  // A settling time far beyond the pauses below, so that a slow machine does not release early.
  LongStepThreads threads(2, 1000ms, counted.releases());
  std::latch hold(1);
  std::promise<void> first_ended;
  threads.run([&] { hold.wait(); });
  threads.run([&] { first_ended.set_value(); });
  first_ended.get_future().wait();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(counted.settled, 0);  // a step still runs
  hold.count_down();
  // The waiter lets go of what the step gave it, then a step starts within the settling time:
  // nothing is released until that one has ended too.
  std::this_thread::sleep_for(10ms);
  counted.dropped = true;
  std::this_thread::sleep_for(100ms);
  std::promise<void> third_ended;
  threads.run([&] { third_ended.set_value(); });
  third_ended.get_future().wait();
  for (int i = 0; i < 5000 && counted.settled == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counted.settled, 1);
  EXPECT_EQ(counted.settled_before_drop, 0);
}

TEST(PoisonLock, AHolderThatThrowsMarksItAndLaterTakersAreTold) {
  int told = 0;
  PoisonLock<int> lock([&] { ++told; }, 5);
  { *lock.lock() += 1; }
  EXPECT_FALSE(lock.poisoned());
  try {
    auto guard = lock.lock();
    *guard += 1;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ(*lock.lock(), 7);  // the value as it stands
  lock.lock();
  EXPECT_EQ(told, 2);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
