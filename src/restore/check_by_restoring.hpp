// The check by restoring: proving that a backup can really be put back.
//
// A handful of files is picked from the backup's record, one for each of five strata (a file
// without a checksum, the oldest, the largest up to 64 MiB, a name without an extension, a file
// stored under another name), each is restored through the one-file copy-out into a scratch
// folder, and the restored copy is compared with the source file wherever the source still
// matches the record. The Proof says what each tried file showed, which strata had nothing to
// try, whether the scratch folder is gone, and how long it all took.
//
// The scratch folder holds decrypted copies in the system's shared temporary folder. It is
// "tuckvault-check-" + a random UUID, created by this check alone (a path that already exists is
// never used), readable by its owner only (0700, its files 0600), and removed with everything in
// it after the last sample, after a cancellation too.
//
// The whole check is one blocking step: it runs on one thread of the blocking pool while the
// caller holds the job's folder claim, tests the context's cancellation before each sample and
// hands its thread back at the context's yield point after each.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "restore/restore_records.hpp"
#include "restore/verification.hpp"
#include "state/check_results.hpp"
#include "store/manifest.hpp"
#include "util/json/record.hpp"

namespace tuckvault::restore {

// The largest stratum picks no file above this size (a file of exactly this size qualifies).
inline constexpr std::uint64_t kCheckSizeLimit = 67'108'864;
inline constexpr std::string_view kScratchFolderPrefix = "tuckvault-check-";
// The restored copy of the sample being compared, directly inside the scratch folder.
inline constexpr std::string_view kRestoredCopyName = "checking";
// The label of the check's blocking step, for the caller's "did not finish" sentence.
inline constexpr std::string_view kCheckByRestoringStep =
    "Checking this backup by restoring from it";

// One picked file: its path as the record holds it and the strata that picked it, in stratum
// order.
struct Sample {
  std::string key;
  std::vector<state::Stratum> covers;

  bool operator==(const Sample&) const = default;
};

struct CheckSamples {
  std::vector<Sample> samples;   // by key, ascending
  std::vector<state::Gap> gaps;  // by stratum

  bool operator==(const CheckSamples&) const = default;
};

// The samples of a record, picked by `seed` where a stratum has several candidates. Reads
// nothing else and changes nothing.
CheckSamples pick_check_samples(const store::ManifestEntries& record, std::uint64_t size_limit,
                                std::uint64_t seed);

// The path at index seed mod count of an already sorted list; none for an empty list.
std::optional<std::string> pick_by_seed(std::span<const std::string> sorted_paths,
                                        std::uint64_t seed);

// The source file as a reference for `relative`, when it is a regular file inside the source
// folder whose size and modification second still equal the entry's; none otherwise.
std::optional<std::filesystem::path> source_file_if_unchanged(
    const std::filesystem::path& source_folder, std::string_view relative,
    const store::ManifestEntry& entry);

// Removes the folder with everything in it, ignoring failures; true exactly when nothing is at
// the path afterwards (also when nothing was there to begin with).
bool remove_scratch_folder(const std::filesystem::path& scratch);

// What the check samples from: the backup's record, or in an add-only folder what the job's
// newest point in time names (each file at its blob, with the blob's name as its hash), less the
// program's own names, which no restore puts back. A record that is missing, locked or damaged,
// or a newest point in time that cannot be read, is empty.
store::ManifestEntries record_to_check(const std::filesystem::path& backup_folder,
                                       std::string_view job_id, const crypto::Key32* key);

// Restores the current copy of one recorded file at a destination: (backup folder, the job, the
// file's recorded path, destination, key or none) → what was written, or the sentence why not.
using RestoreLatestFile = std::function<std::expected<SingleFileRestore, std::string>(
    const std::filesystem::path& backup_folder, std::string_view job_id, std::string_view path,
    const std::filesystem::path& destination, const crypto::Key32* key)>;

// copy_out_latest_file writing owner-only files: how the check puts its samples back.
[[nodiscard]] std::expected<SingleFileRestore, std::string> restore_sample_privately(
    const std::filesystem::path& backup_folder, std::string_view job_id, std::string_view path,
    const std::filesystem::path& destination, const crypto::Key32* key);

// Tries every sample of `record` (as record_to_check read it for `job_id`) in order and removes
// the scratch folder at the end. Never fails as a whole: every problem ends up in a verdict or in
// scratchCleaned. `scratch` must not exist yet; the check creates it at the first sample (and
// again should it vanish), or never when there is nothing to try.
state::Proof check_samples_by_restoring(
    const state::OperationContext& ctx, const std::filesystem::path& backup_folder,
    std::string_view job_id, const std::filesystem::path& source_folder,
    const store::ManifestEntries& record, const CheckSamples& samples, const crypto::Key32* key,
    const std::filesystem::path& scratch, std::chrono::steady_clock::time_point start,
    const RestoreLatestFile& restore = restore_sample_privately);

// The system's temporary folder: $TMPDIR when it is set and not empty, else "/tmp".
std::filesystem::path system_temp_folder();

// A fresh scratch folder path in the system's temporary folder; nothing is created.
std::filesystem::path new_scratch_folder_path();

// What the check_by_restoring command hands over once it holds the job's folder claim.
struct CheckByRestoring {
  std::string job_id;
  std::filesystem::path backup_folder;
  std::filesystem::path source_folder;
  const crypto::Key32* key = nullptr;  // the repository key when the job's backup is encrypted
};

// The moment a check by restoring begins and what follows from it: the instant its duration is
// counted from, its `startedAt`, the seed its samples are picked by (the start in whole seconds),
// and a fresh scratch path. Reads the context's clock; creates nothing.
struct CheckStart {
  std::chrono::steady_clock::time_point instant;
  std::string started_at;
  std::uint64_t seed = 0;
  std::filesystem::path scratch;
};
CheckStart begin_check_by_restoring(const state::OperationContext& ctx);

// The check itself, as begun: the record (an unusable one counts as empty), the samples and their
// tries. Files nothing, so the caller can let go of the job's folder claim before the record is
// written.
state::Proof carry_out_check_by_restoring(
    const state::OperationContext& ctx, const CheckByRestoring& check, const CheckStart& begun,
    const RestoreLatestFile& restore = restore_sample_privately);

// Keeps the check's record (trigger "manual", kind "restore"), then logs a scratch folder left
// behind and what the check tried and found.
void file_check_by_restoring(const std::string& job_id, std::string started_at,
                             const state::Proof& proof);

// The three in a row, for a caller that holds no claim to let go in between.
state::Proof run_check_by_restoring(const state::OperationContext& ctx,
                                    const CheckByRestoring& check,
                                    const RestoreLatestFile& restore = restore_sample_privately);

}  // namespace tuckvault::restore

namespace tuckvault::json {

template <>
struct Record<restore::Sample> {
  using R = restore::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("key", &R::key).required(),
      field("covers", &R::covers).required(),
  };
};

template <>
struct Record<restore::CheckSamples> {
  using R = restore::CheckSamples;
  static constexpr std::string_view name = "CheckSamples";
  static constexpr auto fields = std::tuple{
      field("samples", &R::samples).required(),
      field("gaps", &R::gaps).required(),
  };
};

}  // namespace tuckvault::json
