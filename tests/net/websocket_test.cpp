// The WebSocket client's framing and its buffered reader, against the other end of a socketpair
// standing in for the server.
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tuckvault::net {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Tests unpack this as `auto [client, server]`, so the member order matters. Each end owns its
// descriptor and closes it when the pair goes out of scope.
struct Pair {
  WebSocket client;
  util::UniqueFd server;
};

Pair make_pair_of_sockets() {
  int fds[2];
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a Pair.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {WebSocket(BufferedStream(util::UniqueFd(fds[0])), "Home Assistant"),
          util::UniqueFd(fds[1])};
}

// A server frame, masked or not.
std::string server_frame(std::uint8_t opcode, std::string_view payload, bool fin = true,
                         bool masked = false) {
  std::string f;
  // The top bit marks the last fragment and the low bits carry the opcode: a whole text frame
  // starts 0x81, a ping 0x89, and an unfinished continuation 0x00.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // Lengths up to 125 sit in the second byte itself. 126 there announces a two-byte length and 127
  // an eight-byte one, both high byte first, so 70000 goes out as 127 and then 00 00 00 00 00 01
  // 11 70.
  if (n <= 125) {
    f.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  const MaskKey key{0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(reinterpret_cast<const char*>(key.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// Sends in one blocking call, so when nobody is reading yet the bytes must fit the socket's
// buffers or the test hangs. A failed ASSERT leaves only this helper, and the calling test goes
// on.
void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// One client frame read back from the server's side, unmasked.
struct ClientFrame {
  std::uint8_t b0, b1;
  std::string payload;
};
ClientFrame read_client_frame(int fd) {
  // The stream closes the descriptor it owns, so it gets a duplicate and the caller's stays open.
  // Bytes it has read ahead are lost with it, so call this when only one frame is expected.
  BufferedStream in{util::UniqueFd(::dup(fd))};
  char head[2];
  EXPECT_TRUE(in.read_exact(head));
  // Drops the mask bit, 0x8D giving 13. The extended length forms are not read, so this serves
  // payloads of up to 125 bytes.
  std::uint64_t n = static_cast<std::uint8_t>(head[1]) & 0x7F;
  char key[4];
  EXPECT_TRUE(in.read_exact(key));
  std::string payload(n, '\0');
  EXPECT_TRUE(in.read_exact(payload));
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return {static_cast<std::uint8_t>(head[0]), static_cast<std::uint8_t>(head[1]), payload};
}

TEST(WebSocketFrames, ClientFramesUseTheShortestLengthFormAndAreMasked) {
  const MaskKey key{1, 2, 3, 4};
  struct Case {
    std::size_t size;
    std::size_t header;  // bytes before the key
    std::uint8_t length_byte;
  };
  // The sizes sit on both sides of each change of form: 125 is the last to fit the second byte,
  // 65535 the last to fit two length bytes.
  for (const Case c : {Case{0, 2, 0}, Case{125, 2, 125}, Case{126, 4, 126}, Case{65535, 4, 126},
                       Case{65536, 10, 127}}) {
    const std::string payload(c.size, 'a');
    const std::string frame = encode_client_frame(Opcode::text, payload, key);
    // The 4 is the mask key between header and payload: 126 bytes of text make a frame of 4 + 4 +
    // 126 = 134.
    ASSERT_EQ(frame.size(), c.header + 4 + c.size) << c.size;
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), 0x80 | c.length_byte) << c.size;
    std::uint64_t stated = c.length_byte;
    if (c.header > 2) {
      stated = 0;
      for (std::size_t i = 2; i < c.header; ++i)
        stated = (stated << 8) | static_cast<std::uint8_t>(frame[i]);
    }
    EXPECT_EQ(stated, c.size);
    for (std::size_t i = 0; i < c.size; ++i)
      ASSERT_EQ(static_cast<char>(frame[c.header + 4 + i] ^ key[i % 4]), 'a');
  }
}

TEST(WebSocketFrames, EachFrameSentHasAFreshMask) {
  auto [client, server] = make_pair_of_sockets();
  std::set<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.send_frame(Opcode::text, "same"));
    char frame[10];
    // Ten bytes are a 2-byte header, the 4-byte key and "same". MSG_WAITALL keeps recv from
    // returning with only part of them.
    ASSERT_EQ(::recv(server.get(), frame, sizeof frame, MSG_WAITALL), 10);
    keys.insert(std::string(frame + 2, 4));
  }
  EXPECT_EQ(keys.size(), 4u);
}

TEST(WebSocketHandshake, AcceptKeyAndUpgradeRequestAreExact) {
  // The sample key and answer given in the WebSocket standard, RFC 6455.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Base64 turns the 16 bytes of a key into 24 characters, padding included.
  EXPECT_EQ(websocket_key().size(), 24u);
  EXPECT_NE(websocket_key(), websocket_key());
  EXPECT_EQ(upgrade_request("/api/websocket", "10.0.0.5", 80, "KEY"),
            "GET /api/websocket HTTP/1.1\r\nHost: 10.0.0.5:80\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebSocketReceive, TheUpgradeAnswerAndTheFirstFrameInOneReadLoseNothing) {
  auto [client, server] = make_pair_of_sockets();
  // Both go out in one send, so reading the status line may already pull the frame into the
  // buffer. receive_message must carry on from that same buffer.
  send_all(server.get(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" +
                             server_frame(1, R"({"type":"auth_required"})"));
  auto status = client.stream().read_line(kMaxHeaderLine);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "HTTP/1.1 101 Switching Protocols\r\n");
  EXPECT_EQ(*client.stream().read_line(kMaxHeaderLine), "Upgrade: websocket\r\n");
  EXPECT_EQ(*client.stream().read_line(kMaxHeaderLine), "\r\n");
  auto message = client.receive_message();
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(*message, R"({"type":"auth_required"})");
}

TEST(WebSocketReceive, AnEndlessLineStopsAtTheBound) {
  auto [client, server] = make_pair_of_sockets();
  // Sends 16384 bytes without a line end and leaves the socket open, so only the bound can end the
  // read. Being declared after the pair, the thread is joined before the descriptors close.
  std::jthread writer([fd = server.get()] {
    const std::string chunk(4096, 'a');
    for (int i = 0; i < 4; ++i) (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  });
  auto line = client.stream().read_line(kMaxHeaderLine);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(util::ErrorCode::invalid));
}

TEST(WebSocketReceive, FragmentsWithAPingBetweenComeBackWholeAndThePingIsAnswered) {
  for (bool masked : {false, true}) {
    auto [client, server] = make_pair_of_sockets();
    const std::string big(70000, 'x');  // the 64-bit length form from the server too
    send_all(server.get(), server_frame(1, "{\"a\":\"", false, masked) +
                               server_frame(9, "are-you-there", true, masked) +
                               server_frame(0, big, false, masked) +
                               server_frame(10, "stray pong", true, masked) +
                               server_frame(0, "\"}", true, masked));
    std::string got;
    // Receiving runs on its own thread, since the pong is read here while the message is still
    // being put together.
    std::jthread reader([&] {
      auto m = client.receive_message();
      got = m ? *m : "error: " + m.error().text();
    });
    const ClientFrame pong = read_client_frame(server.get());
    // `got` is written by the reader thread, so it may be looked at only after the join.
    reader.join();
    // 0x80 for a final frame plus opcode 10, a pong.
    EXPECT_EQ(pong.b0, 0x8A);
    EXPECT_EQ(pong.payload, "are-you-there");
    EXPECT_EQ(got, "{\"a\":\"" + big + "\"}") << "masked " << masked;
  }
}

TEST(WebSocketReceive, EachBadFrameEndsWithItsSentence) {
  struct Case {
    std::string bytes;
    std::string sentence;
  };
  // A header alone, with no payload behind it: the refusal must come from the stated length,
  // before the client tries to read the body and meets the end of the connection instead.
  std::string over(10, '\0');
  over[0] = static_cast<char>(0x81);
  over[1] = 127;
  const std::uint64_t too_long = kMaxMessageBytes + 1;
  for (int i = 0; i < 8; ++i) over[2 + i] = static_cast<char>(too_long >> (56 - 8 * i));
  // The cap counts every fragment: 10 bytes so far, then a frame that would pass 64 MiB.
  std::string second(10, '\0');
  second[0] = 0;
  second[1] = 127;
  // One byte too many in total: 10 + (kMaxMessageBytes - 9) = kMaxMessageBytes + 1, though this
  // frame by itself is under the cap.
  const std::uint64_t rest = kMaxMessageBytes - 9;
  for (int i = 0; i < 8; ++i) second[2 + i] = static_cast<char>(rest >> (56 - 8 * i));
  const std::vector<Case> cases = {
      {over, "Home Assistant sent a message far larger than any it should."},
      {server_frame(1, "0123456789", false) + second,
       "Home Assistant sent a message far larger than any it should."},
      {server_frame(2, "\x01\x02"),
       "Home Assistant sent a frame TuckVault does not read (opcode 2)."},
      {server_frame(8, ""), "Home Assistant closed the connection."},
      {server_frame(1, "\xff\xfe"), "Home Assistant sent a message that is not text."},
      {"", "Home Assistant stopped answering: the connection ended"},
  };
  for (const Case& c : cases) {
    auto [client, server] = make_pair_of_sockets();
    if (!c.bytes.empty()) send_all(server.get(), c.bytes);
    // Bytes already sent can still be read after the close, and then the stream ends. The empty
    // case depends on this, as it would otherwise wait forever.
    server = util::UniqueFd();  // the server stops there
    auto m = client.receive_message();
    ASSERT_FALSE(m) << c.sentence;
    EXPECT_EQ(m.error().text(), c.sentence);
  }
}

TEST(WebSocketReceive, ASilentServerEndsAtTheSocketTimeOut) {
  auto [client, server] = make_pair_of_sockets();
  ASSERT_TRUE(set_socket_timeouts(client.stream().fd(), std::chrono::milliseconds(100)));
  auto m = client.receive_message();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "Home Assistant stopped answering: Resource temporarily unavailable (os error 11)");
  // A socket time-out on one read is a different error from a passed deadline, and ran_out_of_time
  // tells them apart.
  EXPECT_FALSE(ran_out_of_time(m.error()));
}

TEST(WebSocketReceive, ADeadlineEndsAnExchangeThatPingsKeepAlive) {
  auto [client, server] = make_pair_of_sockets();
  // A ping every 20 ms, each pong read back: no single read waits long, so only the deadline
  // can end the wait for a message that never comes.
  std::jthread pinger([fd = server.get()] {
    BufferedStream in{util::UniqueFd(::dup(fd))};
    const std::string ping = server_frame(9, "still-here");
    std::array<char, 2 + 4 + 10> pong{};
    // Ends once the client shuts its side, when either the send or the read of the pong fails. The
    // thread's join at the end of the test relies on that, and MSG_NOSIGNAL keeps the failing send
    // from killing the process with SIGPIPE.
    while (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) > 0 && in.read_exact(pong))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  client.stream().set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  auto m = client.receive_message();
  ASSERT_FALSE(m);
  EXPECT_TRUE(ran_out_of_time(m.error())) << m.error().text();
  // The connection it gave up is shut: a later exchange never reads on where it stopped.
  client.stream().set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // With five fresh seconds on the clock, this failure can only come from the closed connection
  // and not from the old deadline.
  auto sent = client.send_frame(Opcode::text, "{}");
  ASSERT_FALSE(sent);
  EXPECT_FALSE(ran_out_of_time(sent.error()));
  EXPECT_EQ(sent.error().text(), "Could not send to Home Assistant: Broken pipe (os error 32)");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::net
