// What a backup folder really holds, and tidying it after a run.
//
// - The scan: every plain file of the folder with its size (the listing change detection checks
//   the record against), sweeping the staged copies an interrupted run left behind.
// - Copies at names the run stopped using: a file keeps its relative path but is stored under
//   another name than last time, because compression, encryption or name hiding was switched.
// - Name clashes: several source files stored under one name.
//
// Removing anything goes through the guards at the bottom: a path taken from a record is joined
// with join_inside_folder, must be a plain file (never a link), and its folder, with every link
// resolved, must still lie inside the backup folder. A link planted in the backup folder can
// therefore never make a run read or delete something outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "store/manifest.hpp"
#include "store/staging.hpp"
#include "util/work.hpp"

namespace tuckvault::backup {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Text kept in blocks that never move, so views of it stay valid while more is added and when
// the blocks change hands.
class TextBlocks {
 public:
  // A copy of `text` that lives as long as the blocks.
  std::string_view keep(std::string_view text);
  // Takes over the other's blocks; views of their text stay valid.
  void adopt(TextBlocks&& other);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  std::size_t left_ = 0;
  std::size_t last_block_ = 0;
};

// Relative path below the backup folder (native form, faulty UTF-8 replaced) to size in bytes:
// every plain file the folder holds, looked up once for each source file. One flat table over
// blocks of text: a node and a string of its own for each of hundreds of thousands of files cost
// allocations, page faults and frees that a run in which nothing changed spent most of its own
// time on. Entries are iterated in the order they were first added.
class FolderListing {
 public:
  using value_type = std::pair<std::string_view, std::uint64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  FolderListing() = default;
  FolderListing(std::initializer_list<value_type> items);
  FolderListing(const FolderListing& other);
  FolderListing& operator=(const FolderListing& other);
  FolderListing(FolderListing&&) noexcept = default;
  FolderListing& operator=(FolderListing&&) noexcept = default;

  void reserve(std::size_t files);
  // Adds the path with its size, or gives the path already listed this size.
  void insert_or_assign(std::string_view path, std::uint64_t size);
  // The same for a path whose text the listing already keeps (see adopt_text), hashed with
  // hash_of.
  void insert_or_assign_kept(std::string_view path, std::uint64_t size, std::size_t hash);
  // Keeps the blocks a listing's paths were gathered in, for insert_or_assign_kept.
  void adopt_text(TextBlocks&& text) { text_.adopt(std::move(text)); }
  static std::size_t hash_of(std::string_view path) { return TextHash{}(path); }

  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // The same paths with the same sizes, in whatever order.
  bool operator==(const FolderListing& other) const;

 private:
  // A place in the table: the top bits of the path's hash, and its item's index plus one (0 for
  // a free place).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t item = 0;
  };
  static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  // The slot that holds `path`, or the free one where it would go.
  std::size_t slot_for(std::string_view path, std::size_t hash) const;
  void rehash(std::size_t slots);

  std::vector<value_type> items_;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  TextBlocks text_;
};

struct DestinationScan {
  FolderListing present;
  std::uint64_t swept = 0;  // staged leftovers removed
};

// A file named like a staged copy (".tkvtmp-" and 16 lowercase hex digits), found by the listing.
struct FoundLeftover {
  store::StagedLeftover leftover;  // full path; the later of its creation and last-write times
  std::string relative;            // below the backup folder
  std::uint64_t size = 0;          // 0 when unreadable
};

struct DestinationListing {
  FolderListing present;
  std::vector<FoundLeftover> leftovers;
  // Why the backup folder itself could not be listed to its end, when it could not (a missing
  // folder lists nothing and is no failure). The listing then holds only what was read before,
  // and a copy it lacks may still stand in the folder.
  std::optional<std::error_code> unlisted;
};

// Every plain file below the backup folder, walked like a source (links neither entered nor
// listed). Left out: ".versions" at the top; ".tuckvault" at the top, except in an add-only
// folder, whose copies lie in the store; temporaries of the plain record at any depth; the key
// file and its companions at the top. Staged-looking files are returned apart. A missing folder
// lists nothing; one that cannot be listed says why in `unlisted`. Sub-folders that cannot be
// listed are passed over: their copies are missing from the listing, so a file among them is
// copied again, its copy there kept as a version first. `expected_files` sizes the listing up front. With lanes, the
// folder's sub-folders are listed side by side on them; the listing is the same.
DestinationListing list_destination_files(const std::filesystem::path& backup_folder, bool add_only,
                                          std::size_t expected_files = 0,
                                          util::WorkQueue* lanes = nullptr);

// The listing, with the staged leftovers older than a day swept (and the blob store's intake
// folder cleared likewise). A staged-looking file the previous record names, as a key or a
// stored name, is a backed-up file: it is listed and left alone. Never fails.
DestinationScan scan_destination(const std::filesystem::path& backup_folder,
                                 const store::ManifestEntries& previous,
                                 store::Clock::time_point now, bool add_only);

// The scan's second half, for a listing taken beforehand (a run lists the folder while it
// reads the source): the sweep and the staged-looking files the record names.
DestinationScan finish_destination_scan(DestinationListing listing,
                                        const std::filesystem::path& backup_folder,
                                        const store::ManifestEntries& previous,
                                        store::Clock::time_point now);

// A name a file was stored under last run and is not stored under any more, with the previous
// entry's key id (none: that copy was plain).
struct StaleName {
  std::string name;
  std::optional<std::string> enc;
  bool operator==(const StaleName&) const = default;
};

// The copies at names this run stopped using, in byte order of the name (a plain copy before an
// encrypted one of the same name), each once. Names still used by a new entry, or by a previous
// entry whose file the new record no longer lists, are never offered. Empty in an add-only
// folder: nothing is ever removed from it.
std::vector<StaleName> stale_stored_names(const store::ManifestEntries& previous,
                                          const store::ManifestEntries& next, bool add_only);

// The copies that stay in the folder while the new record stops naming them: those of files the
// source no longer holds, or that this run could not copy, in byte order, each once. Nothing
// else names them in a backup that keeps no points in time, so the run's history record keeps
// them, and deleting the backup's files finds them there. Empty in an add-only folder, whose
// copies its points in time name.
std::vector<std::string> copies_the_record_stops_naming(const store::ManifestEntries& previous,
                                                        const store::ManifestEntries& next,
                                                        bool add_only);

// Source files the new record stores under one name.
struct NameClash {
  std::string stored;
  std::vector<std::string> paths;  // two or more, in the record's order
};

// The clashes in byte order of the stored name. Clears `blake3` and `stored_size` of every
// clashing entry: a checksum that might describe the other file would report a healthy backup
// as corrupt. In an add-only folder a blob's path is shared by every file whose copy has its
// bytes, so files stored under one blob hold equal content and never clash.
std::vector<NameClash> stored_name_clashes(store::ManifestEntries& next, bool add_only);

// The run's error message for a clash.
std::string describe_name_clash(const NameClash& clash);

// ---- guarded removal -----------------------------------------------------------------------

// The copy at a name the run stopped using, when it is safe to read and remove: the name joins
// inside the folder, the entry there is a plain file (not a link), and its folder resolves to a
// place inside the backup folder. The path returned has that folder resolved. None when there
// is nothing to do: the name is refused, the copy is gone, or it is not safe (logged).
std::optional<std::filesystem::path> copy_at_old_name(const std::filesystem::path& backup_folder,
                                                      std::string_view name);

enum class Removal { removed, already_gone };

// Removes a copy that copy_at_old_name gave, checking again that it is a plain file in a folder
// inside the backup folder. The error is the system's words.
[[nodiscard]] std::expected<Removal, std::string> remove_copy_at_old_name(
    const std::filesystem::path& backup_folder, const std::filesystem::path& copy);

struct FolderRemoval {
  enum class Outcome {
    removed,
    left,     // not empty, or could not be removed; `error` says why
    refused,  // the name does not join inside the folder
  };
  Outcome outcome = Outcome::refused;
  std::filesystem::path path;
  std::string error;
};

// Removes the folder `record_form` names inside the backup folder, only when it is empty, a
// real folder (not a link) and inside the backup folder once its parents are resolved.
FolderRemoval remove_superseded_folder(const std::filesystem::path& backup_folder,
                                       std::string_view record_form);

}  // namespace tuckvault::backup
