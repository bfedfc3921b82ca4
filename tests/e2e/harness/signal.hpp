// A wake-up that a coroutine on the server's thread waits on and any thread may raise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace tuckvault::harness {

class Signal {
 public:
  explicit Signal(boost::asio::io_context& io)
      : timer_(std::make_shared<boost::asio::steady_timer>(io)) {}

  // Waits until raised or until `most` has passed, whichever comes first. Call it only from the
  // server's single thread, so that a raise posted meanwhile runs after the wait has begun.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration most);

  // From any thread.
  void raise();

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace tuckvault::harness
