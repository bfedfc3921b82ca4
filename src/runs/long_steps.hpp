// Threads for long blocking steps: a backup run, a source's staging. Each step gets a thread of
// its own, so a step that blocks for an hour holds neither a runtime thread nor one of the
// blocking pool's, and a second step never waits for the first.
//
// The thread a step gets is the one that finished a step last, when one is idle: the allocator
// keeps a thread's freed small blocks between steps (blocks of 1 MiB and more go back at once,
// see platform/heap.hpp), so a run that lands on it finds the many small pieces of its record
// and listing already mapped, where a cold thread faults every page of them in again (a tenth
// of a no-change run of 100,000 files) while another step still runs beside it. Once the last
// step ends, that memory is given back (LongStepThreads::Releases): a window left open after a
// backup holds none of it. A few idle threads are kept; the rest end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tuckvault::runs {

// What a long step is, for what its end lets go of.
enum class LongStep {
  run,   // a backup, a restore, a check: its end lets go of what the window kept too
  read,  // a read for the window, such as a point in time's listing, whose point stays kept
};

class LongStepThreads {
 public:
  // What the end of steps lets go of.
  struct Releases {
    // On the run's own thread as each run ends.
    std::function<void()> run_ended;
    // On a thread of its own, once the last step still running has ended and `settle` has
    // passed with none started: the task that waited for the step has by then dropped what the
    // step handed it (a restore's whole point in time, say), which a release made the moment the
    // step ended would miss.
    std::function<void()> settled;
  };

  // The process's; it lives until the process ends.
  static LongStepThreads& process();

  // Its threads share its state, so they may outlive it (a step can hang past any owner).
  explicit LongStepThreads(std::size_t keep_idle, std::chrono::milliseconds settle = {},
                           Releases releases = {});
  LongStepThreads(const LongStepThreads&) = delete;
  LongStepThreads& operator=(const LongStepThreads&) = delete;

  // Starts `step` at once on an idle thread or a new one; `step` must not throw. Any thread.
  void run(std::move_only_function<void()> step, LongStep kind = LongStep::run);

  std::size_t idle_count() const;

  // Steps started and not yet ended.
  std::size_t running_count() const;

 private:
  struct Worker;
  struct Shared {
    const std::size_t keep_idle;
    const std::chrono::milliseconds settle;
    const Releases releases;
    std::mutex mutex;
    std::size_t running = 0;
    std::vector<std::shared_ptr<Worker>> idle;  // the most recently idle last
    std::optional<std::chrono::steady_clock::time_point> release_due;
    bool releaser_started = false;
    std::condition_variable due_changed;
  };
  static void serve(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> me,
                    std::move_only_function<void()> step, LongStep kind);
  static void release_when_settled(const std::shared_ptr<Shared>& shared);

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
// contexts and block buffers, the allocator's free memory in every thread's arena). Called once
// the last long step still running has ended and the task that waited for it has had a moment to
// drop what it got: a session of browsing that follows a backup never comes to a quiet moment,
// and would go on holding the run's memory until the next run. The next run pays for it with the
// page faults of mapping that memory afresh. Any thread.
void release_work_memory();

// Lets go of the kept documents and points, as each run ends: the point browsed before a backup
// or a restore would otherwise stay through all the browsing after it (the listings read next
// keep their own). Any thread.
void forget_kept_reads();

// Lets go of the kept documents and points and gives the allocator's free memory back now.
void release_kept_memory();

}  // namespace tuckvault::runs
