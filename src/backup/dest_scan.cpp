/*
 * Walks a backup folder into a table of record paths and sizes, sweeps abandoned temporaries, and
 * compares two records to find copies whose stored names are out of date. The walk needs no
 * record: list_destination_files sets files with staged names aside, and finish_destination_scan
 * later checks them against the previous record before anything is swept. The table keeps its
 * paths as views into heap blocks that it owns, so text must be kept or adopted for as long as its
 * items live. The removal functions look at the disk again, because a file may have changed since
 * its name was picked.
 */
#include "backup/dest_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/blobs.hpp"
#include "store/paths.hpp"
#include "util/posix.hpp"
#include "util/walk.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kDestScanModule = "backup";

// "." + ".backup-manifest.json" + "." and at least one more character: a write temporary of
// the plain record.
bool is_manifest_temporary(std::string_view name) {
  constexpr std::string_view prefix = "..backup-manifest.json.";
  return name.size() > prefix.size() && name.starts_with(prefix);
}

store::Clock::time_point to_time_point(const struct statx_timestamp& t) {
  return store::Clock::time_point(std::chrono::duration_cast<store::Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// When statx fails the leftover still comes back, with no time and a size of 0, so the caller
// decides by its name alone.
FoundLeftover leftover_at(const util::WalkEntry& e) {
  FoundLeftover found{{fs::path(e.full), std::nullopt}, store::record_text(e.relative), 0};
  struct statx sx;
  if (::statx(e.folder_fd, e.name.data(), AT_SYMLINK_NOFOLLOW,
              STATX_MTIME | STATX_BTIME | STATX_SIZE, &sx) == 0) {
    auto time = to_time_point(sx.stx_mtime);
    // The later of the two times counts: a file written just now but given an old modification
    // time is still dated from its creation. The mask is tested because not every file system
    // reports a birth time.
    if (sx.stx_mask & STATX_BTIME) time = std::max(time, to_time_point(sx.stx_btime));
    found.leftover.time = time;
    found.size = sx.stx_size;
  }
  return found;
}

// The folder itself, never a link in its place, opened for the calls relative to it.
util::UniqueFd open_folder(const fs::path& folder) {
  return util::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Names that are ASCII and hold no "\" are their own record text.
bool is_own_record_text(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the test as ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\\'; });
}

// The blocks of text double from the first size to the last: a listing part holds one small
// folder's paths or a whole tree's.
constexpr std::size_t kFirstTextBlock = 512;
constexpr std::size_t kLastTextBlock = 64 * 1024;

}  // namespace

// Copies the text into the current block and returns a view of the copy. Growing blocks_ moves the
// pointers and not the characters, so views handed out earlier stay valid.
std::string_view TextBlocks::keep(std::string_view text) {
  if (text.size() > left_) {
    // After a block of 512 bytes the next has 1024, and so on up to 64 KiB. A text longer than
    // that gets a block of exactly its own length, and the one after falls back to 64 KiB. What
    // was left of the previous block stays unused.
    const std::size_t size = std::max(text.size(), std::clamp(2 * last_block_, kFirstTextBlock,
                                                              kLastTextBlock));
    last_block_ = size;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    at_ = blocks_.back().get();
    left_ = size;
  }
  // Before the first block at_ may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!text.empty()) std::memcpy(at_, text.data(), text.size());
  const std::string_view kept(at_, text.size());
  at_ += text.size();
  left_ -= text.size();
  return kept;
}

// Takes over the other's blocks without copying text, so views into them stay valid for as long as
// this object lives.
void TextBlocks::adopt(TextBlocks&& other) {
  // The other's current block stays the one it was filling: this one goes on in its own.
  blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  // Without this reset, a later keep on the other would write into a block that now belongs here.
  other.blocks_.clear();
  other.at_ = nullptr;
  other.left_ = 0;
}

FolderListing::FolderListing(std::initializer_list<value_type> items) {
  reserve(items.size());
  for (const auto& [path, size] : items) insert_or_assign(path, size);
}

// Inserts every path anew, so that the copy's views point into its own text. Copied views would
// point into the other listing's blocks and dangle once it is gone.
FolderListing::FolderListing(const FolderListing& other) {
  reserve(other.size());
  for (const auto& [path, size] : other) insert_or_assign(path, size);
}

FolderListing& FolderListing::operator=(const FolderListing& other) {
  // The copy is finished before anything here is replaced, so a failed allocation leaves this
  // listing as it was.
  if (this != &other) *this = FolderListing(other);
  return *this;
}

void FolderListing::reserve(std::size_t files) {
  items_.reserve(files);
  // The slot count stays a power of two, which the masks rely on, and at least twice the files:
  // 100 files need 200 slots and get 256. A table that is already larger is kept.
  std::size_t slots = 16;
  while (slots < 2 * files) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

// Rebuilds the slots for a new count, which must be a power of two with room to spare. The items
// keep their order and their indexes. A slot holds an item's index plus one, so 0 marks it as
// free.
void FolderListing::rehash(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  const std::size_t mask = slots - 1;
  for (const Slot& slot : old) {
    if (slot.item == 0) continue;
    // The tag is the hash's top half; the place is found again from the whole hash.
    const std::size_t hash = hash_of(items_[slot.item - 1].first);
    // The paths are already distinct, so the first free slot will do and no text is compared.
    std::size_t at = hash & mask;
    while (slots_[at].item != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

// Returns the slot that holds the path, or the free slot where it would go. The table must have at
// least one free slot, or the search for an absent path would not end; keeping it at most half
// full ensures that. A free slot ends the search, so emptying one in the middle of a run would
// hide the items beyond it.
std::size_t FolderListing::slot_for(std::string_view path, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // The tag is compared first, so the path text is read just where the top half of the hash
    // agrees.
    if (slot.item == 0 || (slot.tag == tag && items_[slot.item - 1].first == path)) return at;
  }
}

void FolderListing::insert_or_assign(std::string_view path, std::uint64_t size) {
  const std::size_t hash = hash_of(path);
  // A path already listed has its size replaced before any text is kept, so repeated inserts do
  // not use up block space.
  if (!slots_.empty()) {
    const Slot& slot = slots_[slot_for(path, hash)];
    if (slot.item != 0) {
      items_[slot.item - 1].second = size;
      return;
    }
  }
  insert_or_assign_kept(text_.keep(path), size, hash);
}

// For text that already lives in this listing's blocks, or is about to be lost to nobody else: the
// bytes must outlive the item, and the hash must be hash_of(path), since it is not checked here.
void FolderListing::insert_or_assign_kept(std::string_view path, std::uint64_t size,
                                          std::size_t hash) {
  // Growth comes before the search because rehash moves every slot. With 16 slots the eighth item
  // still fits (2 * 8 = 16), while the ninth (18) doubles the table to 32.
  if (2 * (items_.size() + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
  Slot& slot = slots_[slot_for(path, hash)];
  if (slot.item != 0) {
    items_[slot.item - 1].second = size;
    return;
  }
  items_.emplace_back(path, size);
  // The size is read after the item is added, which gives the index plus one. It is held in 32
  // bits, and that bounds how many files a listing can hold.
  slot = {tag_of(hash), static_cast<std::uint32_t>(items_.size())};
}

FolderListing::const_iterator FolderListing::find(std::string_view path) const {
  // With no slots the mask would wrap round to the largest number and the search would read
  // outside the table.
  if (slots_.empty()) return end();
  const Slot& slot = slots_[slot_for(path, hash_of(path))];
  return slot.item == 0 ? end() : items_.begin() + (slot.item - 1);
}

// The order of items does not count. Paths are unique within a listing, so with equal sizes it is
// enough to look up one side's items in the other.
bool FolderListing::operator==(const FolderListing& other) const {
  return size() == other.size() &&
         std::all_of(begin(), end(), [&](const value_type& item) {
           auto found = other.find(item.first);
           return found != other.end() && found->second == item.second;
         });
}

// Lists the plain files below the backup folder with their sizes, and sets staged names aside as
// leftovers. A folder that does not exist gives an empty listing without an error; another failure
// to walk it is reported in `unlisted`, with nothing in `present`.
DestinationListing list_destination_files(const fs::path& backup_folder, bool add_only,
                                          std::size_t expected_files, util::WorkQueue* lanes) {
  // The files found, in walk order, before they go into the listing.
  // Each part keeps its paths' text in blocks of its own, which the listing then takes over, and
  // hashes them on its lane.
  struct File {
    std::string_view path;
    std::uint64_t size;
    std::size_t hash;
  };
  struct Found {
    TextBlocks text;
    std::vector<File> files;
    std::vector<FoundLeftover> leftovers;
  };
  // Writes only to the part it is given, so parts filled on different lanes share nothing that
  // needs a lock.
  auto visit = [&](Found& out, const util::WalkEntry& e) -> util::Descend {
    // These names are special just at the top: a folder called ".versions" deeper down is listed
    // like any other. An add-only run walks ".tuckvault" as well, so the files in it count as
    // present.
    if (e.depth == 1 && (e.name == ".versions" || (e.name == ".tuckvault" && !add_only)))
      return util::Descend::no;
    if (e.type == util::EntryType::folder) return util::Descend::yes;
    // Links and other special entries are left out, so a name held by one does not count as a copy
    // that is present.
    if (e.type != util::EntryType::file) return util::Descend::no;
    // One the record names is the person's own file: finish_destination_scan leaves it be.
    if (store::is_staged_name(e.name) || store::is_earlier_staged_name(e.name)) {
      out.leftovers.push_back(leftover_at(e));
      return util::Descend::no;
    }
    if (is_manifest_temporary(e.name)) return util::Descend::no;
    if (e.depth == 1 && state::is_key_file_name(e.name)) return util::Descend::no;
    struct stat st;
    const struct stat* facts = e.stat;
    if (!facts) {
      // The walk does not always supply the facts. A file that has vanished by now, or cannot be
      // read, is left out of the listing.
      if (::fstatat(e.folder_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return util::Descend::no;
      facts = &st;
    }
    const std::string_view path = is_own_record_text(e.relative)
                                      ? out.text.keep(e.relative)
                                      : out.text.keep(store::record_text(e.relative));
    out.files.push_back({path, static_cast<std::uint64_t>(facts->st_size),
                         FolderListing::hash_of(path)});
    return util::Descend::no;
  };
  std::deque<Found> parts;
  DestinationListing out;
  if (auto walked = util::walk_folder_in_parts<Found>(backup_folder, lanes, visit))
    parts = std::move(*walked);
  else if (walked.error() != std::errc::no_such_file_or_directory)
    out.unlisted = walked.error();
  std::size_t files = 0;
  for (const Found& part : parts) files += part.files.size();
  // Sized once for the larger count, so the inserts below do not rehash: with 1000 expected and
  // 1500 found, the table gets 4096 slots.
  out.present.reserve(std::max(expected_files, files));
  for (Found& part : parts) {
    // Adopting moves the ownership of the blocks and not their bytes, so the views in part.files
    // still hold for the inserts that follow.
    out.present.adopt_text(std::move(part.text));
    for (const File& file : part.files)
      out.present.insert_or_assign_kept(file.path, file.size, file.hash);
    std::move(part.leftovers.begin(), part.leftovers.end(), std::back_inserter(out.leftovers));
  }
  return out;
}

DestinationScan scan_destination(const fs::path& backup_folder,
                                 const store::ManifestEntries& previous,
                                 store::Clock::time_point now, bool add_only) {
  return finish_destination_scan(list_destination_files(backup_folder, add_only, previous.size()),
                                 backup_folder, previous, now);
}

// Turns a listing into a scan once the previous record is known. Leftovers that the record names
// go back among the present files; the others are handed to the sweep. Abandoned blob writes are
// cleared whether or not there were leftovers.
DestinationScan finish_destination_scan(DestinationListing listing, const fs::path& backup_folder,
                                        const store::ManifestEntries& previous,
                                        store::Clock::time_point now) {
  DestinationScan scan{std::move(listing.present), 0};
  if (!listing.leftovers.empty()) {
    // Holds both the key and the stored name of each entry, in record form, because a leftover may
    // match either one. It is built only when there are leftovers, as it costs two strings per
    // entry.
    std::unordered_set<std::string, TextHash, std::equal_to<>> known;
    for (const auto& [key, entry] : previous) {
      known.insert(store::to_record_form(key));
      known.insert(store::to_record_form(entry_name(key, entry)));
    }
    std::vector<store::StagedLeftover> to_sweep;
    for (FoundLeftover& found : listing.leftovers) {
      if (known.contains(found.relative)) {
        log::info(kDestScanModule,
                  "Left a file alone: it is named like a staged copy but the manifest says it is "
                  "a backed-up file",
                  {{"path", found.leftover.path}});
        // The walk kept this file out of the listing, so without this line it would look as if its
        // copy were missing.
        scan.present.insert_or_assign(found.relative, found.size);
      } else {
        to_sweep.push_back(std::move(found.leftover));
      }
    }
    scan.swept = store::sweep_staged_leftovers(to_sweep, now);
  }
  if (const std::uint64_t cleared = store::sweep_blob_intake(backup_folder, now); cleared > 0)
    log::info(kDestScanModule, "Cleared abandoned blob writes", {{"count", cleared}});
  return scan;
}

// Finds the names that files present in both records were stored under before and that no entry
// needs now. If "a.txt" was stored as "a.txt" and is now stored as "k1", then "a.txt" is returned
// unless another entry still uses it. An add-only run gives up no old names.
std::vector<StaleName> stale_stored_names(const store::ManifestEntries& previous,
                                          const store::ManifestEntries& next, bool add_only) {
  if (add_only) return {};
  // Both records are in key order, so one pass side by side finds the files whose name moved;
  // usually none did, and nothing more is needed.
  std::vector<std::pair<const std::string*, const store::ManifestEntry*>> moved;
  for (auto n = next.begin(), p = previous.begin(); n != next.end() && p != previous.end();) {
    if (n->first < p->first) {
      ++n;
    } else if (p->first < n->first) {
      ++p;
    } else {
      if (entry_name(p->first, p->second) != entry_name(n->first, n->second))
        moved.emplace_back(&p->first, &p->second);
      ++n;
      ++p;
    }
  }
  if (moved.empty()) return {};

  // The views point into the entries of both records, which must stay unchanged while the set is
  // in use.
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> in_use;
  in_use.reserve(next.size());
  for (const auto& [key, entry] : next) in_use.insert(entry_name(key, entry));
  // A file missing from the new record still claims its old name here;
  // copies_the_record_stops_naming deals with such files.
  for (const auto& [key, entry] : previous)
    if (!next.contains(key)) in_use.insert(entry_name(key, entry));

  std::vector<StaleName> out;
  for (const auto& [key, entry] : moved) {
    const std::string& old_name = entry_name(*key, *entry);
    if (!in_use.contains(old_name)) out.push_back({old_name, entry->enc});
  }
  std::sort(out.begin(), out.end(), [](const StaleName& a, const StaleName& b) {
    return std::tie(a.name, a.enc) < std::tie(b.name, b.enc);
  });
  // unique drops only neighbours, hence the sort. The same name with a different `enc` stays as a
  // separate item.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns the stored names of files that have left the record, less those an entry of the new
// record still uses. When "old.txt" goes and "new.txt" is stored under the same name "k1", "k1" is
// not returned.
std::vector<std::string> copies_the_record_stops_naming(const store::ManifestEntries& previous,
                                                        const store::ManifestEntries& next,
                                                        bool add_only) {
  if (add_only) return {};
  std::vector<std::string> left;
  for (const auto& [key, entry] : previous)
    if (!next.contains(key)) left.push_back(entry_name(key, entry));
  if (left.empty()) return {};
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> in_use;
  in_use.reserve(next.size());
  for (const auto& [key, entry] : next) in_use.insert(entry_name(key, entry));
  std::erase_if(left, [&](const std::string& name) { return in_use.contains(name); });
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  return left;
}

// Finds groups of files that share one stored name, and clears the checksum and stored size of
// every file in them. The entries themselves stay in the record.
std::vector<NameClash> stored_name_clashes(store::ManifestEntries& next, bool add_only) {
  // Files stored under their own paths cannot clash: the paths are the record's keys.
  if (std::all_of(next.begin(), next.end(), [](const auto& item) {
        return entry_name(item.first, item.second) == item.first;
      }))
    return {};
  // (stored name, key) in the record's order; a stable sort by name keeps that order in a group.
  std::vector<std::pair<std::string_view, const std::string*>> by_name;
  by_name.reserve(next.size());
  for (const auto& [key, entry] : next) by_name.emplace_back(entry_name(key, entry), &key);
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<NameClash> clashes;
  // Sorting has put equal names side by side, so [i, j) is one group. For the names x, x, y the
  // first group is 0 to 2 and makes a clash; y stands alone and makes none.
  for (std::size_t i = 0; i < by_name.size();) {
    std::size_t j = i + 1;
    while (j < by_name.size() && by_name[j].first == by_name[i].first) ++j;
    // A blob's name is its content, so the files sharing it lose nothing to one another.
    const bool shared_blob = add_only && store::blob_addressed_by(by_name[i].first);
    if (j - i > 1 && !shared_blob) {
      NameClash clash{std::string(by_name[i].first), {}};
      for (std::size_t k = i; k < j; ++k) clash.paths.push_back(*by_name[k].second);
      clashes.push_back(std::move(clash));
    }
    i = j;
  }
  // Only now, with every name copied out: the views point into the entries' stored names.
  for (const NameClash& clash : clashes)
    for (const std::string& path : clash.paths) {
      store::ManifestEntry& entry = next.at(path);
      entry.blake3.reset();
      entry.stored_size.reset();
    }
  return clashes;
}

std::string describe_name_clash(const NameClash& clash) {
  std::string text;
  for (std::size_t i = 0; i < clash.paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += clash.paths[i];
  }
  text += " are all stored as \"" + clash.stored +
          "\" in the backup, so only one of them is there and nothing can tell which. Rename all "
          "but one of them in the source folder. Until then no checksum is kept for them, "
          "because one that might describe the other file would report a healthy backup as "
          "corrupt.";
  return text;
}

// Gives the path of a plain file still standing under an old name, or nothing when there is none
// to handle. The path is rebuilt on the folder that folder_inside returned. lstat looks at a link
// itself, so a link is left alone rather than followed.
std::optional<fs::path> copy_at_old_name(const fs::path& backup_folder, std::string_view name) {
  auto joined = store::join_inside_folder(backup_folder, name);
  if (!joined) return std::nullopt;
  struct stat st;
  if (::lstat(joined->c_str(), &st) != 0) return std::nullopt;  // gone: nothing to keep or remove
  if (!S_ISREG(st.st_mode)) {
    log::warn(kDestScanModule, "Left an old copy alone: it is not a plain file",
              {{"path", *joined}});
    return std::nullopt;
  }
  auto folder = store::folder_inside(backup_folder, *joined);
  if (!folder) {
    log::warn(kDestScanModule, "Left an old copy alone: it is not safely inside the backup folder",
              {{"path", *joined}, {"error", folder.error()}});
    return std::nullopt;
  }
  return *folder / joined->filename();
}

// Checks the place again before removing, and treats a copy that has gone in the meantime as a
// result and not as an error.
std::expected<Removal, std::string> remove_copy_at_old_name(const fs::path& backup_folder,
                                                            const fs::path& copy) {
  auto folder = store::folder_inside(backup_folder, copy);
  if (!folder) {
    std::error_code ec;
    // A missing parent folder means the copy went with it. If even that cannot be determined, ec
    // is set and folder_inside's error is returned.
    if (!fs::exists(copy.parent_path(), ec) && !ec) return Removal::already_gone;
    return std::unexpected(folder.error());
  }
  // The check and the removal both go through this descriptor, so they act in the same folder even
  // if its path is renamed in between.
  const util::UniqueFd dir = open_folder(*folder);
  if (!dir.valid()) return std::unexpected(util::os_error_text(errno));
  const std::string name = copy.filename().native();
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::already_gone;
    return std::unexpected(util::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is no longer a plain file"));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Removal::already_gone;
    return std::unexpected(util::os_error_text(errno));
  }
  return Removal::removed;
}

// Removes a folder only if it is empty, since AT_REMOVEDIR fails on one with contents; those are
// then left with the reason in `error`. A name that cannot be joined to the backup folder returns
// the default result, without a path.
FolderRemoval remove_superseded_folder(const fs::path& backup_folder,
                                       std::string_view record_form) {
  FolderRemoval result;
  auto joined = store::join_inside_folder(backup_folder, record_form);
  if (!joined) return result;
  result.path = *joined;
  // Set ahead of the checks so that each early return below reports the folder as left.
  result.outcome = FolderRemoval::Outcome::left;
  struct stat st;
  if (::lstat(joined->c_str(), &st) != 0) {
    result.error = util::os_error_text(errno);
    return result;
  }
  if (!S_ISDIR(st.st_mode)) {
    result.error = "it is not a folder";
    return result;
  }
  auto folder = store::folder_inside(backup_folder, *joined);
  if (!folder) {
    result.error = folder.error();
    return result;
  }
  const util::UniqueFd dir = open_folder(*folder);
  // If the open failed, unlinkat is not called, so errno still holds the reason for the open's
  // failure.
  if (!dir.valid() || ::unlinkat(dir.get(), joined->filename().c_str(), AT_REMOVEDIR) != 0) {
    result.error = util::os_error_text(errno);
    return result;
  }
  result.outcome = FolderRemoval::Outcome::removed;
  return result;
}

}  // namespace tuckvault::backup
