/*
 * Creates a backup folder's encryption key and changes the ways of unlocking it, each way being
 * one slot in the folder's key file that opens the same repository key. An operation that writes
 * takes the folder's key-file lock, loads the file in writing mode, edits the slots in memory and
 * ends in save_key_file, so a step that fails earlier returns without saving its edits. Unlocking
 * works on a key file the caller has already loaded and hands the key back without registering it
 * in KeySessions. Replacing a recovery key takes two calls in order: issue_new_recovery_key adds
 * the new slot, and retire_replaced_recovery_slots later removes the old ones using the record the
 * first call returned.
 */
#include "crypto/keysetup.hpp"

#include <algorithm>
#include <array>

#include "crypto/keyload.hpp"
#include "crypto/keysessions.hpp"
#include "crypto/keystore.hpp"
#include "crypto/labels.hpp"
#include "crypto/slots.hpp"

namespace tuckvault::crypto {

namespace fs = std::filesystem;

namespace {

using Tag = SlotKind::Tag;
constexpr std::array kPassphraseOpenable = {Tag::Passphrase};
// Recovery words decode to a 32-byte secret, the same form a machine slot is sealed with, so that
// secret is tried against both kinds.
constexpr std::array kWordsOpenable = {Tag::Recovery, Tag::Machine};

// The probe's generator (the 32-bit LCG of Numerical Recipes) starts here in every build.
constexpr std::uint32_t kProbeSeed = 0x5456'4B31;

// Builds the same pseudo-random bytes on every run, so a self-test failure can be reproduced. The
// first step from the seed gives state 1,049,578,204, whose top byte is 62, and that is the first
// probe byte.
std::vector<std::uint8_t> self_test_probe() {
  std::vector<std::uint8_t> probe(SELF_TEST_PROBE_LEN);
  std::uint32_t state = kProbeSeed;
  for (std::uint8_t& byte : probe) {
    // The arithmetic relies on unsigned 32-bit wrap-around. The top byte is taken because the low
    // bits of such a generator repeat quickly: with an odd multiplier and an odd increment, the
    // lowest bit simply flips at each step.
    state = state * 1'664'525u + 1'013'904'223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return probe;
}

// The wording promises that no key was written, so this sentence is only true while the self-test
// runs before anything is saved.
std::string self_test_sentence(std::string_view failure) {
  return "TuckVault's encryption self-test failed on this computer, so no encryption key was "
         "written and nothing was changed (" +
         std::string(failure) +
         "). This build cannot encrypt and decrypt reliably, and setting up encryption with it "
         "would produce a backup that cannot be restored. Please report this.";
}

// Seals a probe under the new key and opens it again; then it must not open under another
// binding or another key. A build whose cipher or binding is broken stops here, before it
// writes a key file that would make unrestorable backups.
std::optional<std::string> run_self_test(const Key32& key, const KeyId& key_id) {
  const std::vector<std::uint8_t> probe = self_test_probe();
  std::vector<std::uint8_t> sealed;
  if (auto ok = encrypt_bytes(probe, sealed, key, key_id, labels::SELF_TEST_PROBE); !ok)
    return self_test_sentence("the probe could not be encrypted: " + ok.error().text());
  std::vector<std::uint8_t> opened;
  if (auto ok = decrypt_bytes(BLOCK_SIZE, sealed, opened, key, labels::SELF_TEST_PROBE); !ok)
    return self_test_sentence("the probe could not be decrypted: " + ok.error().text());
  // Decryption that reports success is not enough; the bytes themselves must match, or a cipher
  // that garbles data without an error would pass.
  if (opened != probe)
    return self_test_sentence("the probe came back different from how it went in");
  // Here the key is right and only the binding differs, while the last check keeps the binding and
  // changes only the key. Varying one thing at a time lets the failure text name which protection
  // is broken.
  if (auto failed = expect_open_to_fail(sealed, key, labels::SELF_TEST_OTHER,
                                        "a file opened under a path it was not encrypted for, so "
                                        "the path binding is not working"))
    return failed;
  const Key32 other = Key32::random();
  return expect_open_to_fail(sealed, other, labels::SELF_TEST_PROBE,
                             "a file opened under the wrong repository key");
}

// The refusals of set-up when the folder already has a key.
std::string already_set_up(const LoadedKeyFile& loaded, const fs::path& folder) {
  // Two wordings are needed because the way out differs: with the key on the drive the user must
  // move the files away, while with only this computer's copy the drive may just be disconnected,
  // or the copy may be left over from an older backup at the same path.
  const std::string key = short_key_id(loaded.key_file.key_id);
  if (!loaded.from_local_copy)
    return "This folder is already set up for encrypted backup (key " + key +
           "), and its key file is on the backup drive itself. Setting it up again would replace "
           "that key and make every encrypted file already in this folder permanently "
           "unreadable, so nothing has been changed. To start over with a new key, move what is "
           "in this folder somewhere else first — once the key is replaced, nothing can open "
           "what is there now.";
  const std::string copy = local_key_copy_path(folder).string();
  return "This folder is already set up for encrypted backup (key " + key +
         "), but its key file is not on the backup drive. The copy TuckVault is going by is the "
         "one kept on this computer, at " +
         copy +
         ". Setting it up again would replace that key and make every file encrypted under it "
         "permanently unreadable, so nothing has been changed.\n\nIf the drive holding those "
         "encrypted files is disconnected, or has been given a different drive letter, "
         "reconnect it at " +
         folder.string() +
         " and try again.\n\nIf this folder really is empty and only happens to have the same "
         "path as an older backup, delete " +
         copy +
         " — that file is the only reason TuckVault treats this folder as encrypted — and then "
         "set up encryption again.";
}

// The shared beginning of every change: the drive's own key file, in writing mode.
std::expected<KeyFile, std::string> key_file_to_change(const fs::path& folder) {
  // The caller must already hold the folder's key-file lock, because a writing-mode load may
  // settle leftover temporaries and rewrite companion files.
  auto loaded = load_key_file(folder, LoadMode::writing);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The outer value says whether loading worked, the inner one whether a key file exists; an
  // unencrypted folder loads successfully but has nothing to change.
  if (!*loaded)
    return std::unexpected("This backup folder (" + folder.string() +
                           ") is not set up for encryption, so there is no encryption key to "
                           "change. Set up encryption for this backup first.");
  return refuse_changes_from_local_copy(std::move(**loaded));
}

// Removes every slot with `id`; refused when no slot has it or when it is the last slot.
std::expected<void, KeyFileError> remove_slots_with_id(KeyFile& key_file, std::string_view id) {
  auto has_id = [&](const Slot& s) { return s.id == id; };
  // An unknown id is reported before the size is looked at, so a wrong id on a one-slot file gives
  // "no slot with id" and not the last-way-in refusal.
  if (std::none_of(key_file.slots.begin(), key_file.slots.end(), has_id))
    return std::unexpected(KeyFileError::unreadable("no slot with id " + std::string(id)));
  if (key_file.slots.size() == 1)
    return std::unexpected(KeyFileError::of(KeyFileError::Kind::LastWayIn));
  std::erase_if(key_file.slots, has_id);
  return {};
}

// Stops at the first id that fails, leaving earlier removals in the in-memory key file; callers
// must then return without saving it. Each id may be listed once only, since a repeat finds its
// slot already gone.
std::expected<void, std::string> remove_all(KeyFile& key_file,
                                            const std::vector<std::string>& ids) {
  for (const std::string& id : ids)
    if (auto ok = remove_slots_with_id(key_file, id); !ok)
      return std::unexpected(key_error_text(ok.error()));
  return {};
}

std::vector<std::string> ids_of_kind(const KeyFile& key_file, Tag tag) {
  std::vector<std::string> ids;
  for (const Slot& slot : key_file.slots)
    if (slot.kind.tag() == tag) ids.push_back(slot.id);
  return ids;
}

}  // namespace

// None means the check passed. Any decryption error counts as the expected refusal, so the result
// means something only after the same sealed bytes have opened under the right key and binding, as
// run_self_test arranges.
std::optional<std::string> expect_open_to_fail(std::span<const std::uint8_t> sealed,
                                               const Key32& key, std::string_view binding,
                                               std::string_view failure_text) {
  std::vector<std::uint8_t> opened;
  if (!decrypt_bytes(BLOCK_SIZE, sealed, opened, key, binding)) return std::nullopt;
  return self_test_sentence(failure_text);
}

std::expected<CreatedRepository, std::string> create_repository(const fs::path& folder,
                                                                std::string_view passphrase,
                                                                bool keep_unlocked,
                                                                platform::CredentialStore& store) {
  // Held until the function returns, so the "no key file yet" answer from the load still holds
  // when the new file is saved.
  const KeyFileLock locked = lock_key_file(folder);
  // A key file that cannot be read is an error here, never "none": encryption is never set up
  // over a key that may still open the files in this folder.
  auto loaded = load_key_file(folder, LoadMode::writing);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::unexpected(already_set_up(**loaded, folder));

  auto made = new_key_file(SlotKind::passphrase(), UnlockSecret::passphrase(passphrase));
  if (!made) return std::unexpected(key_error_text(made.error()));
  // Both names refer into `made`, so it must stay intact until the return statement, where the
  // repository key is finally moved out.
  KeyFile& key_file = made->key_file;
  const Key32& key = made->repository_key;

  const Key32 recovery_secret = Key32::random();
  if (auto ok =
          add_slot(key_file, SlotKind::recovery(), UnlockSecret::secret(recovery_secret), key);
      !ok)
    return std::unexpected(key_error_text(ok.error()));
  // Doubles as the flag for the credential-store steps below: it is empty unless keep_unlocked
  // asked for a machine slot.
  std::optional<Key32> machine_secret;
  if (keep_unlocked) {
    machine_secret = Key32::random();
    if (auto ok =
            add_slot(key_file, SlotKind::machine(), UnlockSecret::secret(*machine_secret), key);
        !ok)
      return std::unexpected(key_error_text(ok.error()));
  }

  // Runs before the credential store and the drive are touched, so a failed self-test leaves no
  // new key behind in either.
  if (auto failed = run_self_test(key, key_file.key_id)) return std::unexpected(std::move(*failed));

  // The credential store goes first: if it refuses, set-up ends with no key file. The other order
  // could leave the folder set up with a machine slot whose secret was stored nowhere.
  if (machine_secret)
    if (auto ok = save_machine_secret(store, key_file.key_id, *machine_secret); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = save_key_file(folder, key_file); !ok) {
    // No credential-store entry may outlive a set-up that wrote no key file.
    if (machine_secret) (void)delete_machine_secret(store, key_file.key_id);
    // The user gets the save error even when the clean-up above fails, as its result is discarded.
    return std::unexpected(std::move(ok.error()));
  }
  // The recovery secret leaves this function only as these words; the key file holds a slot sealed
  // with it, not the words themselves.
  return CreatedRepository{recovery_words_from_secret(recovery_secret), key_file.key_id,
                           std::move(made->repository_key)};
}

std::expected<Key32, KeyFileError> unlock_with_passphrase(const KeyFile& key_file,
                                                          std::string_view passphrase) {
  return open_any_slot(key_file, UnlockSecret::passphrase(passphrase), kPassphraseOpenable);
}

// Only an error in the words themselves has separate texts for display, for the log and without
// quotes; a key-file error reads the same in all three. Wrapping it in SecretText here gives both
// branches one return type.
util::SecretText WordsUnlockError::text() const {
  if (const auto* words = std::get_if<RecoveryWordsError>(&error)) return words->text();
  return util::SecretText(key_error_text(std::get<KeyFileError>(error)));
}

std::string WordsUnlockError::log_text() const {
  if (const auto* words = std::get_if<RecoveryWordsError>(&error)) return words->log_text();
  return key_error_text(std::get<KeyFileError>(error));
}

std::string WordsUnlockError::unquoted_text() const {
  if (const auto* words = std::get_if<RecoveryWordsError>(&error)) return words->unquoted_text();
  return key_error_text(std::get<KeyFileError>(error));
}

std::expected<Key32, WordsUnlockError> unlock_with_recovery_words(const KeyFile& key_file,
                                                                  std::string_view words) {
  // Words that do not decode fail here with their own error, before any slot is tried, so a typing
  // mistake is told apart from valid words that open nothing.
  auto secret = recovery_secret_from_words(words);
  if (!secret) return std::unexpected(WordsUnlockError{std::move(secret.error())});
  auto key = open_any_slot(key_file, UnlockSecret::secret(*secret), kWordsOpenable);
  if (!key) return std::unexpected(WordsUnlockError{key.error()});
  // The two results have different error types, so the key has to be moved out explicitly rather
  // than returning `key` as it is.
  return std::move(*key);
}

// With slots P1 (opened by the current passphrase), P2 (another passphrase) and R (recovery),
// adding P3 gives P1, P2, R, P3, and removing P1 leaves P2, R, P3. The repository key stays the
// same, so files already encrypted still open.
std::expected<void, std::string> change_passphrase(const fs::path& folder, std::string_view current,
                                                   std::string_view next) {
  const KeyFileLock locked = lock_key_file(folder);
  auto key_file = key_file_to_change(folder);
  if (!key_file) return std::unexpected(std::move(key_file.error()));

  // Every passphrase slot that the current passphrase opens is replaced; passphrase slots of
  // other passphrases stay.
  std::optional<Key32> key;
  std::vector<std::string> opened;
  for (const Slot& slot : key_file->slots) {
    if (slot.kind.tag() != Tag::Passphrase) continue;
    auto found = open_slot(slot, UnlockSecret::passphrase(current), key_file->key_id);
    if (!found) {
      // An inconsistent slot ends the whole change, while any other failure is taken to mean that
      // this slot belongs to another passphrase and the search goes on.
      if (found.error().kind == KeyFileError::Kind::Inconsistent)
        return std::unexpected(key_error_text(found.error()));
      continue;
    }
    opened.push_back(slot.id);
    if (!key) key = std::move(*found);  // later keys wipe themselves here
  }
  if (!key)
    return std::unexpected(key_error_text(no_slot_opened(key_file->slots, kPassphraseOpenable)));

  // Adding comes before removing: if the current passphrase's slot is the only one, the file then
  // has two slots and remove_slots_with_id does not refuse it as the last way in. It also comes
  // after the loop, because growing the slot list would invalidate the iteration.
  if (auto ok = add_slot(*key_file, SlotKind::passphrase(), UnlockSecret::passphrase(next), *key);
      !ok)
    return std::unexpected(key_error_text(ok.error()));
  if (auto ok = remove_all(*key_file, opened); !ok) return ok;
  return save_key_file(folder, *key_file);
}

std::expected<IssuedRecoveryKey, std::string> issue_new_recovery_key(const fs::path& folder,
                                                                     std::string_view passphrase) {
  const KeyFileLock locked = lock_key_file(folder);
  auto key_file = key_file_to_change(folder);
  if (!key_file) return std::unexpected(std::move(key_file.error()));
  auto key = unlock_with_passphrase(*key_file, passphrase);
  if (!key) return std::unexpected(key_error_text(key.error()));

  // Collected before the new slot is added; otherwise the new recovery slot would be listed among
  // those to retire.
  std::vector<std::string> old_ids = ids_of_kind(*key_file, Tag::Recovery);
  const Key32 secret = Key32::random();
  if (auto ok = add_slot(*key_file, SlotKind::recovery(), UnlockSecret::secret(secret), *key); !ok)
    return std::unexpected(key_error_text(ok.error()));
  // Saved before the words are handed back, so the user is never shown words whose slot failed to
  // reach the drive. The old recovery slots are still in the file and keep working until they are
  // retired.
  if (auto ok = save_key_file(folder, *key_file); !ok)
    return std::unexpected(std::move(ok.error()));
  // Taking the last slot's id relies on add_slot appending at the end.
  return IssuedRecoveryKey{recovery_words_from_secret(secret), key_file->key_id,
                           key_file->slots.back().id, std::move(old_ids)};
}

std::expected<void, std::string> retire_replaced_recovery_slots(const fs::path& folder,
                                                                const IssuedRecoveryKey& issued) {
  const KeyFileLock locked = lock_key_file(folder);
  auto key_file = key_file_to_change(folder);
  if (!key_file) return std::unexpected(std::move(key_file.error()));
  auto has_id = [&](std::string_view id) {
    return std::ranges::any_of(key_file->slots, [id](const Slot& s) { return s.id == id; });
  };
  // The lock was released between issuing and retiring, so the file may have changed since. If it
  // now has another key, or the new slot is gone, the old slots are kept and the call still
  // succeeds, because removing them could take away the only recovery words that work.
  if (key_file->key_id != issued.key_id || !has_id(issued.slot_id)) return {};
  // Ids already gone are filtered out because remove_all fails on a missing one. A repeated call
  // therefore finds nothing left and succeeds without writing the file again.
  std::vector<std::string> still_there;
  for (const std::string& id : issued.replaced)
    if (has_id(id)) still_there.push_back(id);
  if (still_there.empty()) return {};
  if (auto ok = remove_all(*key_file, still_there); !ok) return ok;
  return save_key_file(folder, *key_file);
}

std::expected<void, std::string> forget_slot(const fs::path& folder, std::string_view slot_id) {
  const KeyFileLock locked = lock_key_file(folder);
  auto key_file = key_file_to_change(folder);
  if (!key_file) return std::unexpected(std::move(key_file.error()));

  // Looks at what would remain after the removal. With one passphrase and one machine slot,
  // forgetting the passphrase leaves others true and typable false, which is refused; forgetting
  // the machine slot leaves typable true and goes ahead.
  bool others = false, typable = false;
  for (const Slot& slot : key_file->slots) {
    if (slot.id == slot_id) continue;
    others = true;
    typable = typable || slot.kind.tag() == Tag::Passphrase || slot.kind.tag() == Tag::Recovery;
  }
  // When no other slot remains, this test is passed over so that remove_slots_with_id gives its
  // own last-way-in refusal.
  if (others && !typable)
    return std::unexpected(
        "Removing this would leave no way into this backup that a person can type in — only a "
        "key held for you by this computer. If this computer's credential store is ever reset, "
        "by a reinstall, a new user profile or a cleared login keyring, every encrypted file in "
        "this backup would become permanently unreadable, and no copy of that key exists "
        "anywhere else. Nothing has been changed. Add a passphrase or a new recovery key first, "
        "then remove this one.");
  if (auto ok = remove_slots_with_id(*key_file, slot_id); !ok)
    return std::unexpected(key_error_text(ok.error()));
  // Only the key file changes here; no credential store is passed in, so forgetting a machine slot
  // does not delete the secret stored for it.
  return save_key_file(folder, *key_file);
}

// Rows keep the file's slot order and carry just the id, kind and creation time, so nothing of the
// sealed key goes along with them.
std::vector<SlotSummary> summarize_slots(const std::vector<Slot>& slots) {
  std::vector<SlotSummary> rows;
  rows.reserve(slots.size());
  for (const Slot& slot : slots)
    rows.push_back({slot.id, std::string(slot.kind.word()), slot.created_at});
  return rows;
}

}  // namespace tuckvault::crypto
