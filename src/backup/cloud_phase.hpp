// The cloud phase of a backup run: after the local copies (or, for a job without a backup
// folder, right after the checks), every collected source file goes to each enabled cloud
// destination in the job's order, unless the destination already holds a file of the same MD5.
// Cloud copies are made from the source files, never from the copies in the backup folder. The
// MD5 is taken of every file offered, and an upload carries it when it could be taken, so the
// service can refuse a body that does not match it.
//
// The backends are reached through CloudServices, which the run's caller hands in (the cloud
// layer makes the real ones, cloud::cloud_services). Without them every destination is reported
// as not available, one error each, so a job with a cloud destination can never end as a
// success that uploaded nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/collect.hpp"
#include "settings/cloud_records.hpp"
#include "state/operation.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::backup {

struct BackupRun;
struct RunTally;

// One destination's storage service. Each call is made only after the one before it returned.
class CloudBackend {
 public:
  virtual ~CloudBackend() = default;
  [[nodiscard]] virtual std::expected<util::SecretText, std::string> fetch_access_token(
      const util::SecretText& resolved_token) = 0;
  // The id of the destination's folder, created when missing.
  [[nodiscard]] virtual std::expected<std::string, std::string> ensure_folder(
      const util::SecretText& access_token, std::string_view folder_path) = 0;
  // The MD5 (hex) of the file of that name the destination holds; none when it holds none.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string>
  fetch_remote_checksum(const util::SecretText& access_token, std::string_view folder_id,
                        std::string_view name) = 0;
  // Stores the file under `name`. `md5` (hex) is the MD5 of the file as the run hashed it just
  // before: a backend that can have the service check what it received against it does, so a
  // body damaged on its way is refused instead of kept. It is empty when the run could not read
  // the file to hash it; the backend then reports what stops it from sending the file.
  [[nodiscard]] virtual std::expected<void, std::string> upload_file(
      const util::SecretText& access_token, std::string_view folder_id,
      const std::filesystem::path& source, std::string_view name, std::string_view md5) = 0;
};

struct CloudServices {
  std::function<std::expected<std::unique_ptr<CloudBackend>, std::string>(
      const settings::CloudDestination&)>
      create_backend;
  // The destination's `refresh_token` text turned into the token itself.
  std::function<std::expected<util::SecretText, std::string>(std::string_view refresh_token)>
      resolve_token;
};

// The services of a build without cloud backends: every destination answers
// "uploads to <provider> are not available in this version of TuckVault".
CloudServices unavailable_cloud_services();

// The MD5 of a file's bytes as 32 lowercase hex digits, read in pieces through one small
// buffer; or "Failed to open file for MD5: " / "Failed to read file for MD5: " + the system's
// words.
[[nodiscard]] std::expected<std::string, std::string> hash_file_md5(
    const std::filesystem::path& path);

// Uploads `files` to every enabled destination of the run, counting uploads and errors into
// `tally`. Does nothing when no destination is enabled or the run is already cancelled; stops a
// destination's walk before its next file once the run is cancelled.
void run_cloud_phase(const state::OperationContext& ctx, const CloudServices& cloud,
                     const BackupRun& run, std::span<const SourceFile> files, RunTally& tally);

}  // namespace tuckvault::backup
