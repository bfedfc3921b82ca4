#include "backup/ransomware_wait.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuckvault::backup {

namespace asio = boost::asio;

// A one-place channel: the answering command may run on any thread, so the thread-safe form.
//
// The channel belongs to the waiter's io_context and must go before it does. A sender may still
// hold the question after the wait ended (it took it out of the table just as the time-out
// fired), so the waiter drops the channel itself once it is done, and a later send or close finds
// nothing to act on.
class PendingAnswer {
 public:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

  explicit PendingAnswer(const asio::any_io_executor& executor)
      : channel_(std::in_place, executor, 1) {}

  void send(std::string action) {
    std::lock_guard guard(mutex_);
    if (channel_) channel_->try_send(boost::system::error_code{}, std::move(action));
  }
  // The sending end is dropped: the waiter wakes with no answer.
  void close() {
    std::lock_guard guard(mutex_);
    if (channel_) channel_->close();
  }
  // Only the waiter receives, and only before it calls finish().
  Channel& channel() { return *channel_; }
  // The waiter is done with the question: its channel goes while the context still stands.
  void finish() {
    std::lock_guard guard(mutex_);
    channel_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<Channel> channel_;
};

namespace {
std::atomic<std::int64_t> test_timeout_ms{-1};

std::mutex window_mutex;
std::shared_ptr<const MainWindow> registered_window;
}  // namespace

std::expected<std::shared_ptr<PendingAnswer>, PoisonedLock> RansomwareWaitState::ask(
    const std::string& job_id, const asio::any_io_executor& executor) {
  auto question = std::make_shared<PendingAnswer>(executor);
  std::shared_ptr<PendingAnswer> older;
  auto put = locked([&](Table& table) {
    auto& slot = table[job_id];
    older = std::exchange(slot, question);
  });
  if (!put) return std::unexpected(put.error());
  if (older) older->close();
  return question;
}

std::expected<void, PoisonedLock> RansomwareWaitState::withdraw(
    const std::string& job_id, const std::shared_ptr<PendingAnswer>& question) {
  return locked([&](Table& table) {
    auto it = table.find(job_id);
    if (it != table.end() && it->second == question) table.erase(it);
  });
}

std::expected<void, PoisonedLock> RansomwareWaitState::answer(const std::string& job_id,
                                                              std::string action) {
  auto taken = locked([&](Table& table) {
    std::shared_ptr<PendingAnswer> question;
    if (auto node = table.extract(job_id)) question = std::move(node.mapped());
    return question;
  });
  if (!taken) return std::unexpected(taken.error());
  if (*taken) (*taken)->send(std::move(action));
  return {};
}

bool RansomwareWaitState::pending(const std::string& job_id) {
  auto found = locked([&](Table& table) { return table.contains(job_id); });
  return found.value_or(false);
}

namespace {

// Waits for the first answer to `question`, or the time-out, then withdraws it.
asio::awaitable<std::expected<RansomwareAnswer, PoisonedLock>> receive_answer(
    RansomwareWaitState& state, const std::string& job_id, std::shared_ptr<PendingAnswer> question,
    std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  boost::system::error_code receive_error;
  boost::system::error_code timer_error;
  auto first = co_await (
      question->channel().async_receive(asio::redirect_error(asio::use_awaitable, receive_error)) ||
      timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  // Both waits have completed (the loser as cancelled), so nothing refers to the channel now.
  question->finish();

  // Out again whatever the wait gave, so a late answer finds nothing to send into.
  if (auto removed = state.withdraw(job_id, question); !removed) {
    co_return std::unexpected(removed.error());
  }
  if (first.index() == 0 && !receive_error && std::get<0>(first) == kProceedAnswer) {
    co_return RansomwareAnswer::proceed;
  }
  co_return RansomwareAnswer::abort;
}

}  // namespace

asio::awaitable<std::expected<RansomwareAnswer, PoisonedLock>> wait_for_ransomware_answer(
    RansomwareWaitState& state, std::string job_id,
    std::optional<std::chrono::milliseconds> timeout) {
  auto question = state.ask(job_id, co_await asio::this_coro::executor);
  if (!question) co_return std::unexpected(question.error());
  co_return co_await receive_answer(state, job_id, std::move(*question),
                                    timeout.value_or(ransomware_answer_timeout()));
}

std::expected<RansomwareAnswer, PoisonedLock> ask_and_wait_for_ransomware_answer(
    RansomwareWaitState& state, const std::string& job_id, const std::function<void()>& asked,
    std::optional<std::chrono::milliseconds> timeout) {
  asio::io_context io;
  auto question = state.ask(job_id, io.get_executor());
  if (asked) asked();
  if (!question) return std::unexpected(question.error());
  std::optional<std::expected<RansomwareAnswer, PoisonedLock>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await receive_answer(state, job_id, std::move(*question),
                                          timeout.value_or(ransomware_answer_timeout()));
      },
      asio::detached);
  io.run();
  return std::move(*outcome);
}

std::expected<void, PoisonedLock> ransomware_acknowledge(RansomwareWaitState& state,
                                                         const std::string& job_id,
                                                         std::string action) {
  return state.answer(job_id, std::move(action));
}

std::chrono::milliseconds ransomware_answer_timeout() {
  const auto ms = test_timeout_ms.load();
  if (ms < 0) return kRansomwareAnswerTimeout;
  return std::chrono::milliseconds(ms);
}

void set_ransomware_answer_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
  test_timeout_ms.store(timeout ? timeout->count() : -1);
}

bool main_window_in_view(const MainWindow* window) {
  if (window == nullptr) return false;
  if (window->visible() == false) return false;
  return window->minimised() != true;
}

bool main_window_in_view() {
  std::shared_ptr<const MainWindow> window;
  {
    std::lock_guard guard(window_mutex);
    window = registered_window;
  }
  return main_window_in_view(window.get());
}

void set_main_window(std::shared_ptr<const MainWindow> window) {
  std::lock_guard guard(window_mutex);
  registered_window = std::move(window);
}

}  // namespace tuckvault::backup
