/*
 * Checks that a KeySessions object keeps one key per id through holding, replacing and dropping,
 * that ids print as hex, and that several threads can use one object at once.
 */
#include "crypto/keysessions.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Key32(b);
}

TEST(KeySessions, HoldsReplacesAndDropsOneKeyPerId) {
  KeySessions sessions;
  KeyId a{};
  KeyId b = a;
  b[15] = 1;  // differs in the last byte only

  EXPECT_FALSE(sessions.get_held_key(a));
  sessions.hold_key(a, key_of(1));
  // A second hold under the same id replaces the first, so the lookup below must give key 2, not
  // key 1.
  sessions.hold_key(a, key_of(2));
  sessions.hold_key(b, key_of(3));
  auto held = sessions.get_held_key(a);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->same_as(key_of(2)));
  EXPECT_TRUE(sessions.get_held_key(b)->same_as(key_of(3)));

  EXPECT_TRUE(sessions.drop_held_key(a));
  // The result tells whether there was a key to drop, hence true and then false.
  EXPECT_FALSE(sessions.drop_held_key(a));
  EXPECT_FALSE(sessions.is_key_held(a));
  EXPECT_TRUE(sessions.is_key_held(b));
}

TEST(KeySessions, KeyIdTexts) {
  const KeyId id = {0x00, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50,
                    0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0};
  EXPECT_EQ(key_id_hex(id), "00abff102030405060708090a0b0c0d0");
  EXPECT_EQ(short_key_id(id), "00abff10");
}

TEST(KeySessions, EachOperationIsAtomicAcrossThreads) {
  KeySessions sessions;
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 8; ++t)
    threads.emplace_back([&sessions, t] {
      // Each thread keeps to an id of its own, so a wrong or absent key here can only come from
      // threads disturbing each other inside the shared object.
      KeyId id{};
      id[0] = t;
      for (int i = 0; i < 500; ++i) {
        sessions.hold_key(id, key_of(t));
        auto k = sessions.get_held_key(id);
        ASSERT_TRUE(k && k->same_as(key_of(t)));
        sessions.drop_held_key(id);
      }
    });
  for (auto& t : threads) t.join();
  for (std::uint8_t t = 0; t < 8; ++t) {
    KeyId id{};
    id[0] = t;
    EXPECT_FALSE(sessions.is_key_held(id));
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
