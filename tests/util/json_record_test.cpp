/*
 * Checks reading JSON into plain structs and writing it back, driven by field tables. The Record
 * and Variants specialisations describe Outer, Inner and Mode, and both readers take keys, rules
 * and error wording from them. read_text works on raw text and puts a line and column in its
 * messages, while read_value works on a parsed nlohmann tree, where no positions are left.
 * text_error and value_error reduce a result to one string, so the case tables can compare exact
 * messages.
 */
#include "util/json/record.hpp"

#include <gtest/gtest.h>

namespace tuckvault::json {
namespace {

enum class Mode { Stamps, Sampled, Always };

struct Inner {
  bool on = false;
  std::uint32_t share = 20;
};

// The initial values are what a key left out of the input yields, so delay stays 30 and mode stays
// Stamps.
struct Outer {
  std::string id;
  std::string name;
  std::optional<std::string> dest;
  std::uint32_t delay = 30;
  Mode mode = Mode::Stamps;
  std::vector<std::string> patterns;
  Inner inner;
  std::optional<std::uint32_t> stale;
  std::vector<std::uint8_t> days;
};

}  // namespace

// The unnamed namespace is closed before this because a specialisation has to stand in a namespace
// that encloses its primary template. It must also come before the first use that would
// instantiate it.
template <>
struct Variants<Mode> {
  static constexpr std::array<std::pair<std::string_view, Mode>, 3> values{
      {{"stamps", Mode::Stamps}, {"sampled", Mode::Sampled}, {"always", Mode::Always}}};
};

template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  // share is also read from share_percent but written as share. Both names fill one field, so
  // giving both is a duplicate.
  static constexpr auto fields =
      std::tuple{field("on", &Inner::on), field("share", &Inner::share).or_key("share_percent")};
};

template <>
struct Record<Outer> {
  static constexpr std::string_view name = "Outer";
  // The order here is the order of written keys and of the elements in the array form. An empty
  // dest is written as null, whereas stale without a value and an empty days are left out
  // altogether.
  static constexpr auto fields = std::tuple{
      field("id", &Outer::id).required(),
      field("name", &Outer::name).required(),
      field("dest", &Outer::dest),
      field("delay", &Outer::delay),
      field("mode", &Outer::mode),
      field("patterns", &Outer::patterns),
      field("inner", &Outer::inner),
      field("stale", &Outer::stale).if_present(),
      field("days", &Outer::days).if_not_empty(),
  };
};

namespace {

std::string text_error(std::string_view text) {
  auto r = read_text<Outer>(text);
  return r ? std::string("ok") : r.error().message;
}

// nlohmann's parse throws on malformed text, so the cases given here must be valid JSON; only
// their shape may be wrong.
std::string value_error(std::string_view text) {
  auto r = read_value<Outer>(nlohmann::json::parse(text));
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonRecord, ReadsDefaultsAndWritesBothForms) {
  auto r = read_text<Outer>(R"({"id":"a","name":"b","unknown":{"x":[1,2,{"y":null}]}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->delay, 30u);
  EXPECT_FALSE(r->dest);
  EXPECT_EQ(write_compact(*r),
            R"({"id":"a","name":"b","dest":null,"delay":30,"mode":"stamps","patterns":[],)"
            R"("inner":{"on":false,"share":20}})");
  r->patterns = {"x"};
  // A stale of 0 is still a value and is written. Only an optional that holds nothing is left out.
  r->stale = 0;
  EXPECT_EQ(write_pretty(*r),
            "{\n  \"id\": \"a\",\n  \"name\": \"b\",\n  \"dest\": null,\n  \"delay\": 30,\n"
            "  \"mode\": \"stamps\",\n  \"patterns\": [\n    \"x\"\n  ],\n  \"inner\": {\n"
            "    \"on\": false,\n    \"share\": 20\n  },\n  \"stale\": 0\n}");
}

// Columns count from 1 and mostly name the last byte read. In the second case the first ten bytes
// end with the comma, the repeated "id" takes columns 11 to 14, and the error stands at its
// closing quote. A missing field is noticed only at the closing brace, and empty input gives
// column 0.
TEST(JsonRecord, TextErrorsCarryTheirPositions) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":"b"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"a","id":"a","name":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","name":"b","delay":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {R"({"id":"a","name":"b","delay":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"({"id":"a","name":"b","delay":30.5})",
       "invalid type: floating point `30.5`, expected u32 at line 1 column 33"},
      {R"({"id":"a","name":"b","delay":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 32"},
      {R"({"id":"a","name":"b","inner":null})",
       "invalid type: null, expected struct Inner at line 1 column 33"},
      {R"({"id":"a","name":"b","patterns":null})",
       "invalid type: null, expected a sequence at line 1 column 36"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"a","name":"b","mode":"Sampled"})",
       "unknown variant `Sampled`, expected one of `stamps`, `sampled`, `always` at line 1 column 37"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 9 elements at line 1 column 5"},
      {R"(["a","b",null,1,"always",[],[],null,[],5])", "trailing characters at line 1 column 40"},
      {R"(["a","b",null,1,"always",[],[],null,[],])", "trailing comma at line 1 column 40"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {R"({"id":"a" "name":"b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id":"a","name":"b",})", "trailing comma at line 1 column 22"},
      {R"({"id":"a","name":"b"} x)", "trailing characters at line 1 column 23"},
      {"{\n  \"id\": \"a\"\n}", "missing field `name` at line 3 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"id":"a","name":"b","days":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, ArrayFormAndEnumObjects) {
  // An array may stop early once the required fields are there: these five elements reach mode,
  // and the rest keep their defaults. A lone "a" fails because name is required. A unit variant
  // may also be an object with its name as the key and null as the value.
  auto r = read_text<Outer>(R"(["a","b","  ",7,{"sampled":null}])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->delay, 7u);
  EXPECT_EQ(r->mode, Mode::Sampled);
  EXPECT_EQ(text_error(R"({"id":"a","name":"b","mode":{"sampled":1}})"),
            "invalid type: integer `1`, expected unit at line 1 column 40");
}

// nlohmann keeps object keys sorted, so the first error can differ from the text form's. In the
// first case delay comes before id and name, and its error is reported although the bad name
// stands first in the text.
TEST(JsonRecord, ValueFormVisitsKeysInByteOrderWithoutPositions) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"name":8,"delay":"x","id":"a"})", "invalid type: string \"x\", expected u32"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","name":"b","delay":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"id":"a","name":"b","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"a","name":"b","mode":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":"a","name":"b","mode":{"always":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"a","name":"b","inner":{"share":1,"share_percent":2}})", "duplicate field `share`"},
      {R"(["a","b",null,1,"always",[],[],null,[],5])",
       "invalid length 10, expected fewer elements in array"},
      {R"({"delay":"tab\tq\"\u0001"})", "invalid type: string \"tab\\tq\\\"\\u{1}\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.message) << c.text;
  // A key spelled differently is unknown and skipped.
  EXPECT_EQ(value_error(R"({"id":"a","name":"b","Delay":"x"})"), "ok");
}

TEST(JsonRecord, DeepNestingIsRefusedNotACrash) {
  // The brackets are under an unknown key, so skipped values count towards the depth too. The text
  // before them takes 25 columns, which makes column 152 the 127th bracket, or level 128 with the
  // outer object. The limit has to stop the reader there, long before the missing closing brackets
  // matter.
  std::string deep(100000, '[');
  EXPECT_EQ(text_error(R"({"id":"a","name":"b","x":)" + deep),
            "recursion limit exceeded at line 1 column 152");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(text_error(R"({"id":"a","name":"b","x":)" + ok + "}"), "ok");
}

TEST(JsonRecord, StringsRoundTripWithMinimalEscaping) {
  Outer o;
  o.id = "q\"\\\n\x01 é/";
  o.name = "\xF0\x9F\x98\x80";
  std::string text = write_compact(o);
  EXPECT_NE(text.find(R"("q\"\\\n\u0001 é/")"), std::string::npos);
  auto back = read_text<Outer>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, o.id);
  auto esc = read_text<Outer>(R"({"id":"\ud83d\ude00\u00e9\/","name":""})");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->id, "\xF0\x9F\x98\x80\xC3\xA9/");
  // A high surrogate needs its low half right after it; the error stands at the last hex digit,
  // column 13.
  EXPECT_EQ(text_error(R"({"id":"\ud83d","name":""})"), "unexpected end of hex escape at line 1 column 13");
}

}  // namespace
}  // namespace tuckvault::json
