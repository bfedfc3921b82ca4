// Setting up a backup's encryption and changing its ways in.
//
// Every operation that changes slots loads the key file in writing mode, changes the document
// in memory, and writes it once at the end with save_key_file (one atomic rename), so a refusal
// or failure at any step leaves the key file on the drive, and every way in it holds, as it
// was. A new slot is always added before an old one is removed. Each operation holds the
// folder's key-file lock (lock_key_file) from its load to its write, so operations on one folder
// run one after another and each sees what the one before it wrote. Set-up writes in this order,
// and only after the encryption self-test has passed: this computer's key into the credential
// store (when asked), the drive's key file, this computer's copy; when the key file cannot be
// written the credential-store entry is removed again.
//
// No operation here keeps a key in KeySessions: what unlocks or creates a key returns it, and
// the caller holds it. Passphrases are taken as given (no trimming, case folding or Unicode
// normalisation), borrowed from the caller, who keeps them in wiping memory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/keyfile.hpp"
#include "crypto/mnemonic.hpp"
#include "crypto/secret.hpp"
#include "platform/credential_store.hpp"
#include "util/json/record.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::crypto {

// Bytes of the encryption self-test probe: one full block and a last block of 137 bytes.
inline constexpr std::size_t SELF_TEST_PROBE_LEN = 1'048'713;

struct CreatedRepository {
  util::SecretText recovery_words;  // shown once, kept nowhere
  KeyId key_id{};
  Key32 repository_key;
};

// Sets up encryption for a backup folder that has no key file anywhere: a new repository key
// with a passphrase slot, a recovery slot and, when `keep_unlocked`, a machine slot whose secret
// goes into `store`.
[[nodiscard]] std::expected<CreatedRepository, std::string> create_repository(
    const std::filesystem::path& folder, std::string_view passphrase, bool keep_unlocked,
    platform::CredentialStore& store);

[[nodiscard]] std::expected<Key32, KeyFileError> unlock_with_passphrase(
    const KeyFile& key_file, std::string_view passphrase);

// Why typed recovery words did not unlock: they are not a recovery key, or no slot took them.
struct WordsUnlockError {
  std::variant<RecoveryWordsError, KeyFileError> error;

  // The sentence for the window (it may quote a typed word; never log it).
  util::SecretText text() const;
  // The sentence with any typed word left out, for log lines.
  std::string log_text() const;
  // The sentence for the window with any typed word left out (RecoveryWordsError's form).
  std::string unquoted_text() const;
};

[[nodiscard]] std::expected<Key32, WordsUnlockError> unlock_with_recovery_words(
    const KeyFile& key_file, std::string_view words);

// Replaces every passphrase slot that `current` opens with one slot for `next`.
[[nodiscard]] std::expected<void, std::string> change_passphrase(
    const std::filesystem::path& folder, std::string_view current, std::string_view next);

struct IssuedRecoveryKey {
  util::SecretText recovery_words;
  KeyId key_id{};
  std::string slot_id;                // the new recovery slot
  std::vector<std::string> replaced;  // the recovery slots it replaces
};

// A new recovery key, in two saves so that a person is never left without the words they were
// last shown: this one adds a recovery slot for a new secret while the recovery slots it
// replaces still open, and retire_replaced_recovery_slots removes those once the new words have
// been handed over. Cut short between the two, both sets of words open the backup, and the next
// replacement retires every recovery slot but its own.
[[nodiscard]] std::expected<IssuedRecoveryKey, std::string> issue_new_recovery_key(
    const std::filesystem::path& folder, std::string_view passphrase);

// The second save of a new recovery key: removes the slots it replaces. Does nothing when the
// folder's key file now holds another key or no longer holds the new slot (its words would then
// open nothing and the old ones are all that is left), or when those slots are gone already.
[[nodiscard]] std::expected<void, std::string> retire_replaced_recovery_slots(
    const std::filesystem::path& folder, const IssuedRecoveryKey& issued);

// Removes the slots with `slot_id`, unless that would leave no slot, or only ways in that no
// person can type.
[[nodiscard]] std::expected<void, std::string> forget_slot(const std::filesystem::path& folder,
                                                           std::string_view slot_id);

// One way in as the window lists it. Every text is the drive's, unchecked.
struct SlotSummary {
  std::string id;
  std::string kind;  // "passphrase", "recovery", "machine" or the slot's own word
  std::string created_at;
};

std::vector<SlotSummary> summarize_slots(const std::vector<Slot>& slots);

// A self-test step: opening `sealed` with `key` under `binding` must fail. Gives nothing when it
// does, else the self-test sentence with `failure_text`.
std::optional<std::string> expect_open_to_fail(std::span<const std::uint8_t> sealed,
                                               const Key32& key, std::string_view binding,
                                               std::string_view failure_text);

}  // namespace tuckvault::crypto

namespace tuckvault::json {

// The rows of the key-state reply: {"id", "kind", "createdAt"}.
template <>
struct Record<crypto::SlotSummary> {
  using S = crypto::SlotSummary;
  static constexpr std::string_view name = "SlotSummary";
  static constexpr auto fields = std::tuple{
      field("id", &S::id).required(),
      field("kind", &S::kind).required(),
      field("createdAt", &S::created_at).required(),
  };
};

}  // namespace tuckvault::json
