// Signing in to the cloud drive: an OAuth 2.0 authorization-code grant with PKCE, the browser
// sent to the drive's sign-in page and back to a loopback listener of ours, then the code
// exchanged for a refresh token.
//
// The listener answers on 127.0.0.1 and, where the machine has IPv6, on [::1] with the same
// port, so that a browser trying "localhost" over IPv6 first still reaches us. The wait for the
// browser runs on a thread of the sign-in's own (start_oauth_flow), never on a thread of the
// runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/drive_backend.hpp"
#include "util/posix.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::cloud {

struct OAuthProviderConfig {
  std::string client_id;
  util::SecretText client_secret;
  std::string auth_url;
  std::string token_url;
  std::string redirect_uri = "http://localhost:8888/callback";
  std::vector<std::string> scopes;
  // Not of the provider: where the listener may bind, how long it waits, the HTTP settings of
  // the exchange.
  std::vector<std::uint16_t> callback_ports{8888, 8889, 8890, 8891};
  std::chrono::milliseconds wait{120'000};
  HttpSettings http;
};

// The sign-in's settings: the user's own client where the settings hold one, else the built-in.
OAuthProviderConfig oauth_provider_config(const DriveOptions& options);

// Opens a URL in the user's browser.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  [[nodiscard]] virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

// Runs a program with the URL as its last argument, by argument list, without waiting for it:
// "xdg-open" by default.
class ProgramBrowserOpener final : public BrowserOpener {
 public:
  explicit ProgramBrowserOpener(std::vector<std::string> command = {"xdg-open"})
      : command_(std::move(command)) {}
  [[nodiscard]] std::expected<void, std::string> open(const std::string& url) override;

 private:
  std::vector<std::string> command_;
};

// The loopback listener: its sockets (127.0.0.1 and, where there is IPv6, [::1]) and its port.
struct CallbackListener {
  std::vector<util::UniqueFd> sockets;
  std::uint16_t port = 0;
};

// The first of `ports` on which both loopback addresses could be bound, or "Failed to start
// OAuth callback server on any port ([8888, 8889, 8890, 8891])".
[[nodiscard]] std::expected<CallbackListener, std::string> start_callback_listener(
    std::span<const std::uint16_t> ports);

// The whole sign-in, on the calling thread: the refresh token, or the sentence of its failure.
[[nodiscard]] std::expected<util::SecretText, std::string> run_oauth_flow(OAuthProviderConfig config,
                                                            BrowserOpener& opener);

// run_oauth_flow on a thread of its own; `done` is called there with the result.
void start_oauth_flow(OAuthProviderConfig config, std::shared_ptr<BrowserOpener> opener,
                      std::function<void(std::expected<util::SecretText, std::string>)> done);

// The values of a callback's query: split at "&" and at the first "=", each key and value
// percent-decoded; a part without "=" is skipped and a later key replaces an earlier one.
std::vector<std::pair<std::string, std::string>> callback_query(std::string_view target);

}  // namespace tuckvault::cloud
