// The key file ".tuckvault-key.json": the repository key of an encrypted backup folder, never
// stored in the clear but wrapped in 1 to 16 slots, each one way in (a passphrase, the recovery
// words, or this computer's key). This module holds the document's types, its error type and
// sentences, and its JSON form; slots.hpp makes and opens slots, keyload.hpp finds and saves
// the file.
//
// JSON form (pretty-printed, 2-space indent, no newline after the final "}"):
//
//   {"version": 1, "key_id": <32 hex>, "slots": [
//     {"id": <text>, "kind": "passphrase" | "recovery" | "machine" | <other word>,
//      "created_at": <text>,
//      "kdf": {"alg": "argon2id", "v", "m", "t", "p", "salt": <32 hex>}
//           | {"alg": "hkdf-sha256", "salt": <32 hex>}
//           | {"alg": <other>, ...members in byte order of their names},
//      "commitment": <64 hex>, "nonce": <24 hex>, "wrapped": <96 hex>}, ...]}
//
// A slot of another kind word, or with a key-derivation record of another "alg", was written by
// a newer build: it is kept exactly and written back, so a change made here never drops a way
// in that a newer build added. Unknown members elsewhere are skipped and not kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/filecrypt.hpp"

namespace tuckvault::crypto {

inline constexpr std::string_view KEY_FILE_NAME = ".tuckvault-key.json";
inline constexpr std::uint8_t KEY_FILE_VERSION = 1;
inline constexpr std::size_t MAX_SLOTS = 16;
inline constexpr std::size_t COMMITMENT_LEN = 32;
inline constexpr std::size_t WRAP_NONCE_LEN = 12;
inline constexpr std::size_t WRAPPED_KEY_LEN = 48;  // 32 bytes of ciphertext + the 16-byte tag
inline constexpr std::size_t KDF_SALT_LEN = 16;

using KdfSalt = std::array<std::uint8_t, KDF_SALT_LEN>;

// Which kind of secret opens a slot. The three known words are matched exactly; any other word,
// the empty text included, is kept as read.
class SlotKind {
 public:
  enum class Tag { Passphrase, Recovery, Machine, Other };

  static SlotKind passphrase() { return SlotKind(Tag::Passphrase, {}); }
  static SlotKind recovery() { return SlotKind(Tag::Recovery, {}); }
  static SlotKind machine() { return SlotKind(Tag::Machine, {}); }
  static SlotKind from_word(std::string word);

  Tag tag() const { return tag_; }
  bool is_known() const { return tag_ != Tag::Other; }
  // "passphrase", "recovery", "machine", or the other word as read.
  std::string_view word() const;

  bool operator==(const SlotKind&) const = default;

 private:
  SlotKind(Tag tag, std::string other) : tag_(tag), other_(std::move(other)) {}
  Tag tag_;
  std::string other_;
};

// How a slot's key-encryption key is derived from its secret.
struct Argon2idKdf {
  std::uint32_t v = 0;  // Argon2 version number; only 19 is usable
  std::uint32_t m = 0;  // memory cost in KiB
  std::uint32_t t = 0;  // passes
  std::uint32_t p = 0;  // lanes
  KdfSalt salt{};
  bool operator==(const Argon2idKdf&) const = default;
};
struct HkdfKdf {
  KdfSalt salt{};
  bool operator==(const HkdfKdf&) const = default;
};
// A record of another "alg", kept whole ("alg" included), its members in byte order of name.
struct OtherKdf {
  std::map<std::string, nlohmann::ordered_json> members;
  bool operator==(const OtherKdf&) const = default;
};
using Kdf = std::variant<Argon2idKdf, HkdfKdf, OtherKdf>;

inline bool is_known_kdf(const Kdf& kdf) { return !std::holds_alternative<OtherKdf>(kdf); }

// One way in.
struct Slot {
  std::string id;  // random UUID v4 for a new slot; read as any text
  SlotKind kind = SlotKind::passphrase();
  std::string created_at;  // RFC 3339; read as any text
  Kdf kdf;
  std::array<std::uint8_t, COMMITMENT_LEN> commitment{};
  std::array<std::uint8_t, WRAP_NONCE_LEN> nonce{};
  std::array<std::uint8_t, WRAPPED_KEY_LEN> wrapped{};
  bool operator==(const Slot&) const = default;
};

struct KeyFile {
  std::uint8_t version = KEY_FILE_VERSION;
  KeyId key_id{};
  std::vector<Slot> slots;
  bool operator==(const KeyFile&) const = default;
};

// The error of the key file and of its slots; text() is the sentence passed on to the window.
struct KeyFileError {
  enum class Kind {
    Unreadable,
    WrongSecret,
    Inconsistent,
    PassphraseTooShort,
    SecretDoesNotFitSlot,
    NewerSlot,
    SlotNeedsOtherSecret,
    LastWayIn,
    TooManySlots,
  };
  Kind kind = Kind::Unreadable;
  std::string detail;  // Unreadable: what could not be read, and where

  static KeyFileError of(Kind kind) { return KeyFileError{kind, {}}; }
  static KeyFileError unreadable(std::string detail) {
    return KeyFileError{Kind::Unreadable, std::move(detail)};
  }

  std::string text() const;
  bool operator==(const KeyFileError&) const = default;
};

std::string key_error_text(const KeyFileError& error);

// Reads a key file with every check made at read time: JSON syntax and types, required and
// repeated members (errors carry "at line L column C"), the exact hex form of every byte field,
// the presence of "alg", the Argon2id parameters' presence and ranges, then the version and the
// slot count. Checks that need the secret are left to opening the slot.
[[nodiscard]] std::expected<KeyFile, KeyFileError> decode_key_file(std::string_view bytes);

// The document's text in its written form, after the same validation as reading (version and
// slot count), so a document that breaks the limits is never written.
[[nodiscard]] std::expected<std::string, KeyFileError> serialize_key_file(const KeyFile& key_file);

// decode_key_file with the error turned into its sentence: the reader the state-file loader
// uses for key files, so a key file failing any check counts as not parsing.
[[nodiscard]] std::expected<KeyFile, std::string> parse_key_file(std::string_view bytes);

}  // namespace tuckvault::crypto
