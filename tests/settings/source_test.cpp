/*
 * Checks the Source record, whose kind decides which further fields it needs: a path for folder, a
 * url for home_assistant, none for system_info. These fields lie in one flat object beside the
 * common ones such as id, name and priority. Good input goes through round_trip, which shows that
 * the written form has a fixed key order whatever order was read. Refusals go through text_error
 * and value_error, since reading from a parsed value judges the common fields before the kind,
 * wherever they stand.
 */
#include "settings/source.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using test_support::round_trip;
using test_support::text_error;
using test_support::value_error;

TEST(Source, WrittenFormPutsTheKindAfterTheNameAndDropsWhatItDoesNotUse) {
  // The one result that both folder inputs below must give. Common fields missing from the input
  // appear with their defaults: priority 100, null for the two times and false for the two flags.
  const std::string folder =
      R"({"id":"s1","name":"Photos","kind":"folder","path":"/p","priority":100,)"
      R"("at_most_every_days":null,"last_success":null,"privileged":false,"other_filesystems":false})";
  // Kind first or last, stray fields of other kinds and unknown keys: all read the same.
  EXPECT_EQ(round_trip<Source>(R"({"kind":"folder","id":"s1","name":"Photos","path":"/p"})"),
            folder);
  // The url belongs to another kind and "extra" is unknown, so both vanish. The empty exclusions
  // list is not written back either.
  EXPECT_EQ(
      round_trip<Source>(
          R"({"id":"s1","path":"/p","url":"http://x","extra":{"a":[1]},"name":"Photos","exclusions":[],"at_most_every_days":null,"kind":"folder"})"),
      folder);
  // The input has user, database, container; the output has container, database, user, right after
  // the kind. A list of exclusions that is not empty is written, between privileged and
  // other_filesystems.
  EXPECT_EQ(
      round_trip<Source>(
          R"({"id":"a","name":"db","kind":"postgres","user":"u","database":"d","container":"c","priority":1,"at_most_every_days":7,"last_success":"2024-01-01T00:00:00+00:00","privileged":true,"exclusions":["*.log"],"other_filesystems":true})"),
      R"({"id":"a","name":"db","kind":"postgres","container":"c","database":"d","user":"u",)"
      R"("priority":1,"at_most_every_days":7,"last_success":"2024-01-01T00:00:00+00:00",)"
      R"("privileged":true,"exclusions":["*.log"],"other_filesystems":true})");
  EXPECT_EQ(
      round_trip<Source>(
          R"({"id":"a","name":"app","kind":"docker_app","working_dir":"/w","project":"p"})"),
      R"({"id":"a","name":"app","kind":"docker_app","project":"p","working_dir":"/w","priority":100,)"
      R"("at_most_every_days":null,"last_success":null,"privileged":false,"other_filesystems":false})");
  // A kind named by its position is written by its name; system_info takes no field at all.
  EXPECT_EQ(
      round_trip<Source>(R"({"id":"a","name":"ha","kind":3,"url":"http://ha:8123"})"),
      R"({"id":"a","name":"ha","kind":"home_assistant","url":"http://ha:8123","priority":100,)"
      R"("at_most_every_days":null,"last_success":null,"privileged":false,"other_filesystems":false})");
  // The path and url here have types that other kinds would refuse, but system_info uses neither,
  // so their values are never judged.
  EXPECT_EQ(
      round_trip<Source>(R"({"id":"a","name":"sys","kind":"system_info","path":5,"url":null})"),
      R"({"id":"a","name":"sys","kind":"system_info","priority":100,)"
      R"("at_most_every_days":null,"last_success":null,"privileged":false,"other_filesystems":false})");
}

TEST(Source, Refusals) {
  // A kind may be a name or an index from 0 to 4. 7 is a number of the right type but out of
  // range, while -1 is refused for its type. The array row holds fitting values in order and is
  // still refused: unlike the option and schedule records, a Source has no array form. The last
  // row lacks its closing brace.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"kind":"folder","path":"/p"})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"n"})", "missing field `kind`"},
      {R"({"id":"a","name":"n","kind":"postgres","container":"c","database":"d"})",
       "missing field `user`"},
      {R"({"id":"a","name":"n","kind":3})", "missing field `url`"},
      {R"({"id":"a","name":"n","priority":1,"priority":1,"kind":"folder","path":"/"})",
       "duplicate field `priority`"},
      {R"({"id":"a","name":"n","kind":"folder","kind":"folder","path":"/"})",
       "duplicate field `kind`"},
      {R"({"id":"a","name":"n","kind":"folder","path":"/","path":"/"})", "duplicate field `path`"},
      {R"({"id":"a","name":"n","kind":"nas"})",
       "unknown variant `nas`, expected one of `folder`, `docker_app`, `postgres`, "
       "`home_assistant`, `system_info`"},
      {R"({"id":"a","name":"n","kind":"Folder","path":"/"})",
       "unknown variant `Folder`, expected one of `folder`, `docker_app`, `postgres`, "
       "`home_assistant`, `system_info`"},
      {R"({"id":"a","name":"n","kind":7})",
       "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {R"({"id":"a","name":"n","kind":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"id":"a","name":"n","kind":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"id":"a","name":"n","kind":{"folder":null}})",
       "invalid type: map, expected variant identifier"},
      {R"({"id":"a","name":"n","kind":"folder","path":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","name":"n","kind":"folder","path":["/"]})",
       "invalid type: sequence, expected a string"},
      {R"({"id":"a","name":"n","priority":"1","kind":"folder","path":"/"})",
       "invalid type: string \"1\", expected u32"},
      {R"({"id":"a","name":"n","priority":null,"kind":"folder","path":"/"})",
       "invalid type: null, expected u32"},
      {R"(["a","n","folder","/"])", "invalid type: sequence, expected struct Source"},
      {R"({"id":"a","name":"n","kind":"folder","path":"/")", "EOF while parsing an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Source>(c.text), c.message) << c.text;
}

TEST(Source, ArgumentFormReadsOwnKeysBeforeTheKind) {
  // "kind" sorts before "priority", yet the own key is judged first.
  EXPECT_EQ(value_error<Source>(R"({"id":"a","name":"n","kind":"nas","priority":"x"})"),
            "invalid type: string \"x\", expected u32");
  // Two faults in one value: the missing common field is reported, not the unknown kind.
  EXPECT_EQ(value_error<Source>(R"({"id":"a","kind":"nas"})"), "missing field `name`");
  // Counting from 0, kind 2 is postgres, so container is one of its own fields and must be a
  // string.
  EXPECT_EQ(value_error<Source>(
                R"({"id":"a","name":"n","kind":2,"user":"u","database":"d","container":7})"),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(value_error<Source>("[]"), "invalid type: sequence, expected struct Source");
}

TEST(Source, DeeplyNestedStrayMembersAreSkippedWithoutRecursingWithoutBound) {
  // The brackets are balanced, so the text is well formed and the depth alone can be the reason
  // for the refusal.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(text_error<Source>(R"({"id":"a","name":"n","kind":"system_info","x":)" + deep + "}"),
            "recursion limit exceeded");
  // A parsed value has no nesting limit of its own; the reader must still not walk it.
  nlohmann::json v = nlohmann::json::parse(R"({"id":"a","name":"n","kind":"folder","path":"/"})");
  nlohmann::json nested = nlohmann::json::array();
  // Each pass wraps the value in one more array, giving 200001 levels. Moving matters: copying a
  // nested value recurses once per level and could exhaust the stack before the reader is even
  // called.
  for (int i = 0; i < 200000; ++i) nested = nlohmann::json::array({std::move(nested)});
  v["x"] = std::move(nested);
  // The nested value hangs under an unknown key, which the reader has to pass over without
  // descending into it.
  EXPECT_TRUE(json::read_value<Source>(v));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
