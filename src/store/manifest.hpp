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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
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
  // The copy was made while the file changed, or while its time was not yet safely in the past
  // of the clock that stamps it: its size and time cannot vouch for it, and the next run copies
  // the file again. Written only when set, so records without it read as before.
  bool recheck = false;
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
[[nodiscard]] std::expected<ManifestEntries, std::string> parse_manifest(std::string_view text);

// Seals the document into ".tuckvault/index" through a staged copy synced to disk before it is
// renamed into place; on failure the earlier record stays as it was.
[[nodiscard]] std::expected<void, util::Error> write_sealed_record(const std::filesystem::path& backup_folder,
                                                     const ManifestEntries& entries,
                                                     const crypto::Key32& key,
                                                     const crypto::KeyId& key_id,
                                                     util::WorkQueue* lanes = nullptr);

// Finds and reads whichever form the folder holds. Never changes a file.
RecordLookup look_up_record(const std::filesystem::path& backup_folder, const crypto::Key32* key);

ManifestFileRead read_manifest_file(const std::filesystem::path& backup_folder);

// Each entry of the record as it is read, in the document's order. A path given twice comes
// twice; the later one stands, as in look_up_record.
using RecordEntrySink = std::function<void(std::string path, ManifestEntry entry)>;

struct RecordScanned {
  bool sealed = false;
};
using RecordScan = std::variant<RecordScanned, MissingRecord, LockedRecord, DamagedRecord>;

// look_up_record without the map, for a record too long to hold: the same form found, the same
// outcomes with the same sentences, each entry handed to `take` as it is read. A record of the
// shape the program writes is read a block at a time, and neither its text nor its entries are
// ever held whole; only one that turns out not to read is read again whole, as look_up_record
// reads it, to give look_up_record's verdict to the letter. On a Locked or Damaged outcome
// `take` may already have had some entries, which the caller drops.
RecordScan scan_record(const std::filesystem::path& backup_folder, const crypto::Key32* key,
                       const RecordEntrySink& take);

// The text-level half of scan_record: takes the plain text of a record in pieces of any size and
// hands each entry to `take` once the piece that ends it is in.
//
// It reads member after member of the root object with the record's own reader, as the reading
// of the whole text does. A member that does not read to its end before the text so far ends is
// kept, and followed (strings and nesting only) as more comes, until it is whole and is read
// again. Whatever it does not find in the shape of a record (white space, "{", members separated
// by ",", "}", white space), or that the reader refuses, it does not judge: it gives up, and the
// text must then be handed to read_whole in one span. The error of a text that does not read
// names its place in the whole text, which no reading of a part could give.
class RecordTextScan {
 public:
  explicit RecordTextScan(const RecordEntrySink& take) : take_(take) {}

  // The next piece. False once the scan has given up; later pieces are then not looked at.
  bool feed(std::string_view piece) {
    return feed_with(piece.size(), [piece](char* to) {
      std::memcpy(to, piece.data(), piece.size());
      return piece.size();
    });
  }
  // The same for a caller that reads the piece straight into the text kept, saving a copy of
  // every byte: `read(char* to)` places up to `room` bytes at `to` and says how many.
  template <class Read>
  bool feed_with(std::size_t room, Read&& read) {
    if (given_up()) return false;
    const std::size_t kept = pending_.size();
    pending_.resize_and_overwrite(kept + room, [&](char* text, std::size_t) {
      return kept + std::min<std::size_t>(room, read(text + kept));
    });
    return take_piece(kept);
  }
  // After the last piece: true when the text was a whole record and every entry of it has been
  // handed over; false when it wants read_whole.
  bool finish();
  // The whole text of a record the scan gave up on, read as parse_manifest reads it, handing
  // over only the entries after those already handed over; the error is parse_manifest's.
  [[nodiscard]] std::expected<void, std::string> read_whole(std::string_view text);
  bool given_up() const { return stage_ == Stage::given_up; }

 private:
  enum class Stage { before_root, in_root, after_root, given_up };

  // Goes on with the bytes of pending_ from `from` on, the piece just placed there.
  bool take_piece(std::size_t from);

  // Reads the members of pending_ from its start while each one is whole, and keeps the first
  // that is not.
  void read_members();
  void wait_for_member(std::size_t at);
  void close_root(std::size_t at);
  void give_up();
  // Follows the member pending_ starts with on from scanned_; true once it has seen it end.
  bool follow();

  const RecordEntrySink& take_;
  Stage stage_ = Stage::before_root;
  // The text from the start of the first member not yet read, behind an opening brace: the
  // root's own before the first member, the comma before it after that.
  std::string pending_;
  // The member in pending_ is cut off by the end of the text so far: it is read again once
  // following it has seen its end.
  bool waiting_ = false;
  std::size_t scanned_ = 0;  // bytes of pending_ followed
  int depth_ = 0;            // objects and arrays open, the root counted
  bool in_string_ = false;
  bool escaped_ = false;   // the last byte followed was a backslash inside a string
  std::size_t given_ = 0;  // entries handed over
};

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
      field("recheck", &store::ManifestEntry::recheck).if_present(),
  };
};

}  // namespace tuckvault::json
