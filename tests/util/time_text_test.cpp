/*
 * Checks writing instants as RFC 3339 text, reading such text back and counting whole seconds
 * between two instants. An Instant is a count of seconds since 1970 with nanoseconds on top. Most
 * cases are built around kSample, so different spellings can be held to the same moment.
 */
#include "util/time_text.hpp"

#include <gtest/gtest.h>

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

// 2025-01-31T09:45:12Z
constexpr std::int64_t kSample = 1738316712;

TEST(Rfc3339Utc, WritesTheFewestFractionDigitsThatHoldTheTime) {
  const struct {
    std::uint32_t nanos;
    std::string_view text;
  } cases[] = {
      {0, "2025-01-31T09:45:12+00:00"},
      {123'000'000, "2025-01-31T09:45:12.123+00:00"},
      {100'000, "2025-01-31T09:45:12.000100+00:00"},
      {123'456'700, "2025-01-31T09:45:12.123456700+00:00"},
      {1, "2025-01-31T09:45:12.000000001+00:00"},
  };
  // The fraction has 0, 3, 6 or 9 digits: 100'000 nanoseconds needs six, giving .000100.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(Instant{kSample, c.nanos}), c.text);
  // Nanoseconds count forward even before 1970, so -1 and half a second is 23:59:59.500.
  EXPECT_EQ(rfc3339_utc(Instant{-1, 500'000'000}), "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339Utc, NowReadsBackAsNow) {
  const Instant before = now_instant();
  const std::string text = rfc3339_utc_now();
  const Instant after = now_instant();
  ASSERT_TRUE(text.ends_with("+00:00")) << text;
  const auto read = parse_rfc3339(text);
  ASSERT_TRUE(read) << text;
  EXPECT_LE(before, *read);
  EXPECT_LE(*read, after);
}

// The offset is subtracted to reach UTC: 04:15:12 less -05:30 is 09:45:12. Digits past the ninth
// are cut. Second 60 is accepted and runs into the next minute, 48 seconds after kSample's 12.
TEST(ParseRfc3339, TakesOffsetsIntoAccount) {
  const struct {
    std::string_view text;
    Instant want;
  } cases[] = {
      {"2025-01-31T09:45:12Z", {kSample, 0}},
      {"2025-01-31t09:45:12z", {kSample, 0}},
      {"2025-01-31T11:45:12+02:00", {kSample, 0}},
      {"2025-01-31T04:15:12-05:30", {kSample, 0}},
      {"2025-01-31T09:45:12.5+00:00", {kSample, 500'000'000}},
      {"2025-01-31T09:45:12.1234567891234Z", {kSample, 123'456'789}},
      {"2025-01-31T09:45:60Z", {kSample + 48, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"9999-12-31T23:59:59Z", {253402300799, 0}},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.want) << c.text;
  }
}

TEST(ParseRfc3339, RefusesWhatIsNotADateTime) {
  for (std::string_view text :
       {"", "2025-01-31", "2025-01-31T09:45:12", "2025-01-31 09:45:12Z", "2025-01-31T09:45Z",
        "2025-1-31T09:45:12Z", "2025-01-31T09:45:12.Z", "2025-02-30T09:45:12Z",
        "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-01-31T24:00:00Z",
        "2025-01-31T09:60:00Z", "2025-01-31T09:45:61Z", "2025-01-31T09:45:12+0200",
        "2025-01-31T09:45:12+24:00", "2025-01-31T09:45:12Z ", "not a time"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(WholeSecondsBetween, CutsTowardZero) {
  const Instant t{1000, 0};
  EXPECT_EQ(whole_seconds_between(t, Instant{1001, 999'999'999}), 1);
  // The seconds differ by 1, but only half a second has passed, so the nanoseconds must be taken
  // into account.
  EXPECT_EQ(whole_seconds_between(Instant{1000, 500'000'000}, Instant{1001, 0}), 0);
  // The span is -1.999999999 seconds; rounding down would give -2.
  EXPECT_EQ(whole_seconds_between(Instant{1001, 999'999'999}, t), -1);
  EXPECT_EQ(whole_seconds_between(Instant{1001, 0}, Instant{1000, 500'000'000}), 0);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
