// Feeds arbitrary bytes, as a server would send them, to the WebSocket client's message reader
// and to the upgrade answer's line reader. Whatever arrives, reading must end in a message or a
// sentence: no crash, no hang once the bytes run out, and never more memory than the cap allows.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/websocket.hpp"

namespace net = tuckvault::net;
namespace util = tuckvault::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  util::UniqueFd server(fds[1]);
  net::WebSocket client(net::BufferedStream(util::UniqueFd(fds[0])), "Home Assistant");
  // Small inputs fit the socket's buffer whole and the server then closes, so every read ends;
  // the pongs the client answers pings with are never read, so a write that would block gives
  // up at the time-out instead.
  if (size > 4096) return 0;
  if (!net::set_socket_timeouts(fds[0], std::chrono::milliseconds(100))) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (::send(server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(bytes.size()))
    return 0;
  ::shutdown(server.get(), SHUT_WR);
  if (!bytes.empty() && (data[0] & 0x40)) {
    while (true) {
      auto line = client.stream().read_line(net::kMaxHeaderLine);
      if (!line || line->empty()) break;
    }
  }
  for (int i = 0; i < 16; ++i) {
    auto message = client.receive_message();
    if (!message) break;
    if (message->size() > net::kMaxMessageBytes) std::abort();
  }
  return 0;
}
