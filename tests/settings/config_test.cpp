/*
 * Checks how the settings document is read, defaulted and written, against exact texts. A document
 * passes through read_config_text into an AppConfig, which goes out in one of two ways:
 * write_config_pretty for the settings file, with secrets kept, or write_config_compact for a
 * window, with secrets blanked. A separate version probe reads the version number without needing
 * the rest to be well formed.
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using test_support::round_trip;
using test_support::text_error;

// Optional values that are unset appear as null instead of being left out, so the file shows each
// setting. There is no newline after the last brace.
constexpr const char* kDefaultDocument =
    "{\n"
    "  \"version\": 3,\n"
    "  \"jobs\": [],\n"
    "  \"cloud_credentials\": {\n"
    "    \"google_client_id\": null,\n"
    "    \"google_client_secret\": null\n"
    "  },\n"
    "  \"desktop_notifications\": true,\n"
    "  \"upload_speed_limit_kbps\": null,\n"
    "  \"ransomware_protection\": true\n"
    "}";

// Just the version and the jobs are required. The texts leave out different keys, use an array,
// add an unknown key or give empty credentials as {} or [], and each must equal the defaults both
// as a struct and as written text.
TEST(AppConfig, DefaultSettingsAreTheElevenLineDocument) {
  EXPECT_EQ(write_config_pretty(default_config()), kDefaultDocument);
  for (const char* text :
       {R"({"version":3,"jobs":[]})", "[3,[]]",
        R"({"jobs":[],"version":3,"cloud_credentials":{},"x":1})",
        R"({"version":3,"jobs":[],"upload_speed_limit_kbps":null,"cloud_credentials":[]})"}) {
    auto config = read_config_text(text);
    // Stops the test on a failed read, because the lines below dereference the result.
    ASSERT_TRUE(config) << text << ": " << config.error().message;
    EXPECT_EQ(*config, default_config()) << text;
    EXPECT_EQ(write_config_pretty(*config), kDefaultDocument) << text;
  }
}

// The reader keeps version 7 as found and does not judge it. A speed limit of 0 stays 0, distinct
// from null, and the absent ransomware_protection comes back as true.
TEST(AppConfig, KeysKeepWhatTheyHold) {
  EXPECT_EQ(
      round_trip<AppConfig>(
          R"({"version":7,"jobs":[],"upload_speed_limit_kbps":0,"desktop_notifications":false,)"
          R"("cloud_credentials":["id",null]})"),
      R"({"version":7,"jobs":[],"cloud_credentials":{"google_client_id":"id","google_client_secret":null},)"
      R"("desktop_notifications":false,"upload_speed_limit_kbps":0,"ransomware_protection":true})");
  auto config = read_config_text(
      R"({"version":3,"jobs":[{"id":"a","name":"b","source_path":"c"},{"id":"a","name":"b","source_path":"c"}]})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->jobs.size(), 2u);  // the same id twice is no concern of the reader
}

// Having a default does not make a key nullable: null is refused for the credentials and both
// switches, though leaving them out is fine. "[3]" fails for want of jobs; its message counts 6
// elements although two are enough.
TEST(AppConfig, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"jobs":[]})", "missing field `version`"},
      {R"({"version":3})", "missing field `jobs`"},
      {R"({"version":3,"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
      {R"({"version":3,"jobs":null})", "invalid type: null, expected a sequence"},
      {R"({"version":3,"jobs":[],"cloud_credentials":null})",
       "invalid type: null, expected struct CloudCredentials"},
      {R"({"version":3,"jobs":[],"cloud_credentials":"x"})",
       "invalid type: string \"x\", expected struct CloudCredentials"},
      {R"({"version":3,"jobs":[],"cloud_credentials":[null,null,null]})", "trailing characters"},
      {R"({"version":3,"jobs":[],"desktop_notifications":null})",
       "invalid type: null, expected a boolean"},
      {R"({"version":3,"jobs":[],"ransomware_protection":null})",
       "invalid type: null, expected a boolean"},
      {R"({"version":-3,"jobs":[]})", "invalid value: integer `-3`, expected u32"},
      {R"({"version":3,"jobs":[],"upload_speed_limit_kbps":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"[3]", "invalid length 1, expected struct AppConfig with 6 elements"},
      {"[3,[],{},true,null,true,1]", "trailing characters"},
      {"[3,[],{},true,null,true,]", "trailing comma"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<AppConfig>(c.text), c.message) << c.text;
}

// The first document has jobs of the wrong shape and is still read as version 9, so a version can
// be found in a file the full reader would refuse.
TEST(VersionProbe, ReadsOnlyTheVersion) {
  EXPECT_EQ(read_version_probe(R"({"jobs":{"not":"a list"},"version":9})")->version, 9u);
  // A null version is not an error: the read succeeds and the version tests false.
  EXPECT_FALSE(read_version_probe(R"({"version":null})")->version);
  EXPECT_EQ(read_version_probe("[2]")->version, 2u);
  EXPECT_EQ(text_error<VersionProbe>("[]"),
            "invalid length 0, expected struct VersionProbe with 1 element");
  // The probe's array form takes exactly one element, so "[3,[]]", a valid array for the full
  // reader, is refused here.
  EXPECT_EQ(text_error<VersionProbe>("[3,[]]"), "trailing characters");
  EXPECT_EQ(text_error<VersionProbe>("true"),
            "invalid type: boolean `true`, expected struct VersionProbe");
  EXPECT_EQ(text_error<VersionProbe>(R"({"version":"3"})"),
            "invalid type: string \"3\", expected u32");
  // The position is part of a text reader's message.
  EXPECT_EQ(read_version_probe("{\n  \"version\": 1.5\n}").error().message,
            "invalid type: floating point `1.5`, expected u32 at line 2 column 16");
}

TEST(AppConfig, WindowCopiesCarryNoSecret) {
  // Plants one secret in each place that holds one: the sixth value of the job's destination array
  // is its refresh token, and the client secret sits in the credentials.
  AppConfig config =
      read_config_text(
          R"({"version":3,"jobs":[{"id":"a","name":"b","source_path":"c",)"
          R"("cloud_destinations":[["d","S3","n",true,"","bucket-secret",null]]}],)"
          R"("cloud_credentials":{"google_client_id":"abc","google_client_secret":"client-secret"}})")
          .value();
  // The client id is still shown; just the secret becomes null.
  EXPECT_EQ(write_cloud_credentials_compact(config.cloud_credentials),
            R"({"google_client_id":"abc","google_client_secret":null})");
  // Blanking has to reach down through jobs into their cloud destinations, not stop at the
  // top-level credentials.
  const std::string shown = write_config_compact(config);
  EXPECT_EQ(shown.find("bucket-secret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("client-secret"), std::string::npos) << shown;
  // The key stays in place with an empty string, so the record keeps its shape.
  EXPECT_NE(shown.find(R"("refresh_token":"")"), std::string::npos);
  // The settings file keeps both as held.
  const std::string file = write_config_pretty(config);
  // The quotes are part of the search, so the stored value must be exactly the secret, with
  // nothing added around it.
  EXPECT_NE(file.find("\"bucket-secret\""), std::string::npos);
  EXPECT_NE(file.find("\"client-secret\""), std::string::npos);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
