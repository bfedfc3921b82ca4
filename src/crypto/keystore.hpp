// This computer's key: a random 32-byte secret, kept in the OS credential store, that opens a
// backup's machine slot so scheduled and automatic backups run without anyone typing a
// passphrase. One entry per backup, under the service "TuckVault" and the account "repokey_" +
// the key id as 32 hex digits, holding the secret as 64 lowercase hex digits.
//
// The repository key itself is never stored there, only this secret; removing the machine slot
// from the key file makes the entry useless without touching it.
//
// Credential-store calls block and can be slow; run these where blocking is allowed, under the
// caller's own time-out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keyfile.hpp"
#include "crypto/secret.hpp"
#include "platform/credential_store.hpp"

namespace tuckvault::crypto {

// The account name of the entry for a key id.
std::string machine_secret_account(const KeyId& key_id);

// Stores the secret, replacing any earlier one for this key id.
[[nodiscard]] std::expected<void, std::string> save_machine_secret(platform::CredentialStore& store,
                                                     const KeyId& key_id, const Key32& secret);

// Removes the entry; an entry that does not exist counts as removed.
[[nodiscard]] std::expected<void, std::string> delete_machine_secret(platform::CredentialStore& store,
                                                       const KeyId& key_id);

// The repository key, opened with the secret this computer holds for the key file's key id;
// nothing when this computer holds none (the backup is not unlocked on this computer).
[[nodiscard]] std::expected<std::optional<Key32>, std::string> unlock_with_machine_key(
    platform::CredentialStore& store, const KeyFile& key_file);

}  // namespace tuckvault::crypto
