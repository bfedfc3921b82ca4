/*
 * Answers a request path with an embedded file in three stages: the path becomes a key, a short
 * list of candidate keys is tried in a map, and the first hit is decompressed and labelled with a
 * content type. HTML hits also get a policy string built from the embedded script hashes. The only
 * shared state is the map, built once on first use and read-only afterwards; it holds views, so
 * the embedded data must outlive it.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <unordered_map>

#include "shell/embedded_files.hpp"

namespace tuckvault::shell {

namespace {

// The map is built inside a function-local static, which C++ initialises once even when threads
// race for it. It is never deleted, so lookups still work while other statics are being destroyed.
const std::unordered_map<std::string_view, std::string_view>& table() {
  static const auto* files = [] {
    auto* map = new std::unordered_map<std::string_view, std::string_view>;
    for (std::size_t i = 0; i < embedded::kFileCount; ++i)
      map->emplace(embedded::kFiles[i].key, embedded::kFiles[i].brotli);
    return map;
  }();
  return *files;
}

// Input position and count persist across rounds while the output chunk starts afresh, so 40000
// bytes arrive as 16384, 16384 and 7232. Truncated input ends the loop with a result other than
// success, and the partial output is then discarded.
std::optional<std::string> decompress(std::string_view packed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::nullopt;
  std::string out;
  std::size_t available_in = packed.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[16384];
    std::size_t available_out = sizeof chunk;
    uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding, then invalid UTF-8 sequences each replaced by U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex; otherwise the "%" is copied as it stands. "%2F" gives 2 *
    // 16 + 15 = 47, a "/". The output is not decoded again, so "%252F" stays "%2F".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The lead byte sets the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte such
    // as 0x82 gets 0 and is invalid.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    if (valid && length > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
      std::uint32_t cp = b & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      // Smallest code point allowed for each length. C0 AF decodes to 0x2F, below 0x80, so it
      // cannot pass as a "/".
      static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kLeast[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut-off E2 82 yields two replacement characters.
      ++i;
    }
  }
  return out;
}

// "/" followed by the path's parts: separators collapsed, "." dropped, ".." kept.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The last part sets end to size(), so start becomes size() + 1 and the loop stops.
  // "js//./dom.js" gives "/js/dom.js"; an empty path gives "/".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Names are tested before contents, except that the font and PNG signatures come ahead of ".svg".
std::string content_type_of(std::string_view key, std::string_view body) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".txt")) return "text/plain";
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (body.starts_with("\x89PNG")) return "image/png";
  if (key.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

// An unknown key and a failed decompression both give nullopt.
std::optional<std::string> asset_bytes(std::string_view key) {
  const auto found = table().find(key);
  if (found == table().end()) return std::nullopt;
  return decompress(found->second);
}

// Walks the array rather than the map, whose iteration order is unspecified.
std::vector<std::string> asset_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < embedded::kFileCount; ++i)
    keys.emplace_back(embedded::kFiles[i].key);
  return keys;
}

std::vector<std::string> page_script_hashes(std::string_view /*page_key*/) {
  // No page of the interface has an inline script, so every page gets the script list alone.
  return {embedded::kScriptHashes, embedded::kScriptHashes + embedded::kScriptHashCount};
}

std::string page_content_security_policy(std::string_view page_key) {
  std::string sources;
  for (const std::string& hash : page_script_hashes(page_key)) sources += " " + hash;
  std::string policy(kContentSecurityPolicy);
  constexpr std::string_view kScriptSrc = "script-src 'self'";
  // The base policy must contain this exact text: a failed find returns npos, and adding 17 would
  // wrap to position 16. Each hash brings its own leading space.
  policy.insert(policy.find(kScriptSrc) + kScriptSrc.size(), sources);
  return policy;
}

// Decoding comes before splitting, so an encoded separator divides parts like a plain one. "/"
// becomes empty and maps to "/index.html".
std::string asset_key_for_path(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) return "/index.html";
  if (path.front() == '/') path.erase(0, 1);
  return key_of(path);
}

std::expected<AssetAnswer, std::string> answer_asset_request(std::string_view request_path) {
  const std::string key = asset_key_for_path(request_path);
  // "/" becomes an empty base so the index candidate is "/index.html", not "//index.html".
  const std::string base = key == "/" ? "" : key;
  for (const std::string& candidate :
       {key, base + ".html", base + "/index.html", std::string("/index.html")}) {
    auto body = asset_bytes(candidate);
    if (!body) continue;
    AssetAnswer answer{candidate, std::move(*body), "", std::nullopt};
    // Reads answer.body because body has already been moved from.
    answer.content_type = content_type_of(candidate, answer.body);
    // Tests the candidate found, not the requested path, so a fallback to "/index.html" carries
    // the policy too.
    if (candidate.ends_with(".html"))
      answer.content_security_policy = page_content_security_policy(candidate);
    return answer;
  }
  return std::unexpected("asset not found: " + std::string(request_path));
}

std::string_view bridge_script() { return embedded::kBridgeScript; }

}  // namespace tuckvault::shell
