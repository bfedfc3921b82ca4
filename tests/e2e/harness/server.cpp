/*
 * Runs one coroutine per connection, reading requests in turn and routing them by path. A call
 * posted by a page is acknowledged with an empty 204 whatever its outcome; the outcome is queued
 * in Delivery under the page's session and leaves on that session's event stream. An event stream
 * takes its connection over for good, and ends when a write fails. Control requests answer in
 * their own HTTP response instead, so invoking a command that way keeps the response back until
 * the command replies.
 */
#include "server.hpp"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdio>
#include <map>

#include "commands/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace tuckvault::harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Beast's default limit for a request body is 1 MiB. Base64 spends four characters on three bytes,
// so 64 MiB of body carries a little under 48 MiB of raw bytes. A longer body fails the read,
// which ends the connection without a response.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
// An idle event stream writes a comment this often, which is how a page that went away is noticed.
constexpr auto kHeartbeat = std::chrono::seconds(2);

struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// The harness's own clients send plain hex keys and ids, so the query needs no percent-decoding.
Target split_target(std::string_view target) {
  Target out;
  auto mark = target.find('?');
  out.path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return out;
  std::string_view rest = target.substr(mark + 1);
  // "/bridge/events?key=ab&session=7&x" gives the path "/bridge/events", key "ab" and session "7";
  // "x" has no '=' and is left out. A repeated name keeps its last value.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos)
      out.query[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// A missing name and an empty value both come back as "", so callers that need a session test for
// empty.
std::string query_value(const Target& target, const std::string& name) {
  auto it = target.query.find(name);
  return it == target.query.end() ? std::string() : it->second;
}

// Leaves the length and keep-alive headers unset: connection() fills them in once the response is
// final.
Response plain(const Request& request, http::status status, std::string body = {},
               std::string content_type = "text/plain; charset=utf-8") {
  Response response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return response;
}

Response json_answer(const Request& request, const json& value) {
  return plain(request, http::status::ok, value.dump(), "application/json");
}

// Padding is required, so a length that is not a multiple of four is refused. "TWE=" gets a 3-byte
// buffer, decodes to n = 3, and loses one byte for its padding, leaving "Ma". Empty text decodes
// to an empty string, not to nullopt.
std::optional<std::string> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// One frame of the event stream: the items as one JSON array. A line break inside an item is
// continued on a data line of its own, which the receiver joins back with "\n".
// Copied a line at a time, not a character at a time: a history reply runs to megabytes, and
// this file is built without optimisation.
std::string event_frame(const std::vector<std::string>& items) {
  // The 16 covers the 10 characters around the items, and the 1 each item's comma. It is only a
  // reservation: each line break inside an item adds six more characters.
  std::size_t size = 16;
  for (const std::string& item : items) size += item.size() + 1;
  std::string frame;
  frame.reserve(size);
  frame.append("data: [");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) frame.push_back(',');
    std::string_view rest = items[i];
    // An item "{\n}" alone becomes the lines "data: [{" and "data: }]". A bare line break would
    // leave a line without a field name, which the receiver ignores, losing that part of the item.
    for (std::size_t cut; (cut = rest.find('\n')) != std::string_view::npos;) {
      frame.append(rest.substr(0, cut)).append("\ndata: ");
      rest.remove_prefix(cut + 1);
    }
    frame.append(rest);
  }
  frame.append("]\n\n");
  return frame;
}

}  // namespace

// "connect-src 'self'; img-src *" becomes "connect-src 'self' SOURCE; img-src *": the source goes
// in before the directive's own semicolon, or at the end of the policy when the directive is the
// last.
std::string with_connect_source(std::string policy, const std::string& source) {
  auto at = policy.find("connect-src");
  if (at == std::string::npos) return policy + "; connect-src " + source;
  auto end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, " " + source);
  return policy;
}

// The acceptor is bound and listening once constructed, and throws if the port cannot be had.
// origin_ asks it for the real port, which matters when `port` is 0, so acceptor_ must stay
// declared before origin_ in the class.
Server::Server(asio::io_context& io, std::uint16_t port, std::string key, shell::Program& program,
               Delivery& delivery, Facilities& facilities)
    : io_(io),
      acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
      key_(std::move(key)),
      origin_("http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())),
      program_(program),
      delivery_(delivery),
      facilities_(facilities) {}

std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

// Only schedules the loop; nothing is accepted until the io_context runs.
void Server::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    auto accepting = acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(accepting);
    // An accept error ends the loop, while connections already open carry on.
    if (ec) co_return;
    asio::co_spawn(io_, connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests because a read may take in the start of the next one. The parser is made
  // anew each time, as it can parse only one message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    auto reading =
        http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(reading);
    // A client that closes between requests also ends up here, as an end-of-stream error.
    if (ec) co_return;
    Request request = parser.release();
    Target target = split_target(request.target());

    if (request.method() == http::verb::get && target.path == "/bridge/events") {
      auto origin = request[http::field::origin];
      std::string session = query_value(target, "session");
      // Browsers leave Origin out of a same-origin GET, so an empty one is accepted here, unlike
      // in bridge_call(), where the page's POST carries it.
      if (query_value(target, "key") == key_ && !session.empty() &&
          (origin.empty() || origin == origin_)) {
        // The socket is moved out of `stream`, which must not be used afterwards; hence the return
        // straight after.
        auto streaming = event_stream(stream.release_socket(), session);
        co_await std::move(streaming);
        co_return;
      }
      std::fprintf(stderr, "harness: refused an event stream from origin \"%.*s\"\n",
                   static_cast<int>(origin.size()), origin.data());
      // Makes the connection close after the 403 that answer() gives for this path.
      request.keep_alive(false);
    }

    auto answering = answer(request);
    Response response = co_await std::move(answering);
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the finished body. Without it a client on a kept connection could
    // not tell where the response ends.
    response.prepare_payload();
    auto writing =
        http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(writing);
    if (ec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> Server::event_stream(tcp::socket socket, std::string session) {
  auto signal = delivery_.attach(session);
  // No length is given, so the body lasts until the connection closes. The final ":" line is a
  // comment that the receiver ignores.
  std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n:\n\n";
  boost::system::error_code ec;
  auto writing = asio::async_write(socket, asio::buffer(header),
                                   asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(writing);
  while (!ec) {
    auto items = delivery_.take(session);
    // No other handler runs on this thread between an empty take and the start of the wait, so a
    // posted raise cannot slip in between. One that arrives during a write wakes nothing, and the
    // take at the top of the next round picks up what was queued.
    if (items.empty()) {
      auto waiting = signal->wait(kHeartbeat);
      co_await std::move(waiting);
      items = delivery_.take(session);
    }
    std::string frame = items.empty() ? std::string(":\n\n") : event_frame(items);
    auto sending = asio::async_write(socket, asio::buffer(frame),
                                     asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(sending);
  }
  // Reached after any failed write, the header's included.
  delivery_.close(session);
}

asio::awaitable<Response> Server::answer(const Request& request) {
  Target target = split_target(request.target());
  if (target.path.starts_with("/control/")) {
    if (query_value(target, "key") != key_) co_return plain(request, http::status::forbidden);
    // 9 is the length of "/control/", so "/control/calls" becomes "calls".
    auto controlling = control(request, target.path.substr(9));
    co_return co_await std::move(controlling);
  }
  // Only a refused stream gets this far.
  if (target.path == "/bridge/events") co_return plain(request, http::status::forbidden);
  if (request.method() == http::verb::post && target.path == "/bridge/call")
    co_return bridge_call(request, query_value(target, "session"));
  if (request.method() == http::verb::get && target.path == "/bridge/script") {
    if (query_value(target, "key") != key_) co_return plain(request, http::status::forbidden);
    co_return plain(request, http::status::ok, std::string(shell::bridge_script()),
                    "text/javascript");
  }
  if (request.method() == http::verb::get) co_return asset(request, target.path);
  co_return plain(request, http::status::method_not_allowed);
}

// A call the page posted. One that does not come from the page's own origin with the key is
// dropped unanswered, as the window drops it, and logged without its arguments.
Response Server::bridge_call(const Request& request, const std::string& session) {
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object. The
  // order of the tests below matters: value() throws on anything but an object, and contains()
  // keeps operator[] from inserting a missing "cmd".
  json message = json::parse(request.body(), nullptr, false);
  auto origin = request[http::field::origin];
  bool from_page = origin == origin_ && !session.empty() && message.is_object() &&
                   message.value("key", json()) == key_ && message.contains("cmd") &&
                   message["cmd"].is_string();
  if (!from_page) {
    std::string cmd = message.is_object() && message.value("cmd", json()).is_string()
                          ? message["cmd"].get<std::string>()
                          : "";
    std::fprintf(stderr, "harness: dropped a call of \"%s\" from origin \"%.*s\"\n", cmd.c_str(),
                 static_cast<int>(origin.size()), origin.data());
    return plain(request, http::status::forbidden);
  }
  // The id is echoed as JSON, whatever its type, so that the page can match the reply to its call;
  // a missing one becomes null.
  std::string id_json = message.value("id", json()).dump();
  std::string name = message["cmd"].get<std::string>();
  std::optional<std::string> bytes;
  json args = message.value("args", json::object());
  if (message.contains("bytes")) {
    bytes = message["bytes"].is_string() ? decode_base64(message["bytes"].get<std::string>())
                                         : std::nullopt;
    if (!bytes) {
      delivery_.to_session(
          session, reply_item(id_json, false, json("The call's bytes are not base64.").dump()));
      return plain(request, http::status::no_content);
    }
    // The record gets only the size, such as {"bytes": 5}, in place of the content; the bytes
    // themselves go on to the command separately.
    args = {{"bytes", bytes->size()}};
  }
  // Recorded before routing, so refused and unknown commands are listed too, and before `args` is
  // moved away.
  facilities_.record(message.value("id", json()), name, args);

  if (!shell::is_facility_command(name)) {
    dispatch_program_command(session, id_json, name, std::move(args), std::move(bytes));
  } else if (auto refusal = shell::facility_refusal(name, "main", true)) {
    delivery_.to_session(session, reply_item(id_json, false, json(*refusal).dump()));
  } else {
    auto answer = facilities_.answer(name, args);
    delivery_.to_session(session, answer ? reply_item(id_json, true, answer->dump())
                                         : reply_item(id_json, false, json(answer.error()).dump()));
  }
  return plain(request, http::status::no_content);
}

void Server::dispatch_program_command(const std::string& session, const std::string& id_json,
                                      const std::string& name, json args,
                                      std::optional<std::string> bytes) {
  commands::CommandCall call;
  call.name = name;
  if (bytes)
    call.args = commands::RawBytes{std::move(*bytes)};
  else
    call.args = std::move(args);
  call.window = std::make_shared<std::string>(session);
  // The reply may come after this function has returned, so the session and id are copied.
  // Delivery is held by reference and must outlive the command. json_text is passed on as it is,
  // being JSON already.
  call.reply = [&delivery = delivery_, session, id_json](bool ok, std::string json_text) {
    delivery.to_session(session, reply_item(id_json, ok, json_text));
  };
  // False means that no command has this name. The error must be sent from here, or the page would
  // wait for a reply that never comes.
  if (!commands::dispatch_command(program_.context(), std::move(call)))
    delivery_.to_session(session,
                         reply_item(id_json, false, json("Command " + name + " not found").dump()));
}

asio::awaitable<Response> Server::control(const Request& request, const std::string& action) {
  // An empty body counts as {}, so actions without parameters can be posted bare; invalid JSON or
  // an array gets a 400.
  json body = request.body().empty() ? json::object() : json::parse(request.body(), nullptr, false);
  if (!body.is_object())
    co_return plain(request, http::status::bad_request, "the body is not a JSON object");
  if (action == "calls") co_return json_answer(request, facilities_.calls());
  if (action == "dialog") {
    facilities_.queue_dialog_answer(body.value("dialog", ""), body.value("answer", json()));
    co_return json_answer(request, nullptr);
  }
  if (action == "fail") {
    facilities_.queue_failure(body.value("cmd", ""), body.value("error", ""));
    co_return json_answer(request, nullptr);
  }
  if (action == "event") {
    delivery_.to_all(event_item(body.value("event", ""), body.value("payload", json()).dump()));
    co_return json_answer(request, nullptr);
  }
  if (action == "backup-all") co_return json_answer(request, {{"queued", program_.backup_all()}});
  if (action == "invoke") {
    // `body` goes by reference, which holds because this coroutine keeps it in its frame until the
    // inner one has finished.
    auto invoking = control_invoke(request, body);
    co_return co_await std::move(invoking);
  }
  co_return plain(request, http::status::not_found);
}

// A command called from outside the page, as the tray or a schedule would start a run: its events
// reach the page, its reply only the test.
asio::awaitable<Response> Server::control_invoke(const Request& request, const json& body) {
  struct Pending {
    std::mutex mutex;
    std::optional<json> result;
  };
  // Shared with the reply callback, which may run on another thread or after this coroutine is
  // gone.
  auto pending = std::make_shared<Pending>();
  auto signal = std::make_shared<Signal>(io_);
  commands::CommandCall call;
  call.name = body.value("cmd", "");
  call.args = body.value("args", json::object());
  call.reply = [pending, signal](bool ok, std::string json_text) {
    {
      std::lock_guard lock(pending->mutex);
      // The result is stored before the signal is raised, so the woken loop finds it. A success
      // reads {"ok": true, "value": ...}, a failure {"ok": false, "error": ...}.
      pending->result =
          json{{"ok", ok}, {ok ? "value" : "error", json::parse(json_text, nullptr, false)}};
    }
    signal->raise();
  };
  if (!commands::dispatch_command(program_.context(), std::move(call)))
    co_return json_answer(
        request, {{"ok", false}, {"error", "Command " + body.value("cmd", "") + " not found"}});
  // Checking before waiting catches a command that replied during dispatch. The one-second limit
  // only prompts another check: the request stays open for as long as the command takes.
  for (;;) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->result) co_return json_answer(request, *pending->result);
    }
    auto waiting = signal->wait(std::chrono::seconds(1));
    co_await std::move(waiting);
  }
}

Response Server::asset(const Request& request, const std::string& path) const {
  auto found = shell::answer_asset_request(path);
  if (!found) return plain(request, http::status::not_found, found.error());
  Response response = plain(request, http::status::ok, std::move(found->body), found->content_type);
  // Adds this server's own origin to the policy, so that it allows the page's calls and event
  // stream; a file without a policy is sent without one.
  if (found->content_security_policy)
    response.set("Content-Security-Policy",
                 with_connect_source(*found->content_security_policy, origin_));
  return response;
}

}  // namespace tuckvault::harness
