// The question a backup run asks when its ransomware scan looks suspicious and somebody is
// watching: the run waits, without blocking a thread, for the window's answer.
//
// RansomwareWaitState is the process-wide table from job id to the one pending question of that
// job. The run puts its question in (replacing, and so abandoning, an older one of the same job),
// waits up to kRansomwareAnswerTimeout for an answer, and takes it out again whatever happened.
// ransomware_acknowledge takes the entry out and answers it. The table's lock is held only to
// insert or remove one entry, never across the wait.
//
// Only the exact answer "proceed" lets the run go on. Any other answer, an abandoned question and
// silence until the time-out all abort it: when nobody confirms, copying a possibly encrypted
// source over good copies is the worse mistake.
//
// A holder of the lock that throws leaves the table poisoned (its state may be half-changed), and
// every later use is refused with "poisoned lock: another task failed inside".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tuckvault::backup {

inline constexpr std::chrono::seconds kRansomwareAnswerTimeout{300};
inline constexpr std::string_view kProceedAnswer = "proceed";

struct PoisonedLock {
  std::string text() const { return "poisoned lock: another task failed inside"; }
};

// One pending question: a one-place slot for the answer and the wake-up of the waiting run.
class PendingAnswer;

class RansomwareWaitState {
 public:
  using Table = std::map<std::string, std::shared_ptr<PendingAnswer>, std::less<>>;

  // Puts a fresh question in under `job_id`; an older one of that job is abandoned (its run
  // aborts). The question wakes its waiter on `executor`.
  [[nodiscard]] std::expected<std::shared_ptr<PendingAnswer>, PoisonedLock> ask(
      const std::string& job_id, const boost::asio::any_io_executor& executor);
  // Takes the job's question out, if it is still `question`, without answering it.
  [[nodiscard]] std::expected<void, PoisonedLock> withdraw(const std::string& job_id,
                                             const std::shared_ptr<PendingAnswer>& question);
  // Takes the job's question out, if any; sends `action` into it outside the lock.
  [[nodiscard]] std::expected<void, PoisonedLock> answer(const std::string& job_id, std::string action);

  bool pending(const std::string& job_id);

  // Runs `fn` with the table locked. A throw out of `fn` poisons the table and is rethrown.
  template <class Fn>
  auto locked(Fn&& fn) -> std::expected<decltype(fn(std::declval<Table&>())), PoisonedLock> {
    std::lock_guard guard(mutex_);
    if (poisoned_) return std::unexpected(PoisonedLock{});
    try {
      if constexpr (std::is_void_v<decltype(fn(table_))>) {
        fn(table_);
        return {};
      } else {
        return fn(table_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  Table table_;
};

enum class RansomwareAnswer { proceed, abort };

// The waiting run's side: asks, waits up to `timeout` (ransomware_answer_timeout() unless a
// test gives its own), withdraws, and reads the answer.
boost::asio::awaitable<std::expected<RansomwareAnswer, PoisonedLock>> wait_for_ransomware_answer(
    RansomwareWaitState& state, std::string job_id,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The same for a run that works on its caller's thread, as perform_backup does: puts the question
// in, calls `asked`, then waits on a private io_context (so this thread is the one that waits)
// and withdraws. The run sends its warning from `asked`: the question is already in the table
// then, so a window that answers the moment it is told is heard. `asked` is called even when the
// table turns out to be poisoned, so the warning is sent before the run fails.
[[nodiscard]] std::expected<RansomwareAnswer, PoisonedLock> ask_and_wait_for_ransomware_answer(
    RansomwareWaitState& state, const std::string& job_id, const std::function<void()>& asked,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The answering command's side. Without a pending question it does nothing.
[[nodiscard]] std::expected<void, PoisonedLock> ransomware_acknowledge(RansomwareWaitState& state,
                                                         const std::string& job_id,
                                                         std::string action);

// The time-out the run uses: kRansomwareAnswerTimeout, unless a test host shortened it.
std::chrono::milliseconds ransomware_answer_timeout();
void set_ransomware_answer_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

// ---- whether anybody can answer ----------------------------------------------------------

// What the window says about itself; a query that fails answers none.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual std::optional<bool> visible() const = 0;
  virtual std::optional<bool> minimised() const = 0;
};

// False without a main window; otherwise true unless it says it is hidden or minimised (a failed
// query counts as the favourable answer).
bool main_window_in_view(const MainWindow* window);
// The process's main window, none until the shell (or the test host) registers one.
bool main_window_in_view();
void set_main_window(std::shared_ptr<const MainWindow> window);

}  // namespace tuckvault::backup
