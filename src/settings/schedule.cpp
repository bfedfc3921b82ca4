/*
 * Supplies the default schedule, turns time text into an hour and a minute, and words the reason
 * why a schedule cannot come due. The functions share no state and need no order of calls. Both
 * halves of a time go through one digit parser, and the range limits are applied afterwards.
 */
#include "settings/schedule.hpp"

namespace tuckvault::settings {

Schedule schedule_default() { return Schedule{}; }

}  // namespace tuckvault::settings

namespace tuckvault::settings {

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is:
    // "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<TimeOfDay> parse_schedule_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  const auto hour = parse_part(text.substr(0, colon));
  const auto minute = parse_part(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

std::optional<std::string> check_schedule(const Schedule& schedule) {
  switch (schedule.schedule_type) {
    case ScheduleType::Daily:
      return std::nullopt;
    case ScheduleType::Weekly: {
      if (schedule.days.empty()) return "it is weekly and no day of the week is chosen";
      // One usable day is enough: {9, 2} passes because of the 2, while {7, 9} is refused and
      // listed as "[7, 9]".
      for (auto d : schedule.days)
        if (d <= 6) return std::nullopt;
      std::string list = "[";
      for (std::size_t i = 0; i < schedule.days.size(); ++i) {
        if (i) list += ", ";
        // The 8-bit day is promoted to int here, so it is appended as digits and not as a
        // character.
        list += std::to_string(schedule.days[i]);
      }
      return "it is weekly and none of the chosen days " + list +
             "] is a day of the week (0 = Monday, 6 = Sunday)";
    }
    case ScheduleType::Monthly:
      if (!schedule.day_of_month) return "it is monthly and no day of the month is chosen";
      if (*schedule.day_of_month == 0) return "it is monthly and the day of the month is zero";
      return std::nullopt;
  }
  return std::nullopt;
}

int schedule_look_back_days(ScheduleType type) {
  switch (type) {
    case ScheduleType::Daily:
      return 1;
    case ScheduleType::Weekly:
      return 7;
    case ScheduleType::Monthly:
      return 62;
  }
  return 1;
}

}  // namespace tuckvault::settings
