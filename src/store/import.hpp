// The import of the older version folder: earlier releases kept replaced versions as plain
// copies in ".versions" beside the copied files, each named by its path, "." and a stamp
// ("docs/report.txt.2021-03-04_050607"). Each backup run brings a bounded share of them into the
// blob store (at most 60 seconds' work or 2^32 bytes) and records what it did in a slice in
// ".tuckvault/migration"; the step that finds nothing left merges the slices into the record
// ".tuckvault/imported-versions.json.zst" and removes the migration folder. ".versions" itself is
// only read here; removing it is old_versions.hpp's, at the user's request.
//
// The walk of ".versions" follows links to folders only while they lead to a place inside the
// backup folder, and visits each folder once, so a link that points back up the tree (or to
// another drive) can neither loop it nor copy files from outside the backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "store/staging.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"
#include "util/json/writer.hpp"

namespace tuckvault::store {

// Why one import step ended.
enum class ImportStop {
  finished,     // every old version has been handled
  budget,       // the step's time or byte allowance ran out
  cancelled,    // the run was asked to stop
  out_of_room,  // the backup folder's drive is full
};

// What one import step reports; the backup engine sends it as "version-history-migration".
struct VersionHistoryMigrationPayload {
  static constexpr std::string_view kEvent = "version-history-migration";
  std::string job_id;
  std::uint64_t ingested = 0;   // old versions stored as blobs in this step
  std::uint64_t bytes = 0;      // their total size
  std::uint64_t remaining = 0;  // listed files after the resume point this step left for later
  std::uint64_t problems = 0;   // old versions that failed (running out of room is not counted)
  ImportStop stopped = ImportStop::finished;
  bool operator==(const VersionHistoryMigrationPayload&) const = default;
  // Its JSON as the event carries it: migration_payload_json.
  std::string event_json() const;
};

std::string migration_payload_json(const VersionHistoryMigrationPayload& payload);

// Writes the key "stopped" and the stop word into the object `w` is writing.
void write_stopped_field(json::Writer& w, ImportStop stop);

// One old version stored as a blob.
struct Imported {
  std::string stored;  // the base path, "/" separators
  std::string stamp;   // the 17-character stamp as found in the name
  std::string blob;    // the blob's hash
  std::uint64_t bytes = 0;
  bool operator==(const Imported&) const = default;
};

// The record's order: by stored name, then stamp, then blob; the size takes no part.
bool imported_before(const Imported& a, const Imported& b);

// The record of one import step, "at-<stamp>-<id>.json" in the migration folder: plain compact
// JSON, never compressed or sealed.
struct Slice {
  std::string through;  // the last old-folder entry the step handled; "" when none yet
  std::uint64_t ingested = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> problems;  // at most 20: "<entry>: <error>"
  std::vector<Imported> imported;     // in the order stored
};

// The finished record.
struct ImportedVersions {
  std::uint32_t format = 1;
  std::string completed_at;  // RFC 3339, UTC
  std::vector<std::string> problems;
  std::vector<Imported> versions;  // sorted, no two equal
};

// A file under ".versions": its relative path as text (what records name it by; bytes that are
// not UTF-8 become U+FFFD) and as the path it has on disk.
struct OldVersionFile {
  std::string text;
  std::filesystem::path relative;
};

// Every plain file under ".versions" (staged copies left out), sorted by text byte-wise; empty
// when the folder is missing or cannot be examined.
std::vector<OldVersionFile> list_old_version_files(const std::filesystem::path& backup_folder);

// The parts of an old version's relative path text: at least 19 bytes, "." as the 18th byte from
// the end, then a stamp "DDDD-DD-DD_DDDDDD" (digit positions only, not checked as a date).
struct OldVersionName {
  std::string_view base;
  std::string_view stamp;
};
std::optional<OldVersionName> old_version_name(std::string_view text);

// The allowance of one step, and the clock it is measured with (a steady clock started at the
// step's beginning unless a test gives its own).
struct ImportBudget {
  std::uint64_t max_bytes = std::uint64_t{1} << 32;
  std::chrono::nanoseconds max_time = std::chrono::seconds(60);
  std::function<std::chrono::nanoseconds()> elapsed;
};

// True once the run has been asked to stop; polled before every old version.
using CancelCheck = std::function<bool()>;

// One step of the import; none when there is nothing to import or the import is complete. `now`
// (UTC) names the step's slice and dates the record when the step finishes the import; `key`
// seals only that record. It never fails: problems are counted and logged.
std::optional<VersionHistoryMigrationPayload> import_old_versions(
    const std::filesystem::path& backup_folder, std::string_view job_id, std::string_view run_id,
    Clock::time_point now, const crypto::Key32* key, const CancelCheck& cancelled,
    const ImportBudget& budget = {});

// The record exists (its metadata can be read).
bool import_is_complete(const std::filesystem::path& backup_folder);

struct GatheredSlices {
  std::vector<Imported> imported;
  std::vector<std::string> problems;
};

// Everything the slices of the migration folder hold, slice after slice in name order; fails
// with the path of the first slice that cannot be read or parsed.
[[nodiscard]] std::expected<GatheredSlices, std::filesystem::path> read_migration_slices(
    const std::filesystem::path& backup_folder);

// Merges the slices into the record, reads it back and then removes the migration folder;
// gives the number of versions recorded. On failure the slices stay.
[[nodiscard]] std::expected<std::uint64_t, util::Error> write_imported_versions(
    const std::filesystem::path& backup_folder, Clock::time_point now, const crypto::Key32* key);

[[nodiscard]] std::expected<ImportedVersions, util::Error> read_imported_versions(
    const std::filesystem::path& backup_folder, const crypto::Key32* key);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Variants<store::ImportStop> {
  static constexpr std::array<std::pair<std::string_view, store::ImportStop>, 4> values{
      {{"finished", store::ImportStop::finished},
       {"budget", store::ImportStop::budget},
       {"cancelled", store::ImportStop::cancelled},
       {"outOfRoom", store::ImportStop::out_of_room}}};
};

template <>
struct Record<store::VersionHistoryMigrationPayload> {
  using P = store::VersionHistoryMigrationPayload;
  static constexpr std::string_view name = "VersionHistoryMigrationPayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &P::job_id).required(),      field("ingested", &P::ingested).required(),
      field("bytes", &P::bytes).required(),       field("remaining", &P::remaining).required(),
      field("problems", &P::problems).required(), field("stopped", &P::stopped).required(),
  };
};

template <>
struct Record<store::Imported> {
  static constexpr std::string_view name = "Imported";
  static constexpr auto fields = std::tuple{
      field("stored", &store::Imported::stored).required(),
      field("stamp", &store::Imported::stamp).required(),
      field("blob", &store::Imported::blob).required(),
      field("bytes", &store::Imported::bytes).required(),
  };
};

template <>
struct Record<store::Slice> {
  static constexpr std::string_view name = "Slice";
  static constexpr auto fields = std::tuple{
      field("through", &store::Slice::through).required(),
      field("ingested", &store::Slice::ingested).required(),
      field("bytes", &store::Slice::bytes).required(),
      field("problems", &store::Slice::problems).required(),
      field("imported", &store::Slice::imported),  // missing: none
  };
};

template <>
struct Record<store::ImportedVersions> {
  static constexpr std::string_view name = "ImportedVersions";
  static constexpr auto fields = std::tuple{
      field("format", &store::ImportedVersions::format).required(),
      field("completedAt", &store::ImportedVersions::completed_at).required(),
      field("problems", &store::ImportedVersions::problems).required(),
      field("versions", &store::ImportedVersions::versions).required(),
  };
};

}  // namespace tuckvault::json
