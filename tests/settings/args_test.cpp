/*
 * Pins the error texts for command arguments that do not fit their type, and the few unusual forms
 * that are accepted. Some tests go through read_argument, which looks up a key and wraps a
 * reader's message with the argument and command names; others call the value readers directly and
 * see the bare message. Both return either the value or an error.
 */
#include "settings/args.hpp"

#include <gtest/gtest.h>

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using nlohmann::json;

// Gives "ok" for an accepted job, so one comparison covers success and failure.
std::string job_arg_error(const json& args) {
  auto r = read_argument(args, "job", "update_job", backup_job_from_value);
  return r ? std::string("ok") : r.error().text();
}

TEST(CommandArguments, BridgeWrapsTheReaderMessage) {
  // No such key and no arguments at all give the same message. A key that is present with null
  // gets as far as the reader, which complains about the type instead.
  EXPECT_EQ(
      job_arg_error(json::object()),
      "invalid args `job` for command `update_job`: command update_job missing required key job");
  EXPECT_EQ(
      job_arg_error(json(nullptr)),
      "invalid args `job` for command `update_job`: command update_job missing required key job");
  EXPECT_EQ(
      job_arg_error({{"job", nullptr}}),
      "invalid args `job` for command `update_job`: invalid type: null, expected struct BackupJob");
  EXPECT_EQ(job_arg_error({{"job", {{"id", "a"}}}}),
            "invalid args `job` for command `update_job`: missing field `name`");
  // A struct may also come as an array, its fields in order. Three elements are enough for a job;
  // the fields after them may be left out.
  EXPECT_EQ(job_arg_error({{"job", json::parse(R"(["a","b","c"])")}}), "ok");

  auto settings = read_argument(json{{"settings", "s3"}}, "settings", "save_bucket_destination",
                                bucket_settings_from_value);
  EXPECT_EQ(settings.error().text(),
            "invalid args `settings` for command `save_bucket_destination`: invalid type: string "
            "\"s3\", expected struct BucketSettings");
  // Here every field may be left out, so an empty array gives the default settings.
  auto bucket = read_argument(json{{"settings", json::array()}}, "settings",
                              "test_bucket_destination", bucket_settings_from_value);
  ASSERT_TRUE(bucket);
  EXPECT_EQ(*bucket, BucketSettings{});
}

TEST(CommandArguments, ValueReadersAndTheirMessages) {
  auto msg = [](auto reader, const char* text) {
    auto r = reader(json::parse(text));
    return r ? std::string("ok") : r.error().message;
  };
  // One element more than the struct has fields: the message gives the length found, 6.
  EXPECT_EQ(msg(bucket_settings_from_value, R"(["","","","",false,1])"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(msg(bucket_settings_from_value, R"({"endpoint":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(msg(home_assistant_notify_from_value, R"({"source":"s"})"), "missing field `service`");
  // Variant names are compared with case, so "Sampled" is not `sampled`.
  EXPECT_EQ(msg(change_detection_from_value, R"({"mode":"Sampled"})"),
            "unknown variant `Sampled`, expected one of `stamps`, `sampled`, `always`");
  // Both spellings name one field, so giving the two together is a duplicate even though the JSON
  // keys differ.
  EXPECT_EQ(
      msg(schedule_from_value,
          R"({"enabled":true,"scheduleType":"daily","schedule_type":"daily","time":"","days":[]})"),
      "duplicate field `scheduleType`");
  EXPECT_EQ(
      msg(cloud_destination_from_value, R"(["d","s3","n",true,"",""])"),
      "unknown variant `s3`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, `S3`, `B2`");
  EXPECT_EQ(msg(source_from_value, R"({"id":"a","name":"n"})"), "missing field `kind`");
  EXPECT_EQ(msg(versioning_settings_from_value, R"({"keep_last":"x"})"),
            "invalid type: string \"x\", expected u32");
  EXPECT_EQ(msg(verification_settings_from_value, R"([true,1,2,3])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(msg(deserialize_blank_as_none, "7"), "invalid type: integer `7`, expected a string");
  // Unicode spaces count as blank too: a line separator, a space and a no-break space together
  // give no value. Text with anything else in it is kept untrimmed, as the next check shows.
  EXPECT_EQ(*deserialize_blank_as_none(json("\u2028 \u00a0")), std::nullopt);
  EXPECT_EQ(*deserialize_blank_as_none(json(" x ")), " x ");
}

TEST(CommandArguments, FoundNamesTheOffendingValue) {
  // The string form escapes what would make the message ambiguous.
  EXPECT_EQ(job_arg_error({{"job",
                            {{"id", "a"},
                             {"name", "b"},
                             {"source_path", "c"},
                             {"enabled", std::string("a\"\\\t\n\r\0\x7f", 8)}}}}),
            "invalid args `job` for command `update_job`: invalid type: string "
            "\"a\\\"\\\\\\t\\n\\r\\0\\u{7f}\", expected a boolean");
  // A number of the wrong kind is named by its kind and value; 0.1 is refused, not rounded to 0.
  EXPECT_EQ(
      job_arg_error(
          {{"job", {{"id", "a"}, {"name", "b"}, {"source_path", "c"}, {"sync_delay_secs", 0.1}}}}),
      "invalid args `job` for command `update_job`: invalid type: floating point `0.1`, expected "
      "u32");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
