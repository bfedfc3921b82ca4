#include "cloud/drive_signin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud/drive_http.hpp"
#include "settings/secret_field.hpp"
#include "state/logging.hpp"
#include "util/clock.hpp"
#include "util/json/record.hpp"

extern char** environ;

namespace tuckvault::cloud {

struct ExchangeReply {
  settings::SecretField access_token;
  std::string token_type;
  std::optional<settings::SecretField> refresh_token;
};
struct ExchangeError {
  std::string error;
  std::optional<std::string> error_description;
};

}  // namespace tuckvault::cloud

namespace tuckvault::json {
template <>
struct Record<cloud::ExchangeReply> {
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields =
      std::tuple{field("access_token", &cloud::ExchangeReply::access_token).required(),
                 field("token_type", &cloud::ExchangeReply::token_type).required(),
                 field("refresh_token", &cloud::ExchangeReply::refresh_token)};
};
template <>
struct Record<cloud::ExchangeError> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields =
      std::tuple{field("error", &cloud::ExchangeError::error).required(),
                 field("error_description", &cloud::ExchangeError::error_description)};
};
}  // namespace tuckvault::json

namespace tuckvault::cloud {

namespace log = state::log;

namespace {

constexpr std::string_view kDriveSigninModule = "cloud";
// How long one connection may take to send its request line.
constexpr std::chrono::milliseconds kRequestWait{5'000};

// The sign-ins under way: state → PKCE verifier. Never held across a wait.
std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, util::SecretText, std::less<>>& pending() {
  static std::map<std::string, util::SecretText, std::less<>> table;
  return table;
}

std::optional<util::SecretText> take_pending(std::string_view state) {
  std::lock_guard lock(pending_mutex());
  auto it = pending().find(state);
  if (it == pending().end()) return std::nullopt;
  util::SecretText verifier = std::move(it->second);
  pending().erase(it);
  return verifier;
}

std::string random_url_text(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  std::string text = base64url(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string sha256_url(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url(std::span<const std::uint8_t>(digest, len));
}

std::string join(const std::vector<std::string>& parts, std::string_view by) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += by;
    out += p;
  }
  return out;
}

constexpr std::string_view kSuccessPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>TuckVault</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f0a1e; color: #e2e0eb;
         font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; }
  .card { max-width: 420px; padding: 3rem; border-radius: 1rem; text-align: center;
          background: rgba(255, 255, 255, 0.05); backdrop-filter: blur(20px);
          -webkit-backdrop-filter: blur(20px); border: 1px solid rgba(255, 255, 255, 0.1); }
  .icon { font-size: 3.5rem; }
  h1 { font-size: 1.4rem; background: linear-gradient(135deg, #a78bfa, #7c3aed);
       -webkit-background-clip: text; background-clip: text; color: transparent; }
  p { color: #9d97b0; font-size: 0.95rem; }
  .hint { color: #6b6480; font-size: 0.8rem; }
</style>
</head>
<body>
<div class="card">
  <div class="icon">&#10003;</div>
  <h1>Connected to Google Drive</h1>
  <p>TuckVault is now authorized to back up your files. You can close this tab.</p>
  <p class="hint">This window will not be needed again.</p>
</div>
<script>setTimeout(function () { window.close(); }, 4000);</script>
</body>
</html>
)";

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a browser that went away is no failure of the sign-in
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void reply(int fd, std::string_view content_type, std::string_view body) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  send_all(fd, head);
  send_all(fd, body);
}

void reply_plain(int fd, std::string_view body) { reply(fd, "text/plain; charset=UTF-8", body); }

void reply_unanswered(int fd) {
  send_all(fd,
           "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The request line's target of one connection, or none when it sends none in time.
std::optional<std::string> read_target(int fd, std::chrono::steady_clock::time_point until) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n") == std::string::npos && head.size() < 16 * 1024) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - util::system_clock().steady_now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n");
  if (end == std::string::npos) return std::nullopt;
  const std::string line = head.substr(0, end);
  const auto first = line.find(' ');
  if (first == std::string::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  return line.substr(first + 1,
                     second == std::string::npos ? std::string::npos : second - first - 1);
}

const std::string* find_value(const std::vector<std::pair<std::string, std::string>>& query,
                              std::string_view key) {
  for (const auto& [k, v] : query)
    if (k == key) return &v;
  return nullptr;
}

struct Exchanged {
  std::optional<util::SecretText> refresh_token;
};

std::expected<Exchanged, std::string> exchange_code(const OAuthProviderConfig& config,
                                                    std::string_view code,
                                                    const util::SecretText& verifier) {
  std::string basic =
      form_encode(config.client_id) + ":" + form_encode(config.client_secret.view());
  std::string auth_text =
      "Basic " +
      base64(std::span(reinterpret_cast<const std::uint8_t*>(basic.data()), basic.size()));
  OPENSSL_cleanse(basic.data(), basic.size());
  const util::SecretText auth = into_secret(auth_text);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"code_verifier", verifier.view()},
      {"redirect_uri", config.redirect_uri}};
  std::string body_text = form_body(fields);
  const util::SecretText body = into_secret(body_text);

  HttpClient http(config.http);
  HttpRequest req;
  req.method = "POST";
  req.url = config.token_url;
  req.authorization = &auth;
  req.headers = {{"Accept", "application/json"}};
  req.body = std::span(reinterpret_cast<const std::uint8_t*>(body.view().data()), body.size());
  req.content_type = "application/x-www-form-urlencoded";
  auto got = http.send(req);
  if (!got) return std::unexpected("Request failed: " + got.error());
  if (got->status < 200 || got->status > 299) {
    auto err = json::read_text<ExchangeError>(got->body);
    if (!err)
      return std::unexpected("Server returned status " + status_text(got->status) + ": " +
                             got->body);
    std::string reason = "Server returned error response: " + err->error;
    if (err->error_description) reason += ": " + *err->error_description;
    return std::unexpected(std::move(reason));
  }
  auto token = json::read_text<ExchangeReply>(got->body);
  OPENSSL_cleanse(got->body.data(), got->body.size());
  if (!token) return std::unexpected("Failed to parse server response: " + token.error().message);
  Exchanged out;
  if (token->refresh_token) out.refresh_token = util::SecretText(token->refresh_token->reveal());
  return out;
}

// What one request to the listener did to the flow: nothing (wait on), or its end.
using Outcome = std::optional<std::expected<util::SecretText, std::string>>;

Outcome handle_request(int fd, const OAuthProviderConfig& config,
                       std::chrono::steady_clock::time_point deadline) {
  const auto until = std::min(deadline, util::system_clock().steady_now() + kRequestWait);
  auto target = read_target(fd, until);
  if (!target) return std::nullopt;
  log::debug(kDriveSigninModule, "Received OAuth callback");
  const auto query = callback_query(*target);
  const std::string* code = find_value(query, "code");
  const std::string* state = find_value(query, "state");
  const std::string* error = find_value(query, "error");
  if (code && state) {
    auto verifier = take_pending(*state);
    if (!verifier) {
      log::error(kDriveSigninModule, "Invalid CSRF token");
      reply_plain(fd, "Invalid state parameter");
      return std::nullopt;
    }
    log::info(kDriveSigninModule, "Exchanging authorization code for tokens");
    auto exchanged = exchange_code(config, *code, *verifier);
    if (!exchanged) {
      log::error(kDriveSigninModule, "Token exchange failed", {{"error", exchanged.error()}});
      reply_plain(fd, "Authorization failed: " + exchanged.error());
      return std::unexpected("Token exchange failed: " + exchanged.error());
    }
    if (!exchanged->refresh_token) {
      reply_unanswered(fd);
      return std::unexpected(std::string("No refresh token received"));
    }
    log::info(kDriveSigninModule, "OAuth2 flow completed successfully");
    reply(fd, "text/html; charset=utf-8", kSuccessPage);
    return std::move(*exchanged->refresh_token);
  }
  if (error) {
    log::error(kDriveSigninModule, "OAuth error", {{"error", *error}});
    reply_plain(fd, "Authorization failed: " + *error);
    return std::unexpected("OAuth error: " + *error);
  }
  reply_unanswered(fd);
  return std::nullopt;
}

std::expected<util::SecretText, std::string> wait_for_callback(const CallbackListener& listener,
                                                               const OAuthProviderConfig& config) {
  const auto deadline = util::system_clock().steady_now() + config.wait;
  std::vector<pollfd> fds;
  for (const auto& s : listener.sockets) fds.push_back({s.get(), POLLIN, 0});
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - util::system_clock().steady_now());
    if (left.count() <= 0)
      return std::unexpected(std::string("OAuth flow timed out. Please try again."));
    for (auto& p : fds) p.revents = 0;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("OAuth flow did not complete"));
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.revents & (POLLERR | POLLNVAL))
        return std::unexpected(std::string("OAuth flow did not complete"));
      if (util::system_clock().steady_now() >= deadline) break;
      util::UniqueFd conn(::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      if (auto end = handle_request(conn.get(), config, deadline)) return std::move(*end);
    }
  }
}

}  // namespace

OAuthProviderConfig oauth_provider_config(const DriveOptions& options) {
  DriveClient client = drive_client(options);
  OAuthProviderConfig config;
  config.client_id = std::move(client.id);
  config.client_secret = std::move(client.secret);
  config.auth_url = options.accounts_url + "/o/oauth2/v2/auth";
  config.token_url = options.oauth_url + "/token";
  config.scopes = {options.api_url + "/auth/drive.file"};
  config.callback_ports = options.callback_ports;
  config.wait = options.sign_in_wait;
  config.http = options.http;
  return config;
}

std::expected<void, std::string> ProgramBrowserOpener::open(const std::string& url) {
  if (command_.empty()) return std::unexpected(std::string("no program to open the browser with"));
  std::vector<std::string> args = command_;
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc == ENOENT)
    return std::unexpected(command_[0] +
                           " is not installed on this computer, or is not where TuckVault can "
                           "find it.");
  if (rc != 0)
    return std::unexpected("Could not run " + command_[0] + ": " + util::os_error_text(rc) +
                           " (os error " + std::to_string(rc) + ")");
  // The opener hands the URL to the browser and ends; it is reaped beside the sign-in.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<CallbackListener, std::string> start_callback_listener(
    std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    auto fail = [&](int err) {
      log::debug(kDriveSigninModule, "Port unavailable, trying next",
                 {{"port", port}, {"error", util::os_error_text(err)}});
    };
    CallbackListener listener;
    util::UniqueFd v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!v4.valid()) {
      fail(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(v4.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(v4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 ||
        ::listen(v4.get(), 16) != 0) {
      fail(errno);
      continue;
    }
    listener.sockets.push_back(std::move(v4));
    // "localhost" may resolve to ::1 first. Without IPv6 on this machine only 127.0.0.1 serves;
    // with it, the port counts as free only when nobody else holds it on ::1.
    util::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (v6.valid()) {
      ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ::setsockopt(v6.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(port);
      a6.sin6_addr = in6addr_loopback;
      if (::bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
          ::listen(v6.get(), 16) == 0) {
        listener.sockets.push_back(std::move(v6));
      } else if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
        fail(errno);
        continue;
      }
    }
    listener.port = port;
    log::info(kDriveSigninModule, "OAuth callback server started", {{"port", port}});
    return listener;
  }
  std::string list;
  for (const std::uint16_t port : ports) {
    if (!list.empty()) list += ", ";
    list += std::to_string(port);
  }
  return std::unexpected("Failed to start OAuth callback server on any port ([" + list + "])");
}

std::vector<std::pair<std::string, std::string>> callback_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  if (const auto next = query.find('?'); next != std::string_view::npos)
    query = query.substr(0, next);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = form_decode(part.substr(0, eq));
    std::string_view rest = part.substr(eq + 1);
    std::string value = form_decode(rest.substr(0, rest.find('=')));
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == key) {
        v = value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::expected<util::SecretText, std::string> run_oauth_flow(OAuthProviderConfig config,
                                                            BrowserOpener& opener) {
  log::info(kDriveSigninModule, "Starting OAuth2 flow");
  auto listener = start_callback_listener(config.callback_ports);
  if (!listener) return std::unexpected(listener.error());
  config.redirect_uri = "http://localhost:" + std::to_string(listener->port) + "/callback";
  if (auto why = url_refusal(config.auth_url)) return std::unexpected("Invalid auth URL: " + *why);
  if (auto why = url_refusal(config.token_url))
    return std::unexpected("Invalid token URL: " + *why);
  if (auto why = url_refusal(config.redirect_uri))
    return std::unexpected("Invalid redirect URI: " + *why);

  std::string verifier_text = random_url_text(32);
  const std::string challenge = sha256_url(verifier_text);
  util::SecretText verifier = into_secret(verifier_text);
  const std::string state = random_url_text(16);
  const std::pair<std::string, std::string> params[] = {{"response_type", "code"},
                                                        {"client_id", config.client_id},
                                                        {"state", state},
                                                        {"code_challenge", challenge},
                                                        {"code_challenge_method", "S256"},
                                                        {"redirect_uri", config.redirect_uri},
                                                        {"scope", join(config.scopes, " ")},
                                                        {"access_type", "offline"},
                                                        {"prompt", "consent"}};
  std::string url = config.auth_url + (config.auth_url.find('?') == std::string::npos ? "?" : "&");
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) url += '&';
    first = false;
    url += form_encode(k) + "=" + form_encode(v);
  }
  {
    std::lock_guard lock(pending_mutex());
    pending().insert_or_assign(state, std::move(verifier));
  }
  // Whatever ends the flow, its entry goes with it.
  struct Forget {
    const std::string& state;
    ~Forget() { (void)take_pending(state); }
  } forget{state};

  log::info(kDriveSigninModule, "Opening browser for authorization",
            {{"port", listener->port}, {"scopes", join(config.scopes, " ")}});
  if (auto opened = opener.open(url); !opened)
    return std::unexpected("Failed to open browser: " + opened.error());
  log::info(kDriveSigninModule, "Waiting for OAuth callback", {{"port", listener->port}});
  return wait_for_callback(*listener, config);
}

void start_oauth_flow(OAuthProviderConfig config, std::shared_ptr<BrowserOpener> opener,
                      std::function<void(std::expected<util::SecretText, std::string>)> done) {
  std::thread([config = std::move(config), opener = std::move(opener),
               done = std::move(done)]() mutable {
    done(run_oauth_flow(std::move(config), *opener));
  }).detach();
}

}  // namespace tuckvault::cloud
