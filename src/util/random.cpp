/*
 * Draws bytes from the kernel and shapes them into UUIDs or into text over a fixed alphabet, with
 * random_bytes as the one source beneath both.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tuckvault::util {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so the loop goes on from `done`.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b);
  // The high four bits become the version, 4, and below the top two bits of byte 8 become the
  // variant, 10.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

namespace {
std::string random_from(std::string_view alphabet, std::size_t n) {
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string s;
  s.reserve(n);
  // The 16 spare bytes make up for rejected ones, so one round usually suffices.
  std::vector<std::uint8_t> buf(n + 16);
  while (s.size() < n) {
    random_bytes(buf);
    for (std::uint8_t c : buf) {
      // With 62 characters the limit is 248: bytes 248 to 255 would favour the first eight. With
      // 16 it is 256 and nothing is rejected.
      if (c >= limit) continue;
      s.push_back(alphabet[c % alphabet.size()]);
      if (s.size() == n) break;
    }
  }
  return s;
}
}  // namespace

std::string random_alnum(std::size_t n) {
  return random_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", n);
}

std::string random_hex(std::size_t n) { return random_from("0123456789abcdef", n); }

}  // namespace tuckvault::util
