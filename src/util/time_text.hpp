// RFC 3339 time stamps: the form this program writes into its records and settings, and a strict
// reader for the stamps it finds there.
//
// Written stamps are UTC with the offset "+00:00" (never "Z"): "2025-01-31T09:45:12+00:00", with
// a fraction of a second only when it is not zero, in the fewest of 3, 6 or 9 digits that hold it
// exactly ("2025-01-31T09:45:12.123456700+00:00").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuckvault::util {

// A point in time as whole seconds since 1970-01-01T00:00:00Z and nanoseconds within that second
// (0 to 999,999,999). Unlike a nanosecond time_point it covers every year a stamp can name.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

Instant to_instant(std::chrono::system_clock::time_point t);
Instant now_instant();

// Whole seconds from `from` to `to`, cut toward zero (negative when `to` is earlier).
std::int64_t whole_seconds_between(Instant from, Instant to);

// The stamp of `t` in UTC, as above. Years outside 0000 to 9999 cannot be written in four digits;
// no clock this program runs under gives one.
std::string rfc3339_utc(Instant t);
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t"), "hh:mm:ss", an optional fraction of
// one or more digits (those past the ninth are dropped), then "Z", "z" or "+hh:mm" / "-hh:mm".
// The date must exist and the fields be in range; a leap second (:60) reads as the next second.
// None for anything else.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace tuckvault::util
