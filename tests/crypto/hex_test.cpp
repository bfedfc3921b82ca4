/*
 * Exercises hex encoding, exact-length decoding, wiping and the 32-byte key type on fixed inputs.
 * Decoding is tried on good text, then on text whose length or digits are wrong, where both the
 * kind of error and its sentence must match. The key tests expect the decoder's wording for bad
 * text and then check that a move zeroes its source. What a key must not allow is settled at
 * compile time.
 */
#include "crypto/hex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <type_traits>

#include "crypto/secret.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

template <class T>
concept Streamable = requires(std::ostream& os, const T& t) {
  os << t;
};

TEST(Hex, EncodesLowercaseHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(encode_hex(bytes), "00abff");
  EXPECT_EQ(encode_hex({}), "");
}

TEST(Hex, DecodesExactlyNBytes) {
  auto b = decode_hex_exact("00abff10", 4);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<std::uint8_t>{0x00, 0xab, 0xff, 0x10}));
  ASSERT_TRUE(decode_hex_exact("", 0));
}

TEST(Hex, RefusalsNameTheFault) {
  const std::string hex31(31, 'a');
  struct Case {
    std::string text;
    std::size_t n;
    HexError::Kind kind;
    std::string detail;
  };
  // Length is judged before digits, so 33 bytes with a bad character at the end is still a length
  // fault. With the length right, the first bad byte is named: `Zg` reports `Z`. A byte of 0xc3 is
  // shown as code point U+00C3, which UTF-8 writes as c3 83, hence the expected text.
  const Case cases[] = {
      {hex31, 16, HexError::Kind::Length, "expected 32 hex characters (16 bytes), found 31"},
      {std::string(33, '0'), 16, HexError::Kind::Length,
       "expected 32 hex characters (16 bytes), found 33"},
      // The length is counted in bytes: 30 digits and one two-byte character is 32 bytes...
      {std::string(30, '0') + "\xc3\xa9", 16, HexError::Kind::NotLowercaseHex,
       "`\xc3\x83` is not a lowercase hex digit"},
      // ... and 31 digits and one such character is 33.
      {hex31 + "\xc3\xa9", 16, HexError::Kind::Length,
       "expected 32 hex characters (16 bytes), found 33"},
      {"00AB", 2, HexError::Kind::NotLowercaseHex, "`A` is not a lowercase hex digit"},
      {"0g0Z", 2, HexError::Kind::NotLowercaseHex, "`g` is not a lowercase hex digit"},
      {"Zg", 1, HexError::Kind::NotLowercaseHex, "`Z` is not a lowercase hex digit"},
      {"0 ", 1, HexError::Kind::NotLowercaseHex, "` ` is not a lowercase hex digit"},
  };
  for (const Case& c : cases) {
    auto r = decode_hex_exact(c.text, c.n);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.detail) << c.text;
  }
}

TEST(Hex, WipeKeyZeroesKeysAndRecoverySecrets) {
  std::array<std::uint8_t, 32> key;
  // Nonzero fill, so the zeros compared below can only come from wipe_key.
  key.fill(0xa5);
  wipe_key(key);
  EXPECT_EQ(key, (std::array<std::uint8_t, 32>{}));
  std::array<std::uint8_t, 33> secret;
  secret.fill(0x5a);
  wipe_key(secret);
  EXPECT_EQ(secret, (std::array<std::uint8_t, 33>{}));
}

TEST(Key32, ReadsHexIntoItselfAndRefusesBadText) {
  // 62 zeros and `0f` make 64 characters, so the last pair lands in byte 31.
  auto k = Key32::from_hex(std::string(62, '0') + "0f");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->bytes()[31], 0x0f);
  auto bad = Key32::from_hex(std::string(64, 'F'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "`F` is not a lowercase hex digit");
}

TEST(Key32, MovesLeaveZerosBehindAndNothingCopiesOrPrintsIt) {
  Key32 a = Key32::random();
  std::array<std::uint8_t, 32> before;
  // Copied before the move, which zeroes `a` and would leave nothing to compare `b` with.
  std::copy(a.bytes().begin(), a.bytes().end(), before.begin());
  Key32 b = std::move(a);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), b.bytes().begin()));
  EXPECT_TRUE(a.same_as(Key32{}));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(b.same_as(Key32{}));

  static_assert(!std::is_copy_constructible_v<Key32>);
  static_assert(!std::is_copy_assignable_v<Key32>);
  static_assert(!Streamable<Key32>);
  static_assert(!fmt::is_formattable<Key32>::value);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
