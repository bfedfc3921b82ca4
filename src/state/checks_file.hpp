// "checks.json": the record of past checks, in the configuration folder beside "config.json".
//
// Every completed check of a backup (a full checksum check, a scheduled rolling check, a check
// by restoring samples) leaves one CheckRecord. The file keeps, per job, the 100 records added
// last, oldest first. It is read through the state-file loader (so a damaged file falls back to
// its ".bak" copy) and written whole through the atomic writer.
//
// Changes (add, forget) run under one process-wide lock from before the load to after the write,
// so two changes never interleave and none is lost. Listings take no lock: the writer replaces
// the file by a rename, so they see the old document or the new one whole.
//
// Everything here but the parse and serialize steps blocks on file access.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/check_results.hpp"
#include "state/document.hpp"
#include "util/json/record.hpp"

namespace tuckvault::state {

inline constexpr std::string_view kChecksFileName = "checks.json";
inline constexpr std::uint32_t kChecksFileVersion = 1;
inline constexpr std::size_t kChecksKeptPerJob = 100;

// The words of CheckRecord's `trigger` and `kind`.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerScheduled = "scheduled";
inline constexpr std::string_view kKindChecksums = "checksums";
inline constexpr std::string_view kKindRestore = "restore";

// One completed check. `checksums` is present for a checksum check, `restore` for a check by
// restoring; the other is absent.
struct CheckRecord {
  std::string id;  // random UUID v4
  std::string job_id;
  std::string started_at;  // UTC RFC 3339 text with a numeric zero offset
  std::uint64_t duration_secs = 0;
  std::string trigger;  // kTriggerManual or kTriggerScheduled
  std::string kind;     // kKindChecksums or kKindRestore
  std::optional<VerificationResult> checksums;
  std::optional<Proof> restore;
  bool found_a_problem = false;

  bool operator==(const CheckRecord&) const = default;
};

// The root of "checks.json". The version is kept as it was read and written back unchanged.
struct ChecksFile {
  std::uint32_t version = kChecksFileVersion;
  std::vector<CheckRecord> records;  // in the order added, oldest first

  bool operator==(const ChecksFile&) const = default;
};

// The record of a finished check, with a fresh id, the result's duration and its problem flag.
CheckRecord make_check_record(std::string job_id, std::string started_at, std::string_view trigger,
                              VerificationResult result);
CheckRecord make_check_record(std::string job_id, std::string started_at, std::string_view trigger,
                              Proof result);

struct ChecksError {
  using Kind = DocumentError::Kind;
  Kind kind;
  std::string reason;

  std::string text() const;
};

// The path of "checks.json", creating its folder with any missing parents.
[[nodiscard]] std::expected<std::filesystem::path, ChecksError> checks_file_path();

// The document from the file's bytes, or the JSON reader's error with its position. It is the
// document reader handed to the state-file loader.
[[nodiscard]] std::expected<ChecksFile, std::string> parse_checks_file(std::string_view bytes);

// The file's text: indented by two spaces, no line feed after the closing brace. It refuses a
// document holding text that is not UTF-8, which would be written out as a file that no longer
// parses.
[[nodiscard]] std::expected<std::string, ChecksError> serialize_checks_file(const ChecksFile& file);

// For a change: a missing or damaged file (with no usable ".bak" copy) reads as an empty
// document of version 1; a file that cannot be read is refused.
[[nodiscard]] std::expected<ChecksFile, ChecksError> load_checks_for_update(
    const std::filesystem::path& path);
// For a listing: as above, but a file that cannot be read is logged and its ".bak" copy (or an
// empty document) is used. Never fails.
ChecksFile load_checks_for_reading(const std::filesystem::path& path);

// Appends the record, then drops each job's records beyond the 100 added last.
[[nodiscard]] std::expected<void, ChecksError> add_check_record(const std::filesystem::path& path,
                                                                CheckRecord record);
// Removes every record of the job. When the job has none the file is not written at all.
[[nodiscard]] std::expected<void, ChecksError> forget_job_checks(const std::filesystem::path& path,
                                                                 std::string_view job_id);

// The job's records, newest `startedAt` first (equal times in file order), at most `limit`.
std::vector<CheckRecord> list_job_checks(const std::filesystem::path& path, std::string_view job_id,
                                         std::size_t limit);
// Each job's newest record by `startedAt`; on equal times the one earlier in the file.
std::map<std::string, CheckRecord> latest_check_per_job(const std::filesystem::path& path);

}  // namespace tuckvault::state

namespace tuckvault::json {

template <>
struct Record<state::CheckRecord> {
  using R = state::CheckRecord;
  static constexpr std::string_view name = "CheckRecord";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("jobId", &R::job_id).required(),
      field("startedAt", &R::started_at).required(),
      field("durationSecs", &R::duration_secs).required(),
      field("trigger", &R::trigger).required(),
      field("kind", &R::kind).required(),
      field("checksums", &R::checksums).if_present(),
      field("restore", &R::restore).if_present(),
      field("foundAProblem", &R::found_a_problem).required(),
  };
  // The optional results stand before foundAProblem, so the array form needs every position.
  static constexpr std::size_t array_required = 9;
};

template <>
struct Record<state::ChecksFile> {
  using R = state::ChecksFile;
  static constexpr std::string_view name = "ChecksFile";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("records", &R::records).required(),
  };
};

}  // namespace tuckvault::json
