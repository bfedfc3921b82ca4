// The reply of `restore_one_file` and the payload of "restore-progress", written compactly
// through their field tables (json::write_compact).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/record.hpp"

namespace tuckvault::restore {

// The outcome of restoring one file.
struct SingleFileRestore {
  std::string written_to;
  std::uint64_t bytes = 0;
  bool was_encrypted = false;
  bool was_compressed = false;
  // None when there was no recorded size to compare with; written as null, never left out.
  std::optional<bool> matches_recorded_size;
};

// How far a restore run has come.
struct RestoreProgressPayload {
  static constexpr std::string_view kEvent = "restore-progress";
  std::string job_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string file_name;
  std::uint8_t percentage = 0;
  std::uint64_t files_restored = 0;
  std::uint64_t files_skipped = 0;
};

}  // namespace tuckvault::restore

namespace tuckvault::json {

template <>
struct Record<restore::SingleFileRestore> {
  using R = restore::SingleFileRestore;
  static constexpr std::string_view name = "SingleFileRestore";
  static constexpr auto fields = std::tuple{
      field("writtenTo", &R::written_to).required(),
      field("bytes", &R::bytes).required(),
      field("wasEncrypted", &R::was_encrypted).required(),
      field("wasCompressed", &R::was_compressed).required(),
      field("matchesRecordedSize", &R::matches_recorded_size),
  };
};

template <>
struct Record<restore::RestoreProgressPayload> {
  using R = restore::RestoreProgressPayload;
  static constexpr std::string_view name = "RestoreProgressPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &R::job_id).required(),
      field("current", &R::current).required(),
      field("total", &R::total).required(),
      field("fileName", &R::file_name).required(),
      field("percentage", &R::percentage).required(),
      field("filesRestored", &R::files_restored).required(),
      field("filesSkipped", &R::files_skipped).required(),
  };
};

}  // namespace tuckvault::json
