// The interface files the program carries, and how a request of the web view for a path under
// the program's own scheme is answered from them. Nothing is read from disk at run time; each
// answer decompresses its file anew into a buffer of its own, so any thread may ask.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuckvault::shell {

// The policy of every HTML page, before the page's script hashes are added to script-src. The
// bridge is a script message handler here, so no HTTP origin of a bridge is named.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc:; "
    "img-src 'self' data:";

struct AssetAnswer {
  std::string key;           // the file answered, "/index.html" for every path naming none
  std::string body;          // its bytes, decompressed
  std::string content_type;  // "text/html", "text/javascript", "text/css", "text/plain", …
  // The Content-Security-Policy header of an HTML page, with its script hashes; none otherwise.
  std::optional<std::string> content_security_policy;
};

// The file stored under `key` ("/js/dom.js"), decompressed; none for an unknown key.
std::optional<std::string> asset_bytes(std::string_view key);

// Every embedded file's key, ordered.
std::vector<std::string> asset_keys();

// The script hash list followed by the page's inline-script hashes (none for "/index.html").
std::vector<std::string> page_script_hashes(std::string_view page_key);

// kContentSecurityPolicy with the page's hash sources added to script-src.
std::string page_content_security_policy(std::string_view page_key);

// The key a request path names, before the fallbacks: "/" dropped at the end, percent-decoded,
// separators ("/" and "\") collapsed, "." parts dropped, ".." parts kept (so they match no file).
std::string asset_key_for_path(std::string_view request_path);

// The answer to a request for `request_path`: the file it names, else the path + ".html", the
// path + "/index.html", then "/index.html"; "asset not found: " + path when even that is missing.
[[nodiscard]] std::expected<AssetAnswer, std::string> answer_asset_request(std::string_view request_path);

// The bridge's document-start script, which the window adds before the page's own scripts.
std::string_view bridge_script();

}  // namespace tuckvault::shell
