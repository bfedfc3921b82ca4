/*
 * Tests a bucket destination by writing, reading back and deleting one small object through the
 * same backend settings and key building that uploads use. A failed write ends the test, but a
 * failed read does not, so that the delete still gets its turn. The outcome gathers in one
 * BucketProbe, in which left_behind names the object from the successful write until a successful
 * delete.
 */
#include "cloud/bucket_probe.hpp"

#include "util/random.hpp"

namespace tuckvault::cloud {

std::string probe_object_name() {
  std::string id = util::uuid_v4();
  // Without the dashes the id is 32 hexadecimal digits; the first 8 give 32 random bits, enough to
  // make a clash with another test's object unlikely.
  std::erase(id, '-');
  return ".tuckvault-probe-" + id.substr(0, 8);
}

std::expected<BucketProbe, std::string> probe_bucket(const settings::CloudDestination& dest,
                                                     std::string_view secret_access_key,
                                                     BucketTimeouts timeouts) {
  auto backend = BucketBackend::make(dest, secret_access_key, timeouts);
  if (!backend) return std::unexpected(std::move(backend.error()));
  const std::string bucket = backend->bucket_name();
  const std::string key = object_key(dest.folder_path, probe_object_name());
  S3Client client = backend->client();

  BucketProbe probe;
  if (auto put = client.put_bytes(bucket, key, kProbeBody); !put) {
    probe.problem = "Could not upload a test object: " + describe_s3_error(put.error());
    return probe;
  }
  probe.wrote = true;
  // Set before the read and the delete, so that each later outcome except a successful delete
  // still names the object.
  probe.left_behind = key;

  // Anything longer than the test body is a difference; no more of it is needed to tell.
  if (auto got = client.get(bucket, key, kProbeBody.size()); !got) {
    probe.problem = "The test object was uploaded but could not be read back: " +
                    describe_s3_error(got.error());
  } else if (got->read_error) {
    probe.problem = "Could not read the test object back: " + *got->read_error;
  } else {
    // Different content leaves read_back false without a problem text; that flag alone tells of
    // it.
    probe.read_back = !got->truncated && got->bytes == kProbeBody;
  }

  if (auto removed = client.remove(bucket, key); removed) {
    probe.deleted = true;
    probe.left_behind.reset();
  } else if (is_access_refusal(removed.error())) {
    // A refused delete is recorded by its flag, not as a problem, because a key may be meant to
    // add only.
    probe.delete_refused = true;
  } else {
    const std::string why = describe_s3_error(removed.error());
    // An earlier read problem is kept and this one added behind it, so neither hides the other.
    if (!probe.problem)
      probe.problem = "The test object could not be removed: " + why;
    else
      *probe.problem += " Also: the test object could not be removed: " + why;
  }
  return probe;
}

std::string serialize_bucket_probe(const BucketProbe& probe) { return json::write_compact(probe); }

}  // namespace tuckvault::cloud
