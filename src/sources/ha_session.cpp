/*
 * Checks Home Assistant addresses, keeps and reads the access token, and talks to Home Assistant
 * over a WebSocket. connect_home_assistant validates the address, then sign_in runs the token
 * exchange and returns a session that owns the socket and a copy of the token.
 * home_assistant_command then sends numbered requests on that session and waits for the matching
 * result. Sign-in and each command have a deadline of the same length, and running past it is
 * reported in a sentence that names the wait.
 */
#include "sources/ha_session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "sources/staging.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace tuckvault::sources {

namespace {

constexpr std::string_view kPeer = "Home Assistant";
constexpr std::string_view kNoReason = "it gave no reason";
// Two minutes, for a whole sign-in or for one whole command, not for each read.
constexpr std::chrono::milliseconds kWait{120'000};

// 0: no test setting.
std::atomic<std::int64_t> test_wait_ms{0};

// A failure that the deadline caused is told as the wait's own sentence, whichever read or
// write it stopped; any other failure keeps its words.
util::Error past_deadline(util::Error failure, std::string sentence) {
  if (!net::ran_out_of_time(failure)) return failure;
  return util::make_error(util::ErrorCode::timed_out, std::move(sentence));
}

// Rounds down: 1500 ms is told as "1 seconds", and a test wait under a second as "0 seconds".
std::string seconds_text(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
         " seconds";
}

util::Error invalid(std::string sentence) {
  return util::make_error(util::ErrorCode::invalid, std::move(sentence));
}

using util::in_quotes;

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// These helpers compare ASCII ranges directly, so the program's locale cannot change what counts
// as a letter or digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// Only for characters that passed is_hex: 'F' becomes 'f', and 'f' - 'a' + 10 is 15. Anything else
// gives a meaningless number.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// The number of one IPv4 part in the URL standard's forms: decimal, 0x hexadecimal, 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // "0x1F" is 31 and "010" is 8, while "08" is refused because 8 is no octal digit. A single "0"
  // is too short for either prefix and stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  // Only a bare "0x" gets here, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d;
    if (base == 16 && is_hex(c))
      d = hex_value(c);
    else if (is_digit(c) && c - '0' < base)
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Stopping here keeps v from overflowing on long input. The returned value is 2 to the power
    // of 32, which as_ipv4 refuses in any position.
    if (v > 0xFFFFFFFFull) return 0x100000000ull;  // too large either way
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const auto dot = host.find('.', from);
    // "a.b." gives "a", "b" and an empty part. Even an empty host gives one part, so as_ipv4 may
    // call back() without a check.
    parts.push_back(host.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address, written back in dotted decimal.
std::optional<util::Result<std::string>> as_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One dot at the end is allowed, as in "192.168.1.5.".
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                         ((last.starts_with("0x") || last.starts_with("0X")) &&
                                          std::all_of(last.begin() + 2, last.end(), is_hex)));
  // None means "this is a name, not an address", which is no failure. Once the last label is
  // numeric there is no way back to a name, so "foo.1" is an error.
  if (!numeric) return std::nullopt;
  auto bad = [] {
    return util::Result<std::string>(std::unexpected(invalid("invalid IPv4 address")));
  };
  if (parts.size() > 4) return bad();
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return bad();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return bad();
  // The last part fills all the bytes the earlier ones leave. "192.168.1" has three parts, so the
  // last may go up to 65535 (the limit is 1 << 16) and the result is 192.168.0.1. With one part
  // the shift is 32, which needs the 64-bit type.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return bad();
  std::uint64_t address = numbers.back();
  // The first part goes to the top byte (shift 24), the second to shift 16, the third to shift 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return util::Result<std::string>(out);
}

// Returns the host in the form used for connecting: lower case, escapes decoded, IPv4 in dotted
// decimal, IPv6 still in its brackets. Errors are bare reasons, which check_home_assistant_address
// puts into a sentence.
util::Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::unexpected(invalid("empty host"));
  if (raw.front() == '[') {
    // "[::]", at four characters, is the shortest text that passes.
    if (raw.back() != ']' || raw.size() < 4)
      return std::unexpected(invalid("invalid IPv6 address"));
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find(':') == std::string_view::npos)
      return std::unexpected(invalid("invalid IPv6 address"));
    std::string out = "[";
    // The inside is checked character by character and not split into groups, so a zone such as
    // "%eth0" is refused.
    for (char c : inner) {
      if (!is_hex(c) && c != ':' && c != '.')
        return std::unexpected(invalid("invalid IPv6 address"));
      out += lower(c);
    }
    return out + "]";
  }
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "%41" becomes "A", then "a" in the loop below. A "%" without two hex digits after it is
    // copied as it is, and refused below as a forbidden character.
    if (raw[i] == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
      host += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      host += raw[i];
    }
  }
  // Runs after decoding, so an escaped character is held to the same rules: "%2F" turns into "/"
  // and is refused.
  for (char& c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::unexpected(invalid("invalid international domain name"));
    constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    if (u < 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos)
      return std::unexpected(invalid("invalid domain character"));
    c = lower(c);
  }
  if (host.empty()) return std::unexpected(invalid("empty host"));
  // Once as_ipv4 has an answer it is final, be it an address or an error.
  if (auto v4 = as_ipv4(host)) return std::move(*v4);
  return host;
}

std::string escape_json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // char may be signed, and then bytes from 0x80 up would be negative and wrongly land in the
    // control branch. They are copied unchanged, so the text has to be UTF-8 already.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// None covers a reply that is no object, a missing key and a value that is no string, so callers
// can test any reply without an exception.
std::optional<std::string> text_member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Takes the text apart from left to right: scheme, user part, host, port. Whatever follows the
// host and port is ignored. Error sentences quote the address as it was given, not the cleaned
// text.
util::Result<HomeAssistantAddress> check_home_assistant_address(std::string_view address) {
  const std::string given(address);
  auto not_an_address = [&](std::string_view reason) {
    return std::unexpected(
        invalid(in_quotes(given) + " is not an address: " + std::string(reason)));
  };
  // The URL standard drops surrounding spaces and controls, and tabs and line feeds anywhere.
  std::string text;
  {
    std::string_view s = address;
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    for (char c : s)
      if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::size_t colon = std::string::npos;
  if (!text.empty() && is_alpha(text[0])) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == std::string::npos) return not_an_address("relative URL without a base");
  std::string scheme;
  for (char c : std::string_view(text).substr(0, colon)) scheme += lower(c);
  // This turns away https as well.
  if (scheme != "http")
    return std::unexpected(invalid(
        "TuckVault can reach Home Assistant only at its http:// address on the local network, "
        "and " +
        in_quotes(given) + " is not one."));
  // Any number of slashes, either way round or none at all, may follow the scheme, so
  // "http:ha.local" is accepted too.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // A user name and password are dropped up to the last "@", so an "@" inside the password does
  // not end up in the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host_part = authority;
  std::string_view port_part;
  bool has_port = false;
  // An IPv6 address contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return not_an_address("invalid IPv6 address");
    host_part = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return not_an_address("invalid port number");
      port_part = after.substr(1);
      has_port = true;
    }
  } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
    host_part = authority.substr(0, c);
    port_part = authority.substr(c + 1);
    has_port = true;
  }
  std::uint16_t port = 80;
  if (has_port && !port_part.empty()) {
    std::uint32_t v = 0;
    for (char c : port_part) {
      if (!is_digit(c)) return not_an_address("invalid port number");
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so v never goes above 655359 and cannot overflow, however many
      // digits are given.
      if (v > 65535) return not_an_address("invalid port number");
    }
    port = static_cast<std::uint16_t>(v);
  }
  auto host = parse_host(host_part);
  if (!host) return not_an_address(host.error().text());
  if (host->empty()) return std::unexpected(invalid(in_quotes(given) + " has no host."));
  return HomeAssistantAddress{std::move(*host), port};
}

util::Result<void> keep_home_assistant_token(platform::CredentialStore& store,
                                             std::string_view source_id, std::string_view token) {
  // The id becomes part of the account name in the credential store, so it is checked before the
  // name is put together.
  if (!is_safe_id(source_id))
    return std::unexpected(invalid("This Home Assistant source has no id to keep a token under."));
  // A pasted token often brings a line break or spaces along; they are cut off before saving.
  const std::string_view trimmed = trim_ascii(token);
  if (trimmed.empty())
    return std::unexpected(invalid(
        "The token is empty. Paste a long-lived access token from your Home Assistant profile."));
  // read_home_assistant_token builds the same name. Change one without the other and saved tokens
  // are no longer found.
  const std::string account = std::string(kHomeAssistantAccountPrefix) + std::string(source_id);
  if (auto r = store.set_secret(account, trimmed); !r)
    return std::unexpected(
        r.error().prefixed("The token could not be kept in this computer's credential store: "));
  return {};
}

util::Result<util::SecretText> read_home_assistant_token(platform::CredentialStore& store,
                                                         std::string_view source_id) {
  if (!is_safe_id(source_id))
    return std::unexpected(
        invalid("This Home Assistant source has no token TuckVault can look up."));
  const std::string account = std::string(kHomeAssistantAccountPrefix) + std::string(source_id);
  auto secret = store.get_secret(account);
  if (!secret) {
    // The store's error is reworded in place, so its code stays what the store reported.
    util::Error e = std::move(secret.error());
    e.message = "No Home Assistant token is saved for this source (" + e.message +
                "). Add the token in the source's settings.";
    return std::unexpected(std::move(e));
  }
  return std::move(*secret);
}

// Turns the parser's exception into an error value. Only parse errors are caught.
util::Result<nlohmann::json> parse_home_assistant_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(
        invalid(std::string("Home Assistant sent something unreadable: ") + e.what()));
  }
}

std::chrono::milliseconds home_assistant_wait() {
  const std::int64_t ms = test_wait_ms.load();
  // A test value of zero or less falls back to the normal wait.
  return ms > 0 ? std::chrono::milliseconds(ms) : kWait;
}

void set_home_assistant_wait_for_tests(std::optional<std::chrono::milliseconds> wait) {
  // Passing none stores 0, which brings the normal wait back.
  test_wait_ms.store(wait ? wait->count() : 0);
}

namespace {

// Carries out the sign-in in the order the protocol sets: the server speaks first, the token
// follows, then the verdict. The deadline is one fixed point in time for all the steps together.
util::Result<HomeAssistantSession> sign_in(std::string_view url, std::string_view token,
                                           const HomeAssistantAddress& address,
                                           std::chrono::steady_clock::time_point deadline) {
  auto socket = net::open_websocket(address.host, address.port, kHomeAssistantSocketPath,
                                    std::string(kPeer), deadline);
  if (!socket) return std::unexpected(std::move(socket.error()));

  auto first = socket->receive_message();
  if (!first) return std::unexpected(std::move(first.error()));
  auto hello = parse_home_assistant_json(*first);
  if (!hello) return std::unexpected(std::move(hello.error()));
  // A missing type compares unequal as well, so any other greeting stops here, before the token is
  // sent.
  if (text_member(*hello, "type") != "auth_required")
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid, std::string(url) + " did not answer like Home Assistant."));

  std::string auth = "{\"access_token\":" + escape_json_text(token) + ",\"type\":\"auth\"}";
  auto sent = socket->send_frame(net::Opcode::text, auth);
  // Wiped before the send result is checked, so a failed send does not leave this copy of the
  // token behind.
  OPENSSL_cleanse(auth.data(), auth.size());
  if (!sent) return std::unexpected(std::move(sent.error()));

  auto answer = socket->receive_message();
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto verdict = parse_home_assistant_json(*answer);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // Any answer other than "auth_ok" is treated as a refused token, with the server's message if it
  // sent one.
  if (text_member(*verdict, "type") != "auth_ok")
    return std::unexpected(
        util::make_error(util::ErrorCode::permission,
                         "Home Assistant did not accept the token: " +
                             text_member(*verdict, "message").value_or(std::string(kNoReason))));

  // The session keeps its address without a trailing "/", so a path starting with "/" can be
  // appended directly.
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return HomeAssistantSession(std::move(base), util::SecretText(token), std::move(*socket));
}

}  // namespace

util::Result<HomeAssistantSession> connect_home_assistant(std::string_view url,
                                                          std::string_view token) {
  auto address = check_home_assistant_address(url);
  if (!address) return std::unexpected(std::move(address.error()));
  const auto wait = home_assistant_wait();
  // The wait becomes a point in time once, so a slow connect leaves less time for the token
  // exchange.
  auto session = sign_in(url, token, *address, util::system_clock().steady_now() + wait);
  if (!session)
    return std::unexpected(past_deadline(
        std::move(session.error()),
        "Home Assistant did not finish the sign-in within " + seconds_text(wait) + "."));
  return session;
}

// Sends one command and blocks until its own result arrives. Replies to other ids are thrown away
// on the way, so two commands must not wait on one session at the same time.
util::Result<nlohmann::json> home_assistant_command(HomeAssistantSession& session,
                                                    nlohmann::json message) {
  // Raised even if the send fails, so an id is not used twice in one session.
  const std::uint64_t id = ++session.last_id;
  message["id"] = id;
  const auto wait = home_assistant_wait();
  // Each command starts with a fresh wait. Messages skipped in the loop below do not extend it, so
  // a steady stream of events cannot keep the call going for ever.
  session.socket().stream().set_deadline(util::system_clock().steady_now() + wait);
  auto out_of_time = [&](util::Error failure) {
    return std::unexpected(
        past_deadline(std::move(failure), "Home Assistant did not answer \"" +
                                              text_member(message, "type").value_or("") +
                                              "\" within " + seconds_text(wait) + "."));
  };
  if (auto r = session.socket().send_frame(net::Opcode::text, message.dump()); !r)
    return out_of_time(std::move(r.error()));
  for (;;) {
    auto text = session.socket().receive_message();
    if (!text) return out_of_time(std::move(text.error()));
    nlohmann::json reply;
    try {
      reply = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::parse_error& e) {
      return std::unexpected(invalid(e.what()));
    }
    if (!reply.is_object()) continue;
    const auto rid = reply.find("id");
    // The sign is tested before the unsigned read, since a negative id would wrap round to a huge
    // number. Type matters as well as id: while waiting for id 7, an event with id 7 is skipped.
    if (rid == reply.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::uint64_t>() != id || text_member(reply, "type") != "result")
      continue;
    const auto ok = reply.find("success");
    // A "success" that is missing or not a boolean counts as a failure.
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = reply.find("result");
      // A command that succeeds without a result gives null, not an error.
      return result == reply.end() ? nlohmann::json(nullptr) : *result;
    }
    // Without an "error" object this stays null, and the sentence becomes "error: it gave no
    // reason".
    nlohmann::json error = reply.contains("error") ? reply["error"] : nlohmann::json();
    return std::unexpected(
        util::make_error(util::ErrorCode::unavailable,
                         text_member(error, "code").value_or("error") + ": " +
                             text_member(error, "message").value_or(std::string(kNoReason))));
  }
}

std::string explain_home_assistant_refusal(std::string_view text) {
  // Relies on home_assistant_command putting the error code first, as in "unauthorized: ...". If
  // that order changed, the advice about administrators would no longer be shown.
  if (text.starts_with("unauthorized"))
    return "Home Assistant refused: the token TuckVault has is not an administrator's. Backups "
           "can only be made and downloaded with a long-lived token created by an administrator.";
  return "Home Assistant refused: " + std::string(text);
}

}  // namespace tuckvault::sources
