// Lowercase hex text of bytes, its strict reading, and the zeroing of key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuckvault::crypto {

// Why a text is not the hex form of the expected number of bytes. `detail` is one of
// "expected {2n} hex characters ({n} bytes), found {length}" or
// "`{c}` is not a lowercase hex digit"; callers put their own words in front of it.
struct HexError {
  enum class Kind { Length, NotLowercaseHex };
  Kind kind;
  std::string detail;
  const std::string& text() const { return detail; }
};

// Two lowercase hex characters per byte, high nibble first.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// Exactly `n` bytes from a text of exactly 2n lowercase hex characters.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode_hex_exact(std::string_view text,
                                                                    std::size_t n);

// The same reading straight into `out` (n = out.size()), so a secret never passes through a
// buffer that nobody wipes. `out` is left as zeros when the text is refused.
[[nodiscard]] std::expected<void, HexError> decode_hex_into(std::string_view text, std::span<std::uint8_t> out);

// Overwrites a 32-byte key, or a 33-byte recovery secret with its check byte, with zeros by
// stores the compiler must not drop.
void wipe_key(std::span<std::uint8_t, 32> key);
void wipe_key(std::span<std::uint8_t, 33> key);

}  // namespace tuckvault::crypto
