// The application handle that start_run_coordination (ops_queue.cpp) built, for the ops of other
// areas that drive the run coordination. Throws (answered as the op's error) before it exists.
#pragma once

#include "runs/app.hpp"

namespace tuckvault::host {
const runs::AppHandle& coordination_app();
}
