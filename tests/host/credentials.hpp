// The test host's one credential store, shared by every op that needs it.
//
// TUCKVAULT_CREDENTIAL_STORE=memory selects entries in memory (kept for the life of the host
// process); anything else, or unset, the real Secret Service of the session bus. The real
// store's time-out can be shortened with TUCKVAULT_CREDENTIAL_TIMEOUT_MS, so tests of a silent
// store finish quickly. Both variables are read by the test host only.
#pragma once

#include <cstdlib>
#include <memory>
#include <string_view>

#include "crypto/keysessions.hpp"
#include "platform/credential_store.hpp"

namespace tuckvault::host {

inline tuckvault::platform::CredentialStore& host_credential_store() {
  static const std::unique_ptr<tuckvault::platform::CredentialStore> store =
      []() -> std::unique_ptr<tuckvault::platform::CredentialStore> {
    const char* kind = std::getenv("TUCKVAULT_CREDENTIAL_STORE");
    if (kind && std::string_view(kind) == "memory")
      return std::make_unique<tuckvault::platform::MemoryCredentialStore>();
    auto timeout = tuckvault::platform::SecretServiceStore::kDefaultTimeout;
    if (const char* ms = std::getenv("TUCKVAULT_CREDENTIAL_TIMEOUT_MS"))
      timeout = std::chrono::milliseconds(std::atol(ms));
    return std::make_unique<tuckvault::platform::SecretServiceStore>(timeout);
  }();
  return *store;
}

// The host's one store as the run coordination holds it (never freed: the host leaves
// through _Exit).
inline std::shared_ptr<tuckvault::platform::CredentialStore> shared_host_credential_store() {
  return {&host_credential_store(), [](tuckvault::platform::CredentialStore*) {}};
}

// The keys the host holds unlocked, as the program's KeySessions: shared by the key ops and the
// run coordination.
inline const std::shared_ptr<tuckvault::crypto::KeySessions>& host_key_sessions() {
  static const auto* sessions = new std::shared_ptr<tuckvault::crypto::KeySessions>(
      std::make_shared<tuckvault::crypto::KeySessions>());
  return *sessions;
}

}  // namespace tuckvault::host
