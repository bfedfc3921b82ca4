// The backend of a bucket destination (providers S3 and B2): each file of a run is stored with
// one streamed PutObject under its object key, carrying the file's MD5 as Content-MD5 so that
// the service refuses a body damaged on its way, and a stored copy's MD5 is read from the ETag
// of a HeadObject. A run only ever adds or replaces objects: nothing here deletes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/cloud_phase.hpp"
#include "cloud/s3_client.hpp"
#include "settings/cloud_records.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::cloud {

// The time-outs of every bucket request.
struct BucketTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds attempt{600'000};  // one attempt: the whole body sent, the answer read
};

// The endpoint used when a destination gives none: the provider's regional address, from the
// build's templates (TUCKVAULT_S3_ENDPOINT_TEMPLATE, TUCKVAULT_B2_ENDPOINT_TEMPLATE), with
// "{region}" replaced by the region.
std::string default_endpoint(settings::CloudProvider provider, std::string_view region);

// The object key of a file: the prefix without white space and "/" at its ends, "/", and the
// name with "\" turned into "/" and leading "/" removed; the name alone when the prefix is empty.
std::string object_key(std::string_view prefix, std::string_view remote_name);

// The ETag's MD5 in lower case, or none when the ETag is no plain MD5 (a multipart ETag "…-3",
// another length, a character that is not a hexadecimal digit).
std::optional<std::string> md5_of_etag(std::string_view etag);

class BucketBackend final : public backup::CloudBackend {
 public:
  // Fails only for a destination without bucket details.
  [[nodiscard]] static std::expected<BucketBackend, std::string> make(const settings::CloudDestination& dest,
                                                        std::string_view secret_access_key,
                                                        BucketTimeouts timeouts = {});

  [[nodiscard]] std::expected<util::SecretText, std::string> fetch_access_token(
      const util::SecretText& resolved_token) override;
  [[nodiscard]] std::expected<std::string, std::string> ensure_folder(const util::SecretText& access_token,
                                                        std::string_view folder_path) override;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> fetch_remote_checksum(
      const util::SecretText& access_token, std::string_view folder_id,
      std::string_view name) override;
  [[nodiscard]] std::expected<void, std::string> upload_file(const util::SecretText& access_token,
                                               std::string_view folder_id,
                                               const std::filesystem::path& source,
                                               std::string_view name,
                                               std::string_view md5) override;

  // A new client for one operation, with the destination's credentials, region, endpoint and
  // time-outs.
  S3Client client() const;
  // The bucket name as requests carry it (trimmed).
  std::string bucket_name() const;
  const settings::BucketSettings& settings() const { return bucket_; }

 private:
  BucketBackend() = default;

  settings::BucketSettings bucket_;
  settings::CloudProvider provider_ = settings::CloudProvider::S3;
  util::SecretText secret_access_key_;
  BucketTimeouts timeouts_;
};

}  // namespace tuckvault::cloud
