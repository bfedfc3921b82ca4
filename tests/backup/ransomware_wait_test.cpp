/*
 * Tests how a run's question waits for its answer and how the main window's state is judged. A
 * wait puts a question into a table under its job id, another thread may answer it, and the wait
 * ends with that answer, at its time-out or when a newer question takes its place. A finished wait
 * withdraws its own question, so a late answer finds nothing. A table poisoned by an exception
 * gives an error on both sides, distinct from an abort.
 */
#include "backup/ransomware_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one wait to its end on a fresh io_context, answering from another thread once the question
// is pending (or never, when `answer` is none).
std::expected<RansomwareAnswer, PoisonedLock> wait_with(RansomwareWaitState& state,
                                                        std::optional<std::string> answer,
                                                        std::chrono::milliseconds timeout) {
  asio::io_context io;
  // Empty until the coroutine finishes. io.run() returns only after that, which makes the
  // dereference at the end valid.
  std::optional<std::expected<RansomwareAnswer, PoisonedLock>> result;
  // This only queues the coroutine. The question is asked once io.run() starts, which is why the
  // answering thread has to poll for it.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await wait_for_ransomware_answer(state, "job-1", timeout);
      },
      asio::detached);
  std::thread answerer([&] {
    if (!answer) return;
    while (!state.pending("job-1")) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ransomware_acknowledge(state, "job-1", *answer).has_value());
  });
  io.run();
  // The thread refers to this function's locals and must be joined before they go; destroying a
  // joinable std::thread would end the process.
  answerer.join();
  return *result;
}

TEST(RansomwareWait, OnlyTheExactProceedContinues) {
  // The comparison is exact: neither a capital letter nor a trailing space is forgiven, and
  // anything but "proceed" counts as an abort.
  struct Case {
    std::optional<std::string> answer;
    RansomwareAnswer expected;
  } cases[] = {
      {"proceed", RansomwareAnswer::proceed},  {"abort", RansomwareAnswer::abort},
      {"Proceed", RansomwareAnswer::abort},    {"proceed ", RansomwareAnswer::abort},
      {std::nullopt, RansomwareAnswer::abort},  // silence until the time-out
  };
  for (const auto& c : cases) {
    RansomwareWaitState state;
    // Answered cases get a minute, so that a slow machine does not turn an answer into a time-out.
    // Only the silent case has to wait its time out, so it is kept short.
    auto timeout = c.answer ? 60s : 50ms;
    auto got =
        wait_with(state, c.answer, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected) << c.answer.value_or("<none>");
    EXPECT_FALSE(state.pending("job-1"));  // withdrawn whatever happened
  }
}

TEST(RansomwareWait, LateAnswerAndUnknownJobDoNothing) {
  RansomwareWaitState state;
  EXPECT_TRUE(ransomware_acknowledge(state, "nobody", "proceed").has_value());
  EXPECT_EQ(wait_with(state, std::nullopt, 10ms), RansomwareAnswer::abort);
  // The time-out has already withdrawn the question. Answering now still succeeds, but must not
  // put an entry back into the table.
  EXPECT_TRUE(ransomware_acknowledge(state, "job-1", "proceed").has_value());
  EXPECT_FALSE(state.pending("job-1"));
}

TEST(RansomwareWait, ANewerQuestionAbandonsTheOlder) {
  RansomwareWaitState state;
  asio::io_context io;
  std::optional<RansomwareAnswer> first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = (co_await wait_for_ransomware_answer(state, "job-1", 60s)).value();
      },
      asio::detached);
  io.run_one();  // the first run is now waiting
  // Asks under the same job id, which takes the first question's place in the table. Nothing waits
  // on this one, so io.run() can return as soon as the first wait ends, long before its 60
  // seconds.
  auto second = state.ask("job-1", io.get_executor());
  ASSERT_TRUE(second.has_value());
  io.run();
  EXPECT_EQ(first, RansomwareAnswer::abort);
  // The older wait withdraws as it ends, and must remove only its own question. That is why
  // withdraw takes the question as well as the job id.
  EXPECT_TRUE(state.pending("job-1"));                        // the newer question stays
  ASSERT_TRUE(state.withdraw("job-1", *second).has_value());  // before its io_context goes
}

// A window's answer that took the question out of the table just as the time-out fired sends
// into it, and lets it go, only after the run's wait and its io_context are gone.
TEST(RansomwareWait, AnAnswerHeldPastTheEndOfTheWaitFindsNothingToSendInto) {
  RansomwareWaitState state;
  std::shared_ptr<PendingAnswer> held;
  // Called while the question is in the table; at() would throw otherwise. The copied shared_ptr
  // keeps the question alive after the wait has let go of it.
  auto take = [&] {
    held =
        state.locked([](RansomwareWaitState::Table& table) { return table.at("job-1"); }).value();
  };
  EXPECT_EQ(ask_and_wait_for_ransomware_answer(state, "job-1", take, 10ms),
            RansomwareAnswer::abort);
  // The wait withdrew its question as it ended. Putting the held one back lets the acknowledgement
  // find it, as an answer that came just too late would.
  ASSERT_TRUE(
      state.locked([&](RansomwareWaitState::Table& table) { table["job-1"] = held; }).has_value());
  EXPECT_TRUE(ransomware_acknowledge(state, "job-1", "proceed").has_value());
  held.reset();
  // The acknowledgement took the entry out of the table even though nobody was left to receive the
  // answer.
  EXPECT_FALSE(state.pending("job-1"));
}

TEST(RansomwareWait, PoisonedTableRefusesBothSides) {
  RansomwareWaitState state;
  // The exception passes through to the caller, and the table stays poisoned for every later use
  // in this test.
  EXPECT_THROW(
      (void)state.locked([](RansomwareWaitState::Table&) { throw std::runtime_error("x"); }),
      std::runtime_error);
  auto acknowledged = ransomware_acknowledge(state, "job-1", "proceed");
  ASSERT_FALSE(acknowledged.has_value());
  EXPECT_EQ(acknowledged.error().text(), "poisoned lock: another task failed inside");
  auto waited = wait_with(state, std::nullopt, 10ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().text(), "poisoned lock: another task failed inside");
}

TEST(RansomwareWait, TimeoutIsFiveMinutesUnlessATestShortensIt) {
  EXPECT_EQ(ransomware_answer_timeout(), 300s);
  set_ransomware_answer_timeout_for_tests(20ms);
  EXPECT_EQ(ransomware_answer_timeout(), 20ms);
  // The override outlives the test, so it is cleared here and the default of 300 seconds is
  // checked once more.
  set_ransomware_answer_timeout_for_tests(std::nullopt);
  EXPECT_EQ(ransomware_answer_timeout(), 300s);
}

// A window with fixed replies, where nullopt stands for a query that failed.
struct FixedWindow : MainWindow {
  std::optional<bool> shown, small;
  FixedWindow(std::optional<bool> v, std::optional<bool> m) : shown(v), small(m) {}
  std::optional<bool> visible() const override { return shown; }
  std::optional<bool> minimised() const override { return small; }
};

TEST(MainWindowInView, HiddenOrMinimisedIsOutOfViewFailedQueriesAreNot) {
  // No window at all counts as out of view, unlike a window whose queries fail.
  EXPECT_FALSE(main_window_in_view(nullptr));
  // An unknown reply is read in the window's favour: unknown visibility counts as visible and an
  // unknown minimised state as not minimised. A definite "minimised" still wins over unknown
  // visibility, as the last case shows.
  struct Case {
    std::optional<bool> visible, minimised;
    bool in_view;
  } cases[] = {
      {true, false, true},         {false, false, false},
      {true, true, false},         {std::nullopt, std::nullopt, true},
      {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    FixedWindow window(c.visible, c.minimised);
    EXPECT_EQ(main_window_in_view(&window), c.in_view);
  }
  EXPECT_FALSE(main_window_in_view());  // nothing registered
  set_main_window(std::make_shared<FixedWindow>(true, false));
  EXPECT_TRUE(main_window_in_view());
  // The registered window is shared by the whole process, so it is removed again for the tests
  // that follow.
  set_main_window(nullptr);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
