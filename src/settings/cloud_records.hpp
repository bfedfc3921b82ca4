// The records of a job's cloud copies and of its Home Assistant notice, with their JSON forms.
//
// A destination's secret (a drive's refresh token, a bucket's secret access key) is never a
// field of its own: `refresh_token` names it, normally as "keyring:" followed by the
// credential-store account. Destinations go to the window with that field blanked
// (settings::window_copy); the window never receives a secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/secret_field.hpp"
#include "util/json/record.hpp"

namespace tuckvault::settings {

enum class CloudProvider { GoogleDrive, OneDrive, Dropbox, S3, B2 };

// "S3" and "B2" keep their files in a bucket and need BucketSettings.
bool stores_in_a_bucket(CloudProvider provider);

// The secret half of the key pair is never part of this record.
struct BucketSettings {
  std::string endpoint;  // blank: the provider's usual address for the region
  std::string region;
  std::string bucket;
  std::string access_key_id;
  bool append_only = false;  // the user says this key cannot delete objects

  friend bool operator==(const BucketSettings&, const BucketSettings&) = default;
};

struct CloudDestination {
  std::string id;
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string name;
  bool enabled = false;
  std::string folder_path;    // drive folder, or the object-key prefix inside the bucket
  SecretField refresh_token;  // "keyring:<account>", "" (none), or an older plain secret
  std::optional<BucketSettings> bucket;

  friend bool operator==(const CloudDestination&, const CloudDestination&) = default;
};

struct HomeAssistantNotify {
  std::string source;   // id of one of the job's home_assistant sources
  std::string service;  // the notify service: the part after "notify." in Home Assistant

  friend bool operator==(const HomeAssistantNotify&, const HomeAssistantNotify&) = default;
};

}  // namespace tuckvault::settings

namespace tuckvault::json {

template <>
struct Variants<settings::CloudProvider> {
  using P = settings::CloudProvider;
  static constexpr std::array<std::pair<std::string_view, P>, 5> values{
      {{"GoogleDrive", P::GoogleDrive},
       {"OneDrive", P::OneDrive},
       {"Dropbox", P::Dropbox},
       {"S3", P::S3},
       {"B2", P::B2}}};
};

// A provider is read like every value list, except that in settings text a value that is
// neither a name nor a one-key object is an invalid type rather than a syntax error.
struct CloudProviderCodec {
  using Base = Codec<settings::CloudProvider>;
  static constexpr std::string_view expecting = Base::expecting;
  template <class In>
  [[nodiscard]] static Result<settings::CloudProvider> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::String && *kind != Kind::Object)
      return std::unexpected(in.invalid_type(expecting));
    return Base::read(in);
  }
  static void write(Writer& w, settings::CloudProvider v) { Base::write(w, v); }
};

template <>
struct Record<settings::BucketSettings> {
  using B = settings::BucketSettings;
  static constexpr std::string_view name = "BucketSettings";
  static constexpr auto fields = std::tuple{
      field("endpoint", &B::endpoint),       field("region", &B::region),
      field("bucket", &B::bucket),           field("access_key_id", &B::access_key_id),
      field("append_only", &B::append_only),
  };
};

template <>
struct Record<settings::CloudDestination> {
  using D = settings::CloudDestination;
  static constexpr std::string_view name = "CloudDestination";
  static constexpr auto fields = std::tuple{
      field("id", &D::id).required(),
      field<CloudProviderCodec>("provider", &D::provider).required(),
      field("name", &D::name).required(),
      field("enabled", &D::enabled).required(),
      field("folder_path", &D::folder_path).required(),
      field("refresh_token", &D::refresh_token).required(),
      field("bucket", &D::bucket),
  };
};

template <>
struct Record<settings::HomeAssistantNotify> {
  using H = settings::HomeAssistantNotify;
  static constexpr std::string_view name = "HomeAssistantNotify";
  static constexpr auto fields = std::tuple{
      field("source", &H::source).required(),
      field("service", &H::service).required(),
  };
};

}  // namespace tuckvault::json

namespace tuckvault::settings {

// ---- provider names -------------------------------------------------------------------------

// The provider of that exact, case-sensitive name; any other text is "unknown variant `<text>`,
// expected one of `GoogleDrive`, `OneDrive`, `Dropbox`, `S3`, `B2`". The lower-case values the
// window sends in command arguments are mapped by the commands, not here.
json::Result<CloudProvider> cloud_provider_from_name(std::string_view name);

// A provider from settings text: its name, or an object whose one key is the name and whose
// value is null.
inline json::Result<CloudProvider> read_cloud_provider(json::TextIn& in) {
  return json::CloudProviderCodec::read(in);
}

void write_cloud_provider_name(json::Writer& w, CloudProvider provider);
std::string_view cloud_provider_name(CloudProvider provider);

// ---- destinations ---------------------------------------------------------------------------

// The field a key of a CloudDestination object names, by its position; `other` keys are
// skipped by the reader.
enum class CloudDestinationField {
  id,
  provider,
  name,
  enabled,
  folder_path,
  refresh_token,
  bucket,
  other
};
CloudDestinationField cloud_destination_field(std::string_view key);

inline json::Result<CloudDestination> deserialize_cloud_destination(json::TextIn& in) {
  return json::Codec<CloudDestination>::read(in);
}
inline json::Result<BucketSettings> deserialize_bucket_settings(json::TextIn& in) {
  return json::Codec<BucketSettings>::read(in);
}
// None for the literal null.
inline json::Result<std::optional<BucketSettings>> read_optional_bucket_settings(json::TextIn& in) {
  return json::Codec<std::optional<BucketSettings>>::read(in);
}
inline json::Result<HomeAssistantNotify> deserialize_home_assistant_notify(json::TextIn& in) {
  return json::Codec<HomeAssistantNotify>::read(in);
}
inline json::Result<std::optional<HomeAssistantNotify>> read_optional_home_assistant_notify(
    json::TextIn& in) {
  return json::Codec<std::optional<HomeAssistantNotify>>::read(in);
}

// Every key always, `refresh_token` exactly as held, `bucket` null when there is none. Callers
// that answer the window write window_copy(destination).
std::string serialize_cloud_destination(const CloudDestination& destination);
std::string serialize_cloud_destination_pretty(const CloudDestination& destination);
std::string serialize_bucket_settings(const BucketSettings& settings);
std::string serialize_bucket_settings_pretty(const BucketSettings& settings);
std::string serialize_home_assistant_notify(const HomeAssistantNotify& notify);
std::string serialize_home_assistant_notify_pretty(const HomeAssistantNotify& notify);

// The copy of a destination that may be shown: `refresh_token` blanked.
CloudDestination window_copy(const CloudDestination& destination);

// Why a destination cannot take uploads for want of bucket details, or none. Saving and
// testing a bucket destination, and every run, apply it.
std::optional<std::string> bucket_refusal(const CloudDestination& destination);

}  // namespace tuckvault::settings
