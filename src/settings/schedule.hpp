// When a job runs by itself: the `Schedule` record a job carries under its key `schedule`.
//
// The record's keys are camelCase, unlike the rest of the settings; settings written by older
// builds spelled two of them in snake_case, and those spellings are still read. The record
// keeps what it is given: `time` is not checked here (text of another form than "HH:MM" simply
// never comes due), nor are the day numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json/record.hpp"

namespace tuckvault::settings {

enum class ScheduleType { Daily, Weekly, Monthly };

// The member initialisers are the default schedule: off, daily at "02:00", no days.
struct Schedule {
  bool enabled = false;
  ScheduleType schedule_type = ScheduleType::Daily;
  std::string time = "02:00";                // local time of day, "HH:MM" on a 24-hour clock
  std::vector<std::uint8_t> days;            // weekly: 0 = Monday .. 6 = Sunday
  std::optional<std::uint8_t> day_of_month;  // monthly

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// The schedule of a job whose settings name none.
Schedule schedule_default();

struct TimeOfDay {
  unsigned hour = 0;
  unsigned minute = 0;
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// Reads a schedule's `time`: two parts split at ':', each a non-empty decimal number that fits
// 32 bits, optionally led by one '+', nothing else; hour at most 23, minute at most 59. Leading
// zeros are allowed and one digit is enough, so "7:5", "+07:05" and "07:05" are one time, while
// "24:00", "7:60", "07-30", "07:30:00", " 7:30" and "" are none.
std::optional<TimeOfDay> parse_schedule_time(std::string_view text);

// Why a schedule can never come due, or none. The time is not looked at here (a bad time is
// reported each time it is read).
std::optional<std::string> check_schedule(const Schedule& schedule);

// The days a schedule looks back, besides today, for its most recent slot: 1, 7 or 62.
int schedule_look_back_days(ScheduleType type);

}  // namespace tuckvault::settings

namespace tuckvault::json {

template <>
struct Variants<settings::ScheduleType> {
  using T = settings::ScheduleType;
  static constexpr std::array<std::pair<std::string_view, T>, 3> values{
      {{"daily", T::Daily}, {"weekly", T::Weekly}, {"monthly", T::Monthly}}};
};

template <>
struct Record<settings::Schedule> {
  using S = settings::Schedule;
  static constexpr std::string_view name = "Schedule";
  static constexpr auto fields = std::tuple{
      field("enabled", &S::enabled).required(),
      field("scheduleType", &S::schedule_type).required().or_key("schedule_type"),
      field("time", &S::time).required(),
      field("days", &S::days).required(),
      field("dayOfMonth", &S::day_of_month).or_key("day_of_month"),
  };
  // The array form holds all five positions; the day of the month may be null there but not
  // left off.
  static constexpr std::size_t array_required = 5;
};

}  // namespace tuckvault::json
