// The small HTTPS client of the cloud drive: one libcurl handle per client, so that every
// request of a backend (or of a sign-in) reuses the same connection pool, with a connect
// time-out and an overall time-out for each request.
//
// Only https is spoken. The authorization header is the one sensitive value: it is held in a
// wiped buffer, curl's copy of it is wiped before it is freed, and nothing here logs a header
// or turns on curl's debug output.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret_text.hpp"

namespace tuckvault::cloud {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // From the start of connecting to the end of the reply body.
  std::chrono::milliseconds request_timeout{600'000};
  // A CA bundle to trust instead of the system's (tests); empty: the system's.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT or PATCH
  std::string url;
  // Appended to the URL form-encoded, in this order.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole value of the Authorization header ("Bearer …", "Basic …"), or none.
  const util::SecretText* authorization = nullptr;
  // The body, sent as it stands; the caller keeps it alive for the call.
  std::optional<std::span<const std::uint8_t>> body;
  std::string content_type;  // empty: no Content-Type header
};

struct HttpResponse {
  long status = 0;
  std::string body;                     // the reply text (at most kMaxReplyBody bytes are kept)
  std::optional<std::string> location;  // the "location" header as received
};

class HttpClient {
 public:
  static constexpr std::size_t kMaxReplyBody = 4u << 20;

  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The reply, whatever its status, or the client's error text when nothing came back.
  [[nodiscard]] std::expected<HttpResponse, std::string> send(const HttpRequest& request);

 private:
  HttpSettings settings_;
  std::mutex mutex_;
  CURL* curl_ = nullptr;
};

// "404 Not Found"; a code without a standard phrase: "299 <unknown status code>".
std::string status_text(long status);

// The application/x-www-form-urlencoded form of one value: letters, digits and "*-._" stay,
// a blank is "+", every other byte is "%XX".
std::string form_encode(std::string_view value);
// Pairs joined as k=v&k=v, both sides form-encoded.
std::string form_body(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The inverse of form_encode for query values: "%XX" becomes its byte and "+" a blank; a "%"
// not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text);

// Standard and URL-safe unpadded base64.
std::string base64(std::span<const std::uint8_t> bytes);
std::string base64url(std::span<const std::uint8_t> bytes);

// Why `url` is not an absolute URL, or none.
std::optional<std::string> url_refusal(const std::string& url);

}  // namespace tuckvault::cloud

namespace tuckvault::cloud {

// "Bearer " + the token, in a wiped buffer.
util::SecretText bearer_header(const util::SecretText& token);

// Text in a wiped buffer, the std::string it came from wiped.
util::SecretText into_secret(std::string& text);

}  // namespace tuckvault::cloud
