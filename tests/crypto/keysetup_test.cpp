/*
 * Takes a backup's key file through its life in a temporary folder: set-up, unlocking, changing
 * the passphrase, replacing the recovery key and removing slots. The fixture supplies the folders
 * and a credential store; set_up() creates a repository, on_drive() decodes the key file it left,
 * and put_on_drive() plants an altered one. Tests then compare slot kinds in file order, try old
 * and new secrets, and match the error sentences a person would see. Several refusals are followed
 * by a look at the folder or the store, since a refused operation must leave nothing half done.
 */
#include "crypto/keysetup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/keyload.hpp"
#include "crypto/keysessions.hpp"
#include "crypto/keystore.hpp"
#include "crypto/labels.hpp"
#include "crypto/slots.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::names_in;
using state::testing::read_file;
using state::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPass = "a passphrase of enough length";
const std::string kOtherPass = "another passphrase entirely";
// The expected text comes from the error type itself, so tests that only care that a secret was
// refused don't break when its wording changes.
const std::string kWrongSecret = KeyFileError::of(KeyFileError::Kind::WrongSecret).text();

// Keeps the order of the slots in the file, so comparing with a list checks positions as well as
// kinds.
std::vector<std::string> kinds(const KeyFile& kf) {
  std::vector<std::string> out;
  for (const Slot& s : kf.slots) out.emplace_back(s.kind.word());
  return out;
}

class KeySetup : public ::testing::Test {
 protected:
  // The order of the members below matters: they are initialised as declared, config_ is built
  // from tmp_, and env_ is given a pointer into config_. Moving env_ above config_ would read a
  // string that does not exist yet.
  KeySetup() : config_(tmp_ / "cfg"), env_("TUCKVAULT_CONFIG_DIR", config_.c_str()) {
    fs::create_directories(folder_);
  }

  CreatedRepository set_up(bool keep_unlocked = false) {
    auto made = create_repository(folder_, kPass, keep_unlocked, store_);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  // Decodes the file afresh on each call, so a test sees what was really written to the drive and
  // not an object left over from before the change.
  KeyFile on_drive() const { return *decode_key_file(read_file(folder_ / KEY_FILE_NAME)); }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void put_on_drive(const KeyFile& kf) const { ASSERT_TRUE(save_key_file(folder_, kf)); }

  state::testing::TempDir tmp_;
  fs::path config_;
  state::testing::ScopedEnv env_;
  fs::path folder_ = tmp_ / "backup";
  platform::MemoryCredentialStore store_;
};

TEST_F(KeySetup, SetUpMakesPassphraseAndRecoverySlotsThatOpenTheKey) {
  CreatedRepository made = set_up();
  const KeyFile kf = on_drive();
  EXPECT_EQ(kinds(kf), (std::vector<std::string>{"passphrase", "recovery"}));
  EXPECT_EQ(kf.key_id, made.key_id);
  // The id can be derived from the key alone, which ties the returned key, the returned id and the
  // id in the file together.
  EXPECT_EQ(derive_key_id(made.repository_key), made.key_id);
  // The copy kept on this computer must match the drive's file byte for byte, not just decode to
  // the same slots.
  EXPECT_EQ(read_file(local_key_copy_path(folder_)), read_file(folder_ / KEY_FILE_NAME));
  // Without keep_unlocked no machine slot is made, so no secret may be left in the credential
  // store either.
  EXPECT_FALSE(store_.get_secret(machine_secret_account(kf.key_id)));

  auto by_words = unlock_with_recovery_words(kf, made.recovery_words.view());
  ASSERT_TRUE(by_words) << by_words.error().log_text();
  EXPECT_TRUE(by_words->same_as(made.repository_key));
  auto by_pass = unlock_with_passphrase(kf, kPass);
  ASSERT_TRUE(by_pass);
  EXPECT_TRUE(by_pass->same_as(made.repository_key));
  EXPECT_EQ(unlock_with_passphrase(kf, kPass + "!").error().text(), kWrongSecret);

  // A second set-up with the same passphrase is still refused: it would make a new key, and files
  // encrypted under the first one would be lost.
  EXPECT_THAT(create_repository(folder_, kPass, false, store_).error(),
              StartsWith("This folder is already set up for encrypted backup (key " +
                         short_key_id(kf.key_id) +
                         "), and its key file is on the backup drive "
                         "itself."));
}

TEST_F(KeySetup, KeepingTheBackupUnlockedAddsAMachineSlotAndItsSecret) {
  CreatedRepository made = set_up(/*keep_unlocked=*/true);
  const KeyFile kf = on_drive();
  EXPECT_EQ(kinds(kf), (std::vector<std::string>{"passphrase", "recovery", "machine"}));
  auto key = unlock_with_machine_key(store_, kf);
  // Two layers are checked: the outer one fails on an error, the inner one is empty when this
  // computer holds no secret for the backup.
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE((*key)->same_as(made.repository_key));
}

TEST_F(KeySetup, SetUpRefusesWhereAKeyFileMayStillExist) {
  // Only this computer's copy: names the copy twice and the folder once.
  CreatedRepository made = set_up();
  fs::remove(folder_ / KEY_FILE_NAME);
  // The .bak has to go too, because on its own it still counts as the drive's key file, as the
  // next step of this test shows.
  fs::remove(folder_ / (std::string(KEY_FILE_NAME) + ".bak"));
  const std::string copy = local_key_copy_path(folder_).string();
  EXPECT_EQ(create_repository(folder_, kPass, false, store_).error(),
            "This folder is already set up for encrypted backup (key " + short_key_id(made.key_id) +
                "), but its key file is not on the backup drive. The copy TuckVault is going by "
                "is the one kept on this computer, at " +
                copy +
                ". Setting it up again would replace that key and make every file encrypted under "
                "it permanently unreadable, so nothing has been changed.\n\nIf the drive holding "
                "those encrypted files is disconnected, or has been given a different drive "
                "letter, reconnect it at " +
                folder_.string() +
                " and try again.\n\nIf this folder really is empty and only happens to have the "
                "same path as an older backup, delete " +
                copy +
                " — that file is the only reason TuckVault treats this folder as encrypted — and "
                "then set up encryption again.");

  // Only a .bak on the drive: that is the drive's key file.
  fs::rename(copy, folder_ / (std::string(KEY_FILE_NAME) + ".bak"));
  // The rename also took away this computer's copy, so the .bak is now the one trace of the key.
  EXPECT_THAT(create_repository(folder_, kPass, false, store_).error(),
              HasSubstr("and its key file is on the backup drive itself"));

  // A key file that cannot be read, and companions of a lost one: the loading errors.
  fs::remove(folder_ / (std::string(KEY_FILE_NAME) + ".bak"));
  // A directory under the key file's name makes reading fail even for a user whom file permissions
  // would not stop.
  fs::create_directories(folder_ / KEY_FILE_NAME);
  EXPECT_THAT(create_repository(folder_, kPass, false, store_).error(),
              HasSubstr("could not be read (Is a directory)"));
  fs::remove(folder_ / KEY_FILE_NAME);
  write_file(folder_ / ".tuckvault-key.json.corrupt-20240101T000000Z", "x");
  EXPECT_THAT(create_repository(folder_, kPass, false, store_).error(),
              HasSubstr("has no encryption key file that can be read, but it does hold "
                        ".tuckvault-key.json.corrupt-20240101T000000Z"));
  // The one entry is the .corrupt file written above, so none of the refusals has added anything
  // to the folder.
  EXPECT_EQ(names_in(folder_).size(), 1u);
}

TEST_F(KeySetup, AShortPassphraseIsRefusedBeforeAnythingIsWritten) {
  // 14 characters is one below the limit. Keeping the backup unlocked is asked for as well, so the
  // refusal has to come before that work too.
  EXPECT_EQ(create_repository(folder_, std::string(14, 'x'), true, store_).error(),
            "A passphrase must be at least 15 characters.");
  EXPECT_TRUE(names_in(folder_).empty());
  EXPECT_FALSE(fs::exists(config_ / "TuckVault" / "keys"));
}

TEST_F(KeySetup, AFailedWriteLeavesNoCredentialBehind) {
  // The credential store refuses: nothing is written.
  store_.fail_with(
      util::make_error(util::ErrorCode::timed_out, "the credential store did not answer"));
  EXPECT_THAT(create_repository(folder_, kPass, true, store_).error(),
              StartsWith("The operating system's credential store is unavailable, so TuckVault "
                         "could not save this computer's key for the encrypted backup (the "
                         "credential store did not answer)."));
  // An empty folder shows the order of the steps: the machine secret is stored first, and the key
  // file is written only once that has worked.
  EXPECT_TRUE(names_in(folder_).empty());
  // Ends the simulated failure, so that the next attempt can fail only because of the folder.
  store_.fail_with(std::nullopt);
  EXPECT_TRUE(store_.accounts().empty());

  // The key file cannot be written: the machine secret stored just before is removed again.
  const fs::path gone = tmp_ / "unplugged";
  // This folder was never created. The secret is stored successfully, then the write fails, and
  // the set-up has to undo the first step itself.
  EXPECT_THAT(create_repository(gone, kPass, true, store_).error(),
              StartsWith("The encryption key file could not be written to " +
                         (gone / KEY_FILE_NAME).string()));
  EXPECT_TRUE(store_.accounts().empty());
  // The copy on this computer must not appear either, since it alone would make a later set-up at
  // this path refuse.
  EXPECT_FALSE(fs::exists(local_key_copy_path(gone)));
}

TEST_F(KeySetup, TheSelfTestRefusesAProbeThatOpensWhereItMustNot) {
  const Key32 key = Key32::random();
  const KeyId id = derive_key_id(key);
  std::vector<std::uint8_t> probe(SELF_TEST_PROBE_LEN, 0x5a), sealed;
  ASSERT_TRUE(encrypt_bytes(probe, sealed, key, id, labels::SELF_TEST_PROBE));
  EXPECT_EQ(sealed.size(), ENCRYPTED_HEADER_LEN + SELF_TEST_PROBE_LEN + 2 * TAG_LEN);  // 2 blocks
  // The function returns a complaint, or nothing when the probe stays shut as it must.
  // EXPECT_FALSE therefore means that opening failed: here because of another label, on the next
  // line because of another key.
  EXPECT_FALSE(expect_open_to_fail(sealed, key, labels::SELF_TEST_OTHER, "t"));
  EXPECT_FALSE(expect_open_to_fail(sealed, Key32::random(), labels::SELF_TEST_PROBE, "t"));
  // Key, id and label all match here, so the probe opens and the complaint appears, with the last
  // argument placed in its parentheses.
  EXPECT_EQ(expect_open_to_fail(sealed, key, labels::SELF_TEST_PROBE, "what went wrong"),
            "TuckVault's encryption self-test failed on this computer, so no encryption key was "
            "written and nothing was changed (what went wrong). This build cannot encrypt and "
            "decrypt reliably, and setting up encryption with it would produce a backup that "
            "cannot be restored. Please report this.");
}

TEST_F(KeySetup, UnlockingExplainsWhatDidNotWork) {
  CreatedRepository made = set_up();
  const KeyFile kf = on_drive();
  // Real words of another backup: the check byte passes, no slot opens.
  const Key32 other = Key32::random();
  EXPECT_EQ(std::string(unlock_with_recovery_words(kf, recovery_words_from_secret(other).view())
                            .error()
                            .text()
                            .view()),
            kWrongSecret);
  // The number of words is checked before any slot is tried, so the error speaks of the words and
  // not of a wrong secret.
  EXPECT_THAT(std::string(unlock_with_recovery_words(kf, "one two").error().text().view()),
              StartsWith("A recovery key is 24 words, and this is 2."));

  KeyFile newer = kf;
  // With every slot of an unknown kind there is nothing this version can try, so the answer is
  // that the file is newer, not that the passphrase is wrong.
  for (Slot& s : newer.slots) s.kind = SlotKind::from_word("fido2");
  EXPECT_EQ(unlock_with_passphrase(newer, kPass).error().kind, KeyFileError::Kind::NewerSlot);
  KeyFile one_newer = kf;
  // Slot 1 is the recovery slot. The passphrase slot is still a known kind and was tried, so a
  // wrong passphrase is reported as such despite the unknown slot beside it.
  one_newer.slots[1].kind = SlotKind::from_word("fido2");
  EXPECT_EQ(unlock_with_passphrase(one_newer, kPass + "?").error().kind,
            KeyFileError::Kind::WrongSecret);
}

TEST_F(KeySetup, ChangingThePassphraseReplacesEverySlotItOpens) {
  CreatedRepository made = set_up();
  KeyFile kf = on_drive();
  // Adds a second slot for the same passphrase. The file then holds kPass at 0, recovery at 1,
  // kPass at 2 and kOtherPass at 3.
  ASSERT_TRUE(
      add_slot(kf, SlotKind::passphrase(), UnlockSecret::passphrase(kPass), made.repository_key));
  ASSERT_TRUE(add_slot(kf, SlotKind::passphrase(), UnlockSecret::passphrase(kOtherPass),
                       made.repository_key));
  put_on_drive(kf);
  // Taken before the change, because the positions shift once slots are removed.
  const std::string recovery_id = kf.slots[1].id, other_id = kf.slots[3].id;

  EXPECT_EQ(change_passphrase(folder_, "not the passphrase", "a brand new passphrase").error(),
            kWrongSecret);
  ASSERT_TRUE(change_passphrase(folder_, kPass, "a brand new passphrase"));
  const KeyFile changed = on_drive();
  // Slots 0 and 2 both opened with the old passphrase and are gone; 1 and 3 move up to 0 and 1,
  // and the new slot is appended. Leaving either old slot would let the old passphrase keep
  // working.
  EXPECT_EQ(kinds(changed), (std::vector<std::string>{"recovery", "passphrase", "passphrase"}));
  EXPECT_EQ(changed.slots[0].id, recovery_id);
  // The other passphrase's slot survives, since the old passphrase did not open it.
  EXPECT_EQ(changed.slots[1].id, other_id);
  EXPECT_EQ(unlock_with_passphrase(changed, kPass).error().text(), kWrongSecret);
  EXPECT_TRUE(unlock_with_passphrase(changed, "a brand new passphrase"));
  EXPECT_EQ(read_file(local_key_copy_path(folder_)), read_file(folder_ / KEY_FILE_NAME));
}

TEST_F(KeySetup, AFullKeyFileRefusesANewPassphraseAndStaysAsItWas) {
  CreatedRepository made = set_up();
  KeyFile kf = on_drive();
  // Set-up leaves two slots, so the loop adds 14 machine slots to reach the limit of 16.
  while (kf.slots.size() < MAX_SLOTS) {
    const Key32 secret = Key32::random();
    ASSERT_TRUE(
        add_slot(kf, SlotKind::machine(), UnlockSecret::secret(secret), made.repository_key));
  }
  put_on_drive(kf);
  const std::string before = read_file(folder_ / KEY_FILE_NAME);
  // The result would have been 16 slots again, but the new slot has to fit while the old one is
  // still there, so a full file is refused.
  EXPECT_EQ(change_passphrase(folder_, kPass, "a brand new passphrase").error(),
            "A key file may hold at most 16 ways in.");
  EXPECT_EQ(read_file(folder_ / KEY_FILE_NAME), before);
}

TEST_F(KeySetup, ANewRecoveryKeyReplacesTheOldOne) {
  CreatedRepository made = set_up(/*keep_unlocked=*/true);
  EXPECT_EQ(issue_new_recovery_key(folder_, "wrong passphrase!!").error(), kWrongSecret);
  // Only adds a slot. Retiring the old one is a separate call, so that a crash or a cancelled
  // dialog in between cannot leave a person without working words.
  auto issued = issue_new_recovery_key(folder_, kPass);
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(issued->key_id, made.key_id);
  // Until the new words are handed over, the old ones open too.
  EXPECT_EQ(kinds(on_drive()),
            (std::vector<std::string>{"passphrase", "recovery", "machine", "recovery"}));
  EXPECT_TRUE(unlock_with_recovery_words(on_drive(), made.recovery_words.view()));
  // Removes the recovery slots other than the one just issued: of passphrase, recovery, machine,
  // recovery, the second goes and the rest keep their order.
  ASSERT_TRUE(retire_replaced_recovery_slots(folder_, *issued));
  const KeyFile kf = on_drive();
  EXPECT_EQ(kinds(kf), (std::vector<std::string>{"passphrase", "machine", "recovery"}));
  EXPECT_EQ(
      std::string(unlock_with_recovery_words(kf, made.recovery_words.view()).error().text().view()),
      kWrongSecret);
  auto key = unlock_with_recovery_words(kf, issued->recovery_words.view());
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->same_as(made.repository_key));

  // A replacement whose new slot has gone meanwhile retires nothing: its words open nothing.
  auto later = issue_new_recovery_key(folder_, kPass);
  ASSERT_TRUE(later);
  ASSERT_TRUE(forget_slot(folder_, later->slot_id));
  // Reports success but must remove nothing. Dropping the older recovery slot here would leave
  // neither set of words able to open the backup.
  ASSERT_TRUE(retire_replaced_recovery_slots(folder_, *later));
  EXPECT_TRUE(unlock_with_recovery_words(on_drive(), issued->recovery_words.view()));
}

TEST_F(KeySetup, ForgettingASlotKeepsAWayInThatAPersonCanType) {
  CreatedRepository made = set_up(/*keep_unlocked=*/true);
  const KeyFile kf = on_drive();
  const std::string passphrase_id = kf.slots[0].id, recovery_id = kf.slots[1].id,
                    machine_id = kf.slots[2].id;
  EXPECT_EQ(forget_slot(folder_, "no-such-slot").error(),
            "The key file is not readable: no slot with id no-such-slot");
  ASSERT_TRUE(forget_slot(folder_, passphrase_id));  // the recovery key remains
  const std::string person_can_type =
      "Removing this would leave no way into this backup that a person can type in — only a key "
      "held for you by this computer.";
  // What would remain is the machine slot alone, which is lost together with this computer, so the
  // recovery slot must stay.
  EXPECT_THAT(forget_slot(folder_, recovery_id).error(), StartsWith(person_can_type));
  ASSERT_TRUE(forget_slot(folder_, machine_id));
  EXPECT_EQ(kinds(on_drive()), (std::vector<std::string>{"recovery"}));
  // Now the recovery slot is the last of all, which gets a different message from the case where a
  // machine slot would remain.
  EXPECT_EQ(forget_slot(folder_, recovery_id).error(),
            KeyFileError::of(KeyFileError::Kind::LastWayIn).text());

  // With only machine slots in the file, the refusal comes before the id is looked up.
  KeyFile machine_only = on_drive();
  const Key32 secret = Key32::random();
  ASSERT_TRUE(add_slot(machine_only, SlotKind::machine(), UnlockSecret::secret(secret),
                       made.repository_key));
  // The recovery slot sits at index 0, so erasing it leaves the machine slot alone. The file is
  // built by hand because forget_slot refuses to produce one like it.
  machine_only.slots.erase(machine_only.slots.begin());
  put_on_drive(machine_only);
  EXPECT_THAT(forget_slot(folder_, "no-such-slot").error(), StartsWith(person_can_type));
}

TEST_F(KeySetup, NoChangeIsMadeFromThisComputersCopyOrWithoutAKeyFile) {
  EXPECT_EQ(change_passphrase(folder_, kPass, kOtherPass).error(),
            "This backup folder (" + folder_.string() +
                ") is not set up for encryption, so there is no encryption key to change. Set up "
                "encryption for this backup first.");
  set_up();
  fs::remove(folder_ / KEY_FILE_NAME);
  fs::remove(folder_ / (std::string(KEY_FILE_NAME) + ".bak"));
  const std::string refused =
      "The encryption key file on the backup drive could not be read, so TuckVault opened this "
      "backup with the copy kept on this computer.";
  EXPECT_THAT(change_passphrase(folder_, kPass, kOtherPass).error(), StartsWith(refused));
  EXPECT_THAT(issue_new_recovery_key(folder_, kPass).error(), StartsWith(refused));
  // No slot has the id "x", yet the error is about the copy: where the key file came from is
  // checked before the slot is looked for.
  EXPECT_THAT(forget_slot(folder_, "x").error(), StartsWith(refused));
  // A refused change must not write this computer's copy back to the drive.
  EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(KeySetup, SlotSummariesKeepFileOrderAndOtherWords) {
  KeyFile kf;
  Slot a, b;
  a.id = "a";
  a.created_at = "t1";
  b.id = "b";
  b.kind = SlotKind::from_word("fido2");
  b.created_at = "t2";
  kf.slots = {a, b};
  // Slot a never had its kind set and shows that a new Slot counts as a passphrase slot. The
  // unknown word fido2 has to come through unchanged, not be dropped or replaced.
  EXPECT_EQ(json::write_compact(summarize_slots(kf.slots)),
            R"([{"id":"a","kind":"passphrase","createdAt":"t1"},)"
            R"({"id":"b","kind":"fido2","createdAt":"t2"}])");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
