// A small S3 client over libcurl: the four object requests TuckVault sends to S3-compatible
// buckets (PutObject, HeadObject, GetObject, DeleteObject), each signed with AWS Signature
// Version 4 for the configured region (libcurl's CURLOPT_AWS_SIGV4), always path-style (the
// bucket is the first segment of the request path, never part of the host name).
//
// A client holds only its settings; each request opens its own connection. Nothing is retried:
// a failed request is an S3Failure, whose kind and chain of causes describe_s3_error turns into
// one line of text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret_text.hpp"

namespace tuckvault::cloud {

struct S3Failure {
  enum class Kind {
    construction,  // the request could not be built (a bad endpoint or region)
    timed_out,     // the attempt's time-out struck
    dispatch,      // not sent: connection, TLS or I/O (reading the file included)
    response,      // the answer could not be read or understood
    service,       // the service answered with an error
  };
  Kind kind = Kind::dispatch;
  // The causes, outermost first, each one line.
  std::vector<std::string> causes;
  // Of a service error: the service's error code (empty when its answer named none), its
  // message and the HTTP status.
  std::string code;
  std::string message;
  long status = 0;

  // The failure written out for diagnostics, the service's code included.
  std::string rendering() const;
};

// The kind's words ("service error", "request has timed out", ...) followed by ": " and each
// cause in turn.
std::string describe_s3_error(const S3Failure& failure);

// Whether a failed DeleteObject means the key may not delete: a service error whose code is
// AccessDenied, Unauthorized or MethodNotAllowed.
bool is_access_refusal(const S3Failure& failure);

struct S3Settings {
  std::string endpoint;  // "http(s)://host[:port][/path]", no trailing query
  std::string region;
  std::string access_key_id;
  util::SecretText secret_access_key;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds attempt_timeout{600'000};
};

// A stored object's body as GetObject read it; `read_error` set when the service answered but
// the body could not be read whole.
struct S3Body {
  std::string bytes;
  bool truncated = false;  // longer than the caller's cap; `bytes` holds the first cap + 1 bytes
  std::optional<std::string> read_error;
};

class S3Client {
 public:
  explicit S3Client(S3Settings settings) : settings_(std::move(settings)) {}

  // The file's first `size` bytes, read while the request is sent; never held whole. The
  // request carries `content_md5` (the base64 of the 16 bytes of their MD5) as Content-MD5, so
  // the service refuses a body that arrives other than it was sent.
  [[nodiscard]] std::expected<void, S3Failure> put_file(std::string_view bucket, std::string_view key,
                                          const std::filesystem::path& file, std::uint64_t size,
                                          std::string_view content_md5);
  [[nodiscard]] std::expected<void, S3Failure> put_bytes(std::string_view bucket, std::string_view key,
                                           std::string_view body);
  // The object's ETag header as sent, or none when the answer had none.
  [[nodiscard]] std::expected<std::optional<std::string>, S3Failure> head(std::string_view bucket,
                                                            std::string_view key);
  [[nodiscard]] std::expected<S3Body, S3Failure> get(std::string_view bucket, std::string_view key,
                                       std::size_t cap);
  [[nodiscard]] std::expected<void, S3Failure> remove(std::string_view bucket, std::string_view key);

 private:
  S3Settings settings_;
};

// The request path of an object: "/" + bucket + "/" + key, each byte outside A-Z a-z 0-9
// "-._~" (and "/" inside the key) percent-encoded, as S3 signs it.
std::string object_path(std::string_view bucket, std::string_view key);

}  // namespace tuckvault::cloud
