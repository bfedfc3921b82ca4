#include "restore/deletion.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <variant>

#include "crypto/keyload.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"
#include "util/posix.hpp"

namespace tuckvault::restore {
namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kDeletionModule = "deletion";
constexpr std::size_t kKeptMessages = 10;
constexpr std::size_t kLoggedRejections = 10;

// The signed-in user's home folder: $HOME, else the password database's entry.
std::optional<fs::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

bool is_real_folder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `inner` is `base` or lies below it, by whole components.
bool within(const fs::path& base, const fs::path& inner) {
  auto [b, i] = std::mismatch(base.begin(), base.end(), inner.begin(), inner.end());
  return b == base.end();
}

// ".versions" or ".tuckvault" at the top: removed whole when it is a real folder; anything
// else standing at that name (a file, a link) is left.
bool remove_top_folder(DeletionReport& report, const fs::path& path, std::string_view not_a_dir) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    log::warn(kDeletionModule, not_a_dir, {{"path", path}});
    return false;
  }
  // remove_all takes links inside as entries of their own and never follows them.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    note_deletion_error(report, "Could not delete " + path.string() + ": " + ec.message());
    return false;
  }
  return true;
}

DeletionReport stopped(DeletionReport report, DeletionOutcome outcome) {
  report.outcome = outcome;
  return report;
}

// The resolved folder of each entry's parent, checked once per parent.
class ParentCheck {
 public:
  explicit ParentCheck(const fs::path& folder) : folder_(folder) {}
  std::optional<fs::path> resolved_parent(const fs::path& path) {
    auto [it, fresh] = answers_.try_emplace(path.parent_path());
    if (fresh) {
      auto inside = store::folder_inside(folder_, path);
      if (inside) it->second = *inside;
    }
    return it->second;
  }
  // The folder of an entry that is already gone, or the nearest one above it that is still
  // there: a deletion stopped while it removed the folders it had emptied may have taken the
  // entry's own folders and not yet those above them, which no other entry may name.
  std::optional<fs::path> nearest_resolved_parent(const fs::path& path) {
    for (fs::path inner = path; inner.has_relative_path() && within(folder_, inner.parent_path());
         inner = inner.parent_path())
      if (auto parent = resolved_parent(inner)) return parent;
    return std::nullopt;
  }

 private:
  const fs::path& folder_;
  std::map<fs::path, std::optional<fs::path>> answers_;
};

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Folders whose contents belong to the system: refused at any depth below them.
bool is_system_folder(const std::string& first) {
  static constexpr std::array<std::string_view, 18> kNames = {"bin",
                                                              "boot",
                                                              "dev",
                                                              "etc",
                                                              "proc",
                                                              "root",
                                                              "run",
                                                              "sbin",
                                                              "sys",
                                                              "usr",
                                                              "var",
                                                              "windows",
                                                              "perflogs",
                                                              "programdata",
                                                              "$recycle.bin",
                                                              "program files",
                                                              "program files (x86)",
                                                              "system volume information"};
  return first.starts_with("lib") || std::find(kNames.begin(), kNames.end(), first) != kNames.end();
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_empty_real_folder(const fs::path& path) {
  if (!is_real_folder(path)) return false;
  std::error_code ec;
  return fs::is_empty(path, ec) && !ec;
}

// Everything in the store folder but the sealed record: the record names the files still to be
// deleted, so it stays until they are gone. False when the store folder is not a real folder.
bool empty_store_folder(DeletionReport& report, const fs::path& store) {
  struct stat st;
  if (::lstat(store.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    log::warn(kDeletionModule, "Left a .tuckvault entry that is not a directory",
              {{"path", store}});
    return false;
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(store, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (it->path().filename() != store::kSealedRecordName) entries.push_back(it->path());
  if (ec) note_deletion_error(report, "Could not delete " + store.string() + ": " + ec.message());
  for (const fs::path& entry : entries) {
    std::error_code entry_ec;
    fs::remove_all(entry, entry_ec);  // takes links inside as entries, never follows them
    if (entry_ec)
      note_deletion_error(report, "Could not delete " + entry.string() + ": " + entry_ec.message());
  }
  return true;
}

void unlink_noting_errors(DeletionReport& report, const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    note_deletion_error(report,
                        "Could not delete " + path.string() + ": " + util::os_error_text(errno));
}

}  // namespace

std::string_view verdict_name(DestinationVerdict verdict) {
  switch (verdict) {
    case DestinationVerdict::Ok:
      return "Ok";
    case DestinationVerdict::NotAbsolute:
      return "NotAbsolute";
    case DestinationVerdict::TooShallow:
      return "TooShallow";
    case DestinationVerdict::Reserved:
      return "Reserved";
    case DestinationVerdict::Unnormalized:
      return "Unnormalized";
  }
  return "Ok";
}

DestinationVerdict unsafe_destination_verdict(const fs::path& path,
                                              const std::optional<fs::path>& profile) {
  if (path.empty() || !path.is_absolute()) return DestinationVerdict::NotAbsolute;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty()) continue;  // the empty piece a trailing slash leaves
    if (name == "." || name == "..") return DestinationVerdict::Unnormalized;
    names.push_back(std::move(name));
  }
  if (names.empty()) return DestinationVerdict::TooShallow;
  std::string first = lowercase(names.front());
  if (is_system_folder(first)) return DestinationVerdict::Reserved;
  // The folder of all home folders and any one user's home folder as a whole.
  if ((first == "home" || first == "users") && names.size() <= 2)
    return DestinationVerdict::Reserved;
  if (profile && same_path_text(path.string(), profile->string()))
    return DestinationVerdict::Reserved;
  return DestinationVerdict::Ok;
}

bool same_path_text(std::string_view a, std::string_view b) {
  return lowercase(without_trailing_slashes(state::to_forward_slashes(a))) ==
         lowercase(without_trailing_slashes(state::to_forward_slashes(b)));
}

std::optional<std::string> find_job_sharing_destination(std::span<const settings::BackupJob> jobs,
                                                        std::string_view job_id,
                                                        const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  bool have_canonical = !ec;
  for (const auto& job : jobs) {
    if (job.id == job_id || !job.destination_path) continue;
    const std::string& other = *job.destination_path;
    if (std::all_of(other.begin(), other.end(), [](unsigned char c) { return std::isspace(c); }))
      continue;
    std::error_code other_ec;
    fs::path other_canonical = fs::canonical(other, other_ec);
    if ((have_canonical && !other_ec && other_canonical == canonical) ||
        same_path_text(folder.string(), other))
      return job.name;
  }
  return std::nullopt;
}

bool stored_under_other_names(const store::ManifestEntries& entries, bool compression,
                              bool encryption_enabled) {
  if (!compression && !encryption_enabled) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& item) { return !item.second.stored; });
}

void note_deletion_error(DeletionReport& report, std::string message) {
  ++report.errors;
  if (report.error_messages.size() < kKeptMessages)
    report.error_messages.push_back(std::move(message));
}

Remains count_what_remains(const fs::path& folder, const std::set<fs::path>& accounted_for) {
  Remains remains;
  std::vector<std::pair<fs::path, bool>> pending{{folder, false}};  // folder, inside the store
  while (!pending.empty()) {
    auto [dir, in_store] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      const bool top = dir == folder;
      std::error_code type_ec;
      const bool real_folder = it->symlink_status(type_ec).type() == fs::file_type::directory;
      if (type_ec) {
        ec = type_ec;
        break;
      }
      if (real_folder) {
        pending.emplace_back(path, in_store || (top && name == store::kStoreDirName));
        continue;
      }
      if (in_store || (top && name == store::kStoreDirName)) {
        remains.store_files_present = true;
      } else if (top && state::is_key_file_name(name)) {
        remains.key_file_present = true;
      } else if (!(name.size() > 23 && name.starts_with("..backup-manifest.json.")) &&
                 !(top && name == store::kManifestName) && !accounted_for.contains(path)) {
        ++remains.left_behind;
      }
    }
    if (ec) {
      log::warn(kDeletionModule,
                "Could not read part of the destination while counting what remains",
                {{"error", dir.string() + ": " + ec.message()}});
      remains.uncertain = true;
    }
  }
  return remains;
}

KeyFileRemoval remove_key_files(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    if (state::is_key_file_name(it->path().filename().string())) names.push_back(it->path());
  if (ec) {
    log::warn(kDeletionModule, "Could not read the destination to remove its encryption key file",
              {{"dest", folder}, {"error", ec.message()}});
    return {false, true};
  }
  bool failed = false;
  for (const fs::path& path : names) {
    if (is_real_folder(path)) {
      failed = true;
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::warn(kDeletionModule, "Could not delete the backup's encryption key file",
                {{"path", path}, {"error", util::os_error_text(errno)}});
      failed = true;
    }
  }
  if (failed) return {false, true};
  if (crypto::forget_local_key_copy(folder) == crypto::ForgetOutcome::could_not_remove)
    return {false, false};
  return {true, false};
}

void remove_emptied_folders(const fs::path& folder, const std::set<fs::path>& tidy) {
  std::set<fs::path> candidates;
  for (const fs::path& start : tidy)
    for (fs::path dir = start; dir != folder && within(folder, dir) && dir.has_relative_path();
         dir = dir.parent_path())
      candidates.insert(dir);
  std::vector<fs::path> deepest_first(candidates.begin(), candidates.end());
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(deepest_first.begin(), deepest_first.end(),
                   [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
  // rmdir removes only an empty folder and never one reached as the link itself.
  for (const fs::path& dir : deepest_first)
    if (is_real_folder(dir)) ::rmdir(dir.c_str());
}

namespace {

// A file to delete: a copy the record names, or one only a point in time or the run history still
// names (a copy the backup made of a file since renamed or deleted in the source, left in the
// folder by the runs that followed).
struct NamedCopy {
  fs::path path;
  bool in_record = true;
  // One of the person's files, counted in the report; the program's own (the ransomware canary
  // backed up with the source) is deleted with them but not counted among them.
  bool counted = true;
};

// Deletes the named copies; gives the folders to tidy: those of the files deleted, and of those
// already gone, which a deletion stopped part way may have emptied. What only a point in time
// names and is gone, or is a folder now, was never the record's to count.
std::set<fs::path> delete_named_copies(DeletionReport& report, const fs::path& folder,
                                       const fs::path& canonical,
                                       const std::vector<NamedCopy>& copies) {
  ParentCheck parents(folder);
  std::set<fs::path> tidy;
  auto tidy_parent = [&](const std::optional<fs::path>& parent) {
    if (parent && *parent != canonical) tidy.insert(*parent);
  };
  struct stat st;
  for (const auto& [path, in_record, counted] : copies) {
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        if (!in_record) continue;
        ++report.already_gone;
        if (errno == ENOENT) tidy_parent(parents.nearest_resolved_parent(path));
      } else {
        note_deletion_error(report,
                            "Could not read " + path.string() + ": " + util::os_error_text(errno));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!in_record) continue;
      log::warn(kDeletionModule, "Refused a manifest entry that names a directory",
                {{"path", path}});
      ++report.rejected;
      continue;
    }
    // The entry's folder, every link in it resolved, must still lie inside the backup folder:
    // a planted link to a folder elsewhere must never lead the deletion there.
    auto parent = parents.resolved_parent(path);
    if (!parent) {
      log::warn(kDeletionModule,
                "Refused a manifest entry whose folder resolves outside the destination",
                {{"path", path}});
      ++report.rejected;
      continue;
    }
    // unlink removes a link itself, never what it points at.
    if (::unlink((*parent / path.filename()).c_str()) != 0) {
      if (errno == ENOENT) {
        if (in_record) ++report.already_gone;
        tidy_parent(parent);
      } else {
        note_deletion_error(
            report, "Could not delete " + path.string() + ": " + util::os_error_text(errno));
      }
      continue;
    }
    if (counted) ++report.deleted;
    tidy_parent(parent);
  }
  return tidy;
}

// The stored names that the folder's points in time and `also_named` give and the record does not:
// copies of files the source has since renamed or deleted stay in the folder after the runs that
// follow, and they are this backup's as much as the record's are. A point in time that cannot be
// opened is passed over; what only it names is then counted as left behind, and the key file
// stays.
std::vector<std::string> names_the_record_lacks(const fs::path& folder,
                                                const store::ManifestEntries& entries,
                                                const crypto::Key32* key,
                                                std::span<const std::string> also_named) {
  std::set<std::string> recorded;
  for (const auto& [name, entry] : entries) recorded.insert(store::entry_name(name, entry));
  std::set<std::string> named;
  for (const std::string& name : also_named)
    if (!name.empty() && !recorded.contains(name)) named.insert(name);
  for (const fs::path& file : store::list_snapshot_files(folder)) {
    auto snapshot = store::open_snapshot(file, key);
    if (!snapshot) {
      log::warn(kDeletionModule,
                "Could not open a point in time; the copies only it names are left in place",
                {{"path", file}, {"error", snapshot.error().text()}});
      continue;
    }
    for (const auto& [path, entry] : snapshot->files)
      if (!entry.stored.empty() && !recorded.contains(entry.stored)) named.insert(entry.stored);
  }
  return {named.begin(), named.end()};
}

// What the folder still holds, into the report.
Remains note_what_remains(DeletionReport& report, const fs::path& folder,
                          const std::set<fs::path>& accounted_for = {}) {
  const Remains remains = count_what_remains(folder, accounted_for);
  report.left_behind = remains.left_behind;
  report.left_behind_uncertain = remains.uncertain;
  report.store_left = remains.store_files_present;
  report.encryption_key_file_left = remains.key_file_present;
  return remains;
}

// What follows the record's removal: the key files when nothing else is left, then the empty
// store folder, last, since until it goes it marks the deletion as unfinished.
void finish_deletion(DeletionReport& report, const fs::path& folder, bool store_was_there) {
  const Remains remains = note_what_remains(report, folder);
  // This computer's copy counts too: a stopped run may have removed the key files before it.
  std::error_code ec;
  const bool key_there =
      remains.key_file_present || fs::exists(crypto::local_key_copy_path(folder), ec);
  if (remains.left_behind == 0 && key_there && !remains.uncertain && report.errors == 0 &&
      report.rejected == 0) {
    const KeyFileRemoval keys = remove_key_files(folder);
    report.encryption_key_file_left = keys.left;
    report.encryption_key_removed = keys.removed && !keys.left;
  }
  if (::rmdir(store::store_dir(folder).c_str()) == 0) report.store_removed = store_was_there;

  log::info(kDeletionModule, "Deleted a backup's files",
            {{"dest", folder},
             {"deleted", report.deleted},
             {"already_gone", report.already_gone},
             {"rejected", report.rejected},
             {"errors", report.errors},
             {"left_behind", report.left_behind}});
  report.outcome = DeletionOutcome::deleted;
}

// A deletion that met errors: the record, the points in time and the store stay, since they
// name what is still to go; the report counts what remains and the key file stays with it.
DeletionReport keep_the_record(DeletionReport report, const fs::path& folder,
                               const std::vector<NamedCopy>& copies) {
  std::set<fs::path> named;
  for (const NamedCopy& copy : copies) named.insert(copy.path);
  note_what_remains(report, folder, named);
  log::warn(kDeletionModule,
            "Kept the backup's record: some of what it names could not be deleted, so a later "
            "deletion can finish the work",
            {{"dest", folder}, {"deleted", report.deleted}, {"errors", report.errors}});
  report.outcome = DeletionOutcome::deleted;
  return report;
}

}  // namespace

DeletionReport delete_backup_files_in_destination(const fs::path& folder, const crypto::Key32* key,
                                                  std::span<const std::string> also_named) {
  DeletionReport report;
  if (folder.empty()) return stopped(std::move(report), DeletionOutcome::no_destination);
  report.destination = store::as_text(folder.native());

  const auto profile = profile_folder();
  if (auto verdict = unsafe_destination_verdict(folder, profile);
      verdict != DestinationVerdict::Ok) {
    log::warn(kDeletionModule,
              "Refused to delete backup files: destination is not a safe place to delete inside",
              {{"dest", folder}, {"verdict", verdict_name(verdict)}});
    return stopped(std::move(report), DeletionOutcome::unsafe_destination);
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return stopped(std::move(report), DeletionOutcome::destination_missing);

  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (!ec) {
    if (auto verdict = unsafe_destination_verdict(canonical, profile);
        verdict != DestinationVerdict::Ok) {
      log::warn(kDeletionModule,
                "Refused to delete backup files: the destination resolves somewhere unsafe",
                {{"dest", folder}, {"canonical", canonical}, {"verdict", verdict_name(verdict)}});
      return stopped(std::move(report), DeletionOutcome::unsafe_destination);
    }
  }

  auto layout = store::read_store_layout(folder);
  if (!layout) {
    log::warn(kDeletionModule, "Could not read how this folder is arranged; deleting nothing",
              {{"dest", folder}, {"error", layout.error().text()}});
    return stopped(std::move(report), DeletionOutcome::record_damaged);
  }
  if (*layout == store::StoreLayout::log) {
    log::info(kDeletionModule, "This backup folder is add-only; deleting nothing",
              {{"dest", folder}});
    return stopped(std::move(report), DeletionOutcome::add_only_folder);
  }

  store::RecordLookup lookup = store::look_up_record(folder, key);
  if (std::holds_alternative<store::MissingRecord>(lookup)) {
    // An empty store folder without a record is what a deletion leaves when it is stopped
    // between removing the record and removing the key files and the store folder itself.
    if (is_empty_real_folder(store::store_dir(folder))) {
      log::info(kDeletionModule, "Finishing a deletion that was stopped part way",
                {{"dest", folder}});
      finish_deletion(report, folder, true);
      return report;
    }
    log::info(kDeletionModule, "No backup record in the destination; deleting nothing",
              {{"dest", folder}});
    return stopped(std::move(report), DeletionOutcome::no_manifest);
  }
  if (auto* locked = std::get_if<store::LockedRecord>(&lookup)) {
    log::warn(kDeletionModule, "This backup's record is sealed and shut; deleting nothing",
              {{"dest", folder}, {"reason", locked->sentence}});
    return stopped(std::move(report), DeletionOutcome::record_locked);
  }
  if (auto* damaged = std::get_if<store::DamagedRecord>(&lookup)) {
    log::warn(kDeletionModule, "This backup's record could not be read; deleting nothing",
              {{"dest", folder}, {"reason", damaged->sentence}});
    return stopped(std::move(report), DeletionOutcome::record_damaged);
  }
  const store::ManifestEntries& entries = *store::record_entries(lookup);

  // The record's map is in byte order of its keys already.
  std::vector<NamedCopy> copies;
  for (const auto& [name, entry] : entries) {
    auto joined = store::join_inside_folder(folder, store::entry_name(name, entry));
    if (!joined) {
      if (report.rejected < kLoggedRejections)
        log::warn(kDeletionModule,
                  "Refused a manifest entry that does not resolve to a file inside the destination",
                  {{"entry", name}, {"dest", folder}});
      ++report.rejected;
      continue;
    }
    copies.push_back({std::move(*joined), true, !store::is_own_file_path(name)});
  }
  for (const std::string& name : names_the_record_lacks(folder, entries, key, also_named)) {
    auto joined = store::join_inside_folder(folder, name);
    if (!joined) {
      log::warn(kDeletionModule,
                "Refused a stored name of a point in time or of the run history that does not "
                "resolve to a file inside the destination",
                {{"entry", name}, {"dest", folder}});
      ++report.rejected;
      continue;
    }
    copies.push_back({std::move(*joined), false});
  }

  const std::set<fs::path> tidy = delete_named_copies(report, folder, canonical, copies);
  if (!canonical.empty()) remove_emptied_folders(canonical, tidy);
  // A copy that could not be deleted is still named by the record and the points in time: they
  // all stay, so that the next deletion finds them and finishes the work.
  if (report.errors != 0) return keep_the_record(std::move(report), folder, copies);

  report.versions_removed = remove_top_folder(report, store::old_versions_dir(folder),
                                              "Left a .versions entry that is not a directory");
  const fs::path store = store::store_dir(folder);
  const bool store_there = empty_store_folder(report, store);
  if (report.errors != 0) return keep_the_record(std::move(report), folder, copies);

  // The record goes once nothing it names is left. The empty store folder stays until the very
  // end: it is what tells a second run, should this one be stopped now, that the key files are
  // still to go.
  if (store_there)
    unlink_noting_errors(report, store / store::kSealedRecordName);
  else
    (void)::mkdir(store.c_str(), 0700);  // that mark, in a folder that had no store folder
  unlink_noting_errors(report, folder / store::kManifestName);
  finish_deletion(report, folder, store_there);
  return report;
}

std::string serialize_deletion_report(const DeletionReport& report) {
  return json::write_compact(report);
}

}  // namespace tuckvault::restore
