/*
 * Returns a value-initialized Schedule, so the defaults live with the type.
 */
#include "runs/schedule.hpp"

namespace tuckvault::runs {

Schedule schedule_default() { return Schedule{}; }

}  // namespace tuckvault::runs
