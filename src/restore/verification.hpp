// Verification: proving, without restoring anything, that every file the backup folder's record
// names is still there and still holds the bytes it held when it was written.
//
// The record (the sealed index of a backup that hides its names, else ".backup-manifest.json";
// in an add-only folder the job's newest snapshot) keeps the BLAKE3 hash of each copy as
// written. A check hashes each stored copy exactly as it lies in the folder (nothing is
// decrypted or decompressed, so no key is needed for the walk) and compares. Two ways in, both
// ending in run_full_check:
//   verify_backup_folder  every recorded file (the verify_backup command);
//   run_rolling_check     the next share of the recorded files in byte order of their paths,
//                         from where the previous pass stopped (the queue worker's scheduled
//                         check); the place is kept in ".tuckvault/verify.json".
// For a backup with encrypted copies, explain_key_file_problem adds a sentence when the key file
// in the folder cannot open them, whatever their checksums say.
//
// Stored names come from the drive and are never trusted as paths: a name that would lead
// outside the backup folder is counted as not checkable and nothing is read for it.
//
// A check blocks its caller's thread from start to end. The copies are hashed side by side on
// the context's blocking executor, a bounded number of entries ahead of the one being counted
// (a copy of 64 MiB or more in pieces, joined into the same hash); the findings are counted,
// logged and reported on the caller's thread in the record's order. It tests the context's
// cancellation before each entry (copies being hashed are finished first, and nothing of them is
// counted), hands its thread back at the context's yield point after each, and reads each copy
// once. Its progress goes to the context's event sink and its times come from the context's
// clock. The caller holds the job's folder claim for the whole check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "restore/checks.hpp"
#include "state/check_results.hpp"
#include "state/operation.hpp"
#include "store/manifest.hpp"
#include "util/json/record.hpp"

namespace tuckvault::restore {

inline constexpr std::string_view kVerifyCursorName = "verify.json";
inline constexpr std::string_view kVerificationCancelled = "Verification cancelled";

// The payload of "verification-progress".
struct VerificationProgressPayload {
  static constexpr std::string_view kEvent = "verification-progress";
  std::string job_id;
  std::uint64_t current = 0;  // 1-based position of the entry about to be examined
  std::uint64_t total = 0;
  std::uint8_t percentage = 0;
  std::string file_name;  // the entry's record key
};

// Every recorded file. Logs "Starting backup verification"; the record's refusal is the error.
[[nodiscard]] std::expected<state::VerificationResult, std::string> verify_backup_folder(
    const state::OperationContext& ctx, std::string_view job_id,
    const std::filesystem::path& backup_folder, const crypto::Key32* key);

// One share: ceil(entries × share / 100) of them, the share read as 1 to 100, at least one,
// starting after the cursor and never wrapping within a pass. Saves the next cursor (sealed
// under the verify-cursor label when `key` is given), the empty text once a pass reaches the
// last entry. A cancelled pass leaves the cursor file exactly as it was; a cursor that cannot
// be saved is logged and the result still stands.
[[nodiscard]] std::expected<state::VerificationResult, std::string> run_rolling_check(
    const state::OperationContext& ctx, std::string_view job_id,
    const std::filesystem::path& backup_folder, std::uint32_t share_percent,
    const crypto::Key32* key);

// Walks `to_examine` in its order, sending a progress event for the first entry, every 100th and
// the last, and counts each entry once: skipped (no recorded hash), not checkable (a stored name
// that does not stay inside the folder), missing, mismatched (another hash, or the copy could
// not be hashed) or verified. `whole_record` serves the key-file test. A cancellation is the
// error kVerificationCancelled, with nothing of the walk returned.
[[nodiscard]] std::expected<state::VerificationResult, std::string> run_full_check(
    const state::OperationContext& ctx, std::string_view job_id,
    const std::filesystem::path& backup_folder, const store::ManifestEntries& to_examine,
    const store::ManifestEntries& whole_record, std::chrono::steady_clock::time_point start);

// The record's entries, or the sentence why there is nothing to check against. In an add-only
// folder, which keeps no record file, the entries are the files of the job's newest snapshot,
// each at the address of the blob it names and with that blob's name as its hash.
[[nodiscard]] std::expected<store::ManifestEntries, std::string> load_record_for_check(
    const std::filesystem::path& backup_folder, std::string_view job_id, const crypto::Key32* key);

// `result` with encryptionKeyProblem filled when the record names encrypted copies and the key
// file is missing everywhere, unreadable, of another repository for some of them, or found only
// in this computer's copy; null otherwise. Reads the key file only, never a copy.
state::VerificationResult explain_key_file_problem(const std::filesystem::path& backup_folder,
                                                   const store::ManifestEntries& whole_record,
                                                   state::VerificationResult result);

// Whole seconds since a check's start instant by `clock`, fractions dropped; 0 when the clock
// reads earlier.
std::uint64_t whole_seconds_since(const util::Clock& clock,
                                  std::chrono::steady_clock::time_point start);

// ".tuckvault/verify.json" in the backup folder.
std::filesystem::path verify_cursor_path(const std::filesystem::path& backup_folder);

// The rolling check's cursor: the empty text when the file is missing, unreadable, sealed while
// no key is given, does not open with `key`, or does not read as {"after": text}.
std::string read_verify_cursor(const std::filesystem::path& backup_folder,
                               const crypto::Key32* key);

// Writes {"after": text} compact and atomically, sealed when `key` is given, creating the store
// folder when it is missing.
[[nodiscard]] std::expected<void, std::string> write_verify_cursor(const std::filesystem::path& backup_folder,
                                                     const crypto::Key32* key,
                                                     std::string_view after);

// Adds a finished check's record to "checks.json". A record that cannot be kept is logged ("A
// check ran but its record could not be kept") and otherwise ignored: the check's own answer
// stands.
void keep_check_record(CheckRecord record);

// The checks as their callers run them, each keeping its record when it completes (a check that
// ends in an error keeps none): the verify_backup command's full check, trigger "manual", and
// the queue worker's scheduled rolling check, trigger "scheduled".
[[nodiscard]] std::expected<state::VerificationResult, std::string> run_manual_full_check(
    const state::OperationContext& ctx, std::string_view job_id,
    const std::filesystem::path& backup_folder, const crypto::Key32* key);
[[nodiscard]] std::expected<state::VerificationResult, std::string> run_scheduled_rolling_check(
    const state::OperationContext& ctx, std::string_view job_id,
    const std::filesystem::path& backup_folder, std::uint32_t share_percent,
    const crypto::Key32* key);

}  // namespace tuckvault::restore

namespace tuckvault::json {

template <>
struct Record<restore::VerificationProgressPayload> {
  using R = restore::VerificationProgressPayload;
  static constexpr std::string_view name = "VerificationProgressPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &R::job_id).required(),       field("current", &R::current).required(),
      field("total", &R::total).required(),        field("percentage", &R::percentage).required(),
      field("fileName", &R::file_name).required(),
  };
};

}  // namespace tuckvault::json
