/*
 * Checks the text handling behind the drive backend and its sign-in: file names, search quoting,
 * HTTP status wording, form encoding, callback parsing and base64. Each test passes literals to
 * free functions and compares the exact result, with no network or shared state.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud/drive_backend.hpp"
#include "cloud/drive_http.hpp"
#include "cloud/drive_signin.hpp"

namespace tuckvault::cloud {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Empty segments are dropped, so "/x//y/" becomes "x/y". The folders stay in the name, which keeps
// photos/a.jpg and docs/a.jpg apart.
TEST(DriveNames, EveryFileKeepsItsWholeRelativePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"photos/a.jpg", "photos/a.jpg"},
      {"docs/a.jpg", "docs/a.jpg"},
      {"a.jpg", "a.jpg"},
      {"/x//y/", "x/y"},
      {"", ""},
      {"dir\\name.txt", "dir\\name.txt"},  // a Linux file name
  };
  for (const auto& [remote, name] : cases) EXPECT_EQ(drive_file_name(remote), name) << remote;
}

TEST(DriveNames, QueryTextsEscapeQuotesAndBackslashes) {
  EXPECT_EQ(drive_query_quote("Tom's notes.txt"), "'Tom\\'s notes.txt'");
  EXPECT_EQ(drive_query_quote("a\\b"), "'a\\\\b'");
}

TEST(DriveHttp, StatusTexts) {
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_text(308), "308 Permanent Redirect");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(DriveHttp, FormEncodingRoundTrips) {
  EXPECT_EQ(form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  EXPECT_EQ(form_decode("a+b%26c%3Dd%2F%C3%A9*-._%7E"), "a b&c=d/é*-._~");
  // A percent sign without two hex digits after it is kept as it stands instead of failing the
  // decode.
  EXPECT_EQ(form_decode("100%"), "100%");
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
}

TEST(SignIn, CallbackQueryIsSplitAndDecoded) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(callback_query("/callback?state=s%2B1&code=4%2F0A+b"),
            (Q{{"state", "s+1"}, {"code", "4/0A b"}}));
  // A parameter without "=" is left out altogether, not given an empty value.
  EXPECT_EQ(callback_query("/callback?code&state=x"), (Q{{"state", "x"}}));
  // The last of repeated names wins, and a value ends at a second "=", so "b=x=y?c=3" yields just
  // "x".
  EXPECT_EQ(callback_query("/cb?a=1&a=2&b=x=y?c=3"), (Q{{"a", "2"}, {"b", "x"}}));
  EXPECT_EQ(callback_query("/favicon.ico"), Q{});
}

TEST(SignIn, UrlSafeBase64HasNoPadding) {
  // These bits split into the six-bit values 62, 63, 62, 63, the two whose characters differ
  // between the alphabets: "-" and "_" here, "+" and "/" in plain base64.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url(bytes), "-_-_");
  EXPECT_EQ(base64(std::span(bytes, 2)), "+/8=");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::cloud
