#include "cloud/drive_http.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tuckvault::cloud {

namespace {

// curl is set up once for the process, before the first handle is made.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Reply {
  HttpResponse response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  const size_t n = size * count;
  const size_t room =
      HttpClient::kMaxReplyBody - std::min(reply.response.body.size(), HttpClient::kMaxReplyBody);
  reply.response.body.append(data, std::min(n, room));
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (line.starts_with("HTTP/")) reply.response.location.reset();
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (!iequals(line.substr(0, colon), "location")) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  reply.response.location = std::string(value);
  return n;
}

// Frees a header list after wiping every line: one of them may be the authorization.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* p = list; p; p = p->next)
      if (p->data) OPENSSL_cleanse(p->data, std::strlen(p->data));
    curl_slist_free_all(list);
  }
  void add(const char* line) { list = curl_slist_append(list, line); }
};

std::string query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

}  // namespace

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) {
  global_init();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(curl_);
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (!curl_) return std::unexpected(std::string("could not set up the HTTP client"));
  // A reset keeps the handle's live connections, its TLS sessions and its DNS cache.
  curl_easy_reset(curl_);

  std::string url = request.url;
  if (!request.query.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query_string(request.query);
  }
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
  if (!settings_.ca_file.empty())
    curl_easy_setopt(curl_, CURLOPT_CAINFO, settings_.ca_file.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);

  if (request.method == "GET") {
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other request carries its body (possibly empty) as given.
    const auto body = request.body.value_or(std::span<const std::uint8_t>{});
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST")
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // curl would otherwise announce a form body of its own choosing.
    if (request.content_type.empty()) headers.add("Content-Type:");
  }
  if (!request.content_type.empty()) headers.add(("Content-Type: " + request.content_type).c_str());
  headers.add("Expect:");
  for (const auto& [name, value] : request.headers) headers.add((name + ": " + value).c_str());
  if (request.authorization) {
    constexpr std::string_view kName = "Authorization: ";
    const std::string_view value = request.authorization->view();
    std::unique_ptr<char[]> line(new char[kName.size() + value.size() + 1]);
    std::memcpy(line.get(), kName.data(), kName.size());
    std::memcpy(line.get() + kName.size(), value.data(), value.size());
    line[kName.size() + value.size()] = '\0';
    headers.add(line.get());
    OPENSSL_cleanse(line.get(), kName.size() + value.size());
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode rc = curl_easy_perform(curl_);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(std::move(text));
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.response.status);
  return std::move(reply.response);
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  return std::to_string(status) + " <unknown status code>";
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_body(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  std::size_t room = 0;
  for (const auto& [k, v] : pairs) room += 3 * (k.size() + v.size()) + 2;
  out.reserve(room);  // one buffer, so no stray copy of a secret value is left behind
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    std::string key = form_encode(k), value = form_encode(v);
    out += key;
    out += '=';
    out += value;
    OPENSSL_cleanse(value.data(), value.size());
  }
  return out;
}

std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> url_refusal(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::string("out of memory");
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(h);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

}  // namespace tuckvault::cloud

namespace tuckvault::cloud {

util::SecretText bearer_header(const util::SecretText& token) {
  std::string line;
  line.reserve(7 + token.size());
  line += "Bearer ";
  line += token.view();
  return into_secret(line);
}

util::SecretText into_secret(std::string& text) {
  util::SecretText secret(text);
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  return secret;
}

}  // namespace tuckvault::cloud
