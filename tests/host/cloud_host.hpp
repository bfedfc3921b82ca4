// The cloud services of the test host: the host's credential store (credentials.hpp) and the
// bucket time-outs, which TUCKVAULT_CLOUD_CONNECT_TIMEOUT_MS and TUCKVAULT_CLOUD_ATTEMPT_TIMEOUT_MS
// can shorten so that tests of a silent server finish quickly, and the cloud drive's test
// settings from TUCKVAULT_TEST_DRIVE (drive_host.hpp). These variables are read by the test host
// only.
#pragma once

#include <chrono>
#include <cstdlib>

#include "cloud/create_backend.hpp"
#include "args.hpp"
#include "credentials.hpp"
#include "drive_host.hpp"

namespace tuckvault::host {

inline cloud::CloudOptions host_cloud_options() {
  cloud::CloudOptions options;
  options.store = &host_credential_store();
  if (const char* ms = std::getenv("TUCKVAULT_CLOUD_CONNECT_TIMEOUT_MS"))
    options.bucket_timeouts.connect = std::chrono::milliseconds(std::atol(ms));
  if (const char* ms = std::getenv("TUCKVAULT_CLOUD_ATTEMPT_TIMEOUT_MS"))
    options.bucket_timeouts.attempt = std::chrono::milliseconds(std::atol(ms));
  if (const char* drive = std::getenv("TUCKVAULT_TEST_DRIVE")) {
    auto given = read_args<DriveTestSettings>(
        "TUCKVAULT_TEST_DRIVE", nlohmann::json::parse(drive, nullptr, /*allow_exceptions=*/false));
    if (given) options.drive = options_from(*given);
  }
  return options;
}

}  // namespace tuckvault::host
