/*
 * These tests pin down how stored names are formed: the relative path with a suffix for
 * compression and for encryption, or a keyed hash that hides the path. The hash depends on the
 * derived key and on the path bytes once backslashes have become slashes, so both spellings of one
 * path meet at one name while a change of letter case does not.
 */
#include "store/names.hpp"

#include <gtest/gtest.h>

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::Key32(bytes);
}

TEST(Names, HashedNamesFollowTheKeyAndThePathBytes) {
  crypto::Key32 name_key = derive_name_key(key_of(1));
  std::string name = hashed_name_in_backup(name_key, "Photos\\2024\\a.jpg");
  // Two characters, a slash and 64 more make 67, and the two in front repeat the first two of the
  // 64.
  ASSERT_EQ(name.size(), 67u);
  EXPECT_EQ(name.substr(0, 2), name.substr(3, 2));
  EXPECT_EQ(name[2], '/');
  EXPECT_EQ(name, hashed_name_in_backup(name_key, "Photos/2024/a.jpg"));
  EXPECT_NE(name, hashed_name_in_backup(name_key, "photos/2024/a.jpg"));
  EXPECT_EQ(name, hashed_name_in_backup(derive_name_key(key_of(1)), "Photos/2024/a.jpg"));
  EXPECT_NE(name, hashed_name_in_backup(derive_name_key(key_of(2)), "Photos/2024/a.jpg"));
  EXPECT_EQ(hashed_name_in_backup(name_key, "").size(), 67u);
}

TEST(Names, TheNameKeyIsNotTheRepositoryKey) {
  crypto::Key32 repo = key_of(7);
  EXPECT_FALSE(derive_name_key(repo).same_as(repo));
}

TEST(Names, StoredNameSuffixesSayHowTheCopyIsStored) {
  struct Case {
    bool compressed, encrypted;
    const char* expected;
  };
  const Case cases[] = {
      {true, true, "a\\b.txt.zst.enc"},
      {true, false, "a\\b.txt.zst"},
      {false, true, "a\\b.txt.enc"},
      {false, false, "a\\b.txt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stored_name_for("a\\b.txt", c.compressed, c.encrypted, nullptr), c.expected);
  crypto::Key32 name_key = derive_name_key(key_of(3));
  // With a name key the result is the bare hash: neither .zst nor .enc is added, though both flags
  // are set.
  EXPECT_EQ(stored_name_for("a\\b.txt", true, true, &name_key),
            hashed_name_in_backup(name_key, "a/b.txt"));
}

TEST(Names, ForwardSlashesChangeOnlyBackslashes) {
  EXPECT_EQ(with_forward_slashes("a\\b/c\\\\"), "a/b/c//");
  EXPECT_EQ(with_forward_slashes(""), "");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
