#include "settings/schedule.hpp"

namespace tuckvault::settings {

Schedule schedule_default() { return Schedule{}; }

}  // namespace tuckvault::settings
