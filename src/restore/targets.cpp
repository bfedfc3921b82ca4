/*
 * Decides where each restored entry goes, whether it may replace what stands there, and how
 * recorded folders, links, owners and modes are put back. Conflict handling rests on comparing the
 * backup's time with the target's, or on building a time-stamped name beside it. For the recorded
 * tree, each name is filtered and joined to the target folder, checked against links standing on
 * its way, and then created; problems become messages in a shared outcome instead of stopping the
 * run. Folder modes are held back until folders and links exist, because a restrictive mode set
 * early could block what still has to be created inside.
 */
#include "restore/targets.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <unordered_map>

#include "restore/restore_points.hpp"
#include "state/persist.hpp"
#include "store/paths.hpp"
#include "util/clock.hpp"
#include "util/folders.hpp"
#include "util/posix.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;

// An absent or unknown text falls through to skip_newer, the mode that keeps an existing file
// unless the backup's is newer.
ConflictMode conflict_mode_from_text(std::optional<std::string_view> text) {
  if (text == "overwrite_all") return ConflictMode::overwrite_all;
  if (text == "keep_both") return ConflictMode::keep_both;
  return ConflictMode::skip_newer;
}

std::string_view conflict_mode_text(ConflictMode mode) {
  switch (mode) {
    case ConflictMode::overwrite_all:
      return "overwrite_all";
    case ConflictMode::keep_both:
      return "keep_both";
    case ConflictMode::skip_newer:
      break;
  }
  return "skip_newer";
}

namespace {

fs::file_time_type epoch() {
  return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
}

fs::file_time_type from_timespec(const struct timespec& ts) {
  const auto sys = std::chrono::sys_time<std::chrono::nanoseconds>{
      std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec}};
  return fs::file_time_type::clock::from_sys(sys);
}

}  // namespace

fs::file_time_type file_time_from_seconds(std::uint64_t seconds) {
  return fs::file_time_type::clock::from_sys(
      std::chrono::sys_seconds{std::chrono::seconds{static_cast<std::int64_t>(seconds)}});
}

// A copy that cannot be examined gets the 1970 epoch, so under skip_newer it loses to an existing
// target with any later time.
fs::file_time_type file_time_of(const fs::path& stored_copy) {
  struct stat st {};
  if (::stat(stored_copy.c_str(), &st) != 0) return epoch();
  return from_timespec(st.st_mtim);
}

bool should_restore_over(fs::file_time_type backup_time, const fs::path& target,
                         ConflictMode mode) {
  return should_restore_over([backup_time] { return backup_time; }, target, mode);
}

// The time is passed as a callable because it is asked for only when the target exists and the
// mode is skip_newer; a costly lookup is spared otherwise. True under keep_both does not mean the
// destination is free: the caller still has to pick another name.
bool should_restore_over(const std::function<fs::file_time_type()>& backup_time,
                         const fs::path& target, ConflictMode mode) {
  struct stat st {};
  // stat follows links, so a link that points nowhere counts as no target at all.
  if (::stat(target.c_str(), &st) != 0) return true;
  if (mode != ConflictMode::skip_newer) return true;
  // Strictly newer: with both times at 100 s the existing file stays, and so it does at 100.5 s
  // against a backup time of 100 s.
  return backup_time() > from_timespec(st.st_mtim);
}

fs::path conflict_copy_name(const fs::path& path) {
  return conflict_copy_name(path, util::system_clock().now());
}

// Puts the local time between stem and last extension: report.tar.gz at 14:07:09 on 5 March 2024
// becomes report.tar_20240305_140709.gz. Taking the time as a parameter makes the result
// repeatable for a given moment.
fs::path conflict_copy_name(const fs::path& path, std::chrono::system_clock::time_point now) {
  const std::string name = path.filename().string();
  std::string stem = "file";
  std::string extension;
  if (!name.empty()) {
    // std::filesystem already treats a leading dot as part of the stem (".bashrc" has none).
    // The bytes as they are: a name that is not UTF-8 is still that file's name.
    stem = path.stem().native();
    extension = path.extension().native();
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  ::localtime_r(&t, &local);
  const std::string stamp = fmt::format("{:%Y%m%d_%H%M%S}", local);
  // A bare file name has no parent, so the result is anchored to the current folder.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return parent / (stem + "_" + stamp + extension);
}

// Walks from root towards path and tests each folder between them on disk. For root /r and path
// /r/a/b/c it looks at /r/a and /r/a/b; root itself may be a link. Components that do not exist
// yet pass, since there is nothing there to follow.
bool passes_through_symlink(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  // A path that cannot be expressed below root is answered as if it crossed a link, so callers
  // refuse it.
  if (rel.empty() || *rel.begin() == "..") return true;
  fs::path running = root;
  auto it = rel.begin();
  while (it != rel.end()) {
    const fs::path& part = *it;
    if (++it == rel.end()) break;  // the last component is never tested
    if (part == ".") continue;
    running /= part;
    struct stat st {};
    if (::lstat(running.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  return state::to_forward_slashes(a.string()) == state::to_forward_slashes(b.string());
}

constexpr std::string_view kOwnCopy =
    "That is the backup's own copy of the file, so restoring over it would destroy the only copy "
    "this backup has of it. Nothing was written. Choose a different name, in a folder outside "
    "the backup.";

}  // namespace

// An empty result means the target is acceptable; otherwise the text is the refusal to show. Tests
// run from the most specific to the broadest, so saving over the stored copy itself gets its own
// sentence before the general one about the backup folder.
std::optional<std::string> check_single_restore_target(const fs::path& backup_folder,
                                                       const fs::path& stored_copy,
                                                       const fs::path& save_to) {
  if (same_path(save_to, stored_copy)) return std::string(kOwnCopy);
  std::error_code ec;
  const fs::path copy = fs::canonical(stored_copy, ec);
  if (!ec && save_to.has_parent_path() && !save_to.parent_path().empty()) {
    std::error_code ec2;
    // Only the parent is resolved, because the file to be saved need not exist yet and canonical
    // fails on a missing path.
    const fs::path parent = fs::canonical(save_to.parent_path(), ec2);
    if (!ec2 && parent / save_to.filename() == copy) return std::string(kOwnCopy);
  }
  const std::string a = state::to_forward_slashes(backup_folder.string());
  const std::string b = state::to_forward_slashes(save_to.string());
  // The slash after the prefix matters: with /backup as the folder, /backup2/x starts with the
  // same text but is not inside it.
  const bool inside =
      !a.empty() && (b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/'));
  // The textual test alone lets "/mnt/other/../backup/x" or a link to the backup through; the
  // resolved form of the save-to folder is compared too, so a plain copy never lands inside.
  bool inside_resolved = false;
  if (!inside) {
    std::error_code e1, e2;
    // weakly_canonical resolves the part that exists and normalises the rest, so a destination not
    // yet created can still be compared.
    const fs::path folder = fs::weakly_canonical(backup_folder, e1);
    const fs::path dest = fs::weakly_canonical(save_to, e2);
    if (!e1 && !e2) {
      const std::string ra = state::to_forward_slashes(folder.string());
      const std::string rb = state::to_forward_slashes(dest.string());
      inside_resolved =
          !ra.empty() &&
          (rb == ra || (rb.size() > ra.size() && rb.starts_with(ra) && rb[ra.size()] == '/'));
    }
  }
  if (inside || inside_resolved)
    return "That is inside this backup, so TuckVault would be writing a plain copy of your file "
           "into the backup it came out of — where nothing records it, no later run replaces it "
           "and no check ever looks at it. Nothing was written. Choose a folder outside " +
           backup_folder.string() + ".";
  return std::nullopt;
}

// Has three results: a path to restore to, an empty optional for an entry left out on purpose, and
// an error for a name that cannot be joined inside the target. The filters come first, so an
// unsafe name that is also excluded is dropped without a message.
std::expected<std::optional<fs::path>, UnsafeTreeName> tree_entry_target(
    const TreeContext& context, std::string_view recorded) {
  if (!lies_under(recorded, context.only_under)) return std::nullopt;
  const fs::path native = store::native_relative_path(recorded);
  if (settings::is_excluded(context.restore_target, native, context.matcher)) return std::nullopt;
  if (is_own_record_name(recorded)) return std::nullopt;
  auto joined = store::join_inside_folder(context.restore_target, recorded);
  if (!joined) return std::unexpected(UnsafeTreeName{});
  return joined;
}

bool give_recorded_meta(const fs::path& path, const store::UnixMeta& meta) {
  // Opened without following a link, and changed through the descriptor, so a link swapped in
  // at the path never passes the change on to what it points at.
  int raw;
  // O_NONBLOCK keeps the open from hanging if a pipe stands at the path.
  do raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  const util::UniqueFd fd(raw);
  if (!fd.valid()) return false;
  return give_recorded_meta(fd.get(), meta);
}

// The result speaks of ownership only; a failed mode change is not reported. Owner goes before
// mode because changing the owner can clear the set-id bits that fchmod then sets.
bool give_recorded_meta(int fd, const store::UnixMeta& meta) {
  bool owner_given = true;
  struct stat st {};
  // When the owner already matches, no change is tried, so an ordinary user restoring their own
  // files is not told that ownership failed.
  if (::fstat(fd, &st) != 0 || st.st_uid != meta.uid || st.st_gid != meta.gid)
    owner_given = ::fchown(fd, meta.uid, meta.gid) == 0;
  mode_t mode = meta.mode & 07777;
  // Without the recorded owner, a set-id program would run as whoever owns the restored file, so
  // 04755 is given as 0755.
  if (!owner_given) mode &= ~mode_t{S_ISUID | S_ISGID};
  (void)::fchmod(fd, mode);
  return owner_given;
}

namespace {

std::string error_text(const std::error_code& ec) { return ec.message(); }

// lstat and lchown act on the link itself, not on what it points to.
bool give_link_owner(const fs::path& link, const store::UnixMeta& meta) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && st.st_uid == meta.uid && st.st_gid == meta.gid)
    return true;
  return ::lchown(link.c_str(), meta.uid, meta.gid) == 0;
}

// A recorded folder that now stands in the target, with its owner and mode waiting to be applied
// once the links are in place.
struct FolderMade {
  fs::path path;
  store::UnixMeta meta;
};

// Creates the folders but leaves their recorded modes for later: a folder recorded as 0555 would
// otherwise refuse an ordinary user the entries still to be made in it. Each failure adds a
// message and the loop goes on.
void restore_folders(const store::TreeExtras& tree, const TreeContext& context,
                     TreeRestoreOutcome& outcome, std::vector<FolderMade>& made,
                     std::vector<fs::path>& folders_made) {
  for (const auto& [recorded, meta] : tree.dirs) {
    auto target = tree_entry_target(context, recorded);
    if (!target) {
      outcome.messages.push_back("The folder " + recorded +
                                 " was not restored: its recorded name would lead outside the "
                                 "restore folder");
      continue;
    }
    // Left out by the filters, which is not an error and gets no message.
    if (!*target) continue;
    const fs::path& path = **target;
    if (passes_through_symlink(context.restore_target, path)) {
      outcome.messages.push_back("The folder " + recorded +
                                 " was not restored: it would have been created through a symlink");
      continue;
    }
    std::error_code ec;
    util::make_private_folders(path, ec, &folders_made);
    if (ec) {
      outcome.messages.push_back("Could not restore the folder " + recorded + ": " +
                                 error_text(ec));
      continue;
    }
    ++outcome.folders_restored;
    made.push_back({path, meta});
  }
}

// Whether an existing link already points where the recorded one did, compared component by
// component.
bool points_at(const fs::path& link, const std::string& target) {
  std::error_code ec;
  const fs::path now = fs::read_symlink(link, ec);
  return !ec && now == fs::path(target);
}

// Takes path by value because keep_both swaps it for another name. Each way out either counts the
// link as restored or skipped, or leaves a message.
void restore_link(const std::string& recorded, const store::SymlinkEntry& entry, fs::path path,
                  ConflictMode mode, std::vector<fs::path>& folders_made,
                  TreeRestoreOutcome& outcome) {
  auto could_not = [&](const std::string& error) {
    outcome.messages.push_back("Could not restore the symlink " + recorded + ": " + error);
  };
  struct stat st {};
  // lstat sees a link that points nowhere as present, which matters because symlink fails on any
  // existing name.
  if (::lstat(path.c_str(), &st) == 0) {
    // Refused in every mode, keep_both included, before the mode is looked at.
    if (S_ISDIR(st.st_mode)) {
      outcome.messages.push_back("The symlink " + recorded +
                                 " was not restored: a folder is already there, and replacing it "
                                 "would delete what is in it");
      return;
    }
    // Tested ahead of the mode, so repeating a restore under keep_both does not pile up copies of
    // an identical link.
    if (S_ISLNK(st.st_mode) && points_at(path, entry.target)) {
      ++outcome.skipped;
      return;
    }
    switch (mode) {
      // No times are compared for links: whatever already stands there is kept.
      case ConflictMode::skip_newer:
        ++outcome.skipped;
        return;
      case ConflictMode::overwrite_all:
        if (::unlink(path.c_str()) != 0) return could_not(util::os_error_text(errno));
        break;
      case ConflictMode::keep_both:
        path = conflict_copy_name(path);
        break;
    }
  }
  std::error_code ec;
  // The parent may be missing when the record does not list it; folders made here join
  // folders_made and get their modes at the end.
  util::make_private_folders(path.parent_path(), ec, &folders_made);
  if (ec) return could_not(error_text(ec));
  if (::symlink(entry.target.c_str(), path.c_str()) != 0)
    return could_not(util::os_error_text(errno));
  ++outcome.links_restored;
  // A link whose owner could not be set still counts as restored and is listed separately.
  if (entry.unix_ && !give_link_owner(path, *entry.unix_))
    outcome.ownership_not_applied.push_back(path.string());
}

void restore_links(const store::TreeExtras& tree, const TreeContext& context, ConflictMode mode,
                   std::vector<fs::path>& folders_made, TreeRestoreOutcome& outcome) {
  for (const auto& [recorded, entry] : tree.symlinks) {
    auto target = tree_entry_target(context, recorded);
    if (!target) {
      outcome.messages.push_back("The symlink " + recorded +
                                 " was not restored: its recorded name would lead outside the "
                                 "restore folder");
      continue;
    }
    if (!*target) continue;
    // Looked up on disk at each turn, so links made earlier in this loop count: once a is restored
    // as a link, an entry a/b is refused.
    if (passes_through_symlink(context.restore_target, **target)) {
      outcome.messages.push_back(
          "The symlink " + recorded +
          " was not restored: it would have been created through another symlink");
      continue;
    }
    restore_link(recorded, entry, **target, mode, folders_made, outcome);
  }
}

// The permission bits a folder made now would get from the umask. Read from the kernel's word
// on this process: setting the umask to learn it would change it for every thread meanwhile.
mode_t new_folder_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The value is octal text: a umask of 0022 gives 0777 & ~0022 = 0755. If the line cannot be
  // found, 0755 is assumed.
  while (std::getline(status, line))
    if (line.starts_with("Umask:"))
      return 0777 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 0755;
}

// Gives each folder the restore made and the tree does not record what a new folder gets, no
// more open than its nearest known folder above: recorded (`recorded`, by the path restored
// to), or found there before the restore. Worked out outermost first, so a folder made above
// another has its mode before the one below takes from it, and applied deepest first.
void settle_unrecorded_folders(std::vector<fs::path> made,
                               const std::unordered_map<std::string, mode_t>& recorded) {
  // The same folder may have been listed more than once; sorting brings duplicates together for
  // unique and also gives the outermost-first order.
  std::sort(made.begin(), made.end());
  made.erase(std::unique(made.begin(), made.end()), made.end());
  const mode_t fresh = new_folder_mode();
  std::unordered_map<std::string, mode_t> settled = recorded;
  std::vector<std::pair<fs::path, mode_t>> given;
  // Sorted paths put a folder before everything below it.
  for (const fs::path& folder : made) {
    // Recorded folders get their own mode from the caller afterwards.
    if (recorded.contains(folder.native())) continue;
    // Stays zero if the parent cannot be examined, which leaves the new folder open to its owner
    // alone.
    mode_t above = 0;
    if (auto known = settled.find(folder.parent_path().native()); known != settled.end()) {
      above = known->second;
    } else {
      struct stat st {};
      if (::stat(folder.parent_path().c_str(), &st) == 0) above = st.st_mode & 0777;
    }
    // The parent limits group and others, while the owner's bits are limited only by the umask.
    // With fresh at 0755, a parent of 0750 gives 0750, and a parent of 0500 gives 0700.
    const mode_t mode = fresh & (above | S_IRWXU);
    settled[folder.native()] = mode;
    given.emplace_back(folder, mode);
  }
  for (auto it = given.rbegin(); it != given.rend(); ++it) {
    int raw;
    // A path that has become a link or is no longer a folder fails to open and is left alone.
    do raw = ::open(it->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    const util::UniqueFd fd(raw);
    if (fd.valid()) (void)::fchmod(fd.get(), it->second);
  }
}

}  // namespace

// The order is fixed: folders, links, modes of unrecorded folders, then recorded owners and modes.
// folders_made is both read and extended, so folders the caller already put in it are settled here
// too.
void restore_tree_extras(const store::TreeExtras& tree, const fs::path& restore_target,
                         std::string_view only_under, const settings::ExclusionMatcher& matcher,
                         ConflictMode mode, std::vector<fs::path>& folders_made,
                         TreeRestoreOutcome& outcome) {
  const TreeContext context{only_under, matcher, restore_target};
  std::vector<FolderMade> made;
  restore_folders(tree, context, outcome, made, folders_made);
  restore_links(tree, context, mode, folders_made, outcome);
  std::unordered_map<std::string, mode_t> recorded;
  // Hands over the recorded modes before they are on disk, since an unrecorded folder below must
  // be limited by the mode its parent is going to have.
  for (const FolderMade& folder : made) recorded[folder.path.native()] = folder.meta.mode & 07777;
  settle_unrecorded_folders(folders_made, recorded);
  // Walked backwards, so where a parent was listed ahead of its child, the child is reached before
  // the parent's mode can close the way to it.
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (!give_recorded_meta(it->path, it->meta))
      outcome.ownership_not_applied.push_back(it->path.string());
}

}  // namespace tuckvault::restore
