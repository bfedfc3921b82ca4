/*
 * Tests the bucket side of cloud backup without a real service: how object keys and request paths
 * are formed, which ETags count as checksums, and how failures are worded. Most cases compare
 * exact messages, so rewording one in the code means changing it here too. Destinations come from
 * bucket_dest(), which tests then alter to break one thing at a time. The only request meant to
 * reach the network goes to a loopback port and is expected to fail.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cloud/bucket_backend.hpp"
#include "cloud/bucket_probe.hpp"
#include "cloud/create_backend.hpp"
#include "cloud/s3_client.hpp"

namespace tuckvault::cloud {
namespace {
namespace TUCKVAULT_THIS_FILE {

// The prefix loses outer whitespace, Unicode spaces included, and then outer slashes. The name has
// backslashes turned into slashes and its leading slashes dropped, so "/backups/" and "docs\a.txt"
// give "backups/docs/a.txt". Backslashes inside the prefix, and doubled or trailing slashes in the
// name, are kept. An empty prefix adds no slash.
TEST(ObjectKey, PrefixAndNameAreJoinedWithOneSlash) {
  struct Case {
    std::string_view prefix, name, key;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/backups/", "docs\\a.txt", "backups/docs/a.txt"},
           {"  backups  ", "\\x\\y", "backups/x/y"},
           {"", "a.txt", "a.txt"},
           {"/", "a.txt", "a.txt"},
           {"   ", "a.txt", "a.txt"},
           {"//p//", "//q", "p/q"},
           {"a\\b", "c", "a\\b/c"},
           {"p", "dir\\", "p/dir/"},
           {"p", "", "p/"},
           {"\u00a0p\u3000", "a//b", "p/a//b"},
       })
    EXPECT_EQ(object_key(c.prefix, c.name), c.key) << c.prefix << " + " << c.name;
}

// Slashes in the key stay as separators, while one in the bucket name becomes %2F, so the bucket
// remains a single path segment. Non-ASCII text is encoded byte by byte: é is two UTF-8 bytes,
// hence %C3%A9.
TEST(ObjectKey, RequestPathsEncodeAllButUnreservedBytes) {
  EXPECT_EQ(object_path("bkt", "p/a b+c%/é~.txt"), "/bkt/p/a%20b%2Bc%25/%C3%A9~.txt");
  EXPECT_EQ(object_path("b/x", "k"), "/b%2Fx/k");
}

// Quotes and outer spaces are removed and the digits lowered. A multipart upload's ETag ends in a
// dash and the part count, as in "-3", and is not the MD5 of the content, so it yields nothing, as
// do 31 digits, a non-hex letter and empty text.
TEST(Etag, OnlyAPlainMd5CountsAsAChecksum) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(md5_of_etag("\"0123456789ABCDEF0123456789ABCDEF\""), md5);
  EXPECT_EQ(md5_of_etag("  " + md5 + " "), md5);
  EXPECT_EQ(md5_of_etag("\"" + md5 + "-3\""), std::nullopt);
  EXPECT_EQ(md5_of_etag(md5.substr(1)), std::nullopt);
  EXPECT_EQ(md5_of_etag("g" + md5.substr(1)), std::nullopt);
  EXPECT_EQ(md5_of_etag(""), std::nullopt);
}

// A complete destination that make() accepts. The slashes around the folder and the spaces around
// the bucket and key are there on purpose, to exercise trimming.
settings::CloudDestination bucket_dest(
    settings::CloudProvider provider = settings::CloudProvider::S3) {
  settings::CloudDestination d;
  d.id = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  d.provider = provider;
  d.name = "Photos";
  d.folder_path = "/backups/";
  d.refresh_token = settings::SecretField("keyring:cloud_0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
  d.bucket = settings::BucketSettings{"", "eu-west-1", " bkt ", " AKID ", false};
  return d;
}

TEST(BucketBackend, FolderIsTheTrimmedPrefixAndTheTokenIsEmpty) {
  auto b = BucketBackend::make(bucket_dest(), "secret");
  ASSERT_TRUE(b);
  // Bucket calls take a token argument like the other backends but do not need one: even a
  // non-empty secret passed to fetch_access_token gives back an empty token.
  util::SecretText none;
  EXPECT_EQ(b->fetch_access_token(util::SecretText("secret"))->view(), "");
  EXPECT_EQ(b->ensure_folder(none, " /backups/ ").value(), "backups");
  EXPECT_EQ(b->ensure_folder(none, "/").value(), "");
  EXPECT_EQ(b->bucket_name(), "bkt");
  // A well-formed hash, so the missing file is the only fault in the first upload. The second
  // turns this round: the file exists, and the three-character hash is at fault.
  const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  auto gone = b->upload_file(none, "p", "/nonexistent/file.txt", "file.txt", empty_md5);
  EXPECT_EQ(gone.error(), "Could not read /nonexistent/file.txt to upload: IO error");
  const std::string present = ::testing::TempDir() + "bucket_test_upload.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload opens it.
  std::ofstream(present) << "x";
  EXPECT_EQ(b->upload_file(none, "p", present, "file.txt", "abc").error(),
            "Upload of p/file.txt failed: the file's MD5 cannot be read: expected 32 hex "
            "characters (16 bytes), found 3");
  std::remove(present.c_str());

  auto no_bucket = bucket_dest();
  no_bucket.bucket.reset();
  EXPECT_EQ(BucketBackend::make(no_bucket, "s").error(),
            "This destination has no bucket details saved.");
}

TEST(BucketBackend, DefaultEndpointsHoldTheRegion) {
  EXPECT_NE(default_endpoint(settings::CloudProvider::S3, "eu-west-1").find("eu-west-1"),
            std::string::npos);
  EXPECT_NE(default_endpoint(settings::CloudProvider::B2, "us-west-004").find("us-west-004"),
            std::string::npos);
  EXPECT_NE(default_endpoint(settings::CloudProvider::S3, "r"),
            default_endpoint(settings::CloudProvider::B2, "r"));
}

TEST(CreateBackend, RefusalsNameTheDestination) {
  std::string resolved = "secret";
  std::optional<std::string> resolve_error;
  int lookups = 0;
  // Captures by reference, so later assignments to resolved and resolve_error change what the next
  // lookup returns, and lookups shows whether the secret was asked for at all.
  TokenResolver resolve = [&](std::string_view) -> std::expected<util::SecretText, std::string> {
    ++lookups;
    if (resolve_error) return std::unexpected(*resolve_error);
    return util::SecretText(resolved);
  };
  // An empty string means the backend was created; otherwise this is the refusal text.
  auto refusal = [&](const settings::CloudDestination& d) {
    auto b = create_backend(d, resolve, {});
    return b ? std::string() : b.error();
  };

  auto no_bucket = bucket_dest();
  no_bucket.bucket.reset();
  EXPECT_EQ(refusal(no_bucket),
            "\"Photos\" has no bucket details saved, so TuckVault does not know where to upload. "
            "Open it and fill in the bucket, region and key.");
  EXPECT_EQ(lookups, 0);  // refused before the secret is looked up

  // The two unfinished providers are refused by name, although this destination carries a full
  // bucket block.
  auto d = bucket_dest(settings::CloudProvider::OneDrive);
  EXPECT_EQ(refusal(d), "OneDrive is not yet implemented. This feature is coming soon.");
  d.provider = settings::CloudProvider::Dropbox;
  EXPECT_EQ(refusal(d), "Dropbox is not yet implemented. This feature is coming soon.");
  // A drive destination is made without its secret; a bucket block it carries is ignored.
  d.provider = settings::CloudProvider::GoogleDrive;
  lookups = 0;
  EXPECT_EQ(refusal(d), "");
  EXPECT_EQ(lookups, 0);

  // A secret made only of whitespace counts as missing, not as a key to sign with.
  resolved = " \t ";
  EXPECT_EQ(refusal(bucket_dest()),
            "\"Photos\" has no secret access key stored, so TuckVault cannot sign anything it "
            "sends. Open it and enter the key again.");
  resolve_error = "Keyring unavailable: no bus";
  EXPECT_EQ(refusal(bucket_dest(settings::CloudProvider::B2)),
            "The secret access key for \"Photos\" could not be read: Keyring unavailable: no bus");
  // The stored error takes precedence in the resolver, so it has to be cleared before a secret can
  // be returned again. Spaces around a real secret do not cause a refusal.
  resolve_error.reset();
  resolved = " spaced ";
  EXPECT_EQ(refusal(bucket_dest()), "");
}

// The text is the kind followed by each cause, joined with ": ".
TEST(S3Errors, KindThenCauses) {
  S3Failure f;
  f.kind = S3Failure::Kind::service;
  f.code = "AccessDenied";
  f.causes = {"unhandled error (AccessDenied)", "the service answered HTTP 403: Access Denied"};
  EXPECT_EQ(describe_s3_error(f),
            "service error: unhandled error (AccessDenied): the service answered HTTP 403: Access "
            "Denied");
  EXPECT_TRUE(is_access_refusal(f));
  for (std::string_view code : {"Unauthorized", "MethodNotAllowed"}) {
    f.code = code;
    EXPECT_TRUE(is_access_refusal(f)) << code;
  }
  // The causes still say AccessDenied, so this shows that the code decides and not the wording.
  f.code = "InternalError";
  EXPECT_FALSE(is_access_refusal(f));
  // A time-out is never a refusal, whatever its words.
  S3Failure t{S3Failure::Kind::timed_out, {"AccessDenied"}, "", "", 0};
  EXPECT_EQ(describe_s3_error(t), "request has timed out: AccessDenied");
  EXPECT_FALSE(is_access_refusal(t));
}

// Each bad setting must be reported as a construction failure that quotes the offending value.
TEST(S3Errors, BadEndpointsAndRegionsFailBeforeSending) {
  auto put = [](std::string endpoint, std::string region) {
    S3Settings s;
    s.endpoint = std::move(endpoint);
    s.region = std::move(region);
    s.access_key_id = "AKID";
    s.secret_access_key = util::SecretText("secret");
    auto r = S3Client(std::move(s)).put_bytes("bkt", "k", "x");
    return r ? std::string() : describe_s3_error(r.error());
  };
  EXPECT_EQ(put("not a url", "r"),
            "failed to construct request: the endpoint \"not a url\" is not a URL");
  EXPECT_EQ(put("ftp://host", "r"),
            "failed to construct request: the endpoint \"ftp://host\" is not an http:// or "
            "https:// address");
  EXPECT_EQ(put("http://127.0.0.1:1/?x=1", "r"),
            "failed to construct request: the endpoint \"http://127.0.0.1:1/?x=1\" may not carry "
            "a query or a fragment");
  EXPECT_EQ(put("http://127.0.0.1:1", "eu west"),
            "failed to construct request: the region \"eu west\" is not a region name (letters, "
            "digits, \"-\", \"_\" and \".\" only)");
  // A valid endpoint and region get past those checks and fail only on connecting. Just the start
  // is compared, because the rest depends on the system's own error.
  EXPECT_TRUE(put("http://127.0.0.1:1", "r").starts_with("dispatch failure: "));
}

TEST(BucketProbe, NameAndReplyForm) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = probe_object_name();
    ASSERT_EQ(name.size(), 25u);
    EXPECT_TRUE(name.starts_with(".tuckvault-probe-"));
    // The fixed prefix is 17 characters long, so the search starts at the tail: 25 - 17 = 8
    // lowercase hex digits.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), std::string::npos) << name;
  }
  EXPECT_EQ(kProbeBody.size(), 43u);
  // Only two fields are set; the rest must come out as false or null instead of being left out.
  BucketProbe p;
  p.wrote = true;
  p.left_behind = "k";
  EXPECT_EQ(serialize_bucket_probe(p),
            R"({"wrote":true,"readBack":false,"deleted":false,"deleteRefused":false,)"
            R"("leftBehind":"k","problem":null})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::cloud
