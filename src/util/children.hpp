// The programs this process has started and not yet reaped, so that leaving the process ends
// them too: the process leaves with _Exit and runs no destructor, and a program that a quitting
// run could not end in time must not outlive it.
//
// A child is reaped only through reap_child, under the same lock kill_children takes, so a
// signal never reaches a process that was given a reaped child's number.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tuckvault::util {

// Remembers a child just started.
void track_child(pid_t pid);

// Its wait status once it has ended (it is then reaped and forgotten), none while it runs. Never
// blocks. A child someone else reaped (SIGCHLD ignored) gives a status that is no exit.
std::optional<int> reap_child(pid_t pid);

// Sends SIGKILL to every child not yet reaped. For the way out of the process.
void kill_children() noexcept;

}  // namespace tuckvault::util
