/*
 * Chooses and builds the backend for a destination, and packs that choice with the secret lookup
 * into the services of a backup run. Bucket providers need their secret at once, so it is resolved
 * and checked here; a drive backend is built without touching the destination's token. Each
 * refusal is a sentence returned before any backend exists.
 */
#include "cloud/create_backend.hpp"

#include "cloud/secrets.hpp"
#include "settings/blank.hpp"

namespace tuckvault::cloud {

std::expected<std::unique_ptr<backup::CloudBackend>, std::string> create_backend(
    const settings::CloudDestination& dest, const TokenResolver& resolve,
    const CloudOptions& options) {
  if (auto refusal = settings::bucket_refusal(dest)) return std::unexpected(std::move(*refusal));
  const std::string quoted = "\"" + dest.name + "\"";
  switch (dest.provider) {
    case settings::CloudProvider::GoogleDrive:
      // The folder and the secret reach a drive backend through its operations.
      return make_drive_backend(dest, options.drive);
    case settings::CloudProvider::OneDrive:
      return std::unexpected(
          std::string("OneDrive is not yet implemented. This feature is coming soon."));
    case settings::CloudProvider::Dropbox:
      return std::unexpected(
          std::string("Dropbox is not yet implemented. This feature is coming soon."));
    case settings::CloudProvider::S3:
    case settings::CloudProvider::B2:
      // Only the two bucket providers get past the switch; the other cases return inside it.
      break;
  }
  auto secret = resolve(dest.refresh_token.reveal());
  if (!secret)
    return std::unexpected("The secret access key for " + quoted +
                           " could not be read: " + secret.error());
  // A blank secret is refused here, where the destination can be named, rather than later as a
  // rejected signature.
  if (settings::is_blank(secret->view()))
    return std::unexpected(quoted +
                           " has no secret access key stored, so TuckVault cannot sign anything "
                           "it sends. Open it and enter the key again.");
  // The key is used exactly as stored: spaces around it are part of it.
  auto backend = BucketBackend::make(dest, secret->view(), options.bucket_timeouts);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return std::make_unique<BucketBackend>(std::move(*backend));
}

backup::CloudServices cloud_services(CloudOptions options) {
  backup::CloudServices services;
  // Only the pointer is kept: the store must not be null when a token is resolved, and must
  // outlive the returned services and their copies.
  platform::CredentialStore* store = options.store;
  TokenResolver resolve = [store](std::string_view field) {
    return resolve_cloud_token(*store, field);
  };
  services.resolve_token = resolve;
  // The resolver and the options are captured by value, because this function's own variables are
  // gone by the time a run calls it. Both services therefore read secrets through the same store.
  services.create_backend = [resolve, options](const settings::CloudDestination& dest) {
    return create_backend(dest, resolve, options);
  };
  return services;
}

}  // namespace tuckvault::cloud
