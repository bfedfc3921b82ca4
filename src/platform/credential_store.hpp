// The OS credential store: secrets kept for the signed-in user under the service "TuckVault",
// one entry per account name (this computer's key of an encrypted backup, cloud tokens, Home
// Assistant tokens).
//
// The interface is what the program needs and nothing more: get, set and delete the secret
// text of an account. Two implementations:
//   - SecretServiceStore, the real one: the Secret Service over D-Bus (the user's login keyring);
//   - MemoryCredentialStore, for unit tests.
//
// A credential store can hang: a locked keyring waits for its unlock prompt, a session bus can
// stop answering. Every call of SecretServiceStore is therefore bounded by its time-out and
// answers TimedOut when the store says nothing in time; callers that need a shorter wait still
// run the calls on the blocking pool and bound them themselves.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::platform {

inline constexpr std::string_view kCredentialService = "TuckVault";

// A failure of the store is an error value with code not_found (the account has no entry),
// unavailable (the store could not be reached or refused the request) or timed_out (the store
// did not answer in time); its sentence is one line, quoted by the callers' sentences.
// The not_found failure, "No matching entry found in secure storage".
util::Error credential_no_entry();

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret text of the account's entry; not_found when there is none.
  [[nodiscard]] virtual std::expected<util::SecretText, util::Error> get_secret(std::string_view account) = 0;
  // Creates the entry or replaces its secret.
  [[nodiscard]] virtual std::expected<void, util::Error> set_secret(std::string_view account,
                                                      std::string_view secret) = 0;
  // Removes the entry; not_found when there was none.
  [[nodiscard]] virtual std::expected<void, util::Error> delete_secret(std::string_view account) = 0;
};

// The user's keyring through the Secret Service D-Bus API (libsecret). Entries are items of the
// default collection with the attributes service = "TuckVault" and account = the account name.
class SecretServiceStore final : public CredentialStore {
 public:
  // Long enough for a person to answer the keyring's unlock prompt.
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout)
      : timeout_(timeout) {}

  [[nodiscard]] std::expected<util::SecretText, util::Error> get_secret(std::string_view account) override;
  [[nodiscard]] std::expected<void, util::Error> set_secret(std::string_view account,
                                              std::string_view secret) override;
  [[nodiscard]] std::expected<void, util::Error> delete_secret(std::string_view account) override;

 private:
  std::chrono::milliseconds timeout_;
};

// Entries in memory, for tests. fail_with makes every call fail the way an unreachable or
// locked store does, until it is called again with none.
class MemoryCredentialStore final : public CredentialStore {
 public:
  [[nodiscard]] std::expected<util::SecretText, util::Error> get_secret(std::string_view account) override;
  [[nodiscard]] std::expected<void, util::Error> set_secret(std::string_view account,
                                              std::string_view secret) override;
  [[nodiscard]] std::expected<void, util::Error> delete_secret(std::string_view account) override;

  void fail_with(std::optional<util::Error> failure);
  // The accounts that have an entry, in byte order.
  std::vector<std::string> accounts() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, util::SecretText, std::less<>> entries_;
  std::optional<util::Error> failure_;
};

}  // namespace tuckvault::platform
