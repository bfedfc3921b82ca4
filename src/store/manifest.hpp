// The record of what a backup holds: for each file the source held at the last run, its size and
// modification time, the name its copy lies under, how the copy is stored, and checksums.
//
// Two forms with the same JSON document (an object from relative path to ManifestEntry):
//   plain   ".backup-manifest.json" in the backup folder, written by the backup engine;
//   sealed  ".tuckvault/index", one encrypted container bound to the record label, written here
//           for a backup that encrypts and hides its names: it is then the only map from paths
//           to hashed stored names, so it never lies on disk in plain.
// While the sealed file exists the plain form is not consulted, even when the sealed one
// cannot be opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "crypto/secret.hpp"
#include "store/tree.hpp"
#include "util/error.hpp"

namespace tuckvault::util {
class WorkQueue;
}

namespace tuckvault::store {

inline constexpr std::string_view kManifestName = ".backup-manifest.json";

struct ManifestEntry {
  std::uint64_t size = 0;                    // the source file's length when backed up
  std::uint64_t mtime = 0;                   // its modification time, whole seconds since 1970
  std::optional<std::string> blake3;         // hash of the copy as it lies in the backup folder
  std::optional<std::string> source_blake3;  // hash of the source content, when it was taken
  std::optional<std::string> stored;         // the copy's stored name; none: the entry's own path
  std::optional<std::uint64_t> stored_size;  // the copy's length as stored, when measured
  std::optional<std::string> enc;            // key id (32 hex digits) that encrypted the copy
  bool bound_to_stored = false;              // encryption bound to the stored name, not the path
  std::optional<UnixMeta> unix_;             // permission bits and owner, where the system has them
  bool operator==(const ManifestEntry&) const = default;
};

// Relative path, as the backup engine forms it, to its entry.
using ManifestEntries = std::map<std::string, ManifestEntry>;

// The record as found.
struct PlainRecord {
  ManifestEntries entries;
};
struct SealedRecord {
  ManifestEntries entries;
};
struct MissingRecord {};
struct LockedRecord {
  std::string sentence;
};
struct DamagedRecord {
  std::string sentence;
};
using RecordLookup =
    std::variant<PlainRecord, SealedRecord, MissingRecord, LockedRecord, DamagedRecord>;

// The plain form as read.
struct ManifestAbsent {};
struct ManifestUnparsable {};
struct ManifestReadFailed {
  std::string error;
};
using ManifestFileRead =
    std::variant<ManifestEntries, ManifestAbsent, ManifestUnparsable, ManifestReadFailed>;

std::filesystem::path manifest_path(const std::filesystem::path& backup_folder);
std::filesystem::path sealed_record_path(const std::filesystem::path& backup_folder);

// The document, compact. Every key but `unix` is always written, an absent value as null.
std::string manifest_json(const ManifestEntries& entries);
// The same document in pieces whose bytes, one after another, are manifest_json's: with `lanes`,
// a long record is written a few thousand entries a piece side by side on them, and its pieces
// are never joined into one more copy of the whole.
std::vector<std::string> manifest_json_pieces(const ManifestEntries& entries,
                                              util::WorkQueue* lanes);
std::expected<ManifestEntries, std::string> parse_manifest(std::string_view text);

// Seals the document into ".tuckvault/index" through a staged copy synced to disk before it is
// renamed into place; on failure the earlier record stays as it was.
std::expected<void, util::Error> write_sealed_record(const std::filesystem::path& backup_folder,
                                                     const ManifestEntries& entries,
                                                     const crypto::Key32& key,
                                                     const crypto::KeyId& key_id,
                                                     util::WorkQueue* lanes = nullptr);

// Finds and reads whichever form the folder holds. Never changes a file.
RecordLookup look_up_record(const std::filesystem::path& backup_folder, const crypto::Key32* key);

ManifestFileRead read_manifest_file(const std::filesystem::path& backup_folder);

// The entries of a Plain or Sealed record; null otherwise. The second form lets a caller move
// the entries out of a lookup it no longer needs.
const ManifestEntries* record_entries(const RecordLookup& lookup);
ManifestEntries* record_entries(RecordLookup& lookup);

// The sentence that stops a backup run, for a Locked or Damaged record.
std::optional<std::string> record_problem_text(const RecordLookup& lookup);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::ManifestEntry> {
  static constexpr std::string_view name = "ManifestEntry";
  static constexpr auto fields = std::tuple{
      field("size", &store::ManifestEntry::size).required(),
      field("mtime", &store::ManifestEntry::mtime).required(),
      field("blake3", &store::ManifestEntry::blake3),
      field("source_blake3", &store::ManifestEntry::source_blake3),
      field("stored", &store::ManifestEntry::stored),
      field("stored_size", &store::ManifestEntry::stored_size),
      field("enc", &store::ManifestEntry::enc),
      field("bound_to_stored", &store::ManifestEntry::bound_to_stored),
      field("unix", &store::ManifestEntry::unix_).if_present(),
  };
};

}  // namespace tuckvault::json
