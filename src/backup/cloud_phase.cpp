/*
 * Sends a run's source files to its enabled cloud destinations, one destination after another and
 * one file at a time. run_destination obtains a backend, a token, an access token and a folder id
 * in that order, as each step needs the result before it; a failure there adds one error and gives
 * up that destination only. Its loop then lets offer_file compare MD5s and upload what differs.
 * Errors are gathered in the shared RunTally instead of being returned, so one bad file or service
 * does not hold up the rest.
 */
#include "backup/cloud_phase.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "backup/backup_run.hpp"
#include "backup/outcome.hpp"
#include "backup/run_context.hpp"
#include "crypto/hex.hpp"
#include "crypto/streams.hpp"
#include "state/logging.hpp"

namespace tuckvault::backup {

namespace log = state::log;

namespace {

constexpr std::string_view kCloudPhaseModule = "backup";

// Searches the table that pairs settings words with values, so messages use the same word as the
// settings; a value not in the table gives an empty text.
std::string provider_word(settings::CloudProvider provider) {
  for (const auto& [word, value] : json::Variants<settings::CloudProvider>::values)
    if (value == provider) return std::string(word);
  return {};
}

// Counts for one destination, since RunTally adds up all of them; progress messages and the
// closing log line need the separate figures.
struct DestinationTally {
  std::uint64_t uploaded = 0;
  std::uint64_t skipped = 0;
};

// The file's upload, unless the destination holds it already (byte for byte as far as MD5
// tells; a failed lookup means upload it again): skipped (true), uploaded (false), or why
// neither. A file that cannot be hashed is offered all the same, without an MD5: whatever kept
// it from being read (it went away after the listing, say) is the upload's to report, in the
// backend's words.
std::expected<bool, std::string> offer_file(CloudBackend& backend, const util::SecretText& access,
                                            std::string_view folder_id, const SourceFile& file,
                                            const std::string& name) {
  auto md5 = hash_file_md5(file.full_path);
  if (md5) {
    // Three things must hold to skip: the lookup worked, the destination has such a file, and the
    // digests match. They are compared as text, so a digest in capital letters would not match and
    // the file would be uploaded again.
    if (auto remote = backend.fetch_remote_checksum(access, folder_id, name);
        remote && *remote && **remote == *md5)
      return true;
  }
  auto up = backend.upload_file(access, folder_id, file.full_path, name,
                                md5 ? std::string_view(*md5) : std::string_view());
  if (!up) return std::unexpected(std::move(up.error()));
  return false;
}

void run_destination(const state::OperationContext& ctx, const CloudServices& services,
                     const BackupRun& run, const settings::CloudDestination& dest,
                     std::span<const SourceFile> files, RunTally& tally) {
  const std::string cloud = provider_word(dest.provider);
  // Calling an empty std::function throws, so a missing factory is turned into an ordinary error
  // here.
  auto backend = services.create_backend ? services.create_backend(dest)
                                         : std::unexpected(std::string("no cloud backend"));
  if (!backend) {
    log::warn(kCloudPhaseModule, "Cloud backend not available",
              {{"cloud", cloud}, {"error", backend.error()}});
    tally.add_error("Cloud backend for " + dest.name + ": " + backend.error());
    return;
  }
  // Without a resolver the saved text is used as the token itself.
  auto resolved = services.resolve_token ? services.resolve_token(dest.refresh_token.reveal())
                                         : std::expected<util::SecretText, std::string>(
                                               util::SecretText(dest.refresh_token.reveal()));
  if (!resolved) {
    log::warn(kCloudPhaseModule, "Failed to retrieve refresh token",
              {{"cloud", cloud}, {"error", resolved.error()}});
    tally.add_error("Token retrieval failed for " + dest.name + ": " + resolved.error());
    return;
  }
  auto access = (*backend)->fetch_access_token(*resolved);
  if (!access) {
    log::warn(kCloudPhaseModule, "Failed to get cloud access token",
              {{"cloud", cloud}, {"error", access.error()}});
    tally.add_error("Cloud auth failed for " + dest.name + ": " + access.error());
    return;
  }
  auto folder = (*backend)->ensure_folder(*access, dest.folder_path);
  if (!folder) {
    log::warn(kCloudPhaseModule, "Failed to ensure cloud folder",
              {{"cloud", cloud}, {"error", folder.error()}});
    tally.add_error("Cloud folder creation failed for " + dest.name + ": " + folder.error());
    return;
  }

  DestinationTally here;
  const std::uint64_t n = files.size();
  // Positions count from 1 so that p can be reported as it is; the file is therefore at p - 1.
  // With no files the loop is passed over and the destination ends with zero counts.
  for (std::uint64_t p = 1; p <= n; ++p) {
    // Leaves the loop rather than the function, so uploads already made are still added to the
    // tally and logged.
    if (ctx.cancelled()) break;
    const SourceFile& file = files[p - 1];
    const std::string& name = file.record_path();
    // Success and skipping are separate questions: a value of true means skipped, a value of false
    // means uploaded, and no value means the upload failed.
    if (auto up = offer_file(**backend, *access, *folder, file, name); up && *up) {
      ++here.skipped;
    } else if (up) {
      ++here.uploaded;
      log::debug(kCloudPhaseModule, "Uploaded to cloud", {{"cloud", cloud}, {"file", name}});
    } else {
      log::error(kCloudPhaseModule, "Cloud upload failed",
                 {{"cloud", cloud}, {"file", name}, {"error", up.error()}});
      tally.add_error("Cloud upload to " + dest.name + " failed for " + name + ": " + up.error());
    }
    // Sent after failed files too, so the two counts can add up to less than p: after 2 uploads, 1
    // skip and 1 failure, p is 4 with 2 uploaded and 1 skipped.
    ctx.send(ProgressPayload{run.job_id, p, n, "\u2601 " + name, progress_percentage(p, n),
                             here.uploaded, here.skipped});
    ctx.yield_now();
  }
  tally.cloud_files_uploaded += here.uploaded;
  log::info(kCloudPhaseModule, "Cloud sync complete for destination",
            {{"cloud", cloud}, {"uploaded", here.uploaded}, {"skipped", here.skipped}});
}

}  // namespace

// resolve_token stays unset because run_destination returns on the backend's error before it would
// need a token.
CloudServices unavailable_cloud_services() {
  CloudServices services;
  services.create_backend = [](const settings::CloudDestination& dest)
      -> std::expected<std::unique_ptr<CloudBackend>, std::string> {
    return std::unexpected("uploads to " + provider_word(dest.provider) +
                           " are not available in this version of TuckVault");
  };
  return services;
}

std::expected<std::string, std::string> hash_file_md5(const std::filesystem::path& path) {
  auto file = crypto::FileReader::open(path);
  if (!file) return std::unexpected("Failed to open file for MD5: " + file.error().message);
  // The context is freed on every way out, including the early error returns below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // MD5 can be refused by the crypto library, for example under a FIPS setup, so the start of the
  // digest is checked.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
    return std::unexpected(std::string("Failed to open file for MD5: MD5 is not available"));
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = file->read(buf);
    if (!n) {
      // A read interrupted by a signal has delivered no bytes, so trying again neither skips nor
      // repeats part of the file.
      if (n.error().os_error == EINTR) continue;
      return std::unexpected("Failed to read file for MD5: " + n.error().message);
    }
    // Zero bytes marks the end of the file. An empty file gets here at once and still has a valid
    // MD5, that of no bytes.
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  // The buffer has room for the library's longest digest; only the `len` bytes filled in are
  // encoded, which for MD5 is 16 bytes and so 32 digits.
  return crypto::encode_hex(std::span(digest.data(), len));
}

void run_cloud_phase(const state::OperationContext& ctx, const CloudServices& cloud,
                     const BackupRun& run, std::span<const SourceFile> files, RunTally& tally) {
  if (!run.any_cloud_enabled() || ctx.cancelled()) return;
  // The count serves the log line only; the loop below tests `enabled` again for itself.
  const auto enabled = std::count_if(run.cloud_destinations.begin(), run.cloud_destinations.end(),
                                     [](const settings::CloudDestination& d) { return d.enabled; });
  log::info(kCloudPhaseModule, "Starting cloud sync phase",
            {{"job_id", run.job_id}, {"destinations", static_cast<std::uint64_t>(enabled)}});
  for (const auto& dest : run.cloud_destinations)
    if (dest.enabled) run_destination(ctx, cloud, run, dest, files, tally);
}

}  // namespace tuckvault::backup
