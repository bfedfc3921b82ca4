// A mutex over a value that remembers a holder that failed inside it.
//
// The guard marks the lock "poisoned" when it is destroyed during unwinding, i.e. when an
// exception left the code that held it, which may have been half-way through a change. Later
// takers still get the value as it stands (a crashed run must never leave the program unable to
// start runs), and each of them first calls the lock's `on_poisoned` — the run queue and the
// backup state log a sentence there every time they are taken.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace tuckvault::runs {

template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
      lock_->mutex_.unlock();
    }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock& lock) : lock_(&lock), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonLock(std::function<void()> on_poisoned, Args&&... args)
      : value_(std::forward<Args>(args)...), on_poisoned_(std::move(on_poisoned)) {}

  Guard lock() {
    mutex_.lock();
    Guard guard(*this);
    if (poisoned_ && on_poisoned_) on_poisoned_();
    return guard;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
  std::function<void()> on_poisoned_;
};

}  // namespace tuckvault::runs
