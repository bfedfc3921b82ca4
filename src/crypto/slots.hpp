// Key slots: the repository key wrapped under a key derived from one secret.
//
// A slot is opened in three proofs, each before the next step may run:
//   1. the commitment, derived from the secret, must match the slot's (compared in constant
//      time): a wrong secret is refused before anything is decrypted;
//   2. the AES-256-GCM wrap must authenticate under associated data that binds it to the slot's
//      id, kind and key-derivation record and to the key file's key id, so a slot edited or
//      moved into another key file does not open;
//   3. the key found must derive the key id the key file names.
//
// Derivations:
//   passphrase slot:          KEK = Argon2id(v 19, m, t, p, passphrase bytes, salt)
//   recovery / machine slot:  KEK = HKDF-SHA-256(salt, 32-byte secret, SLOT_KEK)
//   then, for every slot:     commitment = HKDF(salt, KEK, SLOT_COMMIT)
//                             wrap key   = HKDF(salt, KEK, SLOT_WRAP)
// New passphrase slots use 64 MiB, 3 passes and 4 lanes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/keyfile.hpp"
#include "crypto/secret.hpp"

namespace tuckvault::crypto {

inline constexpr std::size_t MIN_PASSPHRASE_CHARS = 15;

// Parameters of every new passphrase slot.
inline constexpr std::uint32_t ARGON2_VERSION = 19;
inline constexpr std::uint32_t ARGON2_MEMORY_KIB = 65536;
inline constexpr std::uint32_t ARGON2_PASSES = 3;
inline constexpr std::uint32_t ARGON2_LANES = 4;

// What a caller offers to make or open a slot: a passphrase (its UTF-8 bytes exactly as given)
// or a 32-byte secret (the recovery secret or this computer's secret). It only borrows the
// secret; the owner keeps it in a wiping type and lets it go.
class UnlockSecret {
 public:
  static UnlockSecret passphrase(std::string_view text) { return UnlockSecret(text); }
  static UnlockSecret secret(const Key32& secret) { return UnlockSecret(&secret); }

  bool is_passphrase() const { return std::holds_alternative<std::string_view>(v_); }
  std::string_view passphrase_text() const { return std::get<std::string_view>(v_); }
  const Key32& secret_bytes() const { return *std::get<const Key32*>(v_); }

 private:
  explicit UnlockSecret(std::variant<std::string_view, const Key32*> v) : v_(v) {}
  std::variant<std::string_view, const Key32*> v_;
};

struct SlotKeys {
  std::array<std::uint8_t, COMMITMENT_LEN> commitment{};
  Key32 wrap_key;
};

// The KEK of a slot's record for a secret: NewerSlot for another "alg", SecretDoesNotFitSlot
// when the secret is of the other kind, Unreadable when the Argon2id record cannot be used.
[[nodiscard]] std::expected<Key32, KeyFileError> derive_slot_kek(const Kdf& kdf, const UnlockSecret& secret);

// The commitment and the wrap key of a KEK under the slot's salt.
SlotKeys derive_slot_keys(const Key32& kek, std::span<const std::uint8_t, KDF_SALT_LEN> salt);

// The associated data of a slot's wrap. Only for the three known kinds and the two known
// records: callers refuse the others first (NewerSlot, SlotNeedsOtherSecret).
std::vector<std::uint8_t> slot_aad(const KeyId& key_id, std::string_view slot_id,
                                   const SlotKind& kind, const Kdf& kdf);

// A new slot of `kind` for `secret`, wrapping `repository_key` for the key file `key_id`.
[[nodiscard]] std::expected<Slot, KeyFileError> wrap_into_slot(const SlotKind& kind, const UnlockSecret& secret,
                                                 const Key32& repository_key, const KeyId& key_id);

// The repository key in `slot`, proved to be the key `key_id` names.
[[nodiscard]] std::expected<Key32, KeyFileError> open_slot(const Slot& slot, const UnlockSecret& secret,
                                             const KeyId& key_id);

// Appends a new slot; on failure the key file is left as it was.
[[nodiscard]] std::expected<void, KeyFileError> add_slot(KeyFile& key_file, const SlotKind& kind,
                                           const UnlockSecret& secret, const Key32& repository_key);

// Unlocking: `secret` is tried against every slot in file order and the first slot that opens
// gives the key. Inconsistent ends the search at once; any other failure moves on to the next
// slot. `openable` names the kinds the secret can open.
[[nodiscard]] std::expected<Key32, KeyFileError> open_any_slot(const KeyFile& key_file,
                                                 const UnlockSecret& secret,
                                                 std::span<const SlotKind::Tag> openable);

// Why no slot opened: WrongSecret when some slot of an openable kind has a key-derivation record
// this build knows, or when every slot has a known kind and record; else NewerSlot (only a newer
// build could have opened one).
KeyFileError no_slot_opened(const std::vector<Slot>& slots,
                            std::span<const SlotKind::Tag> openable);

struct NewKeyFile {
  KeyFile key_file;
  Key32 repository_key;
};

// A fresh random repository key and a key file with one slot for it.
[[nodiscard]] std::expected<NewKeyFile, KeyFileError> new_key_file(const SlotKind& kind,
                                                     const UnlockSecret& secret);

}  // namespace tuckvault::crypto
