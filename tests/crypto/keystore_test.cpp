/*
 * Tests how a backup is opened with a secret that this computer keeps in its credential store.
 * MachineFile builds a key file in memory with a recovery and a machine slot and stores the
 * matching secret, and each test then upsets one part: the stored value, the slots or the store
 * itself. The outcomes to keep apart are a key, no entry at all, which is not an error, and an
 * error whose sentence tells the person what to do.
 */
#include "crypto/keystore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/hex.hpp"
#include "crypto/slots.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

using ::testing::HasSubstr;

// A key file with a recovery slot and a machine slot whose secret this computer holds.
struct MachineFile {
  platform::MemoryCredentialStore store;
  Key32 recovery = Key32::random();
  Key32 machine = Key32::random();
  // Must stay below recovery, which it reads while the members are initialised in order of
  // declaration.
  NewKeyFile made = *new_key_file(SlotKind::recovery(), UnlockSecret::secret(recovery));

  MachineFile() {
    // Goes in after the recovery slot, so the machine slot is the last one; a test below relies on
    // that to remove it.
    EXPECT_TRUE(add_slot(made.key_file, SlotKind::machine(), UnlockSecret::secret(machine),
                         made.repository_key));
    EXPECT_TRUE(save_machine_secret(store, made.key_file.key_id, machine));
  }
  const KeyFile& key_file() const { return made.key_file; }
  std::string account() const { return machine_secret_account(key_file().key_id); }
};

// The same sentence for each malformed value. It does not quote what was stored, which may be most
// of a real secret.
const std::string kNotRecognised =
    "This computer's key for the encrypted backup is stored in the credential store in a form "
    "TuckVault does not recognise, so it cannot be used. The backup can still be opened with its "
    "passphrase or recovery key, and turning \"keep unlocked on this computer\" off and on again "
    "will replace it.";

TEST(MachineKey, OpensTheSameKeyAsThePassphraseWould) {
  MachineFile f;
  EXPECT_EQ(f.account(), "repokey_" + encode_hex(f.key_file().key_id));
  // The stored form is 64 lowercase hex digits for the 32 bytes, and reading accepts no other.
  EXPECT_EQ(f.store.get_secret(f.account())->view(), encode_hex(f.machine.bytes()));
  auto key = unlock_with_machine_key(f.store, f.key_file());
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(*key);
  EXPECT_TRUE((*key)->same_as(f.made.repository_key));
}

TEST(MachineKey, NoEntryIsNotAnError) {
  MachineFile f;
  ASSERT_TRUE(delete_machine_secret(f.store, f.key_file().key_id));
  ASSERT_TRUE(delete_machine_secret(f.store, f.key_file().key_id));  // none there: still fine
  auto key = unlock_with_machine_key(f.store, f.key_file());
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
}

TEST(MachineKey, AStoredValueOfAnotherFormIsReportedNotRepaired) {
  MachineFile f;
  const std::string good = encode_hex(f.machine.bytes());
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: uppercase, 63 digits, 65 digits, a space in place of the first digit, and one in
  // place of the 33rd. The last two keep the length at 64, so a check of length alone would let
  // them pass.
  for (const std::string& stored : {upper, good.substr(1), good + "0", " " + good.substr(1),
                                    good.substr(0, 32) + " " + good.substr(33)}) {
    ASSERT_TRUE(f.store.set_secret(f.account(), stored));
    auto key = unlock_with_machine_key(f.store, f.key_file());
    ASSERT_FALSE(key) << stored;
    EXPECT_EQ(key.error(), kNotRecognised);
    // The value must be left exactly as found; unlocking only reads the entry and does not rewrite
    // or delete it.
    EXPECT_EQ(f.store.get_secret(f.account())->view(), stored);
  }
}

TEST(MachineKey, ASecretThatOpensNoSlotSaysWhy) {
  MachineFile f;
  KeyFile without_machine = f.key_file();
  // Takes out the machine slot while its secret stays in the store, as happens when the drive's
  // key file has been replaced.
  without_machine.slots.pop_back();
  auto key = unlock_with_machine_key(f.store, without_machine);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(),
            "This computer has a key for this encrypted backup and it did not open it (That did "
            "not unlock this backup. Check the passphrase or recovery key, and that this is the "
            "drive you set it up on.). The drive's key file has probably been replaced since this "
            "computer was set up for it; unlock it once with the passphrase or recovery key.");

  KeyFile newer = without_machine;
  // The remaining slot becomes one of an unknown kind, so the reason in parentheses changes from a
  // wrong secret to a newer file.
  newer.slots[0].kind = SlotKind::from_word("fido2");
  EXPECT_THAT(unlock_with_machine_key(f.store, newer).error(),
              HasSubstr("(This key file holds a slot written by a newer version of TuckVault."));
}

TEST(MachineKey, AnUnavailableStoreNamesTheAction) {
  MachineFile f;
  f.store.fail_with(util::make_error(util::ErrorCode::unavailable, "the keyring is locked"));
  // Only the action differs between the three calls below; the store's own message goes into the
  // parentheses.
  auto sentence = [](std::string_view action) {
    return "The operating system's credential store is unavailable, so TuckVault could not " +
           std::string(action) +
           " (the keyring is locked). Nothing was changed. On Windows this is Credential "
           "Manager; on Linux it is your login keyring, which has to be unlocked before "
           "TuckVault can use it. Try again once it is available.";
  };
  EXPECT_EQ(save_machine_secret(f.store, f.key_file().key_id, f.machine).error(),
            sentence("save this computer's key for the encrypted backup"));
  EXPECT_EQ(delete_machine_secret(f.store, f.key_file().key_id).error(),
            sentence("remove this computer's key for the encrypted backup"));
  EXPECT_EQ(unlock_with_machine_key(f.store, f.key_file()).error(),
            sentence("read this computer's key for the encrypted backup"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
