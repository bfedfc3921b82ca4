#include "restore/restore_points.hpp"

#include <sys/stat.h>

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

// Adds one entry to the map; a stored name already there is noted as claimed twice.
void add_to_map(StoredNameMap& map, std::unordered_set<std::string>& claimed_twice,
                const std::string& path, const store::ManifestEntry& entry,
                std::optional<std::string> blake3) {
  std::string stored = store::to_record_form(store::entry_name(path, entry));
  StoredNameTarget target{store::to_record_form(path), entry.unix_, entry.bound_to_stored,
                          stored_form_of(path, entry), std::move(blake3)};
  auto [it, inserted] = map.by_stored_name.insert_or_assign(std::move(stored), std::move(target));
  if (!inserted) claimed_twice.insert(it->first);
}

}  // namespace

bool StoredNameMap::reaches(const std::string& path) const {
  if (!reachable_) {
    reachable_.emplace();
    for (const auto& [name, target] : by_stored_name) reachable_->insert(target.path);
  }
  return reachable_->contains(path);
}

StoredNameMap stored_name_map(const store::ManifestEntries& entries) {
  StoredNameMap map;
  std::unordered_set<std::string> claimed_twice;
  for (const auto& [path, entry] : entries)
    add_to_map(map, claimed_twice, path, entry, entry.blake3);
  for (const std::string& name : claimed_twice) map.by_stored_name.erase(name);
  return map;
}

StoredNameMap stored_name_map(store::ManifestEntries&& entries) {
  StoredNameMap map;
  map.by_stored_name.reserve(entries.size());
  std::unordered_set<std::string> claimed_twice;
  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    add_to_map(map, claimed_twice, node.key(), node.mapped(), std::move(node.mapped().blake3));
  }
  for (const std::string& name : claimed_twice) map.by_stored_name.erase(name);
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

ResolvedName resolve_stored_name(const fs::path& root, const fs::path& stored_file,
                                 std::string_view relative, const StoredNameMap& map) {
  const std::string name = store::to_record_form(relative);
  if (auto named = map.by_stored_name.find(name); named != map.by_stored_name.end()) {
    const StoredNameTarget& v = named->second;
    // A recorded path that would leave the root is no guide: the copy is then restored by its
    // own name, as if the record did not know it.
    if (auto destination = store::join_inside_folder(root, v.path))
      return ResolvedName{*destination, v.bound ? name : v.path, v.unix_, v.form, v.blake3, false};
  }

  ResolvedName out;
  out.form.encrypted = header_says_encrypted(stored_file);
  if (store::is_hidden_stored_name(name)) {
    // The record that maps hashed names back is missing or shut: the copy comes back under its
    // own name, still bound to it, so it can be decrypted and named by hand afterwards.
    std::string flat = name;
    flat[2] = '-';
    out.destination = root / kNoNamesFolder / flat;
    out.binding = name;
    return out;
  }
  fs::path rest(relative);
  if (out.form.encrypted && rest.extension() == ".enc") rest.replace_extension();
  if (rest.extension() == ".zst") {
    rest.replace_extension();
    out.form.compressed = true;
  }
  out.destination = root / rest;
  out.binding = rest.string();
  out.left_alone = map.reaches(store::to_record_form(rest.string()));
  return out;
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

RestoreList list_point_in_time_files(const store::Snapshot& snapshot, const fs::path& target,
                                     const std::optional<std::string>& only_under,
                                     const settings::ExclusionMatcher& matcher) {
  RestoreList list;
  const std::string_view under = only_under ? std::string_view(*only_under) : std::string_view();
  for (const auto& [path, entry] : snapshot.files) {
    if (!lies_under(path, under)) continue;
    const fs::path native = store::native_relative_path(path);
    if (settings::is_excluded(target, native, matcher)) continue;
    if (is_own_record_name(native.string())) continue;
    auto destination = store::join_inside_folder(target, path);
    if (!destination) {
      list.refused.push_back(UnsafeName{path});
      continue;
    }
    list.items.push_back(
        RestoreItem{&entry, destination->native(), path, binding_at_point(path, entry), entry.unix_,
                    stored_form_at_point(path, entry), CopyHash::of_text(entry.blob), false});
  }
  return list;
}

}  // namespace tuckvault::restore
