#include "util/children.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace tuckvault::util {

namespace {

// A wait status that is no exit (it reads as stopped): what a child reaped elsewhere leaves.
constexpr int kNoExitStatus = 0x7f;

struct Children {
  std::mutex lock;
  std::vector<pid_t> running;
};

Children& children() {
  static Children* all = new Children;  // never destroyed: it is used on the way out
  return *all;
}

}  // namespace

void track_child(pid_t pid) {
  Children& c = children();
  std::lock_guard guard(c.lock);
  c.running.push_back(pid);
}

std::optional<int> reap_child(pid_t pid) {
  Children& c = children();
  std::lock_guard guard(c.lock);
  int status = 0;
  const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == 0 || (reaped < 0 && errno != ECHILD)) return std::nullopt;
  if (reaped < 0) status = kNoExitStatus;
  std::erase(c.running, pid);
  return status;
}

void kill_children() noexcept {
  Children& c = children();
  std::lock_guard guard(c.lock);
  for (pid_t pid : c.running) ::kill(pid, SIGKILL);
}

}  // namespace tuckvault::util
