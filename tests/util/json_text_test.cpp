// The reader and the writer take the common case (compact text, plain strings, keys in table
// order) by shorter paths; these cases hold both paths to the same results and messages.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "util/json/record.hpp"

namespace tuckvault::json {
namespace {

struct Pair {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::uint32_t c = 0;
};

}  // namespace

template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  // Three fields are enough to try a required key, an optional value and a second spelling. c is
  // read from "see" as well but written as "c".
  static constexpr auto fields = std::tuple{field("a", &Pair::a).required(), field("b", &Pair::b),
                                            field("c", &Pair::c).or_key("see")};
};

namespace {

// The "ok " prefix keeps a string that was read apart from an error message with the same words.
std::string outcome(std::string_view text) {
  auto r = read_text<std::string>(text);
  return r ? "ok " + *r : r.error().message;
}

// Strings are scanned eight bytes at a time: a byte that ends the plain run must be found at
// whatever place it takes in a word, in strings of any length.
TEST(JsonText, StringsAreReadAlikeWhereverTheirSpecialByteFalls) {
  // Twenty starting places cover each offset in an eight-byte word at least twice, and up to
  // eleven bytes after it leave tails both shorter and longer than a word.
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after = 0; after < 12; ++after) {
      std::string a(before, 'a'), z(after, 'z');
      auto quoted = [&](std::string_view mid) { return "\"" + a + std::string(mid) + z + "\""; };
      // The opening quote is column 1 and the letters follow it, so the special byte stands at
      // before + 2: with three letters that is column 5.
      std::string column = std::to_string(before + 2);
      EXPECT_EQ(outcome(quoted("")), "ok " + a + z);
      EXPECT_EQ(outcome(quoted("\\\"")), "ok " + a + "\"" + z);
      EXPECT_EQ(outcome(quoted("\\u00e9")), "ok " + a + "\xc3\xa9" + z);
      EXPECT_EQ(outcome(quoted("\xc3\xa9")), "ok " + a + "\xc3\xa9" + z);
      EXPECT_EQ(outcome(quoted("\x01")),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column " +
                    column);
      EXPECT_EQ(outcome(quoted("\xff")), "invalid unicode code point at line 1 column " + column);
      EXPECT_EQ(outcome(quoted("\x85")), "invalid unicode code point at line 1 column " + column);
      // With no closing quote the error stands at the last byte there is, one column less than
      // above; with no letters that is the quote itself, column 1.
      EXPECT_EQ(outcome("\"" + a),
                "EOF while parsing a string at line 1 column " + std::to_string(before + 1));
    }
  }
}

TEST(JsonText, StringsAreWrittenAlikeWhereverTheirEscapeFalls) {
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after = 0; after < 12; ++after) {
      std::string a(before, 'a'), z(after, 'z');
      // 1f is the last control character that JSON requires to be escaped. 7f and the two bytes of
      // é are above it and must come out unchanged. The first entry spells out std::pair so that
      // the type of the list can be deduced.
      for (auto [raw, escaped] : {std::pair{"\"", "\\\""},
                                  {"\\", "\\\\"},
                                  {"\n", "\\n"},
                                  {"\x1f", "\\u001f"},
                                  {"\xc3\xa9", "\xc3\xa9"},
                                  {"\x7f", "\x7f"}})
        EXPECT_EQ(write_compact(a + raw + z), "\"" + a + escaped + z + "\"");
    }
  }
}

TEST(JsonText, RecordKeysInAnyOrderOrSpellingReadAlike) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"a":1,"b":"x","c":3})", R"({"a":1,"b":"x","c":3})"},
      {R"({"c":3,"a":1})", R"({"a":1,"b":null,"c":3})"},
      {R"({ "a" : 1 , "see" : 3 })", R"({"a":1,"b":null,"c":3})"},
      {R"({"\u0061":1,"b":null})", R"({"a":1,"b":null,"c":0})"},
      {R"({"a":1,"q":[{"a":2}],"b":"x"})", R"({"a":1,"b":"x","c":0})"},
      {R"({"a":1,"b":"x","a":2})", "duplicate field `a` at line 1 column 18"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
      {R"({"a":1,"c":2,"see":3})", "duplicate field `c` at line 1 column 18"},
      {R"({"b":"x","c":3})", "missing field `a` at line 1 column 15"},
      {R"({"a":1,"b")", "EOF while parsing an object at line 1 column 10"},
      {R"({"a":1,"b"x)", "expected `:` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Pair>(c.text);
    EXPECT_EQ(r ? write_compact(*r) : r.error().message, c.result) << c.text;
  }
}

TEST(JsonText, MapsSortTheirKeysAndKeepALaterValue) {
  // Unlike a record, a map accepts a repeated key: b ends as 4, not 1. The key with a NUL at its
  // end keeps its full length, so it stays apart from "c" and sorts after it.
  auto r = read_text<std::map<std::string, int>>(R"({"b":1,"a":2,"c":3,"b":4,"c\u0000":5})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(write_compact(*r), R"({"a":2,"b":4,"c":3,"c\u0000":5})");
}

// Every 19-digit number fits in 64 bits, but a 20-digit one may not. One past the largest value is
// read as floating point and refused by type instead of wrapping to 0. 12e1 is refused too,
// although it is a whole number, 120. After a leading 0 no further digit is allowed, hence column
// 2 for 012.
TEST(JsonText, NumbersReadAlikeOnTheShortAndTheLongPath) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"7", "7"},
      {"9999999999999999999", "9999999999999999999"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20"},
      {"12.5", "invalid type: floating point `12.5`, expected u64 at line 1 column 4"},
      {"12e1", "invalid type: floating point `120.0`, expected u64 at line 1 column 4"},
      {"012", "invalid number at line 1 column 2"},
      {"12 ", "12"},
      {"12x", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_text<std::uint64_t>(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.result) << c.text;
  }
}

}  // namespace
}  // namespace tuckvault::json
