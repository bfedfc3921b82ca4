/*
 * Converts between system clock times, Instant values and RFC 3339 text. Writing has one path: a
 * clock time is split into an Instant, which one overload of rfc3339_utc formats. Reading goes
 * left to right with a single position that digits and expect move only on success. Apart from the
 * offset's own limits, ranges are checked once the whole text has matched, just before the fields
 * become seconds.
 */
#include "util/time_text.hpp"

#include <fmt/core.h>

#include "util/clock.hpp"

namespace tuckvault::util {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Reads exactly `n` decimal digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // Needs `pos` to be at most text.size(), or the unsigned subtraction wraps and the test passes
  // wrongly.
  if (text.size() - pos < n) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Instant to_instant(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Floor, not a cast toward zero, keeps the nanoseconds non-negative before 1970: -0.5 s becomes
  // second -1 plus 500,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Instant{secs.count(), static_cast<std::uint32_t>((ns - secs).count())};
}

Instant now_instant() { return to_instant(system_clock().now()); }

std::int64_t whole_seconds_between(Instant from, Instant to) {
  std::int64_t secs = to.seconds - from.seconds;
  // Widened to signed before subtracting, since the sign steers the correction. From 10.9 s to
  // 12.1 s gives 2 and -800,000,000, so 1; the reverse gives -2 and +800,000,000, so -1.
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - from.nanos;
  // Cut toward zero: a partial second never counts, in either direction.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

std::string rfc3339_utc(Instant t) {
  // Division cuts toward zero, so negative seconds are rounded down by hand. Second -1 gives day
  // -1 and in_day 86,399, which is 23:59:59 on 1969-12-31.
  const std::int64_t day = t.seconds >= 0 ? t.seconds / kSecondsPerDay
                                          : -((-t.seconds + kSecondsPerDay - 1) / kSecondsPerDay);
  const std::int64_t in_day = t.seconds - day * kSecondsPerDay;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(day)}}};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  in_day / 3600, in_day / 60 % 60, in_day % 60);
  const std::uint32_t ns = t.nanos;
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      text += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      text += fmt::format(".{:06}", ns / 1'000);
    else
      text += fmt::format(".{:09}", ns);
  }
  return text + "+00:00";
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  return rfc3339_utc(to_instant(t));
}

std::string rfc3339_utc_now() { return rfc3339_utc(now_instant()); }

std::optional<Instant> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  // A failed expect leaves `pos` alone, so the second call tests the same character.
  if (!expect(text, pos, 'T') && !expect(text, pos, 't')) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;

  std::uint32_t nanos = 0;
  if (expect(text, pos, '.')) {
    std::size_t count = 0;
    std::uint32_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still consumed, so that the offset after them is found. For
      // ".12" the scale falls to 100,000,000 and then 10,000,000, giving 120,000,000.
      if (count < 9) {
        scale /= 10;
        nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      }
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
  }

  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto off_hour = digits(text, pos, 2);
    if (!off_hour || !expect(text, pos, ':')) return std::nullopt;
    const auto off_minute = digits(text, pos, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                        std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() must come before the sys_days conversion, as digits alone lets through a date such as
  // 2025-02-30.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 00:30 at +01:00 is 23:30 the day before. Second 60
  // simply carries into the next minute.
  const std::int64_t seconds = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second -
                               static_cast<std::int64_t>(offset_minutes) * 60;
  return Instant{seconds, nanos};
}

}  // namespace tuckvault::util
