/*
 * Turns bytes into lowercase hex text and back, refusing text of the wrong length or with a
 * character outside 0-9 and a-f. Both decoders share one loop: the allocating one checks the
 * length, sizes its vector and hands over to the in-place one, which fills the caller's buffer and
 * zeroes it before returning an error.
 */
#include "crypto/hex.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tuckvault::crypto {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// Uppercase A-F ends at -1, so a byte has one accepted spelling. The -1 cannot clash with a digit,
// whose value is 0 to 15.
int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The refused byte as the character with that code: a byte of 0x80 or more is shown as the
// Latin-1 character of that number, encoded in UTF-8, so the message stays valid text.
std::string byte_as_char(unsigned char c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else {
    // For 0xe9 the lead byte is 0xc0 | 3 = 0xc3 and the next is 0x80 | 0x29 = 0xa9.
    s.push_back(static_cast<char>(0xc0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return s;
}

HexError length_error(std::size_t n, std::size_t found) {
  return {HexError::Kind::Length,
          fmt::format("expected {} hex characters ({} bytes), found {}", 2 * n, n, found)};
}
}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0f]);
  }
  return s;
}

std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  const std::size_t n = out.size();
  if (text.size() != 2 * n) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(length_error(n, text.size()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto hi = static_cast<unsigned char>(text[2 * i]);
    const auto lo = static_cast<unsigned char>(text[2 * i + 1]);
    const int h = nibble(hi), l = nibble(lo);
    if (h < 0 || l < 0) {
      // Earlier rounds may have stored decoded bytes already, so the whole buffer is cleared, not
      // just the part from i on.
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(HexError{
          HexError::Kind::NotLowercaseHex,
          fmt::format("`{}` is not a lowercase hex digit", byte_as_char(h < 0 ? hi : lo))});
    }
    // The text "a7" gives h = 10 and l = 7, and so the byte 0xa7.
    out[i] = static_cast<std::uint8_t>((h << 4) | l);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, HexError> decode_hex_exact(std::string_view text,
                                                                    std::size_t n) {
  // Checked before allocating, so a wrong length never costs n bytes.
  if (text.size() != 2 * n) return std::unexpected(length_error(n, text.size()));
  std::vector<std::uint8_t> out(n);
  if (auto ok = decode_hex_into(text, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

void wipe_key(std::span<std::uint8_t, 32> key) { OPENSSL_cleanse(key.data(), key.size()); }
void wipe_key(std::span<std::uint8_t, 33> key) { OPENSSL_cleanse(key.data(), key.size()); }

}  // namespace tuckvault::crypto
