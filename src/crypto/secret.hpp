// Key32: a 32-byte key or secret that wipes itself.
//
// Repository keys, file keys, wrapping keys and the secrets behind recovery words and this
// computer's key are held in this type wherever they live longer than one expression. It cannot
// be copied (a copy would be one more place to wipe), only moved, and a moved-from key is zeros.
// It deliberately has no operator<<, no fmt formatter and no conversion to text, so a key cannot
// reach a log line or a message by accident; the only way to its bytes is bytes(), which callers
// hand straight to the cryptographic primitive that needs them.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string_view>

#include "crypto/hex.hpp"
#include "util/random.hpp"

namespace tuckvault::crypto {

class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  // All zeros: a key to be filled through mutable_bytes().
  Key32() noexcept : bytes_{} {}
  explicit Key32(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  ~Key32() { wipe(); }

  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;
  Key32(Key32&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Key32& operator=(Key32&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }

  // 32 bytes from the OS random source.
  static Key32 random() {
    Key32 k;
    util::random_bytes(k.bytes_);
    return k;
  }

  // The key written as 64 lowercase hex characters (decode_hex_exact's rules and details),
  // decoded straight into the key's own storage.
  [[nodiscard]] static std::expected<Key32, HexError> from_hex(std::string_view text) {
    Key32 k;
    if (auto ok = decode_hex_into(text, k.bytes_); !ok) return std::unexpected(ok.error());
    return k;
  }

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() noexcept { return bytes_; }

  // Compares in constant time, so a comparison tells nothing about where two keys differ.
  bool same_as(const Key32& other) const noexcept {
    return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
  }

  void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), kSize); }

  // A key is never printed.
  friend std::ostream& operator<<(std::ostream&, const Key32&) = delete;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace tuckvault::crypto
