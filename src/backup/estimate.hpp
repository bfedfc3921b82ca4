// The estimate of a backup's work, shown before a manual backup starts: how many files the run
// will consider and how many of them (and how many bytes) it will copy.
//
// It collects the source under the job's exclusions exactly as a run does, reads the backup
// folder's record and listing, and asks compare_with_record about every collected file. It reads
// metadata only: no content is read or hashed, nothing is written or swept, and no lock is taken,
// so it may run beside a backup of the same job and then reports what it saw at that moment.
// The run's second look (a current copy already in the folder taken over) and the re-reading of
// files by the change-detection mode are left out: a file is counted as the comparison alone says.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "util/json/record.hpp"

namespace tuckvault::backup {

struct BackupEstimate {
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_to_copy = 0;
  std::uint64_t bytes_to_copy = 0;
  bool operator==(const BackupEstimate&) const = default;
};

// The only way an estimate fails: an exclusion pattern that does not compile.
struct EstimateError {
  std::string sentence;  // "Invalid exclusion pattern '<p>': " + the glob compiler's words
  const std::string& text() const { return sentence; }
};

// What the command hands over. `key_id` (32 lowercase hex digits) is present only when the job
// encrypts and the key is held; `name_key` only when names are hidden; `key`, the repository key,
// whenever it is held, to open a sealed record. Without a backup folder every file is to copy.
struct EstimateInputs {
  std::filesystem::path source;
  std::optional<std::filesystem::path> backup_folder;
  std::span<const std::string> exclusion_patterns;
  std::optional<std::string> key_id;
  bool compression = false;
  const crypto::Key32* name_key = nullptr;
  const crypto::Key32* key = nullptr;
};

// Every problem but a bad pattern is absorbed: an unreadable store description makes an ordinary
// folder, a missing, locked or damaged record an empty one, a missing source no files, a file
// whose size cannot be read size 0, and one whose metadata cannot be read a file to copy.
[[nodiscard]] std::expected<BackupEstimate, EstimateError> estimate_backup_work(const EstimateInputs& inputs);

}  // namespace tuckvault::backup

namespace tuckvault::json {
template <>
struct Record<backup::BackupEstimate> {
  using E = backup::BackupEstimate;
  static constexpr std::string_view name = "BackupEstimate";
  static constexpr auto fields = std::tuple{
      field("totalFiles", &E::total_files).required(),
      field("totalBytes", &E::total_bytes).required(),
      field("filesToCopy", &E::files_to_copy).required(),
      field("bytesToCopy", &E::bytes_to_copy).required(),
  };
};
}  // namespace tuckvault::json
