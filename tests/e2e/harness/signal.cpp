/*
 * Turns a steady timer into a wake-up: expiry and cancellation both end the wait, with no sign of
 * which.
 */
#include "signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuckvault::harness {

namespace asio = boost::asio;

asio::awaitable<void> Signal::wait(std::chrono::steady_clock::duration most) {
  timer_->expires_after(most);
  boost::system::error_code ignored;
  auto op = timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(op);
}

void Signal::raise() {
  // Timers are not thread-safe, so the cancel runs on the timer's executor.
  asio::post(timer_->get_executor(), [timer = timer_] { timer->cancel(); });
}

}  // namespace tuckvault::harness
