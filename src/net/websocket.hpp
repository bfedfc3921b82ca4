// A small WebSocket client (RFC 6455) over a plain TCP connection, as Home Assistant's API needs
// it: the upgrade request, client frames masked with a fresh key each, and text messages read
// back whole, with pings answered on the way. No TLS, no extensions, no close handshake.
//
// Every read goes through one 8 KiB buffer, so an upgrade response that arrives in the same
// packet as the first frame loses nothing; every frame is written with one write. Each single
// read and write is bounded by the socket time-outs (120 s), and a whole exchange by a deadline
// its caller sets: a peer that keeps a connection busy without ever answering (a ping every few
// seconds starts a new read each time) cannot hold the caller past it. A message is held whole
// in memory only up to 64 MiB over all its fragments, so a hostile peer cannot grow memory
// without bound either.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/posix.hpp"

namespace tuckvault::net {

inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr std::uint64_t kMaxMessageBytes = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kSocketTimeout{120};
// Bounds on the upgrade response, which the protocol leaves open.
inline constexpr std::size_t kMaxHeaderLine = 8192;
inline constexpr std::size_t kMaxHeaderLines = 100;

// The system's text for an error number as the reasons here give it: "Connection refused (os
// error 111)".
std::string os_reason(int err);

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

// A TCP connection to host:port, each resolved address tried in turn with the system's connect
// time-out. The error is the reason alone (the resolver's or the system's text).
[[nodiscard]] util::Result<util::UniqueFd> connect_tcp(const std::string& host, std::uint16_t port);

// Sets the read and then the write time-out of a socket; the error is the system's text.
[[nodiscard]] util::Result<void> set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

// Whether a read or write failed because its stream's deadline passed (the system's own
// time-outs carry their error number; this one carries none).
bool ran_out_of_time(const util::Error& failure);

// A socket read through one fixed buffer; writes go straight to the socket.
class BufferedStream {
 public:
  BufferedStream() = default;
  explicit BufferedStream(util::UniqueFd fd) : fd_(std::move(fd)) {}

  // From now on every read and write waits for the socket at most until `deadline` and then
  // gives up, with code timed_out (a stream without a deadline is bounded by the socket
  // time-outs alone). A stream that gave up is shut down both ways: a frame it stopped in the
  // middle of is never read on as if it were the start of the next one.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // Exactly out.size() bytes. The error is the reason alone; a peer that closed first gives
  // "the connection ended".
  [[nodiscard]] util::Result<void> read_exact(std::span<char> out);
  // One line up to and including its line feed, at most `max` bytes. A stream that ends first
  // gives what came (possibly nothing); a longer line is an error with code invalid.
  [[nodiscard]] util::Result<std::string> read_line(std::size_t max);
  // All of `bytes`, retried on partial writes; the error is the system's text.
  [[nodiscard]] util::Result<void> write_all(std::string_view bytes);

  int fd() const noexcept { return fd_.get(); }

 private:
  [[nodiscard]] util::Result<std::size_t> fill();
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT) or the deadline passes;
  // without a deadline it returns at once and the socket time-outs bound the call that follows.
  [[nodiscard]] util::Result<void> wait_until_ready(short events);

  util::UniqueFd fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::array<char, kReadBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

using MaskKey = std::array<std::uint8_t, 4>;

// One client frame: FIN set, the opcode, the MASK bit, the shortest length form (7 bits up to
// 125, 16 bits up to 65,535, 64 bits above), the key and the masked payload.
std::string encode_client_frame(Opcode opcode, std::string_view payload, const MaskKey& key);

// The Sec-WebSocket-Key of one upgrade: 16 random bytes (a fresh UUID v4) in base64.
std::string websocket_key();
// The Sec-WebSocket-Accept a server must answer `key` with.
std::string websocket_accept(std::string_view key);
// "GET <path> HTTP/1.1" with Host always carrying ":<port>".
std::string upgrade_request(std::string_view path, std::string_view host_header, std::uint16_t port,
                            std::string_view key);

// An open WebSocket. `peer` names the other side in the sentences ("Home Assistant stopped
// answering: ...").
class WebSocket {
 public:
  WebSocket(BufferedStream stream, std::string peer)
      : stream_(std::move(stream)), peer_(std::move(peer)) {}

  // One frame in one write, masked with a fresh key. The frame's bytes are wiped afterwards:
  // what is sent may be a token.
  [[nodiscard]] util::Result<void> send_frame(Opcode opcode, std::string_view payload);
  // The next complete text message: fragments gathered, pings answered with pongs carrying the
  // same bytes, pongs skipped, masked frames unmasked.
  [[nodiscard]] util::Result<std::string> receive_message();

  BufferedStream& stream() noexcept { return stream_; }

 private:
  BufferedStream stream_;
  std::string peer_;
};

// Connects, sets the time-outs and upgrades to a WebSocket at `path`. `host` is the host as an
// address shows it (an IPv6 literal keeps its brackets in the Host header; the brackets are
// dropped to connect). The answer must be "HTTP/1.1 101", name the websocket upgrade and carry
// the accept key that belongs to the key sent. Once connected, the upgrade and everything read
// and written afterwards end at `deadline` until the caller sets another.
[[nodiscard]] util::Result<WebSocket> open_websocket(std::string_view host, std::uint16_t port,
                                       std::string_view path, std::string peer,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace tuckvault::net
