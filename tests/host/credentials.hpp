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

}  // namespace tuckvault::host
