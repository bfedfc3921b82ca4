/*
 * Opens a TCP connection, upgrades it by an HTTP exchange and then trades WebSocket frames over
 * it. open_websocket runs the steps in order: connect, socket time-outs, deadline, request, then
 * the checks on the answer. One BufferedStream serves both the header lines and the frames, and it
 * is moved into the WebSocket with whatever it has already read ahead. Its reads and writes pass
 * through wait_until_ready before they touch the socket, which is where the deadline takes effect.
 * Failures travel up as Result values, and the outer layers put the peer or address in front of
 * some of them.
 */
#include "net/websocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace tuckvault::net {

namespace {

constexpr std::string_view kConnectionEnded = "the connection ended";
// The fixed GUID that RFC 6455 has the server append to the client's key. Changing it would make
// every valid answer fail the accept check.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

util::Error os_error(int err) { return util::Error::from_errno(err, os_reason(err)); }

// Three bytes become four characters, rounded up: 16 bytes give 24 and 20 bytes give 28.
// EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Gives a view into the argument, so the text must outlive the result. Text that is all white
// space gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Folds only the ASCII letters, whatever the locale, which suits header names: 'A' is 65, and 65 +
// 32 is 'a'.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// next_code_point moves `i` forward itself, so the loop has no step of its own. Empty text passes.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!util::next_code_point(text, i)) return false;
  return true;
}

std::uint64_t big_endian(std::span<const char> bytes) {
  std::uint64_t v = 0;
  // The cast keeps a byte above 0x7F from being sign-extended where char is signed. The bytes 0x01
  // 0x2C give 1 * 256 + 44 = 300.
  for (char c : bytes) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

}  // namespace

std::string os_reason(int err) {
  return util::os_error_text(err) + " (os error " + std::to_string(err) + ")";
}

util::Result<util::UniqueFd> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // On failure there is no list to free, so returning here leaks nothing. EAI_SYSTEM means that
  // the real reason is in errno, which is read before another call can change it.
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(os_error(errno));
    return std::unexpected(util::make_error(util::ErrorCode::unavailable, ::gai_strerror(rc)));
  }
  int last = ECONNREFUSED;
  util::Result<util::UniqueFd> result = std::unexpected(os_error(last));
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The descriptor belongs to this pass of the loop, so a failed attempt is closed before the
    // next address is tried.
    util::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last = errno;
      continue;
    }
    int rc;
    do rc = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Turns off Nagle's delay, so a small frame goes out at once instead of waiting for earlier
      // data to be acknowledged. A failure is ignored because the connection works without it.
      int one = 1;
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      result = std::move(fd);
      break;
    }
    last = errno;
    result = std::unexpected(os_error(last));
  }
  ::freeaddrinfo(found);
  return result;
}

// Splits the time into seconds and microseconds: 1500 ms is 1 s and 500,000 us. A zero time would
// mean no time-out at all.
util::Result<void> set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(os_error(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

bool ran_out_of_time(const util::Error& failure) {
  return failure.is(util::ErrorCode::timed_out) && failure.os_error == 0;
}

util::Result<void> BufferedStream::wait_until_ready(short events) {
  if (!deadline_) return {};
  for (;;) {
    // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of spinning with a zero wait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - util::system_clock().steady_now());
    int ready = 0;
    if (left.count() > 0) {
      pollfd p{fd_.get(), events, 0};
      // The cap fits poll's int argument. If a capped wait runs out early, the clock check below
      // sends the loop round again.
      ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(os_error(errno));
    }
    // Ready also covers a hang-up or an error on the socket; the recv or send that follows then
    // reports it.
    if (ready > 0) return {};
    if (util::system_clock().steady_now() < *deadline_) continue;
    (void)::shutdown(fd_.get(), SHUT_RDWR);
    // Bytes left in the buffer are dropped along with the connection, so no later read can hand
    // them out.
    begin_ = end_ = 0;
    return std::unexpected(
        util::make_error(util::ErrorCode::timed_out, "the time allowed ran out"));
  }
}

// Overwrites the buffer from its start, so it may be called only once everything in it has been
// used. A result of 0 means the peer closed its side.
util::Result<std::size_t> BufferedStream::fill() {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    if (auto ready = wait_until_ready(POLLIN); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (n >= 0) {
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

// Uses up buffered bytes first. For 20,000 bytes with 100 in the buffer, those 100 are copied and
// the other 19,900 are received directly until fewer than 8192 remain; the rest comes through
// fill. An empty `out` succeeds without reading.
util::Result<void> BufferedStream::read_exact(std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (begin_ == end_) {
      // A large payload skips the buffer once it is empty: the bytes go straight into place.
      if (out.size() - got >= buffer_.size()) {
        if (auto ready = wait_until_ready(POLLIN); !ready) return std::unexpected(ready.error());
        // Asks for no more than is still missing, so bytes of the next frame stay in the socket.
        const ssize_t n = ::recv(fd_.get(), out.data() + got, out.size() - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(os_error(errno));
        }
        if (n == 0)
          return std::unexpected(
              util::make_error(util::ErrorCode::io, std::string(kConnectionEnded)));
        got += static_cast<std::size_t>(n);
        continue;
      }
      // This may read past what was asked for; the surplus stays between begin_ and end_ for the
      // next read.
      auto n = fill();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0)
        return std::unexpected(
            util::make_error(util::ErrorCode::io, std::string(kConnectionEnded)));
    }
    const std::size_t take = std::min(end_ - begin_, out.size() - got);
    std::memcpy(out.data() + got, buffer_.data() + begin_, take);
    begin_ += take;
    got += take;
  }
  return {};
}

util::Result<std::string> BufferedStream::read_line(std::size_t max) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return line;
    }
    const char* from = buffer_.data() + begin_;
    const std::size_t avail = end_ - begin_;
    const void* nl = std::memchr(from, '\n', avail);
    const std::size_t take = nl ? static_cast<const char*>(nl) - from + 1 : avail;
    // Checked before the append, so the line never grows past `max`, even when no line feed ever
    // comes. With `max` 8192, a line of 8192 bytes including its line feed still passes.
    if (line.size() + take > max)
      return std::unexpected(util::make_error(
          util::ErrorCode::invalid, "a line longer than " + std::to_string(max) + " bytes"));
    line.append(from, take);
    begin_ += take;
    if (nl) return line;
  }
}

util::Result<void> BufferedStream::write_all(std::string_view bytes) {
  // With a deadline, a send never blocks past what the socket takes at once: the wait for room
  // is the deadline's.
  const int flags = MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0);
  // `bytes` shrinks by what each send took, so a partial write goes on from the first unsent byte.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // could end the process.
  while (!bytes.empty()) {
    if (auto ready = wait_until_ready(POLLOUT); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), flags);
    if (n < 0) {
      // With a deadline, EAGAIN only means that there is no room yet, so the loop waits again.
      // Without one, the same code means the socket's send time-out expired, and it is returned as
      // a failure.
      if (errno == EINTR || (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string encode_client_frame(Opcode opcode, std::string_view payload, const MaskKey& key) {
  std::string frame;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of key.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    // 126 announces a 16-bit length, high byte first. A payload of 300 bytes gives 0xFE, 0x01,
    // 0x2C.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  for (std::uint8_t k : key) frame.push_back(static_cast<char>(k));
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]));
  return frame;
}

std::string websocket_key() {
  std::array<std::uint8_t, 16> bytes{};
  util::random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return base64(bytes);
}

// Hashes the key as its base64 text, not the 16 bytes behind it, and encodes the raw 20-byte SHA-1
// digest rather than its hex form.
std::string websocket_accept(std::string_view key) {
  std::string joined = std::string(key) + std::string(kAcceptGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return base64(std::span<const unsigned char>(digest.data(), len));
}

std::string upgrade_request(std::string_view path, std::string_view host_header, std::uint16_t port,
                            std::string_view key) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: ";
  r += host_header;
  r += ":";
  r += std::to_string(port);
  r += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r += key;
  r += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

util::Result<void> WebSocket::send_frame(Opcode opcode, std::string_view payload) {
  MaskKey key{};
  util::random_bytes(key);
  std::string frame = encode_client_frame(opcode, payload, key);
  auto written = stream_.write_all(frame);
  // Wiped before the result is looked at, so a failed write leaves no copy in this buffer either.
  OPENSSL_cleanse(frame.data(), frame.size());
  if (!written)
    return std::unexpected(written.error().prefixed("Could not send to " + peer_ + ": "));
  return {};
}

// `message` lives outside the loop, so fragments gathered so far survive a ping or pong that
// arrives between them. Inside the switch, `continue` goes on to the next frame.
util::Result<std::string> WebSocket::receive_message() {
  std::string message;
  for (;;) {
    std::array<char, 2> head{};
    if (auto r = stream_.read_exact(head); !r)
      return std::unexpected(r.error().prefixed(peer_ + " stopped answering: "));
    const auto b0 = static_cast<std::uint8_t>(head[0]);
    const auto b1 = static_cast<std::uint8_t>(head[1]);
    std::uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      std::array<char, 8> ext{};
      // The values 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes.
      const std::span<char> wanted(ext.data(), length == 126 ? 2 : 8);
      if (auto r = stream_.read_exact(wanted); !r) return std::unexpected(std::move(r.error()));
      length = big_endian(wanted);
    }
    // Must come before the resize below, which reserves memory on the peer's word alone. The first
    // test also keeps the sum from overflowing: after it, both terms are at most 64 MiB.
    if (length > kMaxMessageBytes || message.size() + length > kMaxMessageBytes)
      return std::unexpected(util::make_error(
          util::ErrorCode::invalid, peer_ + " sent a message far larger than any it should."));
    MaskKey key{};
    const bool masked = (b1 & 0x80) != 0;
    if (masked) {
      std::array<char, 4> k{};
      if (auto r = stream_.read_exact(k); !r) return std::unexpected(std::move(r.error()));
      for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(k[i]);
    }
    const auto opcode = static_cast<std::uint8_t>(b0 & 0x0F);
    const bool fin = (b0 & 0x80) != 0;
    const bool data = opcode == 0 || opcode == 1;
    // Data goes straight onto the message; a control frame's payload is read on its own.
    std::string control;
    std::string& into = data ? message : control;
    const std::size_t start = into.size();
    into.resize(start + static_cast<std::size_t>(length));
    if (auto r = stream_.read_exact(std::span<char>(into.data() + start, length)); !r)
      return std::unexpected(std::move(r.error()));
    // The key index starts again at 0 for each frame, so it counts from `start` and not from the
    // beginning of the message.
    if (masked)
      for (std::size_t i = 0; i < length; ++i)
        into[start + i] =
            static_cast<char>(static_cast<std::uint8_t>(into[start + i]) ^ key[i % 4]);
    switch (opcode) {
      case 0:
      case 1:
        if (!fin) continue;
        // Tested only on the whole message, because a character of several bytes may be split
        // between two fragments.
        if (!is_utf8(message))
          return std::unexpected(util::make_error(util::ErrorCode::invalid,
                                                  peer_ + " sent a message that is not text."));
        return message;
      case 9:
        if (auto r = send_frame(Opcode::pong, control); !r)
          return std::unexpected(std::move(r.error()));
        continue;
      case 10:
        continue;
      case 8:
        return std::unexpected(
            util::make_error(util::ErrorCode::unavailable, peer_ + " closed the connection."));
      // Binary frames (opcode 2) end up here too, as do the reserved opcodes.
      default:
        return std::unexpected(util::make_error(
            util::ErrorCode::invalid, peer_ + " sent a frame TuckVault does not read (opcode " +
                                          std::to_string(opcode) + ")."));
    }
  }
}

util::Result<WebSocket> open_websocket(std::string_view host, std::uint16_t port,
                                       std::string_view path, std::string peer,
                                       std::chrono::steady_clock::time_point deadline) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  std::string bare(host);
  // "[::1]" becomes "::1", the form the resolver takes. The request and the error texts keep the
  // brackets.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  auto fd = connect_tcp(bare, port);
  if (!fd) return std::unexpected(fd.error().prefixed("Could not reach " + where + ": "));
  if (auto t = set_socket_timeouts(fd->get(), kSocketTimeout); !t)
    return std::unexpected(std::move(t.error()));
  BufferedStream stream(std::move(*fd));
  stream.set_deadline(deadline);

  const std::string key = websocket_key();
  if (auto w = stream.write_all(upgrade_request(path, host, port, key)); !w)
    return std::unexpected(std::move(w.error()));

  auto status = stream.read_line(kMaxHeaderLine);
  if (!status) return std::unexpected(status.error().prefixed(where + " did not answer: "));
  if (status->size() < 12 || !status->starts_with("HTTP/1.1 101"))
    return std::unexpected(
        util::make_error(util::ErrorCode::unavailable,
                         where + " refused the connection: " + std::string(trim(*status))));

  bool upgraded = false;
  std::optional<std::string> accept;
  for (std::size_t lines = 0;; ++lines) {
    if (lines == kMaxHeaderLines)
      return std::unexpected(util::make_error(
          util::ErrorCode::invalid, where + " sent more than " + std::to_string(kMaxHeaderLines) +
                                        " header lines in its answer to the upgrade."));
    auto line = stream.read_line(kMaxHeaderLine);
    if (!line) {
      // read_line gives this code only for an over-long line, so the joined text reads "... sent a
      // header with a line longer than 8192 bytes".
      if (line.error().is(util::ErrorCode::invalid))
        return std::unexpected(line.error().prefixed(where + " sent a header with "));
      return std::unexpected(std::move(line.error()));
    }
    // A blank line ends the headers, and so does the end of the stream, which read_line gives as
    // an empty string. The checks below then decide on what was seen.
    if (line->empty() || *line == "\r\n") break;
    const std::string_view text = *line;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(text.substr(0, colon));
    const std::string_view value = trim(text.substr(colon + 1));
    if (iequals(name, "Upgrade") && iequals(value, "websocket")) upgraded = true;
    // Compared later exactly as it came, since case matters in base64. If the header is repeated,
    // the last one counts.
    if (iequals(name, "Sec-WebSocket-Accept")) accept = std::string(value);
  }
  if (!upgraded)
    return std::unexpected(
        util::make_error(util::ErrorCode::invalid,
                         where + " answered 101 but did not switch the connection to WebSocket."));
  // A missing header leaves `accept` empty, and an empty optional differs from every string, so
  // that case fails here as well.
  if (accept != websocket_accept(key))
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        where + " answered the upgrade without the Sec-WebSocket-Accept that belongs to the key "
                "TuckVault sent, so it is not the WebSocket server it claims to be."));
  // A frame that came along with the headers may already be in the buffer, so the stream itself is
  // moved, with its deadline, instead of a new one being made from the descriptor.
  return WebSocket(std::move(stream), std::move(peer));
}

}  // namespace tuckvault::net
