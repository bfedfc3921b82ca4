/*
 * Keeps the machine secret as hex text in the credential store and uses the stored copy to open a
 * key file's slots. Saving, deleting and reading all build the account name from the key id, so an
 * entry is found again only through a key file that carries the same id. Store failures become one
 * sentence for the person, while a missing entry is an ordinary outcome for deletion and
 * unlocking.
 */
#include "crypto/keystore.hpp"

#include <openssl/crypto.h>

#include <array>

#include "crypto/hex.hpp"
#include "crypto/keysessions.hpp"
#include "crypto/slots.hpp"

namespace tuckvault::crypto {

namespace {

// Each phrase completes "TuckVault could not ..." in unavailable(), so it has to start with a bare
// verb.
constexpr std::string_view kSaveAction = "save this computer's key for the encrypted backup";
constexpr std::string_view kRemoveAction = "remove this computer's key for the encrypted backup";
constexpr std::string_view kReadAction = "read this computer's key for the encrypted backup";

constexpr std::array kMachineOpenable = {SlotKind::Tag::Recovery, SlotKind::Tag::Machine};

std::unexpected<std::string> unavailable(std::string_view action, const util::Error& error) {
  return std::unexpected(
      "The operating system's credential store is unavailable, so TuckVault could not " +
      std::string(action) + " (" + error.text() +
      "). Nothing was changed. On Windows this is Credential Manager; on Linux it is your login "
      "keyring, which has to be unlocked before TuckVault can use it. Try again once it is "
      "available.");
}

}  // namespace

std::string machine_secret_account(const KeyId& key_id) { return "repokey_" + key_id_hex(key_id); }

std::expected<void, std::string> save_machine_secret(platform::CredentialStore& store,
                                                     const KeyId& key_id, const Key32& secret) {
  // encode_hex fills one buffer of exactly 64 characters, which is wiped once handed over.
  std::string hex = encode_hex(secret.bytes());
  // The copy has to be made before the wipe below: from then on hex is 64 zero bytes, and only
  // text still holds the digits for the store.
  const util::SecretText text(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (auto ok = store.set_secret(machine_secret_account(key_id), text.view()); !ok)
    return unavailable(kSaveAction, ok.error());
  return {};
}

std::expected<void, std::string> delete_machine_secret(platform::CredentialStore& store,
                                                       const KeyId& key_id) {
  auto ok = store.delete_secret(machine_secret_account(key_id));
  // Treating not_found as success lets a caller repeat a deletion, or run one without knowing
  // whether a save ever happened.
  if (!ok && !ok.error().is(util::ErrorCode::not_found))
    return unavailable(kRemoveAction, ok.error());
  return {};
}

std::expected<std::optional<Key32>, std::string> unlock_with_machine_key(
    platform::CredentialStore& store, const KeyFile& key_file) {
  auto text = store.get_secret(machine_secret_account(key_file.key_id));
  if (!text) {
    // An empty optional inside a successful result lets callers tell "not set up here" from a
    // store that failed.
    if (text.error().is(util::ErrorCode::not_found)) return std::nullopt;
    return unavailable(kReadAction, text.error());
  }
  auto secret = Key32::from_hex(text->view());
  // The hex form is cleared before the parse result is looked at, so the refusal below and the
  // slot opening both run without it.
  text->clear();
  if (!secret)
    return std::unexpected(
        "This computer's key for the encrypted backup is stored in the credential store in a "
        "form TuckVault does not recognise, so it cannot be used. The backup can still be opened "
        "with its passphrase or recovery key, and turning \"keep unlocked on this computer\" off "
        "and on again will replace it.");
  auto key = open_any_slot(key_file, UnlockSecret::secret(*secret), kMachineOpenable);
  if (!key)
    return std::unexpected(
        "This computer has a key for this encrypted backup and it did not open it (" +
        key_error_text(key.error()) +
        "). The drive's key file has probably been replaced since this computer was set up for "
        "it; unlock it once with the passphrase or recovery key.");
  return std::optional<Key32>(std::move(*key));
}

}  // namespace tuckvault::crypto
