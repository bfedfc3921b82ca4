#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Each maximal subpart becomes one U+FFFD ("R" below), the cases of Unicode's own examples.
TEST(Utf8, LossyTextReplacesEachMaximalSubpartOnce) {
  const std::string R = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf" + R},  // Latin-1
      {"\xe2\x82"
       "c",
       R + "c"},        // cut short, then a letter: one sequence
      {"\xe2\x82", R},  // cut short at the end
      {"\xf0\x9f\x98"
       "a\xf0\x9f",
       R + "a" + R},                        // four-byte starts, cut at 3 and 2 bytes
      {"\xc0\xaf", R + R},                  // overlong "/": C0 starts nothing
      {"\xe0\x80\xaf", R + R + R},          // overlong: 80 cannot follow E0
      {"\xed\xa0\x80", R + R + R},          // a surrogate: A0 cannot follow ED
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\xbf", R + R},                  // stray continuation bytes
      {"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41", R + R + R + R + "A"},  // Unicode's example
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << bytes.size();
}

TEST(Utf8, CodePointsRoundTrip) {
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, cp);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(text, i), cp);
    EXPECT_EQ(i, text.size());
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
