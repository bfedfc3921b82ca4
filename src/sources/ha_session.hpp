// The connection to Home Assistant: the address rule of a home_assistant source, its access
// token in the credential store, and an authenticated session on Home Assistant's WebSocket API
// (/api/websocket) that runs one command at a time.
//
// Calling order: read_home_assistant_token, connect_home_assistant, any number of
// home_assistant_command calls one after the other, then drop the session (which closes the
// socket; no close frame is sent). Everything here blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/websocket.hpp"
#include "platform/credential_store.hpp"
#include "util/error.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::sources {

// The token's entry in the credential store: this prefix and the source's id.
inline constexpr std::string_view kHomeAssistantAccountPrefix = "home-assistant:";
inline constexpr std::string_view kHomeAssistantSocketPath = "/api/websocket";

struct HomeAssistantAddress {
  std::string host;  // as the address shows it: lower case, an IPv6 literal in brackets
  std::uint16_t port = 80;
  bool operator==(const HomeAssistantAddress&) const = default;
};

// Only http:// with a host passes: TuckVault talks to Home Assistant on the local network, and
// never over an address whose scheme it does not speak. Path, query and fragment are ignored.
[[nodiscard]] util::Result<HomeAssistantAddress> check_home_assistant_address(std::string_view address);

// Stores the token, trimmed, under "home-assistant:" + source id, replacing any earlier one.
[[nodiscard]] util::Result<void> keep_home_assistant_token(platform::CredentialStore& store,
                                             std::string_view source_id, std::string_view token);
// The stored token. The source id is checked before the store is asked.
[[nodiscard]] util::Result<util::SecretText> read_home_assistant_token(platform::CredentialStore& store,
                                                         std::string_view source_id);

// One open, authenticated WebSocket connection to Home Assistant, owned by one caller.
class HomeAssistantSession {
 public:
  HomeAssistantSession(std::string base_url, util::SecretText token, net::WebSocket socket)
      : base_url_(std::move(base_url)), token_(std::move(token)), socket_(std::move(socket)) {}

  // The address as given, without trailing "/": REST addresses are built on it.
  const std::string& base_url() const noexcept { return base_url_; }
  // For the REST download's Authorization header only.
  std::string_view token() const noexcept { return token_.view(); }
  net::WebSocket& socket() noexcept { return socket_; }
  // The id of the last command sent; 0 right after authentication.
  std::uint64_t last_id = 0;

 private:
  std::string base_url_;
  util::SecretText token_;
  net::WebSocket socket_;
};

// How long the sign-in may take in all, from the connection made to "auth_ok", and how long
// each command may wait for its reply: 120 s, unless a test setting replaced it
// (set_home_assistant_wait_for_tests, which only the test host calls). The socket time-outs
// bound each single read; this bounds the exchange, which pings would otherwise keep alive.
std::chrono::milliseconds home_assistant_wait();
void set_home_assistant_wait_for_tests(std::optional<std::chrono::milliseconds> wait);

// Checks the address, connects (120 s socket time-outs), upgrades and authenticates: the first
// message must be "auth_required", and the answer to the token "auth_ok", all within
// home_assistant_wait().
[[nodiscard]] util::Result<HomeAssistantSession> connect_home_assistant(std::string_view url,
                                                          std::string_view token);

// Sends `message` (an object holding "type" and the command's fields) with the next id, compact
// with sorted keys, and waits for the "result" reply of that id, skipping everything else, at
// most home_assistant_wait(). Gives the reply's "result" (null when absent), or "<code>:
// <message>" when it failed. A command that ran out of time leaves the connection shut: later
// commands on the session fail at once.
[[nodiscard]] util::Result<nlohmann::json> home_assistant_command(HomeAssistantSession& session,
                                                    nlohmann::json message);

// The sentence the user sees for a refused command or download.
std::string explain_home_assistant_refusal(std::string_view text);

// Parses one message of the authentication exchange.
[[nodiscard]] util::Result<nlohmann::json> parse_home_assistant_json(std::string_view text);

}  // namespace tuckvault::sources
