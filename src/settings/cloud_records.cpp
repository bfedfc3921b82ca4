/*
 * Converts cloud destination records and provider names to and from their text forms, and decides
 * whether a destination has the bucket details an upload needs. Names, keys and JSON go through
 * the codecs and field tables of the header, so a change to those tables reaches these functions
 * too.
 */
#include "settings/cloud_records.hpp"

#include "settings/blank.hpp"

namespace tuckvault::settings {

bool stores_in_a_bucket(CloudProvider provider) {
  return provider == CloudProvider::S3 || provider == CloudProvider::B2;
}

json::Result<CloudProvider> cloud_provider_from_name(std::string_view name) {
  using C = json::Codec<CloudProvider>;
  // Both the lookup and the error text come from the codec's own list of variants.
  if (auto p = C::lookup(name)) return *p;
  return std::unexpected(json::Error{C::unknown(name)});
}

std::string_view cloud_provider_name(CloudProvider provider) {
  return json::Codec<CloudProvider>::name_of(provider);
}

void write_cloud_provider_name(json::Writer& w, CloudProvider provider) {
  json::CloudProviderCodec::write(w, provider);
}

// The cast needs the enumerators in the order of Record<CloudDestination>::fields: `bucket` is at
// position 6 in both. A field added to the table needs its enumerator at the same place.
CloudDestinationField cloud_destination_field(std::string_view key) {
  // The record's own field table decides, so the matcher and the reader cannot disagree.
  return static_cast<CloudDestinationField>(json::RecordCodec<CloudDestination>::index_of(key));
}

std::string serialize_cloud_destination(const CloudDestination& destination) {
  return json::write_compact(destination);
}
std::string serialize_cloud_destination_pretty(const CloudDestination& destination) {
  return json::write_pretty(destination);
}
std::string serialize_bucket_settings(const BucketSettings& settings) {
  return json::write_compact(settings);
}
std::string serialize_bucket_settings_pretty(const BucketSettings& settings) {
  return json::write_pretty(settings);
}
std::string serialize_home_assistant_notify(const HomeAssistantNotify& notify) {
  return json::write_compact(notify);
}
std::string serialize_home_assistant_notify_pretty(const HomeAssistantNotify& notify) {
  return json::write_pretty(notify);
}

CloudDestination window_copy(const CloudDestination& destination) {
  CloudDestination copy = destination;
  // Only the copy loses its token; the caller's record keeps it. The bucket details, access_key_id
  // included, stay in the copy.
  copy.refresh_token = SecretField();
  return copy;
}

std::optional<std::string> bucket_refusal(const CloudDestination& destination) {
  if (!stores_in_a_bucket(destination.provider)) return std::nullopt;
  const std::string quoted = "\"" + destination.name + "\"";
  // Having no bucket record at all gets its own message, and returning here makes the dereference
  // below valid.
  if (!destination.bucket)
    return quoted +
           " has no bucket details saved, so TuckVault does not know where to upload. Open it "
           "and fill in the bucket, region and key.";
  const BucketSettings& b = *destination.bucket;
  std::string missing;
  // Joins the names of blank fields: for a destination "Photos" with only its region filled in,
  // `missing` becomes "bucket and its access key", giving "Photos" is missing its bucket and its
  // access key. The endpoint is not checked, since blank is a valid value there.
  auto note = [&](const std::string& value, std::string_view what) {
    if (!is_blank(value)) return;
    if (!missing.empty()) missing += " and its ";
    missing += what;
  };
  note(b.bucket, "bucket");
  note(b.region, "region");
  note(b.access_key_id, "access key");
  if (missing.empty()) return std::nullopt;
  return quoted + " is missing its " + missing + ", so TuckVault cannot upload to it.";
}

}  // namespace tuckvault::settings
