/*
 * Stores and looks up backup copies in an S3-style bucket, where object keys take the place of a
 * folder tree. ensure_folder turns the destination's path into a key prefix without sending a
 * request, and the lookup and the upload take such a prefix as their folder id. Both pass it with
 * the file's name through object_key, so that they address the same object. Each operation builds
 * its own client from the saved details and the key pair, and failures come back as sentences.
 */
#include "cloud/bucket_backend.hpp"

#include <sys/stat.h>

#include "cloud/drive_http.hpp"
#include "crypto/hex.hpp"
#include "settings/blank.hpp"

#ifndef TUCKVAULT_S3_ENDPOINT_TEMPLATE
#define TUCKVAULT_S3_ENDPOINT_TEMPLATE "https://s3.{region}.amazonaws.com"
#endif
#ifndef TUCKVAULT_B2_ENDPOINT_TEMPLATE
#define TUCKVAULT_B2_ENDPOINT_TEMPLATE "https://s3.{region}.backblazeb2.com"
#endif

namespace tuckvault::cloud {

namespace {

std::string_view trim(std::string_view text) { return settings::trim_blank(text); }

// Slashes inside the text stay; a text of slashes alone comes out empty.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string default_endpoint(settings::CloudProvider provider, std::string_view region) {
  std::string out = provider == settings::CloudProvider::B2 ? TUCKVAULT_B2_ENDPOINT_TEMPLATE
                                                            : TUCKVAULT_S3_ENDPOINT_TEMPLATE;
  constexpr std::string_view kSlot = "{region}";
  // The search resumes behind the inserted region, so a region that itself contains the slot text
  // cannot keep the loop going. With the slot at 11 and the region "eu-west-1", 8 characters give
  // way to 9 and the search goes on at 20.
  for (auto at = out.find(kSlot); at != std::string::npos; at = out.find(kSlot, at))
    out.replace(at, kSlot.size(), region), at += region.size();
  return out;
}

std::string object_key(std::string_view prefix, std::string_view remote_name) {
  const std::string_view p = trim_slashes(trim(prefix));
  std::string name(remote_name);
  // Backslashes are turned before the leading slashes are cut, so a leading backslash goes too:
  // prefix " /backups/pc/ " and name "\docs\a.txt" give "backups/pc/docs/a.txt".
  for (char& c : name)
    if (c == '\\') c = '/';
  const auto first = name.find_first_not_of('/');
  name.erase(0, first == std::string::npos ? name.size() : first);
  if (p.empty()) return name;
  return std::string(p) + "/" + name;
}

std::optional<std::string> md5_of_etag(std::string_view etag) {
  std::string_view t = trim(etag);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  // Measured after the quotes are gone: a plain MD5 is 32 characters, while a multipart ETag
  // ending in "-3" has 34 and stops here.
  if (t.size() != 32) return std::nullopt;
  std::string out;
  for (char c : t) {
    // Lower case gives one spelling for a digest, so that two can be compared as text.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

std::expected<BucketBackend, std::string> BucketBackend::make(
    const settings::CloudDestination& dest, std::string_view secret_access_key,
    BucketTimeouts timeouts) {
  if (!dest.bucket)
    return std::unexpected(std::string("This destination has no bucket details saved."));
  BucketBackend b;
  b.bucket_ = *dest.bucket;
  b.provider_ = dest.provider;
  b.secret_access_key_ = util::SecretText(secret_access_key);
  b.timeouts_ = timeouts;
  return b;
}

S3Client BucketBackend::client() const {
  S3Settings s;
  // The region is trimmed before default_endpoint uses it, since white space would end up inside
  // the host name. A blank endpoint counts as none.
  s.region = std::string(trim(bucket_.region));
  const std::string_view endpoint = trim(bucket_.endpoint);
  s.endpoint = endpoint.empty() ? default_endpoint(provider_, s.region) : std::string(endpoint);
  s.access_key_id = std::string(trim(bucket_.access_key_id));
  // Unlike the other fields, the secret is passed on untrimmed: a changed character would change
  // every signature.
  s.secret_access_key = util::SecretText(secret_access_key_.view());
  s.connect_timeout = timeouts_.connect;
  s.attempt_timeout = timeouts_.attempt;
  return S3Client(std::move(s));
}

std::string BucketBackend::bucket_name() const { return std::string(trim(bucket_.bucket)); }

std::expected<util::SecretText, std::string> BucketBackend::fetch_access_token(
    const util::SecretText&) {
  // Every request is signed with the key pair itself; there is no token to fetch.
  return util::SecretText();
}

std::expected<std::string, std::string> BucketBackend::ensure_folder(const util::SecretText&,
                                                                     std::string_view folder_path) {
  // A bucket has no folders: the prefix of the keys is all there is.
  return std::string(trim_slashes(trim(folder_path)));
}

std::expected<std::optional<std::string>, std::string> BucketBackend::fetch_remote_checksum(
    const util::SecretText&, std::string_view folder_id, std::string_view name) {
  const std::string key = object_key(folder_id, name);
  auto etag = client().head(bucket_name(), key);
  if (!etag) {
    const S3Failure& f = etag.error();
    // An absent object is an answer, not a failure, and is recognised by its code in the rendered
    // service error. Failures of another kind, and other service errors, are returned as errors,
    // so "not there" is never reported for a lookup that did not work.
    if (f.kind == S3Failure::Kind::service) {
      const std::string r = f.rendering();
      if (r.find("NotFound") != std::string::npos || r.find("NoSuchKey") != std::string::npos)
        return std::optional<std::string>();
    }
    return std::unexpected("Could not look up " + key + ": " + describe_s3_error(f));
  }
  // No ETag, or one that is no plain MD5, also gives none: the caller cannot tell such an object
  // from an absent one.
  if (!*etag) return std::optional<std::string>();
  return md5_of_etag(**etag);
}

std::expected<void, std::string> BucketBackend::upload_file(const util::SecretText&,
                                                            std::string_view folder_id,
                                                            const std::filesystem::path& source,
                                                            std::string_view name,
                                                            std::string_view md5) {
  const std::string key = object_key(folder_id, name);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes; a folder or a device is
  // refused before a request is made.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("Could not read " + source.string() + " to upload: IO error");
  std::string content_md5;  // none when the run could not hash the file
  if (!md5.empty()) {
    // The header carries the digest's 16 raw bytes in base64 (24 characters), not its 32
    // hexadecimal digits. A digest that cannot be decoded fails the upload before anything is
    // sent.
    auto digest = crypto::decode_hex_exact(md5, 16);
    if (!digest)
      return std::unexpected("Upload of " + key +
                             " failed: the file's MD5 cannot be read: " + digest.error().text());
    content_md5 = base64(*digest);
  }
  auto put = client().put_file(bucket_name(), key, source, static_cast<std::uint64_t>(st.st_size),
                               content_md5);
  if (!put)
    return std::unexpected("Upload of " + key + " failed: " + describe_s3_error(put.error()));
  return {};
}

}  // namespace tuckvault::cloud
