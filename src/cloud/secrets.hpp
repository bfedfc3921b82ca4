// The secrets of cloud destinations in the OS credential store.
//
// A destination's `refresh_token` field holds the empty text (no secret), a reference
// "keyring:cloud_<destination id>" or, in older settings, the secret itself. Each destination's
// secret (a drive's refresh token, a bucket's secret access key) is the entry of the service
// "TuckVault" whose account is "cloud_" followed by the destination's id.
//
// The same credential store holds this computer's backup keys and the Home Assistant tokens.
// A settings value is text anyone who can edit "config.json" controls, so a reference is
// resolved or forgotten only when its account is "cloud_" followed by a destination id (a UUID):
// a reference to any other entry is refused, so no settings value can make TuckVault send a
// backup key or another service's token to a cloud server, or delete it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"
#include "util/error.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::cloud {

inline constexpr std::string_view kReferencePrefix = "keyring:";
inline constexpr std::string_view kAccountPrefix = "cloud_";

// Whether a field value is a reference: it begins with exactly "keyring:" (case counts). A plain
// secret that happens to begin so cannot be told from one.
bool is_reference(std::string_view field);

// "cloud_" + the id; the account of a destination's entry.
std::string cloud_account(std::string_view destination_id);

// Whether `account` is "cloud_" followed by a UUID in its hyphenated text form.
bool is_cloud_account(std::string_view account);

// Stores the secret under the destination's account, replacing any earlier one, and answers
// the reference "keyring:cloud_<id>" for its `refresh_token`. A destination id that is not a
// UUID is refused (its reference could never be resolved).
[[nodiscard]] std::expected<std::string, std::string> store_cloud_token(platform::CredentialStore& store,
                                                          std::string_view destination_id,
                                                          std::string_view secret);

// A secret written to the credential store for a settings change that is still to be saved.
// Unless kept, dropping it undoes the write: the entry gets back the secret it held before, or is
// removed when it held none (a failure of that is ignored). So a change that fails, or a step
// that breaks on the way, never leaves the settings naming an entry whose secret was replaced.
// Dropping it calls the store: drop it where blocking is allowed.
class PendingSecret {
 public:
  PendingSecret(platform::CredentialStore& store, std::string account,
                std::optional<util::SecretText> earlier)
      : store_(&store), account_(std::move(account)), earlier_(std::move(earlier)) {}
  PendingSecret(PendingSecret&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        account_(std::move(other.account_)),
        earlier_(std::move(other.earlier_)) {}
  PendingSecret& operator=(PendingSecret&&) = delete;
  ~PendingSecret();

  // The change was saved: the entry keeps the new secret.
  void keep() noexcept { store_ = nullptr; }

 private:
  platform::CredentialStore* store_;
  std::string account_;
  std::optional<util::SecretText> earlier_;
};

// Writes `secret` as the entry of `account` once it has read what the entry held, so that the
// write can be undone. The store's failure of either call, with nothing written.
[[nodiscard]] util::Result<PendingSecret> replace_secret(platform::CredentialStore& store, std::string account,
                                           std::string_view secret);

// store_cloud_token for a destination whose settings are still to be saved: the reference, and
// the write to keep once they are (or to drop, which puts the entry back as it was).
struct PendingCloudToken {
  std::string reference;
  PendingSecret write;
};
[[nodiscard]] std::expected<PendingCloudToken, std::string> store_cloud_token_for_change(
    platform::CredentialStore& store, std::string_view destination_id, std::string_view secret);

// The entry of the user's own OAuth client secret for the cloud drive; `google_client_secret`
// holds "keyring:" and this account. It is not a destination's, so no destination's reference
// can reach it.
inline constexpr std::string_view kOwnClientSecretAccount = "cloud_google_client_secret";

// The secret a field value stands for: a reference's stored secret, any other value itself (the
// empty text included). A reference to an account that is not a cloud destination's is refused.
[[nodiscard]] std::expected<util::SecretText, std::string> resolve_cloud_token(platform::CredentialStore& store,
                                                                 std::string_view field);

// Deletes the entry a reference names. Plain values, references to accounts that are not a
// cloud destination's, and every failure of the store are ignored.
void forget_cloud_token(platform::CredentialStore& store, std::string_view field);

// Once at start-up, as one settings update: every destination whose `refresh_token` holds a
// plain secret has it stored and replaced by its reference. A destination the store refuses
// keeps its plain value; the settings are saved in every case. Answers whether any field was
// replaced, or the update's error sentence.
[[nodiscard]] std::expected<bool, std::string> move_cloud_tokens_to_keyring(platform::CredentialStore& store);

// The set-up step's call of the move: logs what it did and never stops start-up.
void move_cloud_tokens_at_start(platform::CredentialStore& store);

}  // namespace tuckvault::cloud
