// The run coordination that `start_run_coordination` (ops_queue.cpp) builds, for the ops of
// other files that drive it or run work under it. Both throw (answered as the op's error) before
// it is built.
#pragma once

#include "runs/app.hpp"
#include "runs/runtime.hpp"

namespace tuckvault::host {
const runs::AppHandle& coordination_app();
runs::Runtime& coordination_runtime();
}  // namespace tuckvault::host
