// Making a destination's backend, and the cloud services a backup run is given.
//
//   backup::RunServices services;
//   services.cloud = cloud::cloud_services({.store = &credential_store});
//
// create_backend refuses, with one sentence, a bucket destination that lacks its details or
// its secret, and the providers without a backend (OneDrive, Dropbox); a cloud-drive destination
// always gets its backend.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/cloud_phase.hpp"
#include "cloud/bucket_backend.hpp"
#include "cloud/drive_backend.hpp"
#include "platform/credential_store.hpp"
#include "settings/cloud_records.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::cloud {

// How a destination's `refresh_token` text becomes its secret.
using TokenResolver =
    std::function<std::expected<util::SecretText, std::string>(std::string_view field)>;

struct CloudOptions {
  // Where "keyring:" references are read; required by cloud_services.
  platform::CredentialStore* store = nullptr;
  BucketTimeouts bucket_timeouts;
  DriveOptions drive = built_in_drive_options();
};

[[nodiscard]] std::expected<std::unique_ptr<backup::CloudBackend>, std::string> create_backend(
    const settings::CloudDestination& dest, const TokenResolver& resolve,
    const CloudOptions& options);

// create_backend and resolve_cloud_token bound to the options' credential store.
backup::CloudServices cloud_services(CloudOptions options);

}  // namespace tuckvault::cloud
