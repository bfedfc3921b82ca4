// The cloud services of the test host: the host's credential store (credentials.hpp) and the
// bucket time-outs, which TUCKVAULT_CLOUD_CONNECT_TIMEOUT_MS and TUCKVAULT_CLOUD_ATTEMPT_TIMEOUT_MS
// can shorten so that tests of a silent server finish quickly. Both variables are read by the
// test host only.
#pragma once

#include <chrono>
#include <cstdlib>

#include "cloud/create_backend.hpp"
#include "credentials.hpp"

namespace tuckvault::host {

inline cloud::CloudOptions host_cloud_options() {
  cloud::CloudOptions options;
  options.store = &host_credential_store();
  if (const char* ms = std::getenv("TUCKVAULT_CLOUD_CONNECT_TIMEOUT_MS"))
    options.bucket_timeouts.connect = std::chrono::milliseconds(std::atol(ms));
  if (const char* ms = std::getenv("TUCKVAULT_CLOUD_ATTEMPT_TIMEOUT_MS"))
    options.bucket_timeouts.attempt = std::chrono::milliseconds(std::atol(ms));
  return options;
}

}  // namespace tuckvault::host
