// What a restore reads and where each file goes: which names in a backup folder are the
// program's own records, how a stored name (a plain path, a path with ".zst" and ".enc" added, or
// a hidden name) maps back to the path it is restored under and the text its encryption is bound
// to, which stored copy served a file at a point in time, and the list of files a restore run
// works through. Plain work on names and in-memory maps, plus the header test of copies the
// record does not name and one hash of a copy at a point in time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "restore/copy_out.hpp"
#include "settings/exclusions.hpp"
#include "store/manifest.hpp"
#include "store/snapshots.hpp"

namespace tuckvault::restore {

// True when a path relative to the backup folder (either separator) is one of the backup's own
// records: never restored, at any depth where the rule says so.
bool is_own_record_name(std::string_view relative);

// The copy that holds an entry's content: the blob in the store, else the copy at its stored
// name when it still has the recorded hash. A copy reached through a link planted in the backup
// folder, on its path or at the copy itself, is not the backup's and is never taken.
struct CopyAtPoint {
  std::filesystem::path path;
  bool from_store = false;
};

std::expected<CopyAtPoint, std::string> find_copy_at_point(
    const std::filesystem::path& backup_folder, const store::SnapshotEntry& entry);

// One recorded file seen from the drive's side: the path it is restored under and how its copy
// is stored.
struct StoredNameTarget {
  std::string path;  // the recorded relative path, "/" separators
  std::optional<store::UnixMeta> unix_;
  bool bound = false;  // the copy's encryption is bound to its stored name
  StoredForm form;
  std::optional<std::string> blake3;  // the recorded hash of the copy as stored
  bool met = false;                   // a walk of the backup folder met the copy as a plain file
};

// The record turned around: stored name ("/" form) to what it holds. A stored name that two
// entries claim is left out, since nothing on the drive tells which of the two it holds.
struct StoredNameMap {
  std::unordered_map<std::string, StoredNameTarget> by_stored_name;

  // Whether `path` is the `path` of a value kept. The set of them is made on the first question,
  // which a walk whose copies the record all names never asks.
  bool reaches(const std::string& path) const;

 private:
  mutable std::optional<std::unordered_set<std::string>> reachable_;
};

StoredNameMap stored_name_map(const store::ManifestEntries& entries);
// The same, taking the entries apart as it goes, so the record and its map are never both
// held whole.
StoredNameMap stored_name_map(store::ManifestEntries&& entries);

// Where a file found in the backup folder goes and how it is read.
struct ResolvedName {
  std::filesystem::path destination;
  std::string binding;
  std::optional<store::UnixMeta> unix_;
  StoredForm form;
  std::optional<std::string> blake3;  // the recorded hash of the copy, when the record names it
  bool left_alone = false;            // the record restores this name from another stored copy
};

// The stored file `stored_file` at `relative` (below the backup folder) resolved under `root`:
// by the record when it names the file and its recorded path stays inside `root`; a hidden name
// it cannot map goes to "recovered-without-names" under its own name with "-" for "/"; any other
// name is read by its header and loses its ".enc" and ".zst" endings.
ResolvedName resolve_stored_name(const std::filesystem::path& root,
                                 const std::filesystem::path& stored_file,
                                 std::string_view relative, const StoredNameMap& map);

// A recorded name that does not stay inside the folder it is joined to ("..", an absolute or an
// empty component): a point in time that names it is damaged or was made to escape, so the file
// is not restored and the run counts it against the backup.
struct UnsafeName {
  std::string name;
  std::string text() const;
};

// The header test of a copy the record does not describe: the encrypted-file format, or the
// removed older format (whose copy-out then fails with that format's own sentence).
bool header_says_encrypted(const std::filesystem::path& copy);

// The form and the binding of a point in time's entry. The suffix rule reads them from its
// stored name, except for a copy stored as a blob under its own hash (an add-only folder's),
// whose packing the copy itself tells (StoredForm::packing_unnamed).
StoredForm stored_form_at_point(std::string_view path, const store::SnapshotEntry& entry);
std::string binding_at_point(std::string_view path, const store::SnapshotEntry& entry);

// Whether the entry's stored name is the path of its own blob in the store: how an add-only
// folder names its copies.
bool stored_as_its_blob(const store::SnapshotEntry& entry);

// A file the record names whose copy is not on the drive, or is not a plain file there.
struct MissingCopy {
  std::string reason;  // completes "Failed to restore <destination>: "
};

// A recorded hash of a copy as stored, kept as its 32 bytes rather than its 64 hex digits. A
// recorded text that is not 64 lowercase hex digits is no hash a copy can have, so it is kept as
// one that no copy matches.
struct CopyHash {
  std::array<std::uint8_t, 32> bytes{};
  bool matchable = true;

  static CopyHash of_text(std::string_view hex);
  static std::optional<CopyHash> of_text(const std::optional<std::string>& hex);
  // The text a copy's hash is compared with: the empty text for a hash no copy matches.
  std::string text() const;
};

// One file a restore writes. A listing holds one for every file, so its paths are kept as their
// text alone: a std::filesystem::path also keeps each of its components as a path of its own,
// which for 100,000 files came to more memory than everything else the restore holds.
struct RestoreItem {
  // A stored file found in the backup folder (its path), the point-in-time entry whose copy is
  // looked for when the file's turn comes, or a recorded file without a copy, which is counted
  // as an error.
  // The entry is the point in time's own, which outlives the list.
  std::variant<std::string, const store::SnapshotEntry*, MissingCopy> source;
  std::string destination;   // the native path
  std::string display_name;  // the recorded path, or the name found on the drive
  std::string binding;
  std::optional<store::UnixMeta> unix_;
  StoredForm form;
  std::optional<CopyHash> blake3;  // the recorded hash of the copy as stored
  bool left_alone = false;
};

// What a listing gives: the items in order, and the recorded names it refused as unsafe.
struct RestoreList {
  // A deque grows without moving what it holds, so a long listing never has two copies of its
  // items at once.
  std::deque<RestoreItem> items;
  std::vector<UnsafeName> refused;
};

// True when `relative` ("/" form) lies strictly below `folder`: longer, beginning with it byte
// for byte, then "/". An empty folder takes everything.
bool lies_under(std::string_view relative, std::string_view folder);

// The point in time's files in the order of its map (byte order of the path): those under
// `only_under` (when given), not excluded below `target`, not one of the program's own names.
RestoreList list_point_in_time_files(const store::Snapshot& snapshot,
                                     const std::filesystem::path& target,
                                     const std::optional<std::string>& only_under,
                                     const settings::ExclusionMatcher& matcher);

}  // namespace tuckvault::restore
