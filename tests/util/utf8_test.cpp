#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

#include "util/json/text_in.hpp"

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

// The window's form: a byte that is not UTF-8 is U+FFFD ("R") with two variation selectors
// carrying it; a genuine U+FFFD is escaped only where selectors follow it.
TEST(Utf8, WindowTextShowsBadBytesAsReplacementsThatCarryThem) {
  const std::string R = "\xef\xbf\xbd";
  auto vs = [](int nibble) {
    std::string s;
    append_utf8(s, 0xfe00 + nibble);
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9.txt", "caf" + R + vs(0xe) + vs(0x9) + ".txt"},
      {"\xe2\x82", R + vs(0xe) + vs(0x2) + R + vs(0x8) + vs(0x2)},  // a cut sequence, byte by byte
      {"a" + R + "b", "a" + R + "b"},                               // a genuine U+FFFD alone
      {R + vs(3), R + vs(0xe) + vs(0xf) + R + vs(0xb) + vs(0xf) + R + vs(0xb) + vs(0xd) + vs(3)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(to_reversible_text(bytes), text) << bytes;
    EXPECT_EQ(from_reversible_text(text), bytes) << bytes;
  }
  // Text typed in the window carries no escapes and comes back as it is, stray selectors too,
  // and so do escapes of bytes below 80, which the forward form never makes: read as bytes, they
  // would slip a "/" or a NUL into a name.
  for (const std::string& typed :
       {std::string("Fotos Sch\xc3\xb6n"), R + vs(1), vs(2) + R + "x",
        "a" + R + vs(2) + vs(0xf) + "b", R + vs(0) + vs(0), R + vs(7) + vs(0xf)})
    EXPECT_EQ(from_reversible_text(typed), typed) << typed;
}

// Every kind of byte string a name can be comes back exactly, and as UTF-8 text.
TEST(Utf8, WindowTextRoundTripsEveryKindOfName) {
  const std::string R = "\xef\xbf\xbd";
  const std::string cases[] = {
      "",
      "plain/name.txt",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two-, three- and four-byte sequences
      "\x80",
      "a\xbf\x80"
      "b",  // lone continuation bytes
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\xf0\x80\x80\xaf",  // overlong forms of "/"
      "\xed\xa0\x80",
      "\xed\xbf\xbf",  // surrogates written as UTF-8
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc3",  // cut short
      "caf\xe9.txt",
      "d\xfcr/inner.txt",                          // Latin-1
      R + "\xef\xb8\x8e\xef\xb8\x89",              // the form's own marker, as real text
      "caf" + R + "\xef\xb8\x8e\xef\xb8\x89.txt",  // what caf\xe9.txt becomes, as a name
      R + R + "\xef\xb8\x80",
  };
  for (const std::string& bytes : cases) {
    const std::string text = to_reversible_text(bytes);
    EXPECT_TRUE(json::is_valid_utf8(text)) << bytes;
    EXPECT_EQ(from_reversible_text(text), bytes) << bytes;
  }
}

// Any bytes at all: the window's form is UTF-8 and gives back exactly those bytes. The bytes are
// drawn from the ones that make and break sequences, so every kind of fault meets every other.
TEST(Utf8, AnyBytesSurviveTheWindowTextUnchanged) {
  const std::string pieces[] = {
      "a",        "/",        "\x80",         "\xbf",         "\xc3",         "\xe9",
      "\xed\xa0", "\xf0\x9f", "\xef\xbf\xbd", "\xef\xb8\x80", "\xef\xb8\x8f", "\xff"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    for (int n = random() % 8; n > 0; --n) bytes += pieces[random() % std::size(pieces)];
    const std::string text = to_reversible_text(bytes);
    ASSERT_TRUE(json::is_valid_utf8(text)) << bytes;
    ASSERT_EQ(from_reversible_text(text), bytes) << bytes;
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
