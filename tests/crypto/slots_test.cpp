/*
 * Exercises the life of a key file's slots: a secret wraps the repository key into a slot, and
 * opening the slot with that secret gives the key back. Most tests start from a RecoveryFile, copy
 * its slot, change one thing and check which error kind results. The kinds matter because they
 * steer the search through a file: WrongSecret lets it go on to the next slot, while Inconsistent
 * ends it. Passphrase slots run Argon2id at full cost, so they are made only where the passphrase
 * itself is under test.
 */
#include "crypto/slots.hpp"

#include <gtest/gtest.h>

#include "crypto/filecrypt.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

using Kind = KeyFileError::Kind;

const std::string kPassphrase = "correct horse battery staple";

Key32 secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Key32(b);
}

// EXPECT_FALSE records a failure but does not stop the test, so a result that did open must still
// yield some kind. Unreadable stands in for it, which keeps error() from being called on a value.
Kind error_kind(const std::expected<Key32, KeyFileError>& r) {
  EXPECT_FALSE(r);
  return r ? Kind::Unreadable : r.error().kind;
}

// A key file of one recovery slot (HKDF only, so cheap to make in every test).
struct RecoveryFile {
  // Must stay declared before `made`, whose initializer reads it; members are initialized in
  // declaration order.
  Key32 secret = secret_of(7);
  NewKeyFile made = *new_key_file(SlotKind::recovery(), UnlockSecret::secret(secret));
  const Slot& slot() const { return made.key_file.slots[0]; }
  const KeyId& id() const { return made.key_file.key_id; }
};

TEST(Slots, NewPassphraseKeyFileOpensToItsKey) {
  auto made = new_key_file(SlotKind::passphrase(), UnlockSecret::passphrase(kPassphrase));
  ASSERT_TRUE(made);
  const KeyFile& kf = made->key_file;
  EXPECT_EQ(kf.version, 1);
  ASSERT_EQ(kf.slots.size(), 1u);
  EXPECT_EQ(kf.key_id, derive_key_id(made->repository_key));
  const Slot& slot = kf.slots[0];
  EXPECT_EQ(slot.id.size(), 36u);
  EXPECT_TRUE(slot.created_at.ends_with("+00:00")) << slot.created_at;
  const auto& kdf = std::get<Argon2idKdf>(slot.kdf);
  // In order: Argon2 version 19, 65536 KiB (64 MiB) of memory, 3 passes and 4 lanes.
  EXPECT_EQ((std::array{kdf.v, kdf.m, kdf.t, kdf.p}),
            (std::array<std::uint32_t, 4>{19, 65536, 3, 4}));
  // Pins the length of the authenticated data for a passphrase slot; a recovery slot's is pinned
  // at 126 further down.
  EXPECT_EQ(slot_aad(kf.key_id, slot.id, slot.kind, slot.kdf).size(), 139u);

  auto key = open_slot(slot, UnlockSecret::passphrase(kPassphrase), kf.key_id);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->same_as(made->repository_key));
  // One trailing space is enough to fail, so passphrases are not trimmed before use.
  EXPECT_EQ(error_kind(open_slot(slot, UnlockSecret::passphrase(kPassphrase + " "), kf.key_id)),
            Kind::WrongSecret);
}

TEST(Slots, PassphraseLengthCountsCharactersNotBytes) {
  // One character in two UTF-8 bytes. Fourteen of them make 28 bytes and are still refused, while
  // fifteen plain letters make only 15 bytes and pass, so the limit of 15 counts characters.
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  RecoveryFile f;
  struct Case {
    std::string passphrase;
    bool accepted;
  } cases[] = {{repeat("a", 14), false},
               {repeat(e_acute, 14), false},  // 28 bytes
               {repeat("a", 15), true},
               {repeat(e_acute, 15), true}};
  for (const auto& c : cases) {
    auto slot = wrap_into_slot(SlotKind::passphrase(), UnlockSecret::passphrase(c.passphrase),
                               f.made.repository_key, f.id());
    if (c.accepted) {
      EXPECT_TRUE(slot) << c.passphrase.size();
    } else {
      EXPECT_EQ(slot.error().kind, Kind::PassphraseTooShort) << c.passphrase.size();
    }
  }
}

TEST(Slots, SecretsMustFitTheSlotKind) {
  RecoveryFile f;
  const Key32& key = f.made.repository_key;
  const auto pass = UnlockSecret::passphrase(kPassphrase);
  const auto secret = UnlockSecret::secret(f.secret);
  // Passphrase slots take only a passphrase, recovery and machine slots only a 32-byte secret, and
  // a kind with an unknown word takes neither.
  struct Case {
    SlotKind kind;
    UnlockSecret secret;
  } refused[] = {{SlotKind::passphrase(), secret},
                 {SlotKind::recovery(), pass},
                 {SlotKind::machine(), pass},
                 {SlotKind::from_word("token"), secret},
                 {SlotKind::from_word("token"), pass}};
  for (const auto& c : refused)
    EXPECT_EQ(wrap_into_slot(c.kind, c.secret, key, f.id()).error().kind,
              Kind::SlotNeedsOtherSecret)
        << c.kind.word();

  // A mismatch on opening has its own kind, separate from the SlotNeedsOtherSecret that wrapping
  // reports.
  EXPECT_EQ(error_kind(open_slot(f.slot(), pass, f.id())), Kind::SecretDoesNotFitSlot);
  Slot passphrase_slot = f.slot();
  passphrase_slot.kind = SlotKind::passphrase();
  // Kind and record are changed together so that they agree with each other, leaving the secret as
  // the only thing that does not fit.
  passphrase_slot.kdf = Argon2idKdf{19, 8, 1, 1, {}};
  EXPECT_EQ(error_kind(open_slot(passphrase_slot, secret, f.id())), Kind::SecretDoesNotFitSlot);
}

TEST(Slots, SlotsOfNewerBuildsAndUnusableRecordsDoNotOpen) {
  RecoveryFile f;
  const auto secret = UnlockSecret::secret(f.secret);
  // An unknown kind with a known record, then a known kind with an unknown record: either one
  // alone makes the slot a newer one.
  Slot other_kind = f.slot();
  other_kind.kind = SlotKind::from_word("fido2");
  EXPECT_EQ(error_kind(open_slot(other_kind, secret, f.id())), Kind::NewerSlot);
  Slot other_alg = f.slot();
  other_alg.kdf = OtherKdf{{{"alg", "scrypt"}}};
  EXPECT_EQ(error_kind(open_slot(other_alg, secret, f.id())), Kind::NewerSlot);

  // An Argon2id record that cannot be used tells the person unlocking only that it did not open.
  const auto pass = UnlockSecret::passphrase(kPassphrase);
  // Each row spoils one parameter. Argon2 needs at least 8 KiB per lane, so 8 is enough for one
  // lane in the other rows but too small for the two lanes of the second.
  struct Case {
    Argon2idKdf kdf;
    std::string detail;
  } cases[] = {{{16, 8, 1, 1, {}}, "unsupported Argon2 version 16"},
               {{19, 8, 1, 2, {}}, "unusable Argon2 parameters: memory cost is too small"},
               {{19, 8, 0, 1, {}}, "unusable Argon2 parameters: time cost is too small"},
               {{19, 8, 1, 0, {}}, "unusable Argon2 parameters: not enough threads"}};
  for (const auto& c : cases) {
    EXPECT_EQ(derive_slot_kek(c.kdf, pass).error(), KeyFileError::unreadable(c.detail));
    Slot slot = f.slot();
    slot.kind = SlotKind::passphrase();
    slot.kdf = c.kdf;
    EXPECT_EQ(error_kind(open_slot(slot, pass, f.id())), Kind::WrongSecret) << c.detail;
  }
}

TEST(Slots, TheCommitmentIsCheckedBeforeTheWrapIsOpened) {
  // Slot b with a's commitment: b's own secret would open b's wrap, but the commitment refuses
  // it first; a's secret passes the commitment and then fails on the wrap.
  RecoveryFile f;
  const Key32 a = secret_of(1), b = secret_of(2);
  auto slot_a =
      wrap_into_slot(SlotKind::recovery(), UnlockSecret::secret(a), f.made.repository_key, f.id());
  auto slot_b =
      wrap_into_slot(SlotKind::recovery(), UnlockSecret::secret(b), f.made.repository_key, f.id());
  ASSERT_TRUE(slot_a && slot_b);
  // Shows that b's slot opens before it is mixed, so the refusals below come from the mixing.
  EXPECT_TRUE(open_slot(*slot_b, UnlockSecret::secret(b), f.id()));
  Slot mixed = *slot_b;
  mixed.commitment = slot_a->commitment;
  // The record has to move along with the commitment: a's secret reproduces a's commitment only
  // with the salt it was made with.
  mixed.kdf = slot_a->kdf;
  EXPECT_EQ(error_kind(open_slot(mixed, UnlockSecret::secret(b), f.id())), Kind::WrongSecret);
  EXPECT_EQ(error_kind(open_slot(mixed, UnlockSecret::secret(a), f.id())), Kind::WrongSecret);
}

TEST(Slots, AnEditedSlotNoLongerOpens) {
  RecoveryFile f;
  const auto secret = UnlockSecret::secret(f.secret);
  KeyId other_id = f.id();
  other_id[0] ^= 1;
  struct Case {
    const char* what;
    void (*edit)(Slot&);
  } edits[] = {
      {"kind", [](Slot& s) { s.kind = SlotKind::machine(); }},
      {"id", [](Slot& s) { s.id[0] = s.id[0] == 'a' ? 'b' : 'a'; }},
      {"salt", [](Slot& s) { std::get<HkdfKdf>(s.kdf).salt[3] ^= 1; }},
      {"nonce", [](Slot& s) { s.nonce[0] ^= 1; }},
      {"wrapped", [](Slot& s) { s.wrapped[40] ^= 1; }},
      {"commitment", [](Slot& s) { s.commitment[31] ^= 1; }},
  };
  for (const auto& e : edits) {
    Slot slot = f.slot();
    e.edit(slot);
    EXPECT_EQ(error_kind(open_slot(slot, secret, f.id())), Kind::WrongSecret) << e.what;
  }
  // Here the slot is untouched and only the key id passed in differs, so a slot cannot be moved
  // into the file of another key.
  EXPECT_EQ(error_kind(open_slot(f.slot(), secret, other_id)), Kind::WrongSecret) << "key id";
  Slot dated = f.slot();
  // The creation time is not authenticated. Even text that is no date leaves the slot openable, so
  // the field must not be relied on for any decision.
  dated.created_at = "yesterday";
  EXPECT_TRUE(open_slot(dated, secret, f.id()));
}

TEST(Slots, AnEditedPassphraseRecordNoLongerOpens) {
  auto made = new_key_file(SlotKind::passphrase(), UnlockSecret::passphrase(kPassphrase));
  ASSERT_TRUE(made);
  Slot slot = made->key_file.slots[0];
  // Two passes instead of three is still a valid cost, so the derivation runs and arrives at a
  // different key.
  std::get<Argon2idKdf>(slot.kdf).t = 2;
  EXPECT_EQ(
      error_kind(open_slot(slot, UnlockSecret::passphrase(kPassphrase), made->key_file.key_id)),
      Kind::WrongSecret);
}

TEST(Slots, AKeyThatIsNotTheNamedKeyIsInconsistent) {
  RecoveryFile f;
  KeyId wrong = f.id();
  wrong[15] ^= 0x80;
  // Wrapping does not compare the key with the id it is given. The slot therefore unwraps
  // correctly, and only the id derived from the unwrapped key exposes the mismatch, hence
  // Inconsistent and not WrongSecret.
  auto slot = wrap_into_slot(SlotKind::recovery(), UnlockSecret::secret(f.secret),
                             f.made.repository_key, wrong);
  ASSERT_TRUE(slot);
  EXPECT_EQ(error_kind(open_slot(*slot, UnlockSecret::secret(f.secret), wrong)),
            Kind::Inconsistent);
}

TEST(Slots, AddSlotRefusesAFullFileAndAnotherFilesKey) {
  RecoveryFile f;
  KeyFile& kf = f.made.key_file;
  // The file starts with one slot and the loop adds 15, which reaches the limit of 16.
  for (std::uint8_t i = 1; i < 16; ++i)
    ASSERT_TRUE(add_slot(kf, SlotKind::machine(), UnlockSecret::secret(secret_of(i)),
                         f.made.repository_key));
  const KeyFile full = kf;
  EXPECT_EQ(add_slot(kf, SlotKind::machine(), UnlockSecret::secret(f.secret), f.made.repository_key)
                .error()
                .kind,
            Kind::TooManySlots);
  // The file is still full at this point, so getting Inconsistent instead of TooManySlots shows
  // that the key is checked before the count.
  RecoveryFile other;
  EXPECT_EQ(
      add_slot(kf, SlotKind::machine(), UnlockSecret::secret(f.secret), other.made.repository_key)
          .error()
          .kind,
      Kind::Inconsistent);
  // Neither refused call may leave a partial change behind.
  EXPECT_EQ(kf, full);
}

// The same secret, key and id are wrapped twice, so every difference comes from values generated
// anew for each slot.
TEST(Slots, EverySlotIsFreshlySalted) {
  RecoveryFile f;
  auto a = wrap_into_slot(SlotKind::recovery(), UnlockSecret::secret(f.secret),
                          f.made.repository_key, f.id());
  auto b = wrap_into_slot(SlotKind::recovery(), UnlockSecret::secret(f.secret),
                          f.made.repository_key, f.id());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->kdf, b->kdf);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->commitment, b->commitment);
  EXPECT_NE(a->wrapped, b->wrapped);
  EXPECT_EQ(slot_aad(f.id(), a->id, a->kind, a->kdf).size(), 126u);
}

TEST(Slots, UnlockTriesEverySlotAndExplainsWhyNoneOpened) {
  RecoveryFile f;
  KeyFile kf = f.made.key_file;
  const Key32 machine = secret_of(9);
  // The machine slot lands second, after a recovery slot this secret cannot open, so a WrongSecret
  // there must not end the search.
  ASSERT_TRUE(
      add_slot(kf, SlotKind::machine(), UnlockSecret::secret(machine), f.made.repository_key));
  const std::array words = {SlotKind::Tag::Recovery, SlotKind::Tag::Machine};
  auto key = open_any_slot(kf, UnlockSecret::secret(machine), words);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->same_as(f.made.repository_key));

  Slot newer = kf.slots[0];
  newer.kind = SlotKind::from_word("fido2");
  Slot newer_alg = kf.slots[0];
  newer_alg.kdf = OtherKdf{{{"alg", "balloon"}}};
  const std::array pass = {SlotKind::Tag::Passphrase};
  // WrongSecret wins if some slot has both an openable kind and a known record, or if no slot is
  // newer. In the fourth row the machine slot could have been opened, so the secret is to blame;
  // in the last row only passphrases are openable, so the same machine slot does not count and the
  // newer one explains the failure.
  struct Case {
    std::vector<Slot> slots;
    std::span<const SlotKind::Tag> openable;
    Kind why;
  } cases[] = {
      {{kf.slots[0]}, pass, Kind::WrongSecret},  // every slot known, none of this kind
      {{newer}, words, Kind::NewerSlot},         // only a newer build could open it
      {{newer, newer_alg}, words, Kind::NewerSlot},
      {{newer, kf.slots[1]}, words, Kind::WrongSecret},  // an openable slot with a known record
      {{newer, kf.slots[1]}, pass, Kind::NewerSlot},
  };
  for (const auto& c : cases) EXPECT_EQ(no_slot_opened(c.slots, c.openable).kind, c.why);

  // Inconsistent ends the search even when a later slot would open.
  KeyFile mixed = kf;
  // Opens with the machine secret but holds secret_of(5), which does not match the file's key id.
  // It goes in at the front, ahead of the good machine slot.
  auto bad =
      wrap_into_slot(SlotKind::machine(), UnlockSecret::secret(machine), secret_of(5), kf.key_id);
  ASSERT_TRUE(bad);
  mixed.slots.insert(mixed.slots.begin(), *bad);
  EXPECT_EQ(error_kind(open_any_slot(mixed, UnlockSecret::secret(machine), words)),
            Kind::Inconsistent);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
