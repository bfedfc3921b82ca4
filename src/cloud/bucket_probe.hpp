// The connection test of a bucket destination: one small object is stored under the
// destination's prefix, read back and compared byte for byte, then deleted. Each step's outcome
// is reported on its own, so a key that may write but not delete (an add-only key) passes with
// the object left behind and named.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/bucket_backend.hpp"
#include "settings/cloud_records.hpp"
#include "util/json/record.hpp"

namespace tuckvault::cloud {

struct BucketProbe {
  bool wrote = false;
  bool read_back = false;
  bool deleted = false;
  bool delete_refused = false;
  std::optional<std::string> left_behind;  // the key, while the object may still be there
  std::optional<std::string> problem;

  friend bool operator==(const BucketProbe&, const BucketProbe&) = default;
};

// The 43 bytes of the test object.
inline constexpr std::string_view kProbeBody = "TuckVault connection test. Safe to delete.\n";

// ".tuckvault-probe-" followed by 8 random lowercase hexadecimal digits.
std::string probe_object_name();

// The probe of a bucket destination with its secret access key, or the sentence of a
// destination without bucket details. The delete is always tried, whatever `append_only` says.
[[nodiscard]] std::expected<BucketProbe, std::string> probe_bucket(const settings::CloudDestination& dest,
                                                     std::string_view secret_access_key,
                                                     BucketTimeouts timeouts = {});

// The reply of the connection test: compact, every key always, absent texts as null.
std::string serialize_bucket_probe(const BucketProbe& probe);

}  // namespace tuckvault::cloud

namespace tuckvault::json {

template <>
struct Record<cloud::BucketProbe> {
  using P = cloud::BucketProbe;
  static constexpr std::string_view name = "BucketProbe";
  static constexpr auto fields = std::tuple{
      field("wrote", &P::wrote),
      field("readBack", &P::read_back),
      field("deleted", &P::deleted),
      field("deleteRefused", &P::delete_refused),
      field("leftBehind", &P::left_behind),
      field("problem", &P::problem),
  };
};

}  // namespace tuckvault::json
