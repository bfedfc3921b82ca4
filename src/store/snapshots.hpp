// Snapshot files: one point in time of a backup folder per run that ended without errors. Each
// is ".tuckvault/snapshots/<stamp>-<id>.json.zst": the Snapshot as compact JSON, one zstd frame
// at level 3 and, in an encrypted backup, one sealed container bound to the file's own name, so
// that a snapshot moved to another name no longer opens. The stamp is the UTC time the file was
// written; points.hpp orders and picks snapshots by it.
//
// A snapshot is written once and never changed; the first one written into a folder also writes
// its store record "store.json", which is never rewritten afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "crypto/secret.hpp"
#include "store/manifest.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"
#include "util/time_text.hpp"

namespace tuckvault::store {

// One file of a snapshot. Its content hash names the blob that holds, or will hold once the copy
// is replaced, this content.
struct SnapshotEntry {
  std::optional<std::string> blob;           // BLAKE3 of the copy as stored; none: not at hand
  std::string stored;                        // the copy's name in the backup folder, "/" separators
  std::uint64_t size = 0;                    // the source file's size
  std::optional<std::uint64_t> stored_size;  // the stored copy's size, when the record has it
  std::uint64_t mtime = 0;                   // the source file's modification time, seconds
  std::optional<std::string> enc;            // key id that encrypted the copy; none: plain
  bool bound_to_stored = false;              // encryption bound to `stored`, not the path
  std::optional<UnixMeta> unix_;
  bool recheck = false;  // as the record's entry: the next run copies the file again
  bool operator==(const SnapshotEntry&) const = default;
};

// Relative path of the backed-up folder ("/" separators) to its entry, in byte order.
using SnapshotFiles = std::map<std::string, SnapshotEntry>;

// The leading fields of a Snapshot, read without keeping the tree and the files, for listings.
struct SnapshotHead {
  std::uint32_t format = 1;
  std::string run_id;
  std::string job_id;
  std::string started_at;  // RFC 3339, UTC
  std::string taken_at;    // RFC 3339 with the local offset of the computer that took it
  std::string status;
  std::string source_path;
  bool sealed = false;  // the run stored its copies encrypted (not whether this file is sealed)
  bool operator==(const SnapshotHead&) const = default;
};

// A snapshot with its files held as `Files`: the file map, or what a reader that needs less of
// each file keeps (a listing); both read the same text by the same rules.
template <class Files>
struct SnapshotOf {
  std::uint32_t format = 1;
  std::string run_id;
  std::string job_id;
  std::string started_at;
  std::string taken_at;
  std::string status;
  std::string source_path;
  bool sealed = false;
  std::optional<TreeExtras> tree;
  Files files;
  bool operator==(const SnapshotOf&) const = default;
};
using Snapshot = SnapshotOf<SnapshotFiles>;

// A moment with the UTC offset of the clock that read it.
struct LocalTime {
  util::Instant instant;
  std::int32_t offset_minutes = 0;
};

// The computer's local time now, with its present offset from UTC.
LocalTime local_time_now();

// RFC 3339 of the moment as the local clock showed it: "2025-01-31T10:45:12+01:00", fraction as
// util::rfc3339_utc writes it, a zero offset as "+00:00" (never "Z").
std::string rfc3339_local(LocalTime time);

// What a run contributes to its snapshot besides its record of what the backup holds.
struct SnapshotRun {
  std::string run_id;
  std::string job_id;
  std::string source_path;  // as the job gives it, separators unchanged
  util::Instant started_at;
  LocalTime taken_at;
  std::string status;  // the backup engine always gives "success"
  bool sealed = false;
  std::optional<TreeExtras> tree;
};

// Record paths that the run found stored under one name with another path; no hash can be said
// to be theirs.
using ClashingPaths = std::unordered_set<std::string>;
// Content hashes the run computed for copies whose record entry carries none, by record path.
using ComputedHashes = std::unordered_map<std::string, std::string>;

// The snapshot of a finished run. `previous` is the job's last snapshot, which gives unchanged
// files whose entry has no hash their earlier blob; the engine looks it up only when needed.
Snapshot build_snapshot(const SnapshotRun& run, const ManifestEntries& record,
                        const ClashingPaths& clashing, const ComputedHashes& computed,
                        const Snapshot* previous);
// The same, taking the record apart as it goes: each entry is freed once its snapshot entry is
// made, so that a large record and its snapshot are not held whole at once. `record` is left
// empty.
Snapshot build_snapshot(const SnapshotRun& run, ManifestEntries&& record,
                        const ClashingPaths& clashing, const ComputedHashes& computed,
                        const Snapshot* previous);

// The `files` map of a record of what the backup holds: keys and stored names with "/"
// separators; each blob is the entry's own hash, else none for a clashing path, else the
// computed hash, else the previous snapshot's blob of an unchanged entry (same stored name,
// size, mtime and stored size), else none.
SnapshotFiles snapshot_files_from_manifest(const ManifestEntries& record,
                                           const ClashingPaths& clashing,
                                           const ComputedHashes& computed,
                                           const Snapshot* previous);
SnapshotFiles snapshot_files_from_manifest(ManifestEntries&& record, const ClashingPaths& clashing,
                                           const ComputedHashes& computed,
                                           const Snapshot* previous);

// Writes the snapshot into the folder's snapshots folder under the name of `now` (UTC) and the
// run id, sealed when `key` is given, and returns its path. When the folder has no "store.json"
// yet, that is written first (created at `now`, with `layout`) and stays even when the snapshot
// then fails. A snapshot of the same name is replaced whole.
[[nodiscard]] std::expected<std::filesystem::path, util::Error> record_snapshot(
    const std::filesystem::path& backup_folder, const Snapshot& snapshot, Clock::time_point now,
    StoreLayout layout, const crypto::Key32* key);

// The decompressed JSON of a snapshot file; a sealed file is opened with `key` under its own
// file name. Every failure names the file.
[[nodiscard]] std::expected<std::string, util::Error> read_store_file(const std::filesystem::path& path,
                                                        const crypto::Key32* key);

// Whether every byte of the snapshot file was read and proved itself on the way: a sealed file's
// blocks are each authenticated, and a plain frame carries the checksum of its text. A plain
// file from before frames carried one proves nothing by reading (false): a flipped byte in it
// may unpack to other text, so only its parsed files say what it holds. The error is the
// file's failure to read, open or unpack.
[[nodiscard]] std::expected<bool, util::Error> snapshot_reads_whole(
    const std::filesystem::path& path, const crypto::Key32* key);

[[nodiscard]] std::expected<Snapshot, util::Error> open_snapshot(const std::filesystem::path& path,
                                                   const crypto::Key32* key);
// The leading fields, read from the blocks of the file that hold them (a listing of many large
// points in time stays cheap); a document whose tree or files come before them is read whole.
// A file damaged only after its head still gives the head: open_snapshot then fails on it.
[[nodiscard]] std::expected<SnapshotHead, util::Error> open_snapshot_head(const std::filesystem::path& path,
                                                            const crypto::Key32* key);

// The document's compact JSON, and its reading; the error is the JSON reader's with position.
std::string snapshot_json(const Snapshot& snapshot);
[[nodiscard]] std::expected<Snapshot, std::string> parse_snapshot(std::string_view text);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::SnapshotEntry> {
  static constexpr std::string_view name = "SnapshotEntry";
  static constexpr auto fields = std::tuple{
      field("blob", &store::SnapshotEntry::blob),
      field("stored", &store::SnapshotEntry::stored).required(),
      field("size", &store::SnapshotEntry::size).required(),
      field("storedSize", &store::SnapshotEntry::stored_size),
      field("mtime", &store::SnapshotEntry::mtime).required(),
      field("enc", &store::SnapshotEntry::enc),
      field("boundToStored", &store::SnapshotEntry::bound_to_stored),
      field("unix", &store::SnapshotEntry::unix_).if_present(),
      field("recheck", &store::SnapshotEntry::recheck).if_present(),
  };
};

template <>
struct Record<store::SnapshotHead> {
  static constexpr std::string_view name = "SnapshotHead";
  static constexpr auto fields = std::tuple{
      field("format", &store::SnapshotHead::format).required(),
      field("runId", &store::SnapshotHead::run_id).required(),
      field("jobId", &store::SnapshotHead::job_id).required(),
      field("startedAt", &store::SnapshotHead::started_at).required(),
      field("takenAt", &store::SnapshotHead::taken_at).required(),
      field("status", &store::SnapshotHead::status).required(),
      field("sourcePath", &store::SnapshotHead::source_path).required(),
      field("sealed", &store::SnapshotHead::sealed),
  };
};

template <class Files>
struct Record<store::SnapshotOf<Files>> {
  using S = store::SnapshotOf<Files>;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{
      field("format", &S::format).required(),
      field("runId", &S::run_id).required(),
      field("jobId", &S::job_id).required(),
      field("startedAt", &S::started_at).required(),
      field("takenAt", &S::taken_at).required(),
      field("status", &S::status).required(),
      field("sourcePath", &S::source_path).required(),
      field("sealed", &S::sealed),
      field("tree", &S::tree).if_present(),
      field("files", &S::files).required(),
  };
};

}  // namespace tuckvault::json
