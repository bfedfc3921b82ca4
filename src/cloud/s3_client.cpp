/*
 * Talks to an S3-compatible service through libcurl, which also signs the requests. The client's
 * methods fill an Exchange with what is to be sent and pass it to perform, which checks endpoint
 * and region, sets up a fresh curl handle and runs one request. During the transfer the callbacks
 * read from and write to that Exchange. Afterwards perform turns it into an Answer, or into an
 * S3Failure whose kind tells how far the request got. Nothing is retried here, and no connection
 * is kept between requests.
 */
#include "cloud/s3_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/error.hpp"
#include "util/posix.hpp"

namespace tuckvault::cloud {

namespace {

// The SHA-256 of no bytes: the payload hash of a request without a body.
constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error answers are short XML documents; anything longer is cut.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Big enough that a fast link is not held up by the read calls, small enough to stay flat.
constexpr long kUploadBufferSize = 512 * 1024;

// The value remove goes out as DELETE; delete itself is a C++ keyword.
enum class Method { put, head, get, remove };

// perform calls this before endpoint_base, which already uses libcurl. Threads that arrive
// together wait until the one initialisation is done.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names ignore case, so ETag, etag and Etag must match. Only ASCII letters are folded,
// which keeps the result independent of the locale.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

// Header lines reach the callback with their CR LF still on, so line ends are trimmed at the back
// along with blanks.
std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The text of the first <tag>…</tag> of an XML error answer.
std::string xml_element(std::string_view xml, std::string_view tag) {
  // A plain text search: it finds a tag only without attributes and leaves XML entities undecoded.
  // A body that was cut before the closing tag gives an empty string, the same as a missing
  // element.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  auto start = xml.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = xml.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(xml.substr(start, end - start));
}

// What one request exchanges with its callbacks.
struct Exchange {
  // answer
  std::optional<std::string> etag;
  // Collects the answer's body, for a success as for an error; it can reach cap + 1 bytes.
  std::string body;
  std::size_t cap = kErrorBodyCap;
  // Set when on_exchange_body stopped the transfer itself, which lets perform tell this stop from
  // a real write error.
  bool truncated = false;
  // upload from a file, or from bytes in memory
  int fd = -1;
  // Bytes still to be sent. It starts at the size announced to the service and on_read never sends
  // more than that.
  std::uint64_t remaining = 0;
  std::string_view bytes;
  // Why on_read gave up; from_curl prefers it to libcurl's own text, which can only say that a
  // callback aborted.
  std::string read_error;
};

// Must return the full length, because libcurl takes another value as an error and ends the
// transfer.
std::size_t on_exchange_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after "100 Continue", say): only its own headers count.
    x.etag.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (iequals_ascii(trim_http(line.substr(0, colon)), "etag"))
      x.etag = std::string(trim_http(line.substr(colon + 1)));
  }
  return size * n;
}

std::size_t on_exchange_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  // One byte beyond the cap is kept, so that a body of exactly cap bytes can be told from a longer
  // one. With a cap of 65,536 and 65,000 bytes held, room is 537: a block of 600 is cut to 537 and
  // ends the transfer.
  const std::size_t room = x.cap + 1 - std::min(x.body.size(), x.cap + 1);
  x.body.append(data, std::min(len, room));
  if (len > room) {
    x.truncated = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  return len;
}

// Gives libcurl the next piece of the upload. It may be smaller than the buffer, as libcurl calls
// again for the rest. A file that grew is cut at the announced size, since want is limited by
// remaining.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, x.remaining));
  // Returning 0 tells libcurl that the upload is complete.
  if (want == 0) return 0;
  if (x.fd < 0) {
    std::memcpy(buffer, x.bytes.data(), want);
    x.bytes.remove_prefix(want);
    x.remaining -= want;
    return want;
  }
  for (;;) {
    const ssize_t got = ::read(x.fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      x.read_error = "could not read the file: " + util::os_error_text(errno);
      return CURL_READFUNC_ABORT;
    }
    // Returning 0 here would pass for a normal end although announced bytes are still missing, so
    // the transfer is aborted with a reason.
    if (got == 0) {
      x.read_error = "the file became shorter while it was being sent";
      return CURL_READFUNC_ABORT;
    }
    x.remaining -= static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

S3Failure failure(S3Failure::Kind kind, std::string cause) {
  S3Failure f;
  f.kind = kind;
  if (!cause.empty()) f.causes.push_back(std::move(cause));
  return f;
}

// The region is placed between colons in the signing option, so a colon within it would shift the
// fields after it.
bool valid_region(std::string_view region) {
  if (region.empty()) return false;
  return std::ranges::all_of(region, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// The endpoint as the base of request URLs ("scheme://host[:port][/path]" without a trailing
// "/"), or why it cannot be one.
std::expected<std::string, S3Failure> endpoint_base(std::string_view endpoint) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        failure(S3Failure::Kind::construction,
                "the endpoint \"" + std::string(endpoint) + "\" " + std::string(why)));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(failure(S3Failure::Kind::construction, "out of memory"));
  const std::string text(endpoint);
  // Blanks and line breaks are refused before libcurl sees the text, so the outcome does not
  // depend on how its parser treats them.
  if (text.find_first_of(" \t\r\n") != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return refuse("is not a URL");
  // Copies the part out because libcurl allocates the string and it must be released with
  // curl_free. A part that is absent gives none.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return refuse("is not an http:// or https:// address");
  const auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return refuse("names no host");
  // The object path is appended to the endpoint, so it would land inside a query or fragment.
  if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
    return refuse("may not carry a query or a fragment");
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
    return refuse("may not carry a user name or password");
  std::string base = text;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Sorts libcurl's codes by how far the request got: construction if it could not be set up,
// dispatch if it could not be delivered, timed_out if time ran out after connecting, and response
// for the rest.
S3Failure from_curl(CURLcode code, const char* errbuf, CURL* curl, const Exchange& x) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
      return failure(S3Failure::Kind::construction, detail);
    case CURLE_OPERATION_TIMEDOUT: {
      // The connect time stays 0 until a connection stands, which separates a service that was
      // never reached from one that was too slow.
      curl_off_t connected = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return failure(S3Failure::Kind::dispatch, "connect timed out: " + detail);
      return failure(S3Failure::Kind::timed_out, detail);
    }
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return failure(S3Failure::Kind::dispatch, x.read_error.empty() ? detail : x.read_error);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
      return failure(S3Failure::Kind::dispatch, detail);
    default:
      return failure(S3Failure::Kind::response, detail);
  }
}

// Takes code and message from the XML body where there is one. A 403 with code AccessDenied and no
// message is described as "service error: unhandled error (AccessDenied): the service answered
// HTTP 403".
S3Failure service_failure(long status, const Exchange& x, Method method) {
  S3Failure f;
  f.kind = S3Failure::Kind::service;
  f.status = status;
  f.code = xml_element(x.body, "Code");
  f.message = xml_element(x.body, "Message");
  // A HEAD answer has no body to name its error; a 404 there is the missing object.
  if (f.code.empty() && method == Method::head && status == 404) f.code = "NotFound";
  f.causes.push_back(f.code.empty() ? "unhandled error" : "unhandled error (" + f.code + ")");
  std::string answered = "the service answered HTTP " + std::to_string(status);
  if (!f.message.empty()) answered += ": " + f.message;
  f.causes.push_back(std::move(answered));
  return f;
}

// When body_error is set, the status was a success but the body broke off, and the other fields
// are left empty.
struct Answer {
  std::optional<std::string> etag;
  std::string body;
  bool truncated = false;
  std::optional<std::string> body_error;
};

// Runs one request. A put must come with upload_size, which is dereferenced unchecked, and with
// x.remaining at the same value. body_cap limits the body of a success only.
std::expected<Answer, S3Failure> perform(const S3Settings& s, Method method,
                                         std::string_view bucket, std::string_view key, Exchange& x,
                                         std::size_t body_cap,
                                         std::optional<std::uint64_t> upload_size,
                                         std::string_view content_md5 = {}) {
  init_curl_once();
  auto base = endpoint_base(s.endpoint);
  if (!base) return std::unexpected(base.error());
  if (!valid_region(s.region))
    return std::unexpected(failure(S3Failure::Kind::construction,
                                   "the region \"" + s.region +
                                       "\" is not a region name (letters, digits, \"-\", "
                                       "\"_\" and \".\" only)"));
  const std::string url = *base + object_path(bucket, key);
  // For region us-east-1 this gives aws:amz:us-east-1:s3, the form in which libcurl takes
  // providers, region and service.
  const std::string sigv4 = "aws:amz:" + s.region + ":s3";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(failure(S3Failure::Kind::construction, "out of memory"));
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string user(s.access_key_id);
  std::string password(s.secret_access_key.view());
  struct Wipe {
    std::string& p;
    ~Wipe() { std::fill(p.begin(), p.end(), '\0'); }
  } wipe{password};

  curl_slist* headers = nullptr;
  // UNSIGNED-PAYLOAD leaves the body out of the signature, so a file need not be read once for its
  // hash before it is sent.
  const std::string payload_hash =
      std::string("x-amz-content-sha256: ") +
      std::string(method == Method::put ? std::string_view("UNSIGNED-PAYLOAD") : kEmptyPayloadHash);
  headers = curl_slist_append(headers, payload_hash.c_str());
  if (!content_md5.empty())
    headers = curl_slist_append(headers, ("Content-MD5: " + std::string(content_md5)).c_str());
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own_headers(headers,
                                                                          curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl would resolve "." and ".." segments, and a key such as a/../b would name
  // another object.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A redirect is not followed; its 3xx status ends below as a service failure.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  // Covers the whole request, connecting and uploading included, so large files need a value to
  // match.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.attempt_timeout.count()));
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_exchange_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_exchange_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  switch (method) {
    case Method::put:
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*upload_size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      break;
    case Method::head:
      // Makes it a HEAD request and keeps libcurl from waiting for a body.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::get:
      break;
    case Method::remove:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  // An error answer is read whole (up to its own cap) whatever the caller wants of a body.
  x.cap = std::max(body_cap, kErrorBodyCap);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The callback ended the transfer because the cap was reached, so the answer is still judged by
  // its status.
  const bool write_stopped = rc == CURLE_WRITE_ERROR && x.truncated;
  if (rc != CURLE_OK && !write_stopped) {
    // A GetObject whose answer began well but whose body broke off: the body is what failed.
    if (method == Method::get && status >= 200 && status < 300 &&
        (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)) {
      // The bytes received so far are dropped; the caller gets only the reason. A timeout in this
      // phase is therefore reported as a body error, not as timed_out.
      Answer a;
      a.body_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return a;
    }
    return std::unexpected(from_curl(rc, errbuf, h, x));
  }
  if (status < 200 || status >= 300) return std::unexpected(service_failure(status, x, method));
  Answer a;
  a.etag = std::move(x.etag);
  a.body = std::move(x.body);
  // x.cap may be larger than the caller's cap. With a body_cap of 1,000 and an answer of 5,000
  // bytes, nothing was stopped, yet the body is marked truncated and shortened to 1,001 bytes.
  a.truncated = x.truncated || a.body.size() > body_cap;
  if (a.body.size() > body_cap + 1) a.body.resize(body_cap + 1);
  return a;
}

std::string kind_text(S3Failure::Kind kind) {
  switch (kind) {
    case S3Failure::Kind::construction:
      return "failed to construct request";
    case S3Failure::Kind::timed_out:
      return "request has timed out";
    case S3Failure::Kind::dispatch:
      return "dispatch failure";
    case S3Failure::Kind::response:
      return "response error";
    case S3Failure::Kind::service:
      return "service error";
  }
  return "dispatch failure";
}

}  // namespace

std::string S3Failure::rendering() const {
  std::string out = "S3Failure { kind: " + kind_text(kind);
  if (kind == Kind::service)
    out += ", status: " + std::to_string(status) + ", code: " + code + ", message: " + message;
  return out + " }";
}

std::string describe_s3_error(const S3Failure& f) {
  std::string out = kind_text(f.kind);
  for (const auto& cause : f.causes) out += ": " + cause;
  return out;
}

// Searches the rendering, so a word in the service's message counts as much as one in its code.
// The search is case-sensitive.
bool is_access_refusal(const S3Failure& f) {
  if (f.kind != S3Failure::Kind::service) return false;
  const std::string r = f.rendering();
  for (std::string_view word : {"AccessDenied", "Unauthorized", "MethodNotAllowed"})
    if (r.find(word) != std::string::npos) return true;
  return false;
}

// Percent-encodes byte by byte, keeping slashes in the key but not in the bucket. Bucket b and key
// "a b/ü.txt" in UTF-8 give /b/a%20b/%C3%BC.txt.
std::string object_path(std::string_view bucket, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  auto put = [&](std::string_view text, bool keep_slash) {
    for (unsigned char c : text) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         (keep_slash && c == '/');
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  put(bucket, false);
  out += '/';
  put(key, true);
  return out;
}

// The size is the caller's and is announced as given: a file that turns out shorter fails the
// upload, and one that is longer is sent only up to it.
std::expected<void, S3Failure> S3Client::put_file(std::string_view bucket, std::string_view key,
                                                  const std::filesystem::path& file,
                                                  std::uint64_t size,
                                                  std::string_view content_md5) {
  auto fd = util::open_regular_for_reading(file);
  if (!fd)
    return std::unexpected(
        failure(S3Failure::Kind::dispatch, "could not open the file: " + fd.error().message()));
  Exchange x;
  // The Exchange only borrows the descriptor, so fd must stay open until perform returns.
  x.fd = fd->get();
  x.remaining = size;
  auto answer = perform(settings_, Method::put, bucket, key, x, kErrorBodyCap, size, content_md5);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<void, S3Failure> S3Client::put_bytes(std::string_view bucket, std::string_view key,
                                                   std::string_view body) {
  // With fd left at -1, on_read takes its data from bytes. They are not copied, so body must stay
  // valid during the call.
  Exchange x;
  x.bytes = body;
  x.remaining = body.size();
  auto answer = perform(settings_, Method::put, bucket, key, x, kErrorBodyCap, body.size());
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// An empty optional means the object is there but the answer had no ETag; a missing object is a
// failure with code NotFound. The value keeps the quotes the service puts around it.
std::expected<std::optional<std::string>, S3Failure> S3Client::head(std::string_view bucket,
                                                                    std::string_view key) {
  Exchange x;
  auto answer = perform(settings_, Method::head, bucket, key, x, kErrorBodyCap, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->etag);
}

// A success can still carry a read_error, with no bytes, so callers have to look at it before
// using the body. When truncated is set, bytes holds cap + 1 bytes.
std::expected<S3Body, S3Failure> S3Client::get(std::string_view bucket, std::string_view key,
                                               std::size_t cap) {
  Exchange x;
  auto answer = perform(settings_, Method::get, bucket, key, x, cap, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  S3Body body;
  body.bytes = std::move(answer->body);
  body.truncated = answer->truncated;
  body.read_error = std::move(answer->body_error);
  return body;
}

// A 2xx status counts as done; whether the object existed before is not looked at.
std::expected<void, S3Failure> S3Client::remove(std::string_view bucket, std::string_view key) {
  Exchange x;
  auto answer = perform(settings_, Method::remove, bucket, key, x, kErrorBodyCap, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace tuckvault::cloud
