#include "store/browse.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/hashing.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/store.hpp"
#include "util/big_buffer.hpp"
#include "util/utf8.hpp"

namespace tuckvault::store {

namespace {

constexpr std::string_view kPointInTimeGone =
    "That point in time is not in this backup folder any more. It may have been thinned out by "
    "the history settings since the list was drawn.";

// ---- Unicode text: the case folding and white space of a search

// The C.UTF-8 locale carries the Unicode case mappings whatever locale the process runs in; it
// is made once and kept for the life of the program.
locale_t unicode_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// `text` mapped to lower case into `out` (emptied first). Bytes below 0x80 take the fast road.
void lower_into(std::string_view text, std::string& out) {
  out.clear();
  locale_t locale = unicode_locale();
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    std::size_t start = i;
    std::optional<char32_t> cp = util::next_code_point(text, i);
    if (!cp || !locale) {  // a stray byte, or no table to map it with
      out.append(text.substr(start, i - start));
      continue;
    }
    util::append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*cp), locale)));
  }
}

bool is_unicode_space(std::optional<char32_t> cp) {
  if (!cp) return false;
  char32_t c = *cp;
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(util::next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back to the first byte of the last code point
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t next = start;
    if (!is_unicode_space(util::next_code_point(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// ---- the listing

// A file of the point in time as a listing shows it; the path lies in its point's own buffer.
struct Item {
  std::string_view path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool sealed = false;
};

// A row before the cap: only the rows that survive it are built.
struct RowRef {
  bool is_dir;
  std::string_view name;  // inside item.path
  Item item;
};

std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first item whose path is not below `text` in byte order.
std::vector<Item>::const_iterator first_at_or_after(const std::vector<Item>& items,
                                                    std::string_view text) {
  return std::lower_bound(items.begin(), items.end(), text,
                          [](const Item& item, std::string_view t) { return item.path < t; });
}

bool holds_folder(const std::vector<Item>& items, const std::string& prefix) {
  auto it = first_at_or_after(items, prefix);
  return it != items.end() && it->path.starts_with(prefix);
}

void finish_rows(PointInTimeListing& listing, std::vector<RowRef>& refs, std::string_view prefix) {
  listing.matched = refs.size();
  listing.truncated = refs.size() > kPointInTimeRowCap;
  if (refs.size() > kPointInTimeRowCap) refs.resize(kPointInTimeRowCap);
  listing.rows.reserve(refs.size());
  for (const RowRef& ref : refs) {
    if (ref.is_dir) {
      PointInTimeRow row;
      row.name = std::string(ref.name);
      row.path = std::string(prefix) + row.name;
      row.is_dir = true;
      listing.rows.push_back(std::move(row));
    } else {
      const Item& file = ref.item;
      listing.rows.push_back(PointInTimeRow{std::string(ref.name), std::string(file.path), false,
                                            file.size, file.mtime, file.sealed});
    }
  }
}

// Every listed path in lower case, one after the other in one buffer: path i is
// text[ends[i - 1], ends[i]). One buffer rather than a string per path keeps a large point in
// time's search text to one allocation.
struct LoweredPaths {
  std::string text;
  std::vector<std::size_t> ends;
};

LoweredPaths lower_paths(const std::vector<Item>& items) {
  LoweredPaths lowered;
  std::size_t bytes = 0;
  for (const Item& item : items) bytes += item.path.size();
  lowered.text.reserve(bytes);
  lowered.ends.reserve(items.size());
  std::string one;
  for (const Item& item : items) {
    lower_into(item.path, one);
    lowered.text += one;
    lowered.ends.push_back(lowered.text.size());
  }
  return lowered;
}

void search_items(PointInTimeListing& listing, const std::vector<Item>& items,
                  const LoweredPaths& lowered, const std::string& needle) {
  std::vector<RowRef> refs;
  const std::string_view text = lowered.text;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t end = lowered.ends[i];
    if (text.substr(begin, end - begin).find(needle) != std::string_view::npos)
      refs.push_back({false, last_component(items[i].path), items[i]});
    begin = end;
  }
  // The items are in byte order of their paths already, which is the order of a search's rows.
  finish_rows(listing, refs, "");
}

void list_folder(PointInTimeListing& listing, const std::vector<Item>& items,
                 std::string_view dir_text) {
  std::string requested = normalize_listing_dir(dir_text);
  listing.requested_dir = requested;
  // The folder asked for, or its deepest ancestor that holds files, or the top.
  std::string dir = requested;
  while (!dir.empty() && !holds_folder(items, dir + "/")) {
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  }
  listing.dir = dir;
  std::string prefix = dir.empty() ? std::string() : dir + "/";

  std::vector<RowRef> refs;
  std::string_view last_folder;
  bool any_folder = false;
  for (auto it = first_at_or_after(items, prefix);
       it != items.end() && it->path.starts_with(prefix); ++it) {
    std::string_view rest = it->path.substr(prefix.size());
    if (rest.empty()) continue;
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      refs.push_back({false, rest, *it});
      continue;
    }
    // The paths below one sub-folder lie next to each other in byte order, so comparing with
    // the last folder met is enough to give each folder one row.
    std::string_view folder = rest.substr(0, slash);
    if (any_folder && folder == last_folder) continue;
    refs.push_back({true, folder, *it});
    last_folder = folder;
    any_folder = true;
  }
  std::stable_sort(refs.begin(), refs.end(), [](const RowRef& a, const RowRef& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  finish_rows(listing, refs, prefix);
}

// ---- a point in time kept between calls
//
// Every keystroke of the window's search asks again; reading and decoding a large point in time
// takes far longer than searching it, so the last one read is kept, ready to list, for as long
// as the files it was read from stay as they were.

// The files a listing shows of a point in time, their paths one after the other in one buffer.
// A point in time is read into this rather than into a map of its whole entries: a map node and
// several strings for each file made the first folder of a million-file point take seconds, most
// of it in fresh memory being mapped in.
class ListedFiles {
 public:
  // Room for as many files as `text_bytes` of a snapshot's text could hold, taken before the
  // first is added: grown one doubling after another, the buffers of a million files were
  // mapped in afresh three times over. Only what is filled is ever touched.
  void reserve_for_text(std::size_t text_bytes) {
    const std::size_t files = text_bytes / kShortestEntryText;
    util::reserve_big(paths_, text_bytes);
    starts_.reserve(files + 1);
    util::offer_huge_pages(starts_.data(), starts_.capacity() * sizeof(std::size_t));
    items_.reserve(files);
    util::offer_huge_pages(items_.data(), items_.capacity() * sizeof(Item));
  }

  // Judged by the path in the source, as a restore judges it: an add-only folder stores every
  // file under ".tuckvault/blobs", which is the program's own name only as a place to store.
  void add(std::string_view path, const SnapshotEntry& entry) {
    if (is_own_file_path(path)) return;
    starts_.push_back(paths_.size());
    paths_ += path;
    items_.push_back({{}, entry.size, entry.mtime, entry.enc.has_value()});
  }

  // Once every file is added, where the files are to stay (the paths are not moved after):
  // points the items at their paths and puts them in byte order of path, a path the text gave
  // twice keeping its later entry, as a map read from that text would.
  void finish() {
    starts_.push_back(paths_.size());
    for (std::size_t i = 0; i < items_.size(); ++i)
      items_[i].path = std::string_view(paths_).substr(starts_[i], starts_[i + 1] - starts_[i]);
    std::vector<std::size_t>().swap(starts_);
    const auto before = [](const Item& a, const Item& b) { return a.path < b.path; };
    // Our writer gives the paths in this order already.
    if (std::ranges::adjacent_find(items_, std::not_fn(before)) == items_.end()) return;
    std::ranges::stable_sort(items_, before);
    std::vector<Item> kept;
    kept.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (i + 1 == items_.size() || items_[i + 1].path != items_[i].path) kept.push_back(items_[i]);
    items_ = std::move(kept);
  }

  const std::vector<Item>& items() const { return items_; }

 private:
  // The fewest bytes of text a file's member of a snapshot takes: `"a":{"stored":"a",` and
  // its size and time.
  static constexpr std::size_t kShortestEntryText = 36;

  std::string paths_;
  std::vector<std::size_t> starts_;  // where each item's path begins, until finish()
  std::vector<Item> items_;
};

}  // namespace
}  // namespace tuckvault::store

namespace tuckvault::json {

// The files of a snapshot read straight into ListedFiles, each entry judged as the file map's
// reading judges it, so that the same texts are refused with the same errors.
template <>
struct Codec<store::ListedFiles> {
  static constexpr std::string_view expecting = Codec<store::SnapshotFiles>::expecting;
  template <class In>
  [[nodiscard]] static Result<store::ListedFiles> read(In& in) {
    store::ListedFiles files;
    if constexpr (requires { in.size(); }) files.reserve_for_text(in.size() - in.offset());
    auto read = Codec<store::SnapshotFiles>::read_each(
        in, [&](std::string&& path, store::SnapshotEntry&& entry) { files.add(path, entry); });
    if (!read) return std::unexpected(read.error());
    return files;
  }
};

}  // namespace tuckvault::json

namespace tuckvault::store {
namespace {

// A point in time ready to list: its files in byte order of path. The lower-case paths a search
// needs are made by the first search: most points in time are only browsed, and a million paths
// take a noticeable time and memory to lower.
struct PreparedPoint {
  explicit PreparedPoint(ListedFiles listed) : files(std::move(listed)) { files.finish(); }
  PreparedPoint(const PreparedPoint&) = delete;
  PreparedPoint& operator=(const PreparedPoint&) = delete;

  const std::vector<Item>& items() const { return files.items(); }

  // Kept points are shared between requests, which may search at the same time.
  const LoweredPaths& lowered() const {
    std::call_once(lowered_once_, [this] { lowered_ = lower_paths(items()); });
    return lowered_;
  }

 private:
  ListedFiles files;
  mutable std::once_flag lowered_once_;
  mutable LoweredPaths lowered_;
};

ListedFiles listed_files_of(const SnapshotFiles& files) {
  ListedFiles listed;
  for (const auto& [path, entry] : files) listed.add(path, entry);
  return listed;
}

std::shared_ptr<const PreparedPoint> prepare_point(ListedFiles files) {
  return std::make_shared<const PreparedPoint>(std::move(files));
}

// A snapshot file's point in time, refused as open_snapshot refuses it.
std::expected<ListedFiles, util::Error> read_listed_snapshot(const std::filesystem::path& path,
                                                             const crypto::Key32* key) {
  auto text = read_store_file(path, key);
  if (!text) return std::unexpected(text.error());
  auto doc = json::read_text<SnapshotOf<ListedFiles>>(*text);
  if (!doc)
    return std::unexpected(util::make_error(
        util::ErrorCode::corrupt, path.string() + " is not a snapshot: " + doc.error().message));
  return std::move(doc->files);
}

// The paths of a listing as the bytes their record text stands for: the window is handed names
// as they are on disk, and names a folder or a file back the same way.
void to_exact_names(PointInTimeListing& listing) {
  listing.requested_dir = util::from_reversible_text(listing.requested_dir);
  listing.dir = util::from_reversible_text(listing.dir);
  for (PointInTimeRow& row : listing.rows) {
    row.name = util::from_reversible_text(row.name);
    row.path = util::from_reversible_text(row.path);
  }
}

PointInTimeListing list_prepared(const PreparedPoint& point, std::string_view dir_bytes,
                                 std::string_view search_bytes) {
  // A "\" in the folder asked for separates folders, as a path typed the Windows way does,
  // unless the point holds a folder of that very name: a Linux name may hold one.
  std::string dir = util::to_reversible_text(dir_bytes);
  if (std::string as_name = record_text(dir_bytes);
      as_name != dir && holds_folder(point.items(), normalize_listing_dir(as_name) + "/"))
    dir = std::move(as_name);
  const std::string search = record_text(search_bytes);
  PointInTimeListing listing;
  listing.total_files = point.items().size();
  std::string needle;
  lower_into(trim_unicode_space(search), needle);
  if (needle.empty()) {
    list_folder(listing, point.items(), dir);
  } else {
    listing.requested_dir = std::string(dir);
    listing.dir = std::string(dir);
    search_items(listing, point.items(), point.lowered(), needle);
  }
  to_exact_names(listing);
  return listing;
}

// What stat says of a file: a write, a replacement or a removal changes it.
struct FileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// None when stat fails for another reason than the file not being there: nothing is kept then.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<std::vector<FileStamp>> stamps_of(const std::vector<std::filesystem::path>& paths) {
  std::vector<FileStamp> stamps;
  for (const auto& path : paths) {
    auto stamp = stamp_of(path);
    if (!stamp) return std::nullopt;
    stamps.push_back(*stamp);
  }
  return stamps;
}

using KeyPrint = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

// A sealed point in time reads only with its key, so the key held is part of what was read; a
// hash of it is kept, never the key.
std::optional<KeyPrint> key_print(const crypto::Key32* key) {
  if (!key) return std::nullopt;
  Blake3 hash;
  hash.update("tuckvault browse key print");
  hash.update(std::as_bytes(key->bytes()));
  return hash.digest();
}

struct PointSource {
  std::vector<std::filesystem::path> files;  // what the point in time is read from
  std::vector<FileStamp> stamps;
  std::optional<KeyPrint> key;
  bool operator==(const PointSource&) const = default;
};

class PointCache {
 public:
  // The point kept for `source`, or none. A different source drops the one kept, so a point read
  // with a key does not outlive the next request that comes without it.
  std::shared_ptr<const PreparedPoint> find(const PointSource& source) {
    std::lock_guard lock(mutex_);
    if (source_ && *source_ == source) return point_;
    source_.reset();
    point_.reset();
    return nullptr;
  }
  void keep(PointSource source, std::shared_ptr<const PreparedPoint> point) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
    point_ = std::move(point);
  }
  void forget() {
    std::lock_guard lock(mutex_);
    source_.reset();
    point_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<PointSource> source_;
  std::shared_ptr<const PreparedPoint> point_;
};

PointCache& point_cache() {
  static PointCache cache;
  return cache;
}

// A file changed within the file system's timestamp tick of the last change can show the same
// stamps as before; only files left alone for this long are trusted to show every change.
constexpr std::chrono::seconds kSettled{2};

bool settled(const std::vector<FileStamp>& stamps, const util::Clock& clock) {
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  const auto settled_ns = std::chrono::nanoseconds(kSettled).count();
  return std::ranges::all_of(stamps, [&](const FileStamp& stamp) {
    return !stamp.present || stamp.ctime_ns < now_ns - settled_ns;
  });
}

// The point kept for `files`, or the one `read` gives. That one is kept when the files were the
// same before and after it read them (a record replaced meanwhile is not kept under the old
// stamps) and had settled.
template <typename Read>
auto kept_or_read(const std::vector<std::filesystem::path>& files, const crypto::Key32* key,
                  const util::Clock& clock, Read read) -> decltype(read()) {
  auto before = stamps_of(files);
  std::optional<PointSource> source;
  if (before) {
    source = PointSource{files, *before, key_print(key)};
    if (auto point = point_cache().find(*source)) return point;
  }
  auto read_point = read();
  if (read_point && *read_point && source && stamps_of(files) == source->stamps &&
      settled(source->stamps, clock))
    point_cache().keep(std::move(*source), *read_point);
  return read_point;
}

}  // namespace

void forget_kept_point() { point_cache().forget(); }

std::string normalize_listing_dir(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  std::size_t begin = out.find_first_not_of('/');
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of('/');
  return out.substr(begin, end - begin + 1);
}

PointInTimeListing list_point_in_time(const SnapshotFiles& files, std::string_view dir,
                                      std::string_view search) {
  return list_prepared(PreparedPoint(listed_files_of(files)), dir, search);
}

std::unordered_map<std::string, ManifestEntry> index_snapshot_files(const Snapshot& snapshot) {
  std::unordered_map<std::string, ManifestEntry> index;
  index.reserve(snapshot.files.size());
  for (const auto& [path, e] : snapshot.files) {
    index.emplace(path, ManifestEntry{e.size, e.mtime, e.blob, std::nullopt, e.stored,
                                      e.stored_size, e.enc, e.bound_to_stored, e.unix_, e.recheck});
  }
  return index;
}

std::string serialize_point_in_time_listing(const PointInTimeListing& listing) {
  return json::write_compact(listing);
}

std::expected<PointInTimeListing, util::Error> list_snapshot_entries(
    const std::filesystem::path& backup_folder, std::string_view id, std::string_view dir,
    std::string_view search, const crypto::Key32* key, const util::Clock& clock) {
  using Read = std::expected<std::shared_ptr<const PreparedPoint>, util::Error>;
  if (id == kCurrentPointInTime) {
    static constexpr RecordState kStates[] = {RecordState::present, RecordState::present,
                                              RecordState::missing, RecordState::locked,
                                              RecordState::damaged};
    static_assert(std::variant_size_v<RecordLookup> == std::size(kStates));
    RecordState state = RecordState::present;
    auto point = kept_or_read(
        {sealed_record_path(backup_folder), manifest_path(backup_folder)}, key, clock,
        [&]() -> Read {
          RecordLookup lookup = look_up_record(backup_folder, key);
          state = kStates[lookup.index()];
          const ManifestEntries* entries = record_entries(lookup);
          // Only a record that was there is kept: the other answers are quick to find again.
          if (!entries) return nullptr;
          return prepare_point(
              listed_files_of(snapshot_files_from_manifest(*entries, {}, {}, nullptr)));
        });
    PointInTimeListing listing =
        *point ? list_prepared(**point, dir, search) : list_prepared(PreparedPoint(ListedFiles()), dir, search);
    listing.record = state;
    return listing;
  }
  auto path = snapshot_path(backup_folder, id);
  if (!path)
    return std::unexpected(
        util::make_error(util::ErrorCode::not_found, std::string(kPointInTimeGone)));
  auto point = kept_or_read({*path}, key, clock, [&]() -> Read {
    auto files = read_listed_snapshot(*path, key);
    if (!files) return std::unexpected(files.error());
    return prepare_point(std::move(*files));
  });
  if (!point) return std::unexpected(point.error());
  return list_prepared(**point, dir, search);
}

}  // namespace tuckvault::store
