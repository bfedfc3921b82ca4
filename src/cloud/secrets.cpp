/*
 * Moves secrets between a destination's settings field and the credential store, and turns store
 * errors into sentences for the caller. Storing checks the destination id first, writes under the
 * account derived from it and answers the prefix plus that account. Resolving and forgetting strip
 * the prefix and check the account again before they touch the store. A write for settings not yet
 * saved goes through replace_secret, whose PendingSecret undoes it on destruction unless keep was
 * called first.
 */
#include "cloud/secrets.hpp"

#include "state/logging.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::cloud {

namespace log = state::log;

namespace {

constexpr std::string_view kSecretsModule = "cloud";

// Plain comparisons give the same answer in every locale and accept a negative char, which
// std::isxdigit must not be given.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the shape only: 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case
// elsewhere. The version and variant digits are not looked at.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The position picks the test: at index 8 a hex digit fails, at index 9 a hyphen fails.
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string not_a_cloud_entry(std::string_view account) {
  return "The secret reference names the credential-store entry \"" + std::string(account) +
         "\", which is not a cloud destination's, so TuckVault will not use it. Open the "
         "destination and enter its secret again.";
}

// store_cloud_token's answer when the store would not take the secret.
std::string store_refusal(const util::Error& failure) {
  // The Secret Service opens the entry and writes it in one call, so an unreachable store and
  // a refused write can only be told apart by the store's answer.
  if (failure.is(util::ErrorCode::unavailable) || failure.is(util::ErrorCode::timed_out)) {
    // Logs the store's message alone; neither the secret nor the account is passed in here.
    log::warn(kSecretsModule, "Credential store unavailable; refusing to store the token",
              {{"error", failure.message}});
    return "The OS credential store is unavailable, so this cloud sign-in cannot be saved "
           "securely (" +
           failure.message +
           "). Nothing was written. Try connecting again once the credential store is running.";
  }
  return "Failed to store token in keyring: " + failure.message;
}

// Empty means the id is accepted. It runs the same account test as resolve_cloud_token, so an id
// that passes here gives a reference that passes there.
std::optional<std::string> destination_id_refusal(std::string_view destination_id) {
  if (is_cloud_account(cloud_account(destination_id))) return std::nullopt;
  return "The destination id \"" + std::string(destination_id) +
         "\" is not a UUID, so TuckVault cannot keep its secret.";
}

}  // namespace

PendingSecret::~PendingSecret() {
  // Null after keep or after a move, so of a chain of moved objects only the last one undoes the
  // write.
  if (!store_) return;
  // Nothing could be done about a failure here: the caller is already answering with the
  // failure that made the undo necessary.
  if (earlier_)
    (void)store_->set_secret(account_, earlier_->view());
  else
    (void)store_->delete_secret(account_);
}

// The store is held by pointer in the result and must outlive it.
util::Result<PendingSecret> replace_secret(platform::CredentialStore& store, std::string account,
                                           std::string_view secret) {
  std::optional<util::SecretText> earlier;
  // The read has to come before the write that overwrites the entry. Only not_found lets the write
  // go ahead, with `earlier` left empty so that the undo deletes. Any other error stops here,
  // because there would be no known value to restore.
  if (auto held = store.get_secret(account))
    earlier = std::move(*held);
  else if (!held.error().is(util::ErrorCode::not_found))
    return std::unexpected(std::move(held.error()));
  // No PendingSecret exists yet, so a failed write returns without running an undo.
  if (auto set = store.set_secret(account, secret); !set) return std::unexpected(set.error());
  return PendingSecret(store, std::move(account), std::move(earlier));
}

// The caller holds the result until the settings are saved, then calls keep on its `write`;
// letting it go earlier reverts the entry.
std::expected<PendingCloudToken, std::string> store_cloud_token_for_change(
    platform::CredentialStore& store, std::string_view destination_id, std::string_view secret) {
  if (auto refusal = destination_id_refusal(destination_id)) return std::unexpected(*refusal);
  const std::string account = cloud_account(destination_id);
  auto write = replace_secret(store, account, secret);
  // A failed read of the earlier entry arrives here too and gets the same wording as a failed
  // write.
  if (!write) return std::unexpected(store_refusal(write.error()));
  log::info(kSecretsModule, "Stored refresh token in OS keyring", {{"dest_id", destination_id}});
  return PendingCloudToken{std::string(kReferencePrefix) + account, std::move(*write)};
}

bool is_reference(std::string_view field) { return field.starts_with(kReferencePrefix); }

std::string cloud_account(std::string_view destination_id) {
  return std::string(kAccountPrefix) + std::string(destination_id);
}

bool is_cloud_account(std::string_view account) {
  // The prefix test must come first, since substr throws when its start lies past the end.
  // "cloud_google_client_secret" passes it but leaves "google_client_secret", 20 characters, which
  // is_uuid refuses.
  return account.starts_with(kAccountPrefix) && is_uuid(account.substr(kAccountPrefix.size()));
}

// Overwrites without reading the old entry, so unlike store_cloud_token_for_change it offers no
// undo.
std::expected<std::string, std::string> store_cloud_token(platform::CredentialStore& store,
                                                          std::string_view destination_id,
                                                          std::string_view secret) {
  if (auto refusal = destination_id_refusal(destination_id)) return std::unexpected(*refusal);
  const std::string account = cloud_account(destination_id);
  if (auto set = store.set_secret(account, secret); !set)
    return std::unexpected(store_refusal(set.error()));
  log::info(kSecretsModule, "Stored refresh token in OS keyring", {{"dest_id", destination_id}});
  return std::string(kReferencePrefix) + account;
}

std::expected<util::SecretText, std::string> resolve_cloud_token(platform::CredentialStore& store,
                                                                 std::string_view field) {
  // A plain value is answered without calling the store, so it resolves even when the store is
  // down.
  if (!is_reference(field)) return util::SecretText(field);
  const std::string_view account = field.substr(kReferencePrefix.size());
  if (!is_cloud_account(account)) return std::unexpected(not_a_cloud_entry(account));
  auto secret = store.get_secret(account);
  if (!secret) {
    // An unreachable store is worded apart from the other failures, a missing entry among them.
    if (secret.error().is(util::ErrorCode::unavailable) ||
        secret.error().is(util::ErrorCode::timed_out))
      return std::unexpected("Keyring unavailable: " + secret.error().message);
    return std::unexpected("Failed to retrieve token from keyring: " + secret.error().message);
  }
  return std::move(*secret);
}

void forget_cloud_token(platform::CredentialStore& store, std::string_view field) {
  if (!is_reference(field)) return;
  const std::string_view account = field.substr(kReferencePrefix.size());
  // The same test as in resolve_cloud_token, but silent, as there is no result to carry a refusal.
  if (!is_cloud_account(account)) return;
  // A missing entry or an unreachable store leaves nothing the caller could do.
  (void)store.delete_secret(account);
}

std::expected<bool, std::string> move_cloud_tokens_to_keyring(platform::CredentialStore& store) {
  // The callback answers a value on every path, so an error in `moved` comes from the update
  // itself and not from a refused secret.
  auto moved = state::update_config([&](settings::AppConfig& config) {
    bool changed = false;
    for (auto& job : config.jobs)
      for (auto& dest : job.cloud_destinations) {
        // Skipping references makes a repeated run harmless: fields already moved are left alone.
        if (dest.refresh_token.empty() || is_reference(dest.refresh_token.reveal())) continue;
        // A refusal leaves the plain value where it is, for the next start to try again.
        if (auto ref = store_cloud_token(store, dest.id, dest.refresh_token.reveal())) {
          // Reached only once the store has taken the secret, so the plain value is not dropped
          // before a copy exists.
          dest.refresh_token = settings::SecretField(*ref);
          changed = true;
        }
      }
    return std::expected<bool, std::string>(changed);
  });
  if (!moved) return std::unexpected(moved.error().text());
  return *moved;
}

// Logs a warning on failure and a note when something moved; a run that found nothing to move logs
// nothing.
void move_cloud_tokens_at_start(platform::CredentialStore& store) {
  auto moved = move_cloud_tokens_to_keyring(store);
  if (!moved)
    log::warn(kSecretsModule, "Could not persist the cloud token migration",
              {{"error", moved.error()}});
  else if (*moved)
    log::info(kSecretsModule, "Migrated plaintext cloud tokens to OS keyring");
}

}  // namespace tuckvault::cloud
