// Plays a server's side of a WebSocket connection to the client's message reader, and the
// upgrade answer to its line reader. Whatever arrives, reading must end in a message or a
// sentence: no crash, no hang once the bytes run out, and never a message past the 64 MiB cap.
//
// The input describes what the server sends rather than being it, so that a small input can
// reach the cap:
//   byte 0          flags; bit 0: an upgrade answer comes first (1 byte n, then n bytes), read
//                   line by line up to its blank line before any frame
//   then frames until the input ends, each:
//     2 bytes       the frame's first two bytes as sent (FIN, opcode, MASK, 7-bit length)
//     2 or 8 bytes  the 16- or 64-bit length as sent, when the 7-bit length says 126 or 127
//     4 bytes       the masking key, when MASK is set
//     1 byte k, then k bytes: the first payload bytes
//     1 byte        the filler: the rest of the payload the length claims is this byte repeated
// The payload bytes sent over all frames stop a little past the cap, which two frames can reach.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "net/websocket.hpp"

namespace net = tuckvault::net;
namespace util = tuckvault::util;

namespace {

constexpr std::uint64_t kBudget = net::kMaxMessageBytes + 64 * 1024;

class Script {
 public:
  explicit Script(std::string_view in) : in_(in) {}

  bool empty() const { return in_.empty(); }
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(in_.front());
    in_.remove_prefix(1);
    return b;
  }
  std::string_view bytes(std::size_t n) {
    const std::string_view out = in_.substr(0, std::min(n, in_.size()));
    in_.remove_prefix(out.size());
    return out;
  }

 private:
  std::string_view in_;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the frames the script describes; stops early when the client has gone.
void serve_frames(int fd, Script script) {
  std::uint64_t budget = kBudget;
  const std::string chunk_of_zeros(64 * 1024, '\0');
  while (!script.empty()) {
    std::string head;
    const std::uint8_t b0 = script.byte(), b1 = script.byte();
    head.push_back(static_cast<char>(b0));
    head.push_back(static_cast<char>(b1));
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
      const std::string_view ext = script.bytes(length == 126 ? 2 : 8);
      head.append(ext);
      length = 0;
      for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    if (b1 & 0x80) head.append(script.bytes(4));
    const std::string_view literal = script.bytes(script.byte());
    const std::uint8_t filler = script.byte();
    length = std::min(length, budget);
    budget -= length;
    head.append(literal.substr(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(literal.size(), length))));
    if (!send_all(fd, head)) return;
    std::uint64_t rest = length - std::min<std::uint64_t>(literal.size(), length);
    const std::string chunk = filler == 0
                                  ? chunk_of_zeros
                                  : std::string(chunk_of_zeros.size(), static_cast<char>(filler));
    while (rest > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, chunk.size()));
      if (!send_all(fd, std::string_view(chunk).substr(0, n))) return;
      rest -= n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  util::UniqueFd server(fds[1]);
  Script script(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint8_t flags = script.byte();
  const std::string preamble((flags & 1) ? script.bytes(script.byte()) : std::string_view());
  auto client = std::make_unique<net::WebSocket>(net::BufferedStream(util::UniqueFd(fds[0])),
                                                 "Home Assistant");
  // A stream of empty frames keeps the reader busy without end, as it would a real client: the
  // deadline ends it (and is fuzzed with it), long after a message at the cap has arrived.
  client->stream().set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::thread writer([fd = server.get(), preamble, script] {
    if (send_all(fd, preamble)) serve_frames(fd, script);
    ::shutdown(fd, SHUT_WR);
  });
  // The pongs the client answers pings with are read and dropped, so its writes never wait.
  std::thread drain([fd = server.get()] {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  if (flags & 1) {
    while (true) {
      auto line = client->stream().read_line(net::kMaxHeaderLine);
      if (!line || line->empty() || *line == "\r\n") break;
    }
  }
  for (int i = 0; i < 16; ++i) {
    auto message = client->receive_message();
    if (!message) break;
    if (message->size() > net::kMaxMessageBytes) std::abort();
  }
  // The client's end closed, a writer still sending gets EPIPE and stops, and the drain its end
  // of the stream.
  client.reset();
  writer.join();
  drain.join();
  return 0;
}
