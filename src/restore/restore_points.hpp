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
#include <initializer_list>
#include <memory>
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

[[nodiscard]] std::expected<CopyAtPoint, std::string> find_copy_at_point(
    const std::filesystem::path& backup_folder, const store::SnapshotEntry& entry);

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

// What the record says of the file a copy was made from, as it was when backed up: its length
// and its modification time in whole seconds since 1970.
struct RecordedFile {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// The record turned around: stored name ("/" form) to the recorded file it holds. A stored name
// that two entries claim is left out, since nothing on the drive tells which of the two it holds;
// a path given twice keeps its later entry, as the record's reader does.
//
// A restore holds one of these for the whole run, so it is kept compact: one fixed-size slot per
// entry, the names in a text arena (a stored name that begins with its path shares the path's
// text), and an open-addressed table of slot numbers for the look-up.
class StoredNameMap {
 public:
  using Index = std::uint32_t;

  // What one recorded file holds, seen from its stored name. `path` lasts as long as the map.
  struct Target {
    std::string_view path;  // the recorded relative path, "/" separators
    std::optional<store::UnixMeta> unix_;
    bool bound = false;  // the copy's encryption is bound to its stored name
    StoredForm form;
    std::optional<CopyHash> blake3;  // the recorded hash of the copy as stored
    RecordedFile file;
  };

  StoredNameMap() = default;
  StoredNameMap(StoredNameMap&&) noexcept = default;
  StoredNameMap& operator=(StoredNameMap&&) noexcept = default;

  // Entries go in one at a time, in the record's order; finish() then makes the map ready for
  // look-ups. Nothing is added after that.
  void add(std::string_view path, const store::ManifestEntry& entry);
  void finish();

  // The entry whose copy lies at `stored` ("/" form), unless none or two claim it.
  std::optional<Index> find(std::string_view stored) const;
  Target target(Index i) const;
  std::string_view stored_name(Index i) const;

  // Every entry that find() can give, in the record's order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (Index i = 0; i < slots_.size(); ++i)
      if (slots_[i].state == kKept) fn(i);
  }

  // Whether a walk of the backup folder met the entry's copy as a plain file.
  void mark_met(Index i) { slots_[i].met = true; }
  bool met(Index i) const { return slots_[i].met; }

  // Whether `path` is the recorded path of an entry find() can give. The table of them is made
  // on the first question, which a walk whose copies the record all names never asks.
  bool reaches(std::string_view path) const;

 private:
  enum State { kKept, kClaimedTwice, kSuperseded };
  // One entry in 80 bytes, the flags sharing two of them.
  struct Slot {
    const char* text = nullptr;  // the path, then the stored name unless the path begins it
    RecordedFile file;
    std::uint32_t path_len = 0;
    std::uint32_t stored_len = 0;
    store::UnixMeta unix_;
    std::array<std::uint8_t, 32> hash{};
    bool has_unix : 1 = false;
    bool bound : 1 = false;
    bool encrypted : 1 = false;
    bool compressed : 1 = false;
    bool packing_unnamed : 1 = false;
    bool has_hash : 1 = false;
    bool hash_matchable : 1 = false;
    bool stored_after_path : 1 = false;
    bool key_differs : 1 = false;
    bool met : 1 = false;
    State state : 2 = kKept;
  };
  static_assert(sizeof(Slot) == 80);
  static constexpr Index kEmpty = ~Index{0};

  std::string_view path_of(const Slot& slot) const { return {slot.text, slot.path_len}; }
  std::string_view stored_of(const Slot& slot) const {
    return {slot.text + (slot.stored_after_path ? slot.path_len : 0), slot.stored_len};
  }
  // The key as the record gave it: the path's text unless that held a backslash.
  std::string_view key_of(const Slot& slot) const {
    if (!slot.key_differs) return path_of(slot);
    return {slot.text + (slot.stored_after_path ? slot.path_len : 0) + slot.stored_len,
            slot.path_len};
  }
  // The pieces one after another in the arena; gives where the first begins.
  const char* keep_text(std::initializer_list<std::string_view> pieces);
  void drop_earlier_of_repeated_paths();
  // The table of the entries still kept, by `key`; `on_repeat(there, here)` hears of an entry
  // whose key is in the table already (which stays as it was).
  template <class Key, class OnRepeat>
  std::vector<Index> make_table(Key key, OnRepeat on_repeat) const;
  template <class Key>
  std::optional<Index> look_up(const std::vector<Index>& table, Key key,
                               std::string_view wanted) const;

  std::deque<Slot> slots_;
  std::vector<std::unique_ptr<char[]>> arena_;
  std::size_t arena_left_ = 0;
  char* arena_at_ = nullptr;
  bool in_path_order_ = true;
  std::vector<Index> by_stored_;
  mutable std::optional<std::vector<Index>> by_path_;
};

StoredNameMap stored_name_map(const store::ManifestEntries& entries);

// How a file found in the backup folder is read: through the record's entry for it, when the
// record names it and its recorded path stays inside the root; else by its own name, with what
// its header said.
struct FoundForm {
  std::optional<StoredNameMap::Index> named;
  bool encrypted = false;   // by its header, when not named
  bool left_alone = false;  // the record restores this name from another stored copy
};

// Where a file found in the backup folder goes and how it is read.
struct ResolvedName {
  std::filesystem::path destination;
  std::string binding;
  std::optional<store::UnixMeta> unix_;
  StoredForm form;
  std::optional<CopyHash> blake3;  // the recorded hash of the copy, when the record names it
  bool left_alone = false;         // the record restores this name from another stored copy
  // A decrypted or decoded copy the record names: the file it was made from. Such a copy was
  // written when it was backed up, so the restored file takes the recorded time, once it has
  // come out as long as the recorded file. (A plain copy keeps its own time, which the backup
  // gave it from its source at full resolution.)
  std::optional<RecordedFile> recorded;
};

// The stored file `stored_file` at `relative` (below the backup folder) resolved under `root`:
// by the record when it names the file and its recorded path stays inside `root`; a hidden name
// it cannot map goes to "recovered-without-names" under its own name with "-" for "/"; any other
// name is read by its header and loses its ".enc" and ".zst" endings.
ResolvedName resolve_stored_name(const std::filesystem::path& root,
                                 const std::filesystem::path& stored_file,
                                 std::string_view relative, const StoredNameMap& map);
// The two halves of that: what reads the drive (the header test), and the rest, which is work on
// names alone and gives the same answer again for the same form.
FoundForm found_form(const std::filesystem::path& root, const std::filesystem::path& stored_file,
                     std::string_view relative, const StoredNameMap& map);
ResolvedName resolve_found(const std::filesystem::path& root, std::string_view relative,
                           const FoundForm& form, const StoredNameMap& map);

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

// One file of a restore, worked out in full when its turn comes.
struct FilePlan {
  // A stored file found in the backup folder (its path), the point-in-time entry whose copy is
  // looked for now, or a recorded file without a copy, which is counted as an error. The entry
  // is the point in time's own, which outlives the run.
  std::variant<std::string, const store::SnapshotEntry*, MissingCopy> source;
  std::string destination;   // the native path
  std::string display_name;  // the recorded path, or the name found on the drive
  std::string binding;
  std::optional<store::UnixMeta> unix_;
  StoredForm form;
  std::optional<CopyHash> blake3;  // the recorded hash of the copy as stored
  bool left_alone = false;
  // A plain or compressed copy found on the drive that no record names: nothing says what it
  // should hold, so the run that gives it back does not call that a success.
  bool unvouched = false;
  std::optional<RecordedFile> recorded;  // as in ResolvedName
};

// One file a restore writes, as the listing keeps it: a listing holds one for every file, so an
// item keeps only what its plan cannot be worked out from again. A file the record names is its
// entry in the record's map; a point in time's file is its entry there.
struct RestoreItem {
  // A file found in the backup folder under a name the map does not give back as it is (the
  // record does not name it, or its name on the drive is not the record's text).
  struct Found {
    std::string relative;  // below the backup folder, as the walk met it
    FoundForm form;
  };
  struct AtPoint {
    const std::string* path;  // the point in time's own key and entry
    const store::SnapshotEntry* entry;
  };
  struct Missing {
    std::string path;  // the recorded path
    MissingCopy why;
  };
  std::variant<StoredNameMap::Index, std::unique_ptr<Found>, AtPoint, std::unique_ptr<Missing>>
      what;
};

// What a listing gives: the items in order, the recorded names it refused as unsafe, and what
// the items' plans are worked out from.
struct RestoreList {
  // A deque grows without moving what it holds, so a long listing never has two copies of its
  // items at once.
  std::deque<RestoreItem> items;
  std::vector<UnsafeName> refused;
  StoredNameMap names;  // the record's names, for a listing of the backup as it stands
  bool record_read = true;  // as it stands: the record was there and read whole
  std::filesystem::path backup_folder;
  std::filesystem::path target;

  FilePlan plan(const RestoreItem& item) const;
  // The parts of the plan the run looks at for every file before the first is written. The
  // destination below the target, "/" form: a view of the item's own text, or of `scratch`.
  std::string_view relative_destination(const RestoreItem& item, std::string& scratch) const;
  bool writes_a_file(const RestoreItem& item) const;  // neither left alone nor missing
  bool needs_key(const RestoreItem& item) const;      // writes a file from an encrypted copy
};

// True when `relative` ("/" form) lies strictly below `folder`: longer, beginning with it byte
// for byte, then "/". An empty folder takes everything.
bool lies_under(std::string_view relative, std::string_view folder);

// The point in time's files in the order of its map (byte order of the path): those under
// `only_under` (when given), not excluded below `target`, not one of the program's own names.
RestoreList list_point_in_time_files(const store::Snapshot& snapshot,
                                     const std::filesystem::path& backup_folder,
                                     const std::filesystem::path& target,
                                     const std::optional<std::string>& only_under,
                                     const settings::ExclusionMatcher& matcher);

}  // namespace tuckvault::restore
