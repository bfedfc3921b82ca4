/*
 * Checks how the versioning, verification and change detection records are read, which defaults
 * fill their gaps and how refusals are worded. round_trip reads a text and writes it back, so one
 * string shows the values held as well as the key order. text_error reads straight from text and
 * value_error from an already parsed value; the two word some faults differently, which is why the
 * mode cases appear in both forms.
 */
#include "settings/options.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using test_support::round_trip;
using test_support::text_error;
using test_support::value_error;

// Keys match by exact letter case: "Enabled" in the last case is an unknown key and is ignored, so
// enabled stays false.
TEST(OptionRecords, MissingKeysAndShortArraysTakeTheDefaults) {
  EXPECT_EQ(
      round_trip<VersioningSettings>("{}"),
      R"({"enabled":false,"max_versions":5,"keep_last":10,"keep_daily":7,"keep_weekly":4,"keep_monthly":6})");
  EXPECT_EQ(round_trip<VersioningSettings>("[]"), round_trip<VersioningSettings>("{}"));
  // Array elements fill the fields in their written order. The single true goes to enabled, and
  // the other two keep their defaults 7 and 20.
  EXPECT_EQ(round_trip<VerificationSettings>("[true]"),
            R"({"enabled":true,"every_days":7,"share_percent":20})");
  EXPECT_EQ(round_trip<ChangeDetection>(R"(["always"])"),
            R"({"mode":"always","share_percent":20})");
  // Values are kept as given: no range is judged here.
  EXPECT_EQ(
      round_trip<VerificationSettings>(R"({"share_percent":250,"every_days":0,"Enabled":true})"),
      R"({"enabled":false,"every_days":0,"share_percent":250})");
}

TEST(OptionRecords, ModeIsANameOrAOneKeyObjectHoldingNull) {
  // The object form names the mode by its key, with null for "no content"; it is written back as
  // the plain name.
  EXPECT_EQ(round_trip<ChangeDetection>(R"({"mode":{"sampled":null}})"),
            R"({"mode":"sampled","share_percent":20})");
  // From text, whatever is neither a string nor an object with exactly one key gives the same
  // "expected value", be it a number, null, an array or an empty object.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"mode":"Sampled"})",
       "unknown variant `Sampled`, expected one of `stamps`, `sampled`, `always`"},
      {R"({"mode":"fast"})",
       "unknown variant `fast`, expected one of `stamps`, `sampled`, `always`"},
      {R"({"mode":{"sampled":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":5})", "expected value"},
      {R"({"mode":null})", "expected value"},
      {R"({"mode":["stamps"]})", "expected value"},
      {R"({"mode":{}})", "expected value"},
      {R"({"mode":{"sampled":null,"always":null}})", "expected value"},
      {R"({"mode":{"Sampled":null}})",
       "unknown variant `Sampled`, expected one of `stamps`, `sampled`, `always`"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<ChangeDetection>(c.text), c.message) << c.text;
}

// A missing key takes its default, but a key that is present with null does not.
TEST(OptionRecords, NumbersAndNullsAreRefusedNotDefaulted) {
  // 4294967296 is 2^32, one more than a u32 holds, and is refused rather than wrapped to 0. 7.0 is
  // refused for its type although it is whole. The array row has four elements for three fields.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"every_days":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"every_days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"every_days":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"every_days":null})", "invalid type: null, expected u32"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {R"([true,7,20,1])", "trailing characters"},
      {"null", "invalid type: null, expected struct VerificationSettings"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_error<VerificationSettings>(c.text), c.message) << c.text;
}

TEST(OptionRecords, ArgumentFormWordsChoicesAsTypeAndValueErrors) {
  // A parsed array has a known length, so three elements for two fields are reported by count,
  // where the text reader speaks of trailing characters.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"mode":{"sampled":null}})", "ok"},
      {R"({"mode":{"sampled":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"sampled":null,"always":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"mode":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"mode":"Sampled"})",
       "unknown variant `Sampled`, expected one of `stamps`, `sampled`, `always`"},
      {R"(["always",1,2])", "invalid length 3, expected fewer elements in array"},
  };
  // value_error cuts nothing off, so the whole message has to match here.
  for (const auto& c : cases) EXPECT_EQ(value_error<ChangeDetection>(c.text), c.message) << c.text;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
