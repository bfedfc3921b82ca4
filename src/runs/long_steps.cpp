#include "runs/long_steps.hpp"

#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "crypto/filecrypt.hpp"
#include "crypto/streams.hpp"
#include "platform/heap.hpp"
#include "state/read_cache.hpp"
#include "store/browse.hpp"
#include "util/clock.hpp"

namespace tuckvault::runs {

struct LongStepThreads::Worker {
  std::mutex mutex;
  std::condition_variable handed;
  std::move_only_function<void()> next;
  LongStep next_kind = LongStep::run;
};

LongStepThreads::LongStepThreads(std::size_t keep_idle, std::chrono::milliseconds settle,
                                 Releases releases)
    : shared_(std::make_shared<Shared>(keep_idle, settle, std::move(releases))) {}

namespace {

// Long enough for the task that waited for a step to resume and drop what the step gave it,
// and short beside the seconds a person takes between a backup and the next click.
constexpr std::chrono::milliseconds kSettleAfterSteps{1000};

}  // namespace

LongStepThreads& LongStepThreads::process() {
  static LongStepThreads threads(4, kSettleAfterSteps, {forget_kept_reads, release_work_memory});
  return threads;
}

void LongStepThreads::run(std::move_only_function<void()> step, LongStep kind) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
    // The release waits for this step's end, which sets the next moment.
    if (shared_->release_due) {
      shared_->release_due.reset();
      shared_->due_changed.notify_one();
    }
    if (!shared_->idle.empty()) {
      worker = std::move(shared_->idle.back());
      shared_->idle.pop_back();
    }
  }
  if (!worker) {
    std::thread([shared = shared_, first = std::move(step), kind]() mutable {
      serve(std::move(shared), std::make_shared<Worker>(), std::move(first), kind);
    }).detach();
    return;
  }
  {
    std::lock_guard lock(worker->mutex);
    worker->next = std::move(step);
    worker->next_kind = kind;
  }
  worker->handed.notify_one();
}

std::size_t LongStepThreads::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

std::size_t LongStepThreads::running_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void LongStepThreads::serve(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> me,
                            std::move_only_function<void()> step, LongStep kind) {
  for (;;) {
    step();
    step = nullptr;  // what the step owned goes before the thread waits
    if (kind == LongStep::run && shared->releases.run_ended) shared->releases.run_ended();
    {
      std::lock_guard lock(shared->mutex);
      if (--shared->running == 0 && shared->releases.settled)
        shared->release_due = util::system_clock().steady_now() + shared->settle;
    }
    if (shared->releases.settled) release_when_settled(shared);
    {
      std::lock_guard lock(shared->mutex);
      if (shared->idle.size() >= shared->keep_idle) return;
      shared->idle.push_back(me);
    }
    std::unique_lock lock(me->mutex);
    me->handed.wait(lock, [&] { return static_cast<bool>(me->next); });
    step = std::move(me->next);
    kind = me->next_kind;
    me->next = nullptr;
  }
}

void LongStepThreads::release_when_settled(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  if (shared->releaser_started) {
    shared->due_changed.notify_one();
    return;
  }
  shared->releaser_started = true;
  // One thread for all releases, waiting for each moment; it ends with the process.
  std::thread([shared] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->due_changed.wait(lock, [&] { return shared->release_due.has_value(); });
      const auto due = *shared->release_due;
      if (shared->due_changed.wait_until(lock, due, [&] {
            return shared->release_due != due;  // a step started, or ended, meanwhile
          }))
        continue;
      shared->release_due.reset();
      lock.unlock();
      shared->releases.settled();
      lock.lock();
    }
  }).detach();
}

namespace {

// One thread, started with the first piece of work, that waits for each quiet moment.
class QuietWatch {
 public:
  void note() {
    {
      std::lock_guard lock(mutex_);
      due_ = util::system_clock().steady_now() + kQuietAfter;
      followed_up_ = false;
      if (!started_) {
        started_ = true;
        std::thread([this] { watch(); }).detach();
      }
    }
    changed_.notify_one();
  }

 private:
  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return due_.has_value(); });
      // A note meanwhile moves the moment later, and the wait starts again.
      while (util::system_clock().steady_now() < *due_) changed_.wait_until(lock, *due_);
      due_.reset();
      // A long step still running notes its own end, which sets the next moment.
      if (LongStepThreads::process().running_count() != 0) continue;
      lock.unlock();
      release_kept_memory();
      lock.lock();
      // Memory freed after this release stays mapped in the arenas until the next one: after a
      // session of backups, browsing and restores of 100,000 files the window went on holding
      // some 15 MB that a later release gave back. So one more, a quiet while later, and then
      // none until there is work again.
      if (!due_ && !followed_up_) {
        followed_up_ = true;
        due_ = util::system_clock().steady_now() + kQuietAfter;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool started_ = false;
  bool followed_up_ = false;  // the release after the first since the last work is due or done
};

QuietWatch& watch() {
  static auto* w = new QuietWatch;  // its thread outlives every destructor
  return *w;
}

}  // namespace

void note_work_done() { watch().note(); }

void release_work_memory() {
  crypto::release_idle_zstd_contexts();
  crypto::release_spare_block_buffers();
  platform::release_free_memory();
}

void forget_kept_reads() {
  store::forget_kept_point();
  state::ReadCache::forget_all();
}

void release_kept_memory() {
  forget_kept_reads();
  platform::release_free_memory();
}

}  // namespace tuckvault::runs
