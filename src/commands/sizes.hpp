// How big a backup is and how much a run of it would copy: `backup_size` adds up what the backup
// folder's own record lists, `estimate_backup` walks the source against that record. Neither
// claims the folder (they read while a run may be writing, and see a record whole, before or
// after the run replaced it) and neither writes a file.
#pragma once

#include <cstdint>
#include <string>

#include "commands/frame.hpp"
#include "util/json/record.hpp"

namespace tuckvault::commands {

// What became of reading the record that backup_size sums.
enum class RecordFound { present, missing, locked, damaged };

// The reply of backup_size. Unless the record is present every number is 0 and the window
// treats them as unknown, never as an empty backup.
struct BackupSize {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;         // the stored sizes: what the copies take in the folder
  std::uint64_t source_bytes = 0;  // the sizes at the source when the copies were made
  bool bytes_partial = false;      // some entry has no stored size, so `bytes` is a lower bound
  RecordFound record = RecordFound::missing;
  bool operator==(const BackupSize&) const = default;
};

// An ordinary folder's record, or in an add-only folder the job's newest point in time, summed
// with the key KeySessions already holds for the folder (none is fetched, nobody is asked).
runs::Task<Reply> backup_size(const Context& cx, std::string job_id);

// The source's files under the job's exclusions, and those a run would copy, against the
// record. The key is fetched as for a person's backup; when it cannot be had the estimate goes
// on without it, so a sealed record then counts as empty. A disabled job is estimated too.
runs::Task<Reply> estimate_backup(const Context& cx, std::string job_id);

}  // namespace tuckvault::commands

namespace tuckvault::json {

template <>
struct Variants<commands::RecordFound> {
  static constexpr std::array<std::pair<std::string_view, commands::RecordFound>, 4> values{{
      {"present", commands::RecordFound::present},
      {"missing", commands::RecordFound::missing},
      {"locked", commands::RecordFound::locked},
      {"damaged", commands::RecordFound::damaged},
  }};
};

template <>
struct Record<commands::BackupSize> {
  using R = commands::BackupSize;
  static constexpr std::string_view name = "BackupSize";
  static constexpr auto fields = std::tuple{
      field("files", &R::files).required(),
      field("bytes", &R::bytes).required(),
      field("sourceBytes", &R::source_bytes).required(),
      field("bytesPartial", &R::bytes_partial).required(),
      field("record", &R::record).required(),
  };
};

}  // namespace tuckvault::json
