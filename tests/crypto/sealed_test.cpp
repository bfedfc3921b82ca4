/*
 * Checks that bytes sealed under a role label and a key come back only with that same label and
 * key, and that each kind of refusal carries its own exact text. The first tests call seal_bytes
 * and open_sealed directly; the last goes through open_store_content, which also takes a path and
 * an optional key. Keys are random per test, so expected key ids are derived at run time rather
 * than written out.
 */
#include "crypto/sealed.hpp"

#include <gtest/gtest.h>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "crypto/labels.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Error texts are compared whole, so a change to this wording in the sealing code has to be made
// here too.
const std::string kOpenFails = "it did not open with this backup's key: ";

TEST(Sealed, EmptyPlaintextSealsTo53BytesAndOpensEmpty) {
  const Key32 key = Key32::random();
  auto sealed = seal_bytes({}, labels::TREE, key);
  ASSERT_TRUE(sealed);
  // With nothing to encrypt, all 53 bytes are the container's own overhead.
  EXPECT_EQ(sealed->size(), 53u);
  auto back = open_sealed(*sealed, labels::TREE, key);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Sealed, OpensOnlyInItsRoleAndWithItsBackupsKey) {
  const Key32 key = Key32::random(), other = Key32::random();
  const Bytes plain = bytes_of(R"({"after":"photos/2024"})");
  auto sealed = seal_bytes(plain, labels::VERIFY_CURSOR, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_sealed(*sealed, labels::VERIFY_CURSOR, key).value(), plain);

  // The key is right here, so no key mismatch can be named; a wrong label shows up only as a
  // failed integrity check.
  auto wrong_role = open_sealed(*sealed, labels::REHASH_CURSOR, key);
  ASSERT_FALSE(wrong_role);
  EXPECT_EQ(wrong_role.error(), kOpenFails + CryptError::integrity(0).text());

  auto wrong_key = open_sealed(*sealed, labels::VERIFY_CURSOR, other);
  ASSERT_FALSE(wrong_key);
  // The first id belongs to the key that sealed the bytes, the second to the key tried. Swapping
  // them would tell the user to look for the wrong key.
  EXPECT_EQ(wrong_key.error(),
            kOpenFails + "This file belongs to a different encrypted backup (it names key " +
                encode_hex(derive_key_id(key)) + ", and the key held is " +
                encode_hex(derive_key_id(other)) + ").");

  // 40 bytes is less than the 53 of an empty container, so the cut is reported as too short
  // instead of as an integrity failure.
  Bytes cut(sealed->begin(), sealed->begin() + 40);
  EXPECT_EQ(open_sealed(cut, labels::VERIFY_CURSOR, key).error(),
            kOpenFails + CryptError::too_short().text());
}

TEST(Sealed, OnlyContentStartingWithTheMagicIsSealed) {
  EXPECT_FALSE(is_sealed_content(bytes_of("")));
  EXPECT_FALSE(is_sealed_content(bytes_of("TKV")));
  // Shares three bytes with the magic and differs in the fourth, so a match on a shorter prefix
  // would fail here.
  EXPECT_FALSE(is_sealed_content(bytes_of("TKVT....")));
  EXPECT_FALSE(is_sealed_content(bytes_of("{\"format\":1}")));
  EXPECT_TRUE(is_sealed_content(bytes_of("TKVE")));
}

TEST(Sealed, StoreContentIsOpenedOrReportedWithItsPath) {
  const Key32 key = Key32::random();
  const std::filesystem::path tree = "/backups/b/.tuckvault/tree.json.zst";
  const Bytes plain = bytes_of("TKV");  // three bytes are never a container
  // Content without the magic passes through unchanged whether or not a key is held.
  EXPECT_EQ(open_store_content(tree, plain, labels::TREE, nullptr).value(), plain);
  EXPECT_EQ(open_store_content(tree, plain, labels::TREE, &key).value(), plain);

  const Bytes sealed = seal_bytes(bytes_of("zstd bytes"), labels::TREE, key).value();
  EXPECT_EQ(open_store_content(tree, sealed, labels::TREE, &key).value(), bytes_of("zstd bytes"));
  EXPECT_EQ(open_store_content(tree, sealed, labels::TREE, nullptr).error(),
            "/backups/b/.tuckvault/tree.json.zst is encrypted and TuckVault is not holding the key "
            "for this backup folder in this session. Unlock this backup and try again.");
  // A failure to open gets the path put before it, while the missing key above has a sentence of
  // its own that starts with the path.
  EXPECT_EQ(open_store_content(tree, sealed, labels::IMPORTED_VERSIONS, &key).error(),
            "/backups/b/.tuckvault/tree.json.zst: " + kOpenFails + CryptError::integrity(0).text());

  // A snapshot file is bound to its own name, so a renamed one no longer opens.
  const std::string name = "20240101T000000Z-0123456789ab.json";
  const Bytes snap = seal_bytes(bytes_of("{}"), name, key).value();
  EXPECT_TRUE(open_store_content("/s/" + name, snap, name, &key));
  EXPECT_FALSE(open_store_content("/s/other.json", snap, "other.json", &key));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
