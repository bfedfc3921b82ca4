/*
 * Checks the Schedule record: the text it is written as, the two spellings it accepts for the type
 * and the day of the month, and the wording of refusals. Reading takes either spelling, while
 * writing uses just the camelCase one. The refusals are tried from text and again from a parsed
 * value, and the cases tried both ways expect the same sentences. Times and days are held as
 * given, without a check that they make sense.
 */
#include "settings/schedule.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using settings::test_support::round_trip;
using settings::test_support::text_error;
using settings::test_support::value_error;

TEST(Schedule, DefaultIsWrittenWithEveryKey) {
  // An unset day of the month is written as null and an empty day list as [], so no key is left
  // out.
  EXPECT_EQ(
      json::write_compact(schedule_default()),
      R"({"enabled":false,"scheduleType":"daily","time":"02:00","days":[],"dayOfMonth":null})");
}

TEST(Schedule, FormerSpellingsAreReadAndWrittenInTheCurrentOnes) {
  // The repeated 4 and the order of the days survive, as does the empty time: reading does not
  // tidy the values.
  EXPECT_EQ(
      round_trip<Schedule>(
          R"({"enabled":true,"schedule_type":"weekly","time":"","days":[0,4,7,4],"day_of_month":3})"),
      R"({"enabled":true,"scheduleType":"weekly","time":"","days":[0,4,7,4],"dayOfMonth":3})");
  // dayOfMonth may be left out and then comes back as null. "25:99" passes because the time is
  // just a string to the reader.
  EXPECT_EQ(
      round_trip<Schedule>(
          R"({"enabled":true,"scheduleType":{"monthly":null},"time":"25:99","days":[]})"),
      R"({"enabled":true,"scheduleType":"monthly","time":"25:99","days":[],"dayOfMonth":null})");
  // The array form gives all five fields by position; the closing null is needed, since four
  // elements are refused below.
  EXPECT_EQ(
      round_trip<Schedule>(R"([false,"daily","01:00",[1],null])"),
      R"({"enabled":false,"scheduleType":"daily","time":"01:00","days":[1],"dayOfMonth":null})");
}

TEST(Schedule, RefusalsFromText) {
  // Both spellings fill one field, so giving the two together is a duplicate, reported under the
  // current spelling. With several keys missing, the first in field order is named: {"time":"x"}
  // complains about enabled. 256 is one above the u8 maximum of 255 and is not wrapped.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"enabled":true,"scheduleType":"daily","days":[]})", "missing field `time`"},
      {R"({"time":"x"})", "missing field `enabled`"},
      {R"({"enabled":true,"scheduleType":"daily","schedule_type":"daily","time":"","days":[]})",
       "duplicate field `scheduleType`"},
      {R"({"enabled":true,"scheduleType":"daily","time":"","days":[],"dayOfMonth":1,"day_of_month":1})",
       "duplicate field `dayOfMonth`"},
      {R"([true,"daily","02:00",[]])",
       "invalid length 4, expected struct Schedule with 5 elements"},
      {R"([true,"daily","02:00",[],null,1])", "trailing characters"},
      {R"([true,"daily","02:00",[],null,])", "trailing comma"},
      {"null", "invalid type: null, expected struct Schedule"},
      {R"({"enabled":true,"scheduleType":"hourly","time":"","days":[]})",
       "unknown variant `hourly`, expected one of `daily`, `weekly`, `monthly`"},
      {R"({"enabled":true,"scheduleType":"Daily","time":"","days":[]})",
       "unknown variant `Daily`, expected one of `daily`, `weekly`, `monthly`"},
      {R"({"enabled":true,"scheduleType":"daily","time":"","days":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"enabled":true,"scheduleType":"daily","time":"","days":[],"dayOfMonth":-1})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"enabled":null,"scheduleType":"daily","time":"","days":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"enabled":true,"scheduleType":"daily","time":null,"days":[]})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Schedule>(c.text), c.message) << c.text;
}

TEST(Schedule, ArgumentFormNamesEitherSpellingByItsMainKey) {
  EXPECT_EQ(
      value_error<Schedule>(
          R"({"enabled":true,"scheduleType":"daily","schedule_type":"daily","time":"","days":[]})"),
      "duplicate field `scheduleType`");
  // The two values differ here, and the reader refuses instead of choosing one.
  EXPECT_EQ(
      value_error<Schedule>(
          R"({"enabled":true,"scheduleType":"daily","time":"","days":[],"dayOfMonth":1,"day_of_month":2})"),
      "duplicate field `dayOfMonth`");
  EXPECT_EQ(value_error<Schedule>(R"([true,"daily","02:00",[]])"),
            "invalid length 4, expected struct Schedule with 5 elements");
  // A day_of_month of 0 is accepted: the range of u8 is the limit, not the calendar.
  EXPECT_EQ(
      value_error<Schedule>(
          R"({"enabled":true,"schedule_type":"weekly","time":"","days":[1],"day_of_month":0})"),
      "ok");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
