/*
 * Reads JSON text into cloud destination, bucket and notify records, writes them back, and
 * compares the text or the refusal message with exact literals. Most checks run through shared
 * helpers: round_trip reads a text and gives its compact form, while text_error and value_error
 * give the message from reading the text directly or from the argument form. The later tests call
 * the key matcher, the provider names, the token-blanking copy and the upload check directly.
 * Messages are compared word for word, so rewording one in the readers means changing it here too.
 */
#include "settings/cloud_records.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using test_support::round_trip;
using test_support::text_error;
using test_support::value_error;

// Already in the writer's compact form: seven keys in field order, with the null bucket spelled
// out. That lets one string be both input and expected output; a new or reordered key changes it
// and every check that compares against it.
constexpr const char* kDrive =
    R"({"id":"d1","provider":"GoogleDrive","name":"Drive","enabled":true,"folder_path":"/TuckVault",)"
    R"("refresh_token":"keyring:cloud_d1","bucket":null})";

// The same record is read with a null bucket, with no bucket key and as an array, and each must
// come out as kDrive. An absent bucket is therefore indistinguishable from a null one after a
// round trip.
TEST(CloudDestination, BucketIsNullWhenAbsentAndEveryKeyIsWritten) {
  EXPECT_EQ(round_trip<CloudDestination>(kDrive), kDrive);
  EXPECT_EQ(
      round_trip<CloudDestination>(
          R"({"id":"d1","provider":"GoogleDrive","name":"Drive","enabled":true,"folder_path":"/TuckVault","refresh_token":"keyring:cloud_d1"})"),
      kDrive);
  // In array form, values are taken by position in key order. The array stops after six values, so
  // the bucket falls back to null, and a provider may be given as a one-key map holding null.
  EXPECT_EQ(round_trip<CloudDestination>(
                R"(["d1",{"GoogleDrive":null},"Drive",true,"/TuckVault","keyring:cloud_d1"])"),
            kDrive);
  // Providers without an uploader still load; the key pair's secret half, put in by hand, is
  // dropped with every other unknown key.
  EXPECT_EQ(
      round_trip<CloudDestination>(
          R"({"id":"","provider":"OneDrive","name":"","enabled":false,"folder_path":"","refresh_token":"",)"
          R"("bucket":{"secret_access_key":"s","append_only":true}})"),
      R"({"id":"","provider":"OneDrive","name":"","enabled":false,"folder_path":"","refresh_token":"",)"
      R"("bucket":{"endpoint":"","region":"","bucket":"","access_key_id":"","append_only":true}})");
  // The result is dereferenced without a check, so kDrive has to parse here. The pretty form
  // indents by two spaces and ends at the closing brace, with no newline after it.
  EXPECT_EQ(serialize_cloud_destination_pretty(*json::read_text<CloudDestination>(kDrive)),
            "{\n  \"id\": \"d1\",\n  \"provider\": \"GoogleDrive\",\n  \"name\": \"Drive\",\n"
            "  \"enabled\": true,\n  \"folder_path\": \"/TuckVault\",\n"
            "  \"refresh_token\": \"keyring:cloud_d1\",\n  \"bucket\": null\n}");
}

// Which message wins matters when a text has several faults. An object with just a provider lacks
// most required keys, yet the answer names `id`, the first in field order. A repeated `id` is
// reported as a duplicate before the missing provider is.
TEST(CloudDestination, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"d","provider":"S3","name":"n","folder_path":"","refresh_token":""})",
       "missing field `enabled`"},
      {R"({"id":"d","provider":"S3","name":"n","enabled":true,"folder_path":""})",
       "missing field `refresh_token`"},
      {R"({"id":"d","provider":"S3","name":"n","enabled":true,"folder_path":"","refresh_token":null})",
       "invalid type: null, expected a string"},
      {R"({"provider":"S3"})", "missing field `id`"},
      {R"({"id":"d","id":"d"})", "duplicate field `id`"},
      {R"({"id":"d","provider":"s3"})",
       "unknown variant `s3`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, `S3`, `B2`"},
      {R"({"id":"d","provider":"google_drive"})",
       "unknown variant `google_drive`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, "
       "`S3`, `B2`"},
      {R"({"id":"d","provider":{"B2":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"d","provider":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":"d","provider":null})", "invalid type: null, expected string or map"},
      {R"(["d","S3","n",true,""])",
       "invalid length 5, expected struct CloudDestination with 7 elements"},
      {R"(["d","S3","n",true,"","",null,1])", "trailing characters"},
      {R"(["d","S3","n",true,"","",null,])", "trailing comma"},
      {R"({"id":"d","provider":"S3","name":"n","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"7", "invalid type: integer `7`, expected struct CloudDestination"},
  };
  // The input is streamed into the failure output because the rows share one assertion, and the
  // message alone would not tell which text failed.
  for (const auto& c : cases) EXPECT_EQ(text_error<CloudDestination>(c.text), c.message) << c.text;
  // Counterpart of the {"B2":1} refusal above: the map form of a provider is accepted when its
  // value is null, and it is written back as a plain string.
  EXPECT_EQ(
      round_trip<CloudDestination>(R"(["d",{"B2":null},"n",true,"","",null])"),
      R"({"id":"d","provider":"B2","name":"n","enabled":true,"folder_path":"","refresh_token":"","bucket":null})");
}

// The two records differ in what may be left out: bucket settings can be read from nothing at all,
// while a notify record needs both of its keys.
TEST(BucketAndNotifyRecords, DefaultsAndRefusals) {
  const char* empty =
      R"({"endpoint":"","region":"","bucket":"","access_key_id":"","append_only":false})";
  EXPECT_EQ(round_trip<BucketSettings>("{}"), empty);
  EXPECT_EQ(round_trip<BucketSettings>("[]"), empty);
  EXPECT_EQ(serialize_bucket_settings(BucketSettings{}), empty);
  // Leaving a key out is not the same as giving null. A missing endpoint becomes an empty string,
  // but an explicit null is refused as a wrong type.
  EXPECT_EQ(text_error<BucketSettings>(R"({"endpoint":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(text_error<BucketSettings>(R"({"append_only":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  // A repeated key is refused even when both values agree, so neither the first nor the last one
  // silently wins.
  EXPECT_EQ(text_error<BucketSettings>(R"({"region":"a","region":"a"})"),
            "duplicate field `region`");

  EXPECT_EQ(round_trip<HomeAssistantNotify>(R"(["s","mobile_app_x"])"),
            R"({"source":"s","service":"mobile_app_x"})");
  EXPECT_EQ(serialize_home_assistant_notify_pretty(HomeAssistantNotify{"s", "x"}),
            "{\n  \"source\": \"s\",\n  \"service\": \"x\"\n}");
  EXPECT_EQ(text_error<HomeAssistantNotify>(R"({"source":"s"})"), "missing field `service`");
  EXPECT_EQ(text_error<HomeAssistantNotify>("{}"), "missing field `source`");
  // A short array is refused by its length, not by the name of the missing field as in object
  // form; one element too many, below, counts as trailing characters.
  EXPECT_EQ(text_error<HomeAssistantNotify>(R"(["s"])"),
            "invalid length 1, expected struct HomeAssistantNotify with 2 elements");
  EXPECT_EQ(text_error<HomeAssistantNotify>(R"(["s","t","u"])"), "trailing characters");
}

// Goes through value_error, whose messages carry the same wording for a bad provider as the text
// reader's, and which returns "ok" when reading succeeds.
TEST(CloudDestination, ArgumentFormWordsProviderErrorsLikeEveryChoice) {
  // Holds the required keys except the provider, which each call appends, so the provider is the
  // one thing wrong with the object.
  const char* base = R"("id":"d","name":"n","enabled":true,"folder_path":"","refresh_token":"")";
  auto with = [&](const std::string& more) { return "{" + std::string(base) + "," + more + "}"; };
  EXPECT_EQ(
      value_error<CloudDestination>(with(R"("provider":"s3")")),
      "unknown variant `s3`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, `S3`, `B2`");
  // An empty map names no variant, so it is refused for not having exactly one key, not as an
  // unknown variant.
  EXPECT_EQ(value_error<CloudDestination>(with(R"("provider":{})")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<CloudDestination>(with(R"("provider":5)")),
            "invalid type: integer `5`, expected string or map");
  // Six values are enough because the bucket may be left out. With five, the refresh token is
  // missing too, and the message states the full count of 7 although six would do.
  EXPECT_EQ(value_error<CloudDestination>(R"(["d","S3","n",true,"",""])"), "ok");
  EXPECT_EQ(value_error<CloudDestination>(R"(["d","S3","n",true,""])"),
            "invalid length 5, expected struct CloudDestination with 7 elements");
}

// Matching is exact, including case: "Bucket" and the empty key both map to `other`. A new field
// needs its own row here as well as its enumerator.
TEST(CloudDestination, KeyMatcherAndProviderNames) {
  struct Case {
    const char* key;
    CloudDestinationField field;
  } cases[] = {{"id", CloudDestinationField::id},
               {"provider", CloudDestinationField::provider},
               {"name", CloudDestinationField::name},
               {"enabled", CloudDestinationField::enabled},
               {"folder_path", CloudDestinationField::folder_path},
               {"refresh_token", CloudDestinationField::refresh_token},
               {"bucket", CloudDestinationField::bucket},
               {"Bucket", CloudDestinationField::other},
               {"", CloudDestinationField::other}};
  for (const auto& c : cases) EXPECT_EQ(cloud_destination_field(c.key), c.field) << c.key;

  EXPECT_EQ(cloud_provider_from_name("B2").value(), CloudProvider::B2);
  // The name is quoted back as given, and case is not folded to find a match.
  EXPECT_EQ(cloud_provider_from_name("gOOGLEdRIVE").error().message,
            "unknown variant `gOOGLEdRIVE`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, "
            "`S3`, `B2`");
  json::Writer w(true);
  write_cloud_provider_name(w, CloudProvider::Dropbox);
  EXPECT_EQ(w.text(), "\"Dropbox\"");
}

// The fixture's token is replaced by a plain one, so the search shows whether the value itself
// gets out. The plain serializer must keep it, since blanking there would lose the token; output
// meant for a window goes through window_copy first.
TEST(CloudDestination, WindowCopyBlanksTheTokenThatTheSerializerKeeps) {
  auto d = json::read_text<CloudDestination>(kDrive).value();
  d.refresh_token = SecretField("plain-old-secret");
  EXPECT_NE(serialize_cloud_destination(d).find("plain-old-secret"), std::string::npos);
  EXPECT_EQ(serialize_cloud_destination(window_copy(d)).find("plain-old-secret"),
            std::string::npos);
  EXPECT_TRUE(window_copy(d).refresh_token.empty());
}

TEST(BucketRefusal, NamesWhatIsMissing) {
  // Sets just the name, provider and bucket; the refusal texts below quote the name.
  auto dest = [](CloudProvider p, std::optional<BucketSettings> b) {
    CloudDestination d;
    d.name = "Offsite";
    d.provider = p;
    d.bucket = std::move(b);
    return d;
  };
  // The endpoint is empty here and S3 still accepts the record, so an empty endpoint is no reason
  // to refuse.
  BucketSettings full{"", "eu-west-1", "b", "AKIA", false};
  BucketSettings blank_region = full;
  // A space, a tab and an ideographic space: a region made up of whitespace, Unicode whitespace
  // included, counts as missing.
  blank_region.region = " \t\u3000";
  // No refusal means the upload may go ahead. Google Drive without a bucket and Dropbox with an
  // empty one both pass, while S3 without a bucket and B2 with an empty one do not. Missing parts
  // are listed in the order bucket, region, access key, joined with "and".
  struct Case {
    CloudDestination d;
    std::optional<std::string> refusal;
  } cases[] = {
      {dest(CloudProvider::GoogleDrive, std::nullopt), std::nullopt},
      {dest(CloudProvider::Dropbox, BucketSettings{}), std::nullopt},
      {dest(CloudProvider::S3, full), std::nullopt},
      {dest(CloudProvider::S3, std::nullopt),
       "\"Offsite\" has no bucket details saved, so TuckVault does not know where to upload. Open "
       "it and fill in the bucket, region and key."},
      {dest(CloudProvider::B2, BucketSettings{}),
       "\"Offsite\" is missing its bucket and its region and its access key, so TuckVault cannot "
       "upload to it."},
      {dest(CloudProvider::B2, blank_region),
       "\"Offsite\" is missing its region, so TuckVault cannot upload to it."},
  };
  // Optionals compare equal when both are empty or both hold the same text, so this one check
  // covers accepted and refused rows.
  for (const auto& c : cases) EXPECT_EQ(bucket_refusal(c.d), c.refusal);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
