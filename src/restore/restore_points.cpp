#include "restore/restore_points.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <type_traits>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "restore/targets.hpp"
#include "store/hashing.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;

bool is_own_record_name(std::string_view relative) {
  return store::is_own_file_path(store::to_record_form(relative));
}

namespace {

// A plain file at `path`, reached from the backup folder through no link: a link planted there
// would lead to a file that is not the backup's.
bool is_copy_in(const fs::path& backup_folder, const fs::path& path) {
  struct stat st {};
  return !passes_through_symlink(backup_folder, path) && ::lstat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

store::ManifestEntry as_record_entry(const store::SnapshotEntry& entry) {
  store::ManifestEntry e;
  e.stored = entry.stored;
  e.enc = entry.enc;
  e.bound_to_stored = entry.bound_to_stored;
  return e;
}

constexpr std::string_view kNoNamesFolder = "recovered-without-names";

}  // namespace

std::expected<CopyAtPoint, std::string> find_copy_at_point(const fs::path& backup_folder,
                                                           const store::SnapshotEntry& entry) {
  if (!entry.blob)
    return std::unexpected(
        "This backup's record cannot say which copy belonged to this file at that moment: two "
        "different files were stored under one name, so nothing on the drive can tell them "
        "apart. Nothing was written.");
  if (auto blob = store::blob_path(backup_folder, *entry.blob);
      blob && is_copy_in(backup_folder, *blob))
    return CopyAtPoint{*blob, true};
  if (auto copy = store::join_inside_folder(backup_folder, entry.stored);
      copy && is_copy_in(backup_folder, *copy)) {
    auto hash = store::hash_file_blake3(*copy);
    if (hash && *hash == *entry.blob) return CopyAtPoint{*copy, false};
  }
  return std::unexpected(
      "This version of the file is not on the drive any more. The copy at that name has been "
      "replaced since, and the older one was not kept or has since been cleared out by the "
      "history settings. Nothing was written.");
}

namespace {

// Names are kept in blocks of this size: a long record's names never move once kept, and a
// block is a small part of the whole.
constexpr std::size_t kArenaBlock = 256 * 1024;

std::size_t table_size_for(std::size_t count) {
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  return size;
}

}  // namespace

const char* StoredNameMap::keep_text(std::initializer_list<std::string_view> pieces) {
  std::size_t n = 0;
  for (std::string_view piece : pieces) n += piece.size();
  if (n > arena_left_) {
    const std::size_t block = std::max(n, kArenaBlock);
    arena_.push_back(std::make_unique_for_overwrite<char[]>(block));
    arena_at_ = arena_.back().get();
    arena_left_ = block;
  }
  char* const at = arena_at_;
  for (std::string_view piece : pieces)
    arena_at_ = std::copy(piece.begin(), piece.end(), arena_at_);
  arena_left_ -= n;
  return at;
}

void StoredNameMap::add(std::string_view key, const store::ManifestEntry& entry) {
  const std::string path = store::to_record_form(key);
  const std::string stored = store::to_record_form(entry.stored ? *entry.stored : key);
  Slot slot;
  slot.stored_after_path = !stored.starts_with(path);
  // The record's key itself is kept only when it is not the path's text (it held a backslash): a
  // key given twice is told by it.
  slot.key_differs = path != key;
  slot.text = keep_text({slot.stored_after_path ? std::string_view(path) : std::string_view(),
                         stored, slot.key_differs ? key : std::string_view()});
  slot.file = RecordedFile{entry.size, entry.mtime};
  slot.path_len = static_cast<std::uint32_t>(path.size());
  slot.stored_len = static_cast<std::uint32_t>(stored.size());
  if (entry.unix_) {
    slot.has_unix = true;
    slot.unix_ = *entry.unix_;
  }
  slot.bound = entry.bound_to_stored;
  const StoredForm form = stored_form_of(key, entry);
  slot.encrypted = form.encrypted;
  slot.compressed = form.compressed;
  slot.packing_unnamed = form.packing_unnamed;
  if (entry.blake3) {
    const CopyHash hash = CopyHash::of_text(std::string_view(*entry.blake3));
    slot.has_hash = true;
    slot.hash = hash.bytes;
    slot.hash_matchable = hash.matchable;
  }
  if (!slots_.empty() && !(key_of(slots_.back()) < key)) in_path_order_ = false;
  slots_.push_back(slot);
}

void StoredNameMap::drop_earlier_of_repeated_paths() {
  std::vector<Index> order(slots_.size());
  for (Index i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this](Index a, Index b) { return key_of(slots_[a]) < key_of(slots_[b]); });
  for (std::size_t n = 0; n + 1 < order.size(); ++n)
    if (key_of(slots_[order[n]]) == key_of(slots_[order[n + 1]]))
      slots_[order[n]].state = kSuperseded;
}

template <class Key, class OnRepeat>
std::vector<StoredNameMap::Index> StoredNameMap::make_table(Key key, OnRepeat on_repeat) const {
  std::size_t kept = 0;
  for (const Slot& slot : slots_) kept += slot.state == kKept;
  std::vector<Index> table(table_size_for(kept), kEmpty);
  const std::size_t mask = table.size() - 1;
  for (Index i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.state != kKept) continue;
    const std::string_view name = key(slot);
    for (std::size_t at = std::hash<std::string_view>{}(name)&mask;; at = (at + 1) & mask) {
      if (table[at] == kEmpty) {
        table[at] = i;
        break;
      }
      if (key(slots_[table[at]]) != name) continue;
      on_repeat(table[at], i);
      break;
    }
  }
  return table;
}

template <class Key>
std::optional<StoredNameMap::Index> StoredNameMap::look_up(const std::vector<Index>& table, Key key,
                                                           std::string_view wanted) const {
  if (table.empty()) return std::nullopt;
  const std::size_t mask = table.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(wanted)&mask;; at = (at + 1) & mask) {
    if (table[at] == kEmpty) return std::nullopt;
    const Slot& slot = slots_[table[at]];
    if (key(slot) == wanted)
      return slot.state == kKept ? std::optional<Index>(table[at]) : std::nullopt;
  }
}

void StoredNameMap::finish() {
  if (!in_path_order_) drop_earlier_of_repeated_paths();
  // A stored name met again marks both entries claimed twice; the table keeps the first, so a
  // look-up finds it and gives nothing.
  by_stored_ = make_table([this](const Slot& slot) { return stored_of(slot); },
                          [this](Index there, Index here) {
                            slots_[there].state = slots_[here].state = kClaimedTwice;
                          });
}

std::optional<StoredNameMap::Index> StoredNameMap::find(std::string_view stored) const {
  return look_up(
      by_stored_, [this](const Slot& slot) { return stored_of(slot); }, stored);
}

StoredNameMap::Target StoredNameMap::target(Index i) const {
  const Slot& slot = slots_[i];
  Target t;
  t.path = path_of(slot);
  if (slot.has_unix) t.unix_ = slot.unix_;
  t.bound = slot.bound;
  t.form = StoredForm{slot.encrypted, slot.compressed, slot.packing_unnamed};
  if (slot.has_hash) t.blake3 = CopyHash{slot.hash, slot.hash_matchable};
  t.file = slot.file;
  return t;
}

std::string_view StoredNameMap::stored_name(Index i) const { return stored_of(slots_[i]); }

bool StoredNameMap::reaches(std::string_view path) const {
  const auto key = [this](const Slot& slot) { return path_of(slot); };
  if (!by_path_) by_path_ = make_table(key, [](Index, Index) {});
  return look_up(*by_path_, key, path).has_value();
}

StoredNameMap stored_name_map(const store::ManifestEntries& entries) {
  StoredNameMap map;
  for (const auto& [path, entry] : entries) map.add(path, entry);
  map.finish();
  return map;
}

CopyHash CopyHash::of_text(std::string_view hex) {
  CopyHash hash;
  if (!crypto::decode_hex_into(hex, hash.bytes)) hash.matchable = false;
  return hash;
}

std::optional<CopyHash> CopyHash::of_text(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  return of_text(std::string_view(*hex));
}

std::string CopyHash::text() const { return matchable ? crypto::encode_hex(bytes) : std::string(); }

std::string UnsafeName::text() const {
  return "TuckVault will not follow \"" + name +
         "\" as a name inside this backup, so that file was not restored.";
}

bool header_says_encrypted(const fs::path& copy) {
  auto header = crypto::read_encrypted_header(copy);
  return header || header.error().kind == crypto::CryptError::Kind::RemovedFormat;
}

namespace {

// A found copy's name less the endings its form adds: ".enc" when encrypted, then ".zst".
fs::path without_endings(std::string_view relative, bool encrypted, bool& compressed) {
  fs::path rest(relative);
  if (encrypted && rest.extension() == ".enc") rest.replace_extension();
  compressed = rest.extension() == ".zst";
  if (compressed) rest.replace_extension();
  return rest;
}

// A hidden name comes back under "recovered-without-names", "/" turned into "-".
std::string flat_hidden_name(std::string name) {
  name[2] = '-';
  return name;
}

}  // namespace

FoundForm found_form(const fs::path& root, const fs::path& stored_file, std::string_view relative,
                     const StoredNameMap& map) {
  FoundForm out;
  const std::string name = store::to_record_form(relative);
  // A recorded path that would leave the root is no guide: the copy is then restored by its own
  // name, as if the record did not know it.
  if (auto named = map.find(name);
      named && store::join_inside_folder(root, map.target(*named).path)) {
    out.named = named;
    return out;
  }
  out.encrypted = header_says_encrypted(stored_file);
  if (store::is_hidden_stored_name(name)) return out;
  bool compressed = false;
  out.left_alone = map.reaches(
      store::to_record_form(without_endings(relative, out.encrypted, compressed).native()));
  return out;
}

ResolvedName resolve_found(const fs::path& root, std::string_view relative, const FoundForm& form,
                           const StoredNameMap& map) {
  const std::string name = store::to_record_form(relative);
  if (form.named) {
    StoredNameMap::Target v = map.target(*form.named);
    const bool decoded = v.form.encrypted || v.form.compressed;
    if (auto destination = store::join_inside_folder(root, v.path))
      return ResolvedName{std::move(*destination),
                          v.bound ? name : std::string(v.path),
                          v.unix_,
                          v.form,
                          v.blake3,
                          false,
                          decoded ? std::optional(v.file) : std::nullopt};
  }
  ResolvedName out;
  out.form.encrypted = form.encrypted;
  if (store::is_hidden_stored_name(name)) {
    // The record that maps hashed names back is missing or shut: the copy comes back under its
    // own name, still bound to it, so it can be decrypted and named by hand afterwards.
    out.destination = root / kNoNamesFolder / flat_hidden_name(name);
    out.binding = name;
    return out;
  }
  const fs::path rest = without_endings(relative, form.encrypted, out.form.compressed);
  out.destination = root / store::native_relative_path(rest.native());
  out.binding = rest.string();
  out.left_alone = form.left_alone;
  return out;
}

ResolvedName resolve_stored_name(const fs::path& root, const fs::path& stored_file,
                                 std::string_view relative, const StoredNameMap& map) {
  return resolve_found(root, relative, found_form(root, stored_file, relative, map), map);
}

std::string_view RestoreList::relative_destination(const RestoreItem& item,
                                                   std::string& scratch) const {
  return std::visit(
      [&](const auto& what) -> std::string_view {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, StoredNameMap::Index>) {
          return names.target(what).path;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RestoreItem::Found>>) {
          const std::string name = store::to_record_form(what->relative);
          if (what->form.named) return names.target(*what->form.named).path;
          if (store::is_hidden_stored_name(name)) {
            scratch = std::string(kNoNamesFolder) + "/" + flat_hidden_name(name);
          } else {
            bool compressed = false;
            scratch = without_endings(what->relative, what->form.encrypted, compressed).native();
          }
          return scratch;
        } else if constexpr (std::is_same_v<T, RestoreItem::AtPoint>) {
          if (what.path->find('\\') == std::string::npos) return *what.path;
          return scratch = store::to_record_form(*what.path);
        } else {
          if (what->path.find('\\') == std::string::npos) return what->path;
          return scratch = store::to_record_form(what->path);
        }
      },
      item.what);
}

FilePlan RestoreList::plan(const RestoreItem& item) const {
  return std::visit(
      [&](const auto& what) -> FilePlan {
        using T = std::decay_t<decltype(what)>;
        FilePlan plan;
        if constexpr (std::is_same_v<T, StoredNameMap::Index> ||
                      std::is_same_v<T, std::unique_ptr<RestoreItem::Found>>) {
          std::string_view relative;
          FoundForm form;
          if constexpr (std::is_same_v<T, StoredNameMap::Index>) {
            relative = names.stored_name(what);
            form.named = what;
          } else {
            relative = what->relative;
            form = what->form;
          }
          ResolvedName r = resolve_found(target, relative, form, names);
          plan.source = (backup_folder / store::native_relative_path(relative)).native();
          plan.destination = std::move(r.destination).native();
          plan.display_name = store::as_text(relative);
          plan.binding = std::move(r.binding);
          plan.unix_ = r.unix_;
          plan.form = r.form;
          plan.blake3 = r.blake3;
          plan.left_alone = r.left_alone;
          // An encrypted copy that opens under the key is checked by its own seal.
          plan.unvouched = !record_read && !form.named && !r.form.encrypted;
          plan.recorded = r.recorded;
        } else if constexpr (std::is_same_v<T, RestoreItem::AtPoint>) {
          const std::string& path = *what.path;
          const store::SnapshotEntry& entry = *what.entry;
          plan.source = &entry;
          // The listing kept only the names that stay inside the target.
          plan.destination = store::join_inside_folder(target, path).value_or(fs::path()).native();
          plan.display_name = path;
          plan.binding = binding_at_point(path, entry);
          plan.unix_ = entry.unix_;
          plan.form = stored_form_at_point(path, entry);
          plan.blake3 = CopyHash::of_text(entry.blob);
        } else {
          plan.source = what->why;
          plan.destination =
              store::join_inside_folder(target, what->path).value_or(fs::path()).native();
          plan.display_name = what->path;
        }
        return plan;
      },
      item.what);
}

bool RestoreList::writes_a_file(const RestoreItem& item) const {
  if (const auto* found = std::get_if<std::unique_ptr<RestoreItem::Found>>(&item.what))
    return (*found)->form.named || !(*found)->form.left_alone;
  return !std::holds_alternative<std::unique_ptr<RestoreItem::Missing>>(item.what);
}

bool RestoreList::needs_key(const RestoreItem& item) const {
  if (!writes_a_file(item)) return false;
  if (const auto* index = std::get_if<StoredNameMap::Index>(&item.what))
    return names.target(*index).form.encrypted;
  if (const auto* found = std::get_if<std::unique_ptr<RestoreItem::Found>>(&item.what)) {
    const FoundForm& form = (*found)->form;
    return form.named ? names.target(*form.named).form.encrypted : form.encrypted;
  }
  const auto& at = std::get<RestoreItem::AtPoint>(item.what);
  return stored_form_at_point(*at.path, *at.entry).encrypted;
}

bool stored_as_its_blob(const store::SnapshotEntry& entry) {
  if (!entry.blob) return false;
  auto blob = store::blob_path(fs::path(), *entry.blob);
  return blob && blob->generic_string() == store::to_record_form(entry.stored);
}

StoredForm stored_form_at_point(std::string_view path, const store::SnapshotEntry& entry) {
  StoredForm form = stored_form_of(path, as_record_entry(entry));
  form.packing_unnamed = stored_as_its_blob(entry);
  return form;
}

std::string binding_at_point(std::string_view path, const store::SnapshotEntry& entry) {
  return binding_of(path, as_record_entry(entry));
}

bool lies_under(std::string_view relative, std::string_view folder) {
  if (folder.empty()) return true;
  return relative.size() > folder.size() && relative.starts_with(folder) &&
         relative[folder.size()] == '/';
}

RestoreList list_point_in_time_files(const store::Snapshot& snapshot, const fs::path& backup_folder,
                                     const fs::path& target,
                                     const std::optional<std::string>& only_under,
                                     const settings::ExclusionMatcher& matcher) {
  RestoreList list;
  list.backup_folder = backup_folder;
  list.target = target;
  const std::string_view under = only_under ? std::string_view(*only_under) : std::string_view();
  for (const auto& [path, entry] : snapshot.files) {
    if (!lies_under(path, under)) continue;
    const fs::path native = store::native_relative_path(path);
    if (settings::is_excluded(target, native, matcher)) continue;
    if (is_own_record_name(native.string())) continue;
    if (!store::join_inside_folder(target, path)) {
      list.refused.push_back(UnsafeName{path});
      continue;
    }
    list.items.push_back(RestoreItem{RestoreItem::AtPoint{&path, &entry}});
  }
  return list;
}

}  // namespace tuckvault::restore
