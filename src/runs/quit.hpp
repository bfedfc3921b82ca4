// Quitting with work in flight (the tray's "Quit").
//
// The queue is closed and its line emptied in memory only, so "queue.json" keeps the runs that
// were waiting and the next start runs them; then every run in progress is cancelled, and the
// program waits up to 5 s, looking every 100 ms, for their claims to be freed before it exits
// with code 0. The queue's lock is taken and released before the backup state's, never both.
#pragma once

#include <chrono>
#include <memory>

#include "runs/app.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "runs/runtime.hpp"

namespace tuckvault::runs {

inline constexpr std::chrono::seconds kQuitGrace{5};
inline constexpr std::chrono::milliseconds kQuitPoll{100};

// Closes the queue, cancels every run, and exits at once when nothing was waiting or running;
// otherwise logs "Quitting with work in flight; cancelling it" (field queued_dropped) and starts
// wait_for_file_boundary.
void handle_exit(const AppHandle& app);

// Exits with code 0 as soon as no run is registered, or after the grace period with the warning
// "Quitting before the copy reached a file boundary; …" naming the runs still registered.
Task<void> wait_for_file_boundary(AppHandle app, std::shared_ptr<BackupState> state);

}  // namespace tuckvault::runs
