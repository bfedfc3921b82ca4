/*
 * Each call runs one blocking libcurl transfer: a download streamed into a file, or a JSON POST
 * reduced to its status. Both make a fresh handle, set the shared options, perform, and turn
 * curl's result into a value or an error. During a download curl hands each piece of the body to
 * write_body, which leaves its reason for stopping in a Sink on the caller's stack, because curl
 * itself would report only a failed write. download_to_file therefore reads the Sink before curl's
 * own code.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "net/websocket.hpp"
#include "util/posix.hpp"

namespace tuckvault::net {

namespace {

// curl's global set-up must come before the first handle, so both request functions call this
// first. Threads that arrive together wait until the one running it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// The header line with the token in it, wiped once curl has its own copy.
List authorization_header(std::string_view authorization, std::optional<std::string_view> extra) {
  std::string line = "Authorization: ";
  line += authorization;
  // curl_slist_append copies the string, so this buffer can be wiped at once and the temporary
  // made for `extra` may die with its statement.
  curl_slist* list = curl_slist_append(nullptr, line.c_str());
  OPENSSL_cleanse(line.data(), line.size());
  if (list && extra) list = curl_slist_append(list, std::string(*extra).c_str());
  return List(list);
}

// What every request here shares: no redirects, no proxy, http only, no signals.
void common_options(CURL* c, const std::string& url, curl_slist* headers, char* errors) {
  // curl copies the URL but keeps only pointers to the header list and the error buffer, so both
  // must stay alive until the transfer is over.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // The asterisk matches every host, so proxies named in environment variables are passed over
  // too.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
}

// An empty buffer means curl gave no detail, which works only because the callers zero it first.
std::string curl_reason(CURLcode code, const char* errors) {
  if (errors && *errors) return errors;
  return curl_easy_strerror(code);
}

// What one transfer shares with write_body. When `max_bytes` is set, `written` never exceeds it,
// since a piece is checked before it is counted.
struct Sink {
  CURL* curl = nullptr;
  const std::filesystem::path* path = nullptr;
  util::UniqueFd file;
  std::uint64_t written = 0;
  std::optional<std::uint64_t> max_bytes;
  bool too_long = false;
  long refused_status = 0;  // a status outside 2xx: the body is not kept
  std::optional<std::string> file_error;

  // Opened on first need, because O_TRUNC destroys an existing file: that must not happen before a
  // 2xx status is known. Later calls change nothing.
  bool open_file() {
    if (file.valid()) return true;
    file = util::UniqueFd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid()) {
      file_error = os_reason(errno);
      return false;
    }
    return true;
  }
};

long response_code(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Returning anything but the byte count makes curl abort, so each refusal first notes its reason
// in the Sink.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const long status = response_code(sink->curl);
  if (status < 200 || status > 299) {
    sink->refused_status = status;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!sink->open_file()) return CURL_WRITEFUNC_ERROR;
  // A subtraction, so that no sum can overflow. With a limit of 100 and 90 written, a piece of 10
  // passes; a piece of 11 stops the transfer with 90 bytes in the file.
  if (sink->max_bytes && n > *sink->max_bytes - sink->written) {
    sink->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(sink->file.get(), data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->file_error = os_reason(errno);
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->written += n;
  return n;
}

// Claims every byte as taken. With no write callback curl would print the answer to standard
// output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// The views point at string literals and stay valid for the whole run. An unlisted code such as
// 299 takes the default.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::expected<std::uint64_t, DownloadFailure> download_to_file(
    const std::string& url, std::string_view authorization, const std::filesystem::path& path,
    std::chrono::milliseconds connect_timeout, std::chrono::milliseconds stall_timeout,
    std::optional<std::uint64_t> max_bytes) {
  using K = DownloadFailure::Kind;
  global_init();
  Easy easy(curl_easy_init());
  if (!easy)
    return std::unexpected(DownloadFailure{K::setup, 0, "the HTTP client could not be made"});
  List headers = authorization_header(authorization, std::nullopt);
  char errors[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  common_options(c, url, headers.get(), errors);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  // These two options form the stall limit: less than 1 byte per second for the given time. curl
  // counts whole seconds here, so 1500 ms becomes 1, and 400 ms is raised from 0 to 1 because 0
  // would switch the check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, stall_timeout.count() / 1000)));
  Sink sink;
  sink.curl = c;
  sink.path = &path;
  sink.max_bytes = max_bytes;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(c);
  const long status = response_code(c);
  // The order of these tests matters. A piece refused by write_body also makes curl fail, so the
  // Sink's reasons come first; otherwise a full disk would be reported as a broken body.
  if (sink.file_error) return std::unexpected(DownloadFailure{K::file, status, *sink.file_error});
  // The second half catches a refusal without a body, such as a 404 of length 0, for which
  // write_body is not called.
  if (sink.refused_status != 0 || (code == CURLE_OK && (status < 200 || status > 299)))
    return std::unexpected(DownloadFailure{K::status, status, status_text(status)});
  if (sink.too_long) return std::unexpected(DownloadFailure{K::too_long, status, ""});
  if (code != CURLE_OK) {
    // A status above 0 shows that an answer had begun: a reset after the 200 line is body_broken,
    // a refused connection is no_answer.
    const K kind = status > 0 ? K::body_broken : K::no_answer;
    return std::unexpected(DownloadFailure{kind, status, curl_reason(code, errors)});
  }
  // After an empty 2xx body nothing has been opened yet, so this creates the empty file.
  if (!sink.open_file()) return std::unexpected(DownloadFailure{K::file, status, *sink.file_error});
  if (::fsync(sink.file.get()) != 0)
    return std::unexpected(DownloadFailure{K::file, status, os_reason(errno)});
  // Closed explicitly because some file systems report a late write error only at close, and a
  // destructor could not return it.
  if (int err = sink.file.close(); err != 0)
    return std::unexpected(DownloadFailure{K::file, status, os_reason(err)});
  return sink.written;
}

util::Result<long> post_json(const std::string& url, std::string_view authorization,
                             std::string_view json_body, std::chrono::milliseconds timeout) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy)
    return std::unexpected(
        util::make_error(util::ErrorCode::unavailable, "the HTTP client could not be made"));
  List headers = authorization_header(authorization, "Content-Type: application/json");
  char errors[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  common_options(c, url, headers.get(), errors);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so the caller's bytes must last through the perform.
  // The size is given because a string_view need not end in a zero byte, where curl would
  // otherwise stop counting.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode code = curl_easy_perform(c);
  // An HTTP error status is no failure here: a 401 leaves the code at CURLE_OK and is returned as
  // the value, so callers must check it.
  if (code != CURLE_OK)
    return std::unexpected(util::make_error(code == CURLE_OPERATION_TIMEDOUT
                                                ? util::ErrorCode::timed_out
                                                : util::ErrorCode::unavailable,
                                            curl_reason(code, errors)));
  return response_code(c);
}

}  // namespace tuckvault::net
