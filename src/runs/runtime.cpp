#include "runs/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/children.hpp"
#include "util/json/error.hpp"

namespace tuckvault::runs {

std::uint64_t next_task_number() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace detail {

namespace {
std::string task_words(std::uint64_t task) { return "task " + std::to_string(task); }
}  // namespace

TaskError panic_error(std::exception_ptr e, std::uint64_t task) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {TaskError::Kind::panicked, task,
            task_words(task) + " panicked with message " + json::quoted(ex.what())};
  } catch (...) {
    return {TaskError::Kind::panicked, task, task_words(task) + " panicked"};
  }
}

TaskError cancelled_error(std::uint64_t task) {
  return {TaskError::Kind::cancelled, task, task_words(task) + " was cancelled"};
}
TaskError timed_out_error(std::uint64_t task) {
  return {TaskError::Kind::timed_out, task, task_words(task) + " timed out"};
}

void WaitRegistryService::shutdown() {
  std::vector<SlotBase::Wake> doomed;
  {
    std::lock_guard registry_lock(registry_->mutex);
    registry_->open = false;
    for (SlotBase* slot : registry_->parked) {
      std::lock_guard lock(slot->mutex_);
      doomed.push_back(std::move(slot->waiter_));
      slot->waiter_ = nullptr;
      slot->waiter_registry_.reset();
    }
    registry_->parked.clear();
  }
  // Destroying a parked task may release the last owner of its slot, so no lock is held here.
  doomed.clear();
}

SlotBase::~SlotBase() {
  // A parked task owns its slot through its frame, so this only guards against a slot dropped
  // by hand while somebody waited.
  if (waiter_registry_) {
    std::lock_guard registry_lock(waiter_registry_->mutex);
    waiter_registry_->parked.erase(this);
  }
}

void SlotBase::wake_parked(boost::system::error_code ec) {
  std::shared_ptr<WaitRegistry> registry;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) return;
    registry = waiter_registry_;
  }
  // The registry's lock comes first, as in shutdown; the waiter is looked at again under both,
  // since shutdown or a cancellation may have taken it in between.
  std::lock_guard registry_lock(registry->mutex);
  std::lock_guard lock(mutex_);
  if (!waiter_ || waiter_registry_ != registry) return;
  Wake wake = std::move(waiter_);
  waiter_ = nullptr;
  waiter_registry_.reset();
  registry->parked.erase(this);
  // While the registry is open its context's scheduler stands, so the post is safe.
  wake(ec);
}

}  // namespace detail

void WakeSignal::notify() {
  std::shared_ptr<detail::Slot<bool>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_ || waiting_->filled()) {
      pending_ = true;
      return;
    }
    waiting = waiting_;
  }
  waiting->fill(true);
}

Task<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto slot = std::make_shared<detail::Slot<bool>>();
  bool was_pending = false;
  {
    std::lock_guard lock(mutex_);
    was_pending = std::exchange(pending_, false);
    if (!was_pending) waiting_ = slot;
  }
  if (was_pending) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_await (slot->async_wait(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Which side won the race does not matter: a wake-up that filled the slot as the timer fired
  // is still this wait's.
  {
    std::lock_guard lock(mutex_);
    waiting_.reset();
  }
  co_return slot->filled();
}

bool WakeSignal::take_pending() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void leave_process(int code) {
  // A program a run started and could not end in time goes with us.
  util::kill_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace tuckvault::runs
