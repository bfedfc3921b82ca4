// The embedded interface files and the answers to the web view's requests, checked against the
// real ui/ folder the build embedded. Cases that need a file the interface does not hold yet are
// skipped, so the table stays true as the interface grows.
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "sources/fixtures.hpp"

namespace tuckvault::shell {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;

// Goes two levels up from the fakes folder: if that is /r/tests/fakes, the result is /r/ui. Moving
// the fakes folder to another depth breaks this path.
fs::path ui_dir() { return sources::testing::fakes_dir().parent_path().parent_path() / "ui"; }

bool has_asset(std::string_view key) { return asset_bytes(key).has_value(); }

// Marks the test skipped, after its other cases ran, when some needed a file not there yet.
void skip_if_missing(const std::set<std::string>& missing) {
  // Call this last in a test. GTEST_SKIP returns from this helper only, so lines after the call
  // would still run. With nothing missing, the test keeps its result.
  if (missing.empty()) return;
  std::string names;
  for (const auto& key : missing) names += " " + key;
  GTEST_SKIP() << "the interface holds no" << names << " yet";
}

// Keeps the order of asset_keys(), which the policy test relies on when it lines up the hashes.
std::vector<std::string> script_keys() {
  std::vector<std::string> keys;
  for (const auto& key : asset_keys())
    if (key.ends_with(".js")) keys.push_back(key);
  return keys;
}

// 'sha256-<base64 of SHA-256>' of the text with CRLF made LF.
std::string csp_hash(std::string text) {
  // Erasing one character at the match removes the CR and leaves the LF: "a\r\nb" becomes "a\nb".
  // A CR without an LF after it stays.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // 32 bytes make 11 groups of up to three, each written as four characters: 44, plus the closing
  // NUL that EVP_EncodeBlock adds. The count it returns leaves the NUL out.
  unsigned char b64[45];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The directive of `policy` named `name`, as "name source …"; empty when absent.
std::string directive(const std::string& policy, std::string_view name) {
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    // The last directive may stand without a semicolon, so the end of the policy closes it too.
    if (end == std::string::npos) end = policy.size();
    std::string part = policy.substr(start, end - start);
    part.erase(0, part.find_first_not_of(' '));
    // The space after the name keeps "script-src" from matching a longer name such as
    // "script-src-elem".
    if (part.starts_with(std::string(name) + " ")) return part;
    start = end + 1;
  }
  return "";
}

TEST(Assets, EveryFileOfTheInterfaceFolderIsEmbeddedWithItsBytes) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(ui_dir())) {
    if (!entry.is_regular_file()) continue;
    // Keys use forward slashes on every platform and start with one, so ui/js/dom.js becomes
    // "/js/dom.js".
    const std::string key = "/" + entry.path().lexically_relative(ui_dir()).generic_string();
    on_disk.insert(key);
    const auto bytes = asset_bytes(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, state::testing::read_file(entry.path())) << key;
  }
  const auto keys = asset_keys();
  // The loop above finds files that were not embedded; this comparison also finds embedded keys
  // with no file on disk.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
  // The order is checked on the list itself, because the set above sorts whatever it is given.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_TRUE(on_disk.contains("/index.html"));
}

TEST(Assets, RequestPathsResolveToTheirFile) {
  // A path that names no file is answered with the index page, not with an error, so a wrong path
  // shows up as key "/index.html".
  struct Case {
    std::string path;
    std::string key;    // the file answered
    std::string needs;  // a file the case is about; skipped while the interface lacks it
  };
  const std::vector<Case> cases = {
      {"/", "/index.html", ""},
      {"", "/index.html", ""},
      {"index.html", "/index.html", ""},
      {"/index", "/index.html", ""},  // the path + ".html"
      {"/no-such-file.js", "/index.html", ""},
      {"/a/../index.html", "/index.html", ""},
      {"/main.js", "/main.js", "/main.js"},
      {"/main.js/", "/main.js", "/main.js"},
      {"%6Dain.js", "/main.js", "/main.js"},
      {"/%6d%61in.js", "/main.js", "/main.js"},
      {"/./styles.css", "/styles.css", "/styles.css"},
      {"//js\\dom.js", "/js/dom.js", "/js/dom.js"},
      {"/js/screens/sidebar.js", "/js/screens/sidebar.js", "/js/screens/sidebar.js"},
      // Letter case matters, ".." matches nothing, and a folder has no listing.
      {"/JS/dom.js", "/index.html", "/js/dom.js"},
      {"/Main.js", "/index.html", "/main.js"},
      {"/js/../main.js", "/index.html", "/main.js"},
      {"/js", "/index.html", "/js/dom.js"},
      {"/js/", "/index.html", "/js/dom.js"},
      {"/js/screens", "/index.html", "/js/screens/sidebar.js"},
      {"/fonts/", "/index.html", "/fonts/OFL.txt"},
      // Invalid UTF-8 becomes U+FFFD and so names no file.
      {"/%FF%FEmain.js", "/index.html", ""},
      {"/ma%C0%ADin.js", "/index.html", "/main.js"},
  };
  std::set<std::string> missing;
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    // Without its file a case could pass for the wrong reason: "/Main.js" would get the index page
    // even if letter case were ignored, simply because there is no main.js.
    if (!c.needs.empty() && !has_asset(c.needs)) {
      missing.insert(c.needs);
      continue;
    }
    const auto answer = answer_asset_request(c.path);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->key, c.key);
    EXPECT_EQ(answer->body, asset_bytes(c.key).value());
    // Pages alone carry a policy; an answer of another type must have none.
    EXPECT_EQ(answer->content_security_policy.has_value(), c.key.ends_with(".html"));
  }
  skip_if_missing(missing);
}

TEST(Assets, KeysOfRequestPaths) {
  // Backslashes count as separators, and empty and "." parts are dropped, but ".." stays as an
  // ordinary part and is not resolved, even when it was written as %2e%2e. EF BF BD is U+FFFD in
  // UTF-8; the overlong and surrogate rows yield one for each of their three bytes. A percent sign
  // without two hex digits stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x//y\\z/./w/", "/x/y/z/w"},
      {"/a/../b", "/a/../b"},
      {"%2e%2e/x", "/../x"},
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"/%FFx", "/\xEF\xBF\xBDx"},
      {"/%E0%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/50%", "/50%"},
      {"/%zz", "/%zz"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key_for_path(path), key) << path;
}

TEST(Assets, ContentTypesFollowTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/styles.css", "text/css"},
      {"/fonts/OFL.txt", "text/plain"},
      {"/fonts/archivo.woff2", "application/font-woff"},
  };
  std::set<std::string> missing;
  for (const auto& [key, type] : cases) {
    if (!has_asset(key)) {
      missing.insert(key);
      continue;
    }
    const auto answer = answer_asset_request(key);
    ASSERT_TRUE(answer) << key;
    // Shows that the request reached the file itself; a fall back to the index page would bring
    // that page's type instead.
    EXPECT_EQ(answer->key, key);
    EXPECT_EQ(answer->content_type, type) << key;
  }
  skip_if_missing(missing);
}

TEST(Assets, PagePolicyNamesEveryScriptByItsHash) {
  const auto answer = answer_asset_request("/");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->content_security_policy);
  const std::string& policy = *answer->content_security_policy;

  // The hashes follow 'self' in the order of the keys, so a policy with the same hashes in another
  // order fails here.
  std::string expected_script_src = "script-src 'self'";
  for (const auto& key : script_keys()) {
    const std::string hash = csp_hash(asset_bytes(key).value());
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(hash.size(), 53u);
    expected_script_src += " " + hash;
  }
  EXPECT_EQ(directive(policy, "script-src"), expected_script_src);
  EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");
  EXPECT_EQ(directive(policy, "img-src"), "img-src 'self' data:");
  // Nothing else gains a source: only script-src differs from the configured policy.
  std::string without_hashes = policy;
  // The replace below needs a valid position: with npos it would throw instead of failing with a
  // clear message.
  ASSERT_NE(without_hashes.find(expected_script_src), std::string::npos);
  without_hashes.replace(without_hashes.find(expected_script_src), expected_script_src.size(),
                         "script-src 'self'");
  // With the hashes taken out, the policy must equal the configured text character for character.
  EXPECT_EQ(without_hashes, kContentSecurityPolicy);
  EXPECT_EQ(page_script_hashes("/index.html").size(), script_keys().size());
  // Without any script the checks above covered just the plain policy, so the test is marked as
  // skipped and not as passed.
  if (script_keys().empty()) skip_if_missing({"script file"});
}

TEST(Assets, BridgeScriptIsEmbeddedOutsideTheTable) {
  EXPECT_NE(bridge_script().find("__TUCKVAULT_DELIVER__"), std::string_view::npos);
  for (const auto& key : asset_keys()) EXPECT_FALSE(key.ends_with("bridge.js")) << key;
  // Asking for the bridge script by path gets the index page, as for any name that is not in the
  // table.
  EXPECT_EQ(answer_asset_request("/bridge.js").value().key, "/index.html");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::shell
