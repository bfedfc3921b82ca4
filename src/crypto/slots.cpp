/*
 * Creates key slots and opens them again. Both directions run the same chain: a secret and the
 * slot's key-derivation record give a KEK, the KEK and salt give a commitment and a wrap key, and
 * the wrap key encrypts or decrypts the repository key with AES-256-GCM. Because derive_slot_kek,
 * derive_slot_keys and slot_aad serve both directions, changing what any of them computes stops
 * existing slots from opening. Whole key files are handled on top of this, by appending slots or
 * trying them in turn.
 */
#include "crypto/slots.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "util/random.hpp"

namespace tuckvault::crypto {

namespace {

using Kind = KeyFileError::Kind;

std::unexpected<KeyFileError> fail(Kind kind) { return std::unexpected(KeyFileError::of(kind)); }
std::unexpected<KeyFileError> unreadable(std::string detail) {
  return std::unexpected(KeyFileError::unreadable(std::move(detail)));
}

// Most significant byte first: 65536 is written as 00 01 00 00.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A be32 length followed by the bytes.
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // The length in front keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a"
  // then "bc".
  put_be32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_field(std::vector<std::uint8_t>& out, std::string_view text) {
  put_field(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::size_t count_scalar_values(std::string_view text) {
  // Continuation bytes have the top bits 10. "é" is C3 A9: C3 is counted, A9 is not, which makes
  // one. Malformed UTF-8 is not detected here.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// Now, in UTC, as RFC 3339 with "+00:00" and a fraction only as long as the time needs.
std::string rfc3339_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  const long ns = ts.tv_nsec;
  std::string fraction;
  // The fraction has 0, 3, 6 or 9 digits: 120,000,000 ns gives ".120", 1,500,000 ns gives
  // ".001500" and 1,500 ns gives ".000001500".
  if (ns == 0)
    fraction = "";
  else if (ns % 1'000'000 == 0)
    fraction = fmt::format(".{:03}", ns / 1'000'000);
  else if (ns % 1'000 == 0)
    fraction = fmt::format(".{:06}", ns / 1'000);
  else
    fraction = fmt::format(".{:09}", ns);
  return std::string(base) + fraction + "+00:00";
}

// Call this only once derive_slot_kek has accepted the record: std::get throws for OtherKdf, which
// that function refuses.
const KdfSalt& salt_of(const Kdf& kdf) {
  if (const auto* a = std::get_if<Argon2idKdf>(&kdf)) return a->salt;
  return std::get<HkdfKdf>(kdf).salt;
}

// Frees the OpenSSL context on every return path; EVP_CIPHER_CTX_free accepts null, so a failed
// allocation needs no extra case.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

// AES-256-GCM over the 32-byte repository key: 32 bytes of ciphertext then the 16-byte tag.
bool seal_key(const Key32& wrap_key, std::span<const std::uint8_t, WRAP_NONCE_LEN> nonce,
              std::span<const std::uint8_t> aad, const Key32& key,
              std::span<std::uint8_t, WRAPPED_KEY_LEN> out) {
  CipherCtx c;
  int n = 0;
  // The chain stops at the first failing call. The associated data goes in with a null output
  // before the key does, and the tag can be read only after the final step. GCM adds no padding,
  // so the update yields all 32 bytes and the final step none.
  return c.ctx &&
         EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, wrap_key.bytes().data(),
                            nonce.data()) == 1 &&
         EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(c.ctx, out.data(), &n, key.bytes().data(), Key32::kSize) == 1 &&
         n == static_cast<int>(Key32::kSize) &&
         EVP_EncryptFinal_ex(c.ctx, out.data() + Key32::kSize, &n) == 1 && n == 0 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, out.data() + Key32::kSize) == 1;
}

// Opens a wrap into `key`; false when the tag does not verify (`key` is then zeros).
bool open_key(const Key32& wrap_key, std::span<const std::uint8_t, WRAP_NONCE_LEN> nonce,
              std::span<const std::uint8_t> aad, std::span<const std::uint8_t, WRAPPED_KEY_LEN> in,
              Key32& key) {
  CipherCtx c;
  int n = 0;
  // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer and the input is
  // const.
  std::array<std::uint8_t, TAG_LEN> tag;
  std::copy(in.begin() + Key32::kSize, in.end(), tag.begin());
  const bool ok =
      c.ctx &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, wrap_key.bytes().data(),
                         nonce.data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, key.mutable_bytes().data(), &n, in.data(), Key32::kSize) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, nullptr, &n) == 1;
  // Decryption writes into key before the final step has checked the tag, so unauthenticated bytes
  // must be cleared on failure.
  if (!ok) key.wipe();
  return ok;
}

// Runs with the costs stored in the record, not the constants for new slots, so slots made with
// other costs still open.
std::expected<Key32, KeyFileError> argon2id_kek(const Argon2idKdf& kdf,
                                                std::string_view passphrase) {
  if (kdf.v != ARGON2_VERSION)
    return unreadable(fmt::format("unsupported Argon2 version {}", kdf.v));
  const char* fault = nullptr;
  // Argon2 needs 8 KiB of memory per lane. Dividing m avoids the overflow that 8 * p could cause:
  // with p = 4, m = 31 gives 3 and is refused, while m = 32 passes. A p of 0 gets through this
  // test and is caught further down.
  if (kdf.m < 8 || kdf.m / 8 < kdf.p)
    fault = "memory cost is too small";
  else if (kdf.t < 1)
    fault = "time cost is too small";
  else if (kdf.p < 1)
    fault = "not enough threads";
  else if (kdf.p > 16'777'215)
    fault = "too many threads";
  if (fault) return unreadable(std::string("unusable Argon2 parameters: ") + fault);
  Key32 kek;
  const int rc =
      argon2id_hash_raw(kdf.t, kdf.m, kdf.p, passphrase.data(), passphrase.size(), kdf.salt.data(),
                        kdf.salt.size(), kek.mutable_bytes().data(), Key32::kSize);
  if (rc != ARGON2_OK)
    return unreadable(std::string("key derivation failed: ") + argon2_error_message(rc));
  return kek;
}

}  // namespace

// The record's algorithm decides which form of secret is accepted, and a mismatch returns before
// any derivation runs. Once OtherKdf and HkdfKdf are dealt with, the last std::get can rely on
// finding Argon2idKdf.
std::expected<Key32, KeyFileError> derive_slot_kek(const Kdf& kdf, const UnlockSecret& secret) {
  if (std::holds_alternative<OtherKdf>(kdf)) return fail(Kind::NewerSlot);
  if (const auto* h = std::get_if<HkdfKdf>(&kdf)) {
    if (secret.is_passphrase()) return fail(Kind::SecretDoesNotFitSlot);
    Key32 kek;
    hkdf_sha256(secret.secret_bytes().bytes(), h->salt, labels::SLOT_KEK, kek.mutable_bytes());
    return kek;
  }
  if (!secret.is_passphrase()) return fail(Kind::SecretDoesNotFitSlot);
  return argon2id_kek(std::get<Argon2idKdf>(kdf), secret.passphrase_text());
}

SlotKeys derive_slot_keys(const Key32& kek, std::span<const std::uint8_t, KDF_SALT_LEN> salt) {
  // Both outputs expand one pseudo-random key, HKDF-extract(salt, KEK); a full HKDF per output
  // computes that same extract twice, which costs one HMAC and keeps to the one helper.
  SlotKeys keys;
  // Only the label differs between the two calls. It separates the outputs, so the commitment
  // stored in the slot does not give away the wrap key.
  hkdf_sha256(kek.bytes(), salt, labels::SLOT_COMMIT, keys.commitment);
  hkdf_sha256(kek.bytes(), salt, labels::SLOT_WRAP, keys.wrap_key.mutable_bytes());
  return keys;
}

// Wrapping and opening must build exactly the same bytes, or the tag will not verify. Field order,
// length prefixes and the kind numbers are therefore part of the stored format.
std::vector<std::uint8_t> slot_aad(const KeyId& key_id, std::string_view slot_id,
                                   const SlotKind& kind, const Kdf& kdf) {
  std::vector<std::uint8_t> aad;
  aad.reserve(64 + slot_id.size());
  put_field(aad, labels::SLOT);
  aad.push_back(1);  // format
  put_field(aad, key_id);
  switch (kind.tag()) {
    case SlotKind::Tag::Passphrase:
      aad.push_back(1);
      break;
    case SlotKind::Tag::Recovery:
      aad.push_back(2);
      break;
    case SlotKind::Tag::Machine:
      aad.push_back(3);
      break;
    case SlotKind::Tag::Other:
      aad.push_back(0);
      break;  // refused before it gets here
  }
  put_field(aad, slot_id);
  std::vector<std::uint8_t> description;
  if (const auto* a = std::get_if<Argon2idKdf>(&kdf)) {
    put_field(description, "argon2id");
    // The order v, m, t, p is fixed; a new passphrase slot writes 19, 65536, 3, 4.
    for (std::uint32_t v : {a->v, a->m, a->t, a->p}) put_be32(description, v);
    put_field(description, a->salt);
  } else if (const auto* h = std::get_if<HkdfKdf>(&kdf)) {
    put_field(description, "hkdf-sha256");
    put_field(description, h->salt);
  }
  put_field(aad, description);
  return aad;
}

std::expected<Slot, KeyFileError> wrap_into_slot(const SlotKind& kind, const UnlockSecret& secret,
                                                 const Key32& repository_key, const KeyId& key_id) {
  // A passphrase slot takes only a passphrase, the other known kinds only a 32-byte secret, and an
  // unknown kind fits neither.
  const bool fits = kind.tag() == SlotKind::Tag::Passphrase
                        ? secret.is_passphrase()
                        : kind.is_known() && !secret.is_passphrase();
  if (!fits) return fail(Kind::SlotNeedsOtherSecret);

  Slot slot;
  slot.kind = kind;
  KdfSalt salt;
  util::random_bytes(salt);
  util::random_bytes(slot.nonce);
  if (secret.is_passphrase())
    slot.kdf = Argon2idKdf{ARGON2_VERSION, ARGON2_MEMORY_KIB, ARGON2_PASSES, ARGON2_LANES, salt};
  else
    slot.kdf = HkdfKdf{salt};
  slot.id = util::uuid_v4();
  slot.created_at = rfc3339_now();

  // Checked before the costly Argon2 run and only when a slot is made; opening has no length rule.
  // Characters count, not bytes: 15 two-byte letters pass, though 14 do not.
  if (secret.is_passphrase() &&
      count_scalar_values(secret.passphrase_text()) < MIN_PASSPHRASE_CHARS)
    return fail(Kind::PassphraseTooShort);

  auto kek = derive_slot_kek(slot.kdf, secret);
  if (!kek) return std::unexpected(kek.error());
  SlotKeys keys = derive_slot_keys(*kek, salt);
  slot.commitment = keys.commitment;
  // The id, kind and kdf must have their final values by now, because the tag covers them.
  const std::vector<std::uint8_t> aad = slot_aad(key_id, slot.id, slot.kind, slot.kdf);
  if (!seal_key(keys.wrap_key, slot.nonce, aad, repository_key, slot.wrapped))
    return unreadable("wrapping the repository key failed");
  return slot;
}

std::expected<Key32, KeyFileError> open_slot(const Slot& slot, const UnlockSecret& secret,
                                             const KeyId& key_id) {
  if (!slot.kind.is_known()) return fail(Kind::NewerSlot);
  auto kek = derive_slot_kek(slot.kdf, secret);
  // Errors about the kind of secret or a newer record pass through unchanged, since no_slot_opened
  // and the caller treat them apart from a wrong secret.
  if (!kek) {
    const Kind k = kek.error().kind;
    if (k == Kind::SecretDoesNotFitSlot || k == Kind::NewerSlot) return fail(k);
    // A record that cannot be used is, for the person unlocking, a secret that does not open.
    return fail(Kind::WrongSecret);
  }
  const SlotKeys keys = derive_slot_keys(*kek, salt_of(slot.kdf));
  // All 32 bytes are compared whatever the first difference, so the time taken says nothing
  // about how close a guess came.
  if (CRYPTO_memcmp(keys.commitment.data(), slot.commitment.data(), COMMITMENT_LEN) != 0)
    return fail(Kind::WrongSecret);
  const std::vector<std::uint8_t> aad = slot_aad(key_id, slot.id, slot.kind, slot.kdf);
  Key32 key;
  if (!open_key(keys.wrap_key, slot.nonce, aad, slot.wrapped, key)) return fail(Kind::WrongSecret);
  if (derive_key_id(key) != key_id) return fail(Kind::Inconsistent);  // `key` wipes itself
  return key;
}

// Both refusals come before the derivation, and the slot is appended only once it is complete.
std::expected<void, KeyFileError> add_slot(KeyFile& key_file, const SlotKind& kind,
                                           const UnlockSecret& secret,
                                           const Key32& repository_key) {
  if (derive_key_id(repository_key) != key_file.key_id) return fail(Kind::Inconsistent);
  if (key_file.slots.size() >= MAX_SLOTS) return fail(Kind::TooManySlots);
  auto slot = wrap_into_slot(kind, secret, repository_key, key_file.key_id);
  if (!slot) return std::unexpected(slot.error());
  key_file.slots.push_back(std::move(*slot));
  return {};
}

std::expected<Key32, KeyFileError> open_any_slot(const KeyFile& key_file,
                                                 const UnlockSecret& secret,
                                                 std::span<const SlotKind::Tag> openable) {
  for (const Slot& slot : key_file.slots) {
    auto key = open_slot(slot, secret, key_file.key_id);
    if (key) return key;
    // Here the secret did open the slot but the key inside has another id, so trying further slots
    // would hide a damaged key file behind a wrong-secret answer.
    if (key.error().kind == Kind::Inconsistent) return key;
  }
  return std::unexpected(no_slot_opened(key_file.slots, openable));
}

// With only a passphrase openable, a known recovery slot beside a slot of unknown kind gives
// NewerSlot; two known recovery slots give WrongSecret. An empty list also gives WrongSecret,
// because all_known starts true.
KeyFileError no_slot_opened(const std::vector<Slot>& slots,
                            std::span<const SlotKind::Tag> openable) {
  bool openable_known = false;
  bool all_known = true;
  for (const Slot& slot : slots) {
    const bool known = slot.kind.is_known() && is_known_kdf(slot.kdf);
    all_known = all_known && known;
    if (known && std::find(openable.begin(), openable.end(), slot.kind.tag()) != openable.end())
      openable_known = true;
  }
  return KeyFileError::of(openable_known || all_known ? Kind::WrongSecret : Kind::NewerSlot);
}

std::expected<NewKeyFile, KeyFileError> new_key_file(const SlotKind& kind,
                                                     const UnlockSecret& secret) {
  NewKeyFile made{KeyFile{}, Key32::random()};
  // The key id has to be set before wrapping, which binds the slot to it.
  made.key_file.key_id = derive_key_id(made.repository_key);
  auto slot = wrap_into_slot(kind, secret, made.repository_key, made.key_file.key_id);
  if (!slot) return std::unexpected(slot.error());  // the key wipes itself with `made`
  made.key_file.slots.push_back(std::move(*slot));
  return made;
}

}  // namespace tuckvault::crypto
