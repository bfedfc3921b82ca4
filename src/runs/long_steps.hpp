// Threads for long blocking steps: a backup run, a source's staging. Each step gets a thread of
// its own, so a step that blocks for an hour holds neither a runtime thread nor one of the
// blocking pool's, and a second step never waits for the first.
//
// The thread a step gets is the one that finished a step last, when one is idle: the allocator
// keeps a thread's freed small blocks between steps (blocks of 1 MiB and more go back at once,
// see platform/heap.hpp), so a run that lands on it finds the many small pieces of its record
// and listing already mapped, where a cold thread faults every page of them in again (a tenth
// of a no-change run of 100,000 files) while another step still runs beside it. Once the last
// step ends, that memory is given back (release_work_memory below): a window left open after a
// backup holds none of it. A few idle threads are kept; the rest end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tuckvault::runs {

class LongStepThreads {
 public:
  // The process's; it lives until the process ends.
  static LongStepThreads& process();

  // Its threads share its state, so they may outlive it (a step can hang past any owner).
  explicit LongStepThreads(std::size_t keep_idle);
  LongStepThreads(const LongStepThreads&) = delete;
  LongStepThreads& operator=(const LongStepThreads&) = delete;

  // Starts `step` at once on an idle thread or a new one; `step` must not throw. Any thread.
  void run(std::move_only_function<void()> step);

  std::size_t idle_count() const;

  // Steps started and not yet ended.
  std::size_t running_count() const;

 private:
  struct Worker;
  struct Shared {
    const std::size_t keep_idle;
    std::mutex mutex;
    std::size_t running = 0;
    std::vector<std::shared_ptr<Worker>> idle;  // the most recently idle last
  };
  static void serve(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> me,
                    std::move_only_function<void()> step);

  std::shared_ptr<Shared> shared_;
};

// Quiet moments. What the program keeps for the window's sake (the last point in time read, the
// last history and check records read) and the memory large work left in the allocator are let go
// once the program has been quiet for a while: they speed up the next request of a person who is
// using the window, and only weigh on one who has left it open.

// How long after the last piece of work the program counts as quiet.
inline constexpr std::chrono::seconds kQuietAfter{30};

// Work has just ended (a command, a run): the release waits for kQuietAfter from now, and
// for the end of every long step still running (a backup takes what it needs meanwhile). Cheap;
// any thread.
void note_work_done();

// Lets go of what long work leaves behind for the next work of its kind (the copy workers' zstd
// contexts and block buffers, the allocator's free memory in every thread's arena). Called when
// the last long step still running ends: a session of browsing that follows a backup never comes
// to a quiet moment, and would go on holding the run's memory until the next run. The next run
// pays for it with the page faults of mapping that memory afresh. Any thread.
void release_work_memory();

// Lets go of the kept documents and points and gives the allocator's free memory back now.
void release_kept_memory();

}  // namespace tuckvault::runs
