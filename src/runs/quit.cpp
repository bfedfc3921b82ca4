/*
 * Ends the program without blocking the caller. handle_exit closes the line and cancels the runs,
 * and if anything was waiting or running it spawns a coroutine that polls until the runs are gone
 * or the grace period is over. Both paths finish in app.exit(0).
 */
#include "runs/quit.hpp"

#include <nlohmann/json.hpp>

#include "state/logging.hpp"
#include "util/clock.hpp"

namespace tuckvault::runs {

namespace log = state::log;

namespace {
constexpr std::string_view kQuitModule = "quit";
}  // namespace

void handle_exit(const AppHandle& app) {
  std::size_t dropped = 0;
  if (const auto& queue = app.run_queue()) {
    // This guard's scope ends before the backup state is touched, which keeps the two locks apart.
    auto line = queue->lock();
    line->shutting_down = true;
    dropped = line->waiting.size();
    line->waiting.clear();  // not saved: "queue.json" keeps them for the next start
  }
  std::size_t running = 0;
  if (const auto& backups = app.backup_state()) running = cancel_every_run(*backups);
  if (dropped == 0 && running == 0) {
    app.exit(0);
    return;
  }
  log::warn(kQuitModule, "Quitting with work in flight; cancelling it",
            {{"queued_dropped", dropped}});
  auto backups = app.backup_state();
  if (!backups) {
    app.exit(0);
    return;
  }
  app.spawn(wait_for_file_boundary(app, std::move(backups)));
}

Task<void> wait_for_file_boundary(AppHandle app, std::shared_ptr<BackupState> state) {
  const util::Clock& clock = util::system_clock();
  const auto deadline = clock.steady_now() + kQuitGrace;
  for (;;) {
    // The temporary guard dies with this condition, so the lock is not held during the sleep.
    // Testing this before the deadline spares runs that ended during the last sleep the warning.
    if (state->lock()->runs.empty()) break;
    if (clock.steady_now() < deadline) {
      co_await sleep_for(kQuitPoll);
      continue;
    }
    log::warn(kQuitModule,
              "Quitting before the copy reached a file boundary; the destination is intact but "
              "this run has no history record",
              {{"still_running", nlohmann::json(registered_runs(*state)).dump()},
               {"grace_secs", kQuitGrace.count()}});
    break;
  }
  app.exit(0);
}

}  // namespace tuckvault::runs
