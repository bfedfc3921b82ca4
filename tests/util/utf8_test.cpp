#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace tuckvault::util {
namespace {

TEST(Utf8, LossyTextKeepsUtf8AndReplacesEveryBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"caf\xe9", "caf\xef\xbf\xbd"},                            // Latin-1
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text);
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

}  // namespace
}  // namespace tuckvault::util
