#include "store/browse.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "store/points.hpp"
#include "store/store.hpp"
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

// A file of the point in time, pointing into the caller's map.
struct Item {
  const std::string* path;
  const SnapshotEntry* entry;
};

// A row before the cap: only the rows that survive it are built.
struct RowRef {
  bool is_dir;
  std::string_view name;  // inside *item.path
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
                          [](const Item& item, std::string_view t) { return *item.path < t; });
}

bool holds_folder(const std::vector<Item>& items, const std::string& prefix) {
  auto it = first_at_or_after(items, prefix);
  return it != items.end() && it->path->starts_with(prefix);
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
      listing.rows.push_back(file_row_for(*ref.item.path, *ref.item.entry));
    }
  }
}

void search_items(PointInTimeListing& listing, const std::vector<Item>& items,
                  const std::string& needle) {
  std::vector<RowRef> refs;
  std::string lowered;
  for (const Item& item : items) {
    lower_into(*item.path, lowered);
    if (lowered.find(needle) != std::string::npos)
      refs.push_back({false, last_component(*item.path), item});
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
       it != items.end() && it->path->starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(*it->path).substr(prefix.size());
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

}  // namespace

std::string normalize_listing_dir(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  std::size_t begin = out.find_first_not_of('/');
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of('/');
  return out.substr(begin, end - begin + 1);
}

PointInTimeRow file_row_for(const std::string& path, const SnapshotEntry& entry) {
  return PointInTimeRow{std::string(last_component(path)),
                        path,
                        false,
                        entry.size,
                        entry.mtime,
                        entry.enc.has_value()};
}

PointInTimeListing list_point_in_time(const SnapshotFiles& files, std::string_view dir,
                                      std::string_view search) {
  std::vector<Item> items;
  items.reserve(files.size());
  for (const auto& [path, entry] : files)
    if (!is_own_file_path(entry.stored)) items.push_back({&path, &entry});

  PointInTimeListing listing;
  listing.total_files = items.size();
  std::string needle;
  lower_into(trim_unicode_space(search), needle);
  if (needle.empty()) {
    list_folder(listing, items, dir);
  } else {
    listing.requested_dir = std::string(dir);
    listing.dir = std::string(dir);
    search_items(listing, items, needle);
  }
  return listing;
}

std::unordered_map<std::string, ManifestEntry> index_snapshot_files(const Snapshot& snapshot) {
  std::unordered_map<std::string, ManifestEntry> index;
  index.reserve(snapshot.files.size());
  for (const auto& [path, e] : snapshot.files) {
    index.emplace(path, ManifestEntry{e.size, e.mtime, e.blob, std::nullopt, e.stored,
                                      e.stored_size, e.enc, e.bound_to_stored, e.unix_});
  }
  return index;
}

std::string serialize_point_in_time_listing(const PointInTimeListing& listing) {
  return json::write_compact(listing);
}

std::expected<PointInTimeListing, util::Error> list_snapshot_entries(
    const std::filesystem::path& backup_folder, std::string_view id, std::string_view dir,
    std::string_view search, const crypto::Key32* key) {
  if (id == kCurrentPointInTime) {
    RecordLookup lookup = look_up_record(backup_folder, key);
    static constexpr RecordState kStates[] = {RecordState::present, RecordState::present,
                                              RecordState::missing, RecordState::locked,
                                              RecordState::damaged};
    static_assert(std::variant_size_v<RecordLookup> == std::size(kStates));
    static const ManifestEntries kNone;
    const ManifestEntries* entries = record_entries(lookup);
    SnapshotFiles files = snapshot_files_from_manifest(entries ? *entries : kNone, {}, {}, nullptr);
    PointInTimeListing listing = list_point_in_time(files, dir, search);
    listing.record = kStates[lookup.index()];
    return listing;
  }
  auto path = snapshot_path(backup_folder, id);
  if (!path)
    return std::unexpected(
        util::make_error(util::ErrorCode::not_found, std::string(kPointInTimeGone)));
  auto snapshot = open_snapshot(*path, key);
  if (!snapshot) return std::unexpected(snapshot.error());
  return list_point_in_time(snapshot->files, dir, search);
}

}  // namespace tuckvault::store
