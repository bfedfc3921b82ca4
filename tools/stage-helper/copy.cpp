/*
 * Copies a folder tree between two open descriptors and notes each item's original mode and owner.
 * copy_tree() starts a TreeCopier on the top folder; copy_folder() lists a folder and hands each
 * item to copy_item(), which picks the routine for its kind, and copy_subfolder() calls
 * copy_folder() again one level down. The report and the top folder's device number are shared by
 * the whole walk. What the listing saw is compared with what is then opened, and an error travels
 * straight back up, leaving the partial copy where it is.
 */
#include "copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "io.hpp"

namespace tuckvault::stage_helper {

namespace {

// Set-user-id and set-group-id would lend the user's rights to a file that came from someone
// else; the record keeps them for the restore.
constexpr mode_t kCopiedBits = 01777;

// One directory entry as the listing saw it; the copy routines use the statx result to notice an
// item that was swapped afterwards.
struct Item {
  std::string name;
  struct statx sx;
};

// The mask tells whether the kernel reports the mount-root attribute at all; where it does not,
// only the device number decides.
bool is_other_file_system(const struct statx& sx, dev_t top) {
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return true;  // also a bind mount, which keeps the device number
  return makedev(sx.stx_dev_major, sx.stx_dev_minor) != top;
}

// The mode is kept whole, file type included: a regular file with bits 0644 is recorded as
// 0100644, which the JSON shows as 33188.
SourceMeta meta_of(const struct statx& sx) { return {sx.stx_mode, sx.stx_uid, sx.stx_gid}; }

struct timespec as_timespec(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// Returns 0 at end of file or the error number of the failed read or write. The buffer of 131,072
// bytes is static, which keeps it off the stack but means that only one copy may run at a time.
int copy_bytes(int in, int out) {
  static char buffer[1 << 17];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int err = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n))))
      return err;
  }
}

class TreeCopier {
 public:
  TreeCopier(const CleanPath& source_path, dev_t device)
      : source_path_(source_path), device_(device) {}

  Checked<void> copy_folder(int from, int to, const std::string& relative);
  // Moves the report out, so call it once, after the walk has ended.
  Report take_report() { return std::move(report_); }

 private:
  Checked<std::vector<Item>> list(int folder, const std::string& relative);
  Checked<void> copy_item(int from, int to, const Item& item, const std::string& relative);
  Checked<void> copy_subfolder(int from, int to, const Item& item, const std::string& relative);
  Checked<void> copy_file(int from, int to, const Item& item, const std::string& relative);
  Checked<void> copy_link(int from, int to, const Item& item, const std::string& relative);
  Refusal failure(std::string_view doing, const std::string& relative, int err) const;
  Refusal changed(const std::string& relative) const;
  Checked<void> open_failure(const std::string& relative, int err) const;
  std::string shown(const std::string& relative) const;

  // Held by reference: the path must outlive the copier, as the parameter of copy_tree() does.
  const CleanPath& source_path_;
  dev_t device_;
  Report report_;
};

// An empty relative path stands for the source itself. Source "/srv" with "a" gives "/srv/a", and
// source "/" with "a" gives "/a" rather than "//a".
std::string TreeCopier::shown(const std::string& relative) const {
  std::string out = source_path_.text();
  if (!relative.empty()) out += (out == "/" ? "" : "/") + relative;
  return "\"" + out + "\"";
}

Refusal TreeCopier::failure(std::string_view doing, const std::string& relative, int err) const {
  return "Could not " + std::string(doing) + " " + shown(relative) + ": " +
         util::os_error_text(err) + ".";
}

Refusal TreeCopier::changed(const std::string& relative) const {
  return shown(relative) + " changed while it was being copied; back up again.";
}

// An item that cannot be opened as what the listing saw: gone since (passed over, as if the
// listing had come a moment later), turned into a link or another kind of item (refused, never
// followed), or unreadable.
Checked<void> TreeCopier::open_failure(const std::string& relative, int err) const {
  if (err == ENOENT) return {};
  // ELOOP comes from O_NOFOLLOW meeting a link, ENOTDIR from O_DIRECTORY meeting something that is
  // not a folder.
  if (err == ELOOP || err == ENOTDIR) return std::unexpected(changed(relative));
  return std::unexpected(failure("read", relative, err));
}

Checked<std::vector<Item>> TreeCopier::list(int folder, const std::string& relative) {
  // Opening "." gives the listing its own descriptor and read position. closedir() closes that
  // one, while `folder` stays open for statx() and for copying the items.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(failure("read", relative, err));
  }
  std::vector<Item> items;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Item item{name, {}};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &item.sx) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      const int err = errno;
      ::closedir(dir);
      return std::unexpected(failure("read", relative.empty() ? name : relative + "/" + name, err));
    }
    items.push_back(std::move(item));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(failure("read", relative, err));
  // Sorting by bytes makes the order of the copy, and so which failure comes first, independent of
  // the order readdir() gives.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

Checked<void> TreeCopier::copy_folder(int from, int to, const std::string& relative) {
  // The listing is complete and its directory stream closed before the first item is copied, so no
  // stream stays open during the descent.
  auto items = list(from, relative);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& item : *items) {
    const std::string child = relative.empty() ? item.name : relative + "/" + item.name;
    if (auto done = copy_item(from, to, item, child); !done) return done;
  }
  return {};
}

Checked<void> TreeCopier::copy_item(int from, int to, const Item& item,
                                    const std::string& relative) {
  const mode_t type = item.sx.stx_mode & S_IFMT;
  if (type == S_IFDIR) {
    if (is_other_file_system(item.sx, device_)) {
      // Nothing is created in the copy for a mount point; its path in the report is the only
      // trace.
      report_.not_followed.push_back(relative);
      return {};
    }
    return copy_subfolder(from, to, item, relative);
  }
  if (type == S_IFREG) return copy_file(from, to, item, relative);
  if (type == S_IFLNK) return copy_link(from, to, item, relative);
  report_.not_copied.push_back(relative);
  return {};
}

// The folder's own bits and times go on after its contents: its bits may forbid writing, and
// every item written into it changes its modification time.
Checked<void> TreeCopier::copy_subfolder(int from, int to, const Item& item,
                                         const std::string& relative) {
  util::UniqueFd in(
      ::openat(from, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return open_failure(relative, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(failure("read", relative, errno));
  // The name may lead to another folder than the one listed, so both inode and device must still
  // match before anything is copied from it.
  if (st.st_ino != item.sx.stx_ino || st.st_dev != device_)
    return std::unexpected(changed(relative));
  // Owner-only while it is being filled; an existing entry of that name makes this fail instead of
  // being merged into.
  if (::mkdirat(to, item.name.c_str(), 0700) != 0)
    return std::unexpected(failure("stage", relative, errno));
  util::UniqueFd out(
      ::openat(to, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return std::unexpected(failure("stage", relative, errno));
  if (auto done = copy_folder(in.get(), out.get(), relative); !done) return done;
  // Taken from the listing, before reading the folder could move its access time.
  const struct timespec times[2] = {as_timespec(item.sx.stx_atime), as_timespec(item.sx.stx_mtime)};
  // A source mode of 02555 becomes 0555 under the mask and 0755 with the owner's bits added.
  if (::fchmod(out.get(), (item.sx.stx_mode & kCopiedBits) | S_IRWXU) != 0 ||
      ::futimens(out.get(), times) != 0)
    return std::unexpected(failure("stage", relative, errno));
  // Recorded only once the folder is complete, with the unmasked source mode.
  report_.recorded[relative] = meta_of(item.sx);
  return {};
}

Checked<void> TreeCopier::copy_file(int from, int to, const Item& item,
                                    const std::string& relative) {
  // O_NONBLOCK: should the file have been swapped for a pipe since it was listed, opening it
  // must not wait for a writer; the check below then refuses it.
  util::UniqueFd in(
      ::openat(from, item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return open_failure(relative, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(failure("read", relative, errno));
  // A folder also opens with O_RDONLY, so the type is checked as well as the inode.
  if (!S_ISREG(st.st_mode) || st.st_ino != item.sx.stx_ino)
    return std::unexpected(changed(relative));
  util::UniqueFd out(
      ::openat(to, item.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(failure("stage", relative, errno));
  if (const int err = copy_bytes(in.get(), out.get()))
    return std::unexpected(failure("read", relative, err));
  // These come from the fstat() before the read, and are applied after the last write, which would
  // otherwise reset the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // A file with mode 0040 ends as 0440: its own bits plus the owner's read.
  if (::fchmod(out.get(), (st.st_mode & kCopiedBits) | S_IRUSR) != 0 ||
      ::futimens(out.get(), times) != 0)
    return std::unexpected(failure("stage", relative, errno));
  // Closed by hand because some file systems report a failed write only here; the file is recorded
  // only after that.
  if (const int err = out.close()) return std::unexpected(failure("stage", relative, err));
  report_.recorded[relative] = {st.st_mode, st.st_uid, st.st_gid};
  return {};
}

// A link is copied as the text it holds; what it points to is never opened.
Checked<void> TreeCopier::copy_link(int from, int to, const Item& item,
                                    const std::string& relative) {
  // The extra byte reveals a target that grew since the listing. With a listed size of 5 the
  // buffer holds 6: a result of 5 fits, while 6 may be cut short and is refused.
  std::string target(static_cast<std::size_t>(item.sx.stx_size) + 1, '\0');
  const ssize_t n = ::readlinkat(from, item.name.c_str(), target.data(), target.size());
  // open_failure() has no case of its own for EINVAL, so it is passed as ENOTDIR and reported as a
  // change.
  if (n < 0) return open_failure(relative, errno == EINVAL ? ENOTDIR : errno);  // no longer a link
  if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(changed(relative));
  target.resize(static_cast<std::size_t>(n));
  if (::symlinkat(target.c_str(), to, item.name.c_str()) != 0)
    return std::unexpected(failure("stage", relative, errno));
  const struct timespec times[2] = {as_timespec(item.sx.stx_atime), as_timespec(item.sx.stx_mtime)};
  (void)::utimensat(to, item.name.c_str(), times,
                    AT_SYMLINK_NOFOLLOW);  // a link's time is a nicety
  report_.recorded[relative] = meta_of(item.sx);
  return {};
}

}  // namespace

std::string report_json(const Report& report) {
  // Starts as an object so that a report with no entries prints {} and not null.
  nlohmann::json recorded = nlohmann::json::object();
  for (const auto& [path, meta] : report.recorded)
    recorded[path] = {{"mode", meta.mode}, {"uid", meta.uid}, {"gid", meta.gid}};
  const nlohmann::json out = {{"recorded", std::move(recorded)},
                              {"not_followed", report.not_followed},
                              {"not_copied", report.not_copied}};
  // Indent -1 keeps the output on one line; the replace handler matters because the default one
  // throws on a name that is not valid UTF-8.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Checked<Report> copy_tree(int source, const CleanPath& source_path, int destination) {
  struct stat top {};
  // Read before the walk: it fixes the device the copy must stay on, and the access time before
  // listing can change it.
  if (::fstat(source, &top) != 0)
    return std::unexpected(quoted(source_path) +
                           " could not be read: " + util::os_error_text(errno) + ".");
  TreeCopier copier(source_path, top.st_dev);
  if (auto done = copier.copy_folder(source, destination, ""); !done)
    return std::unexpected(std::move(done.error()));
  // Applied after the contents, as for subfolders. The top folder gets its bits and times here but
  // no entry in `recorded`.
  const struct timespec times[2] = {top.st_atim, top.st_mtim};
  if (::fchmod(destination, (top.st_mode & kCopiedBits) | S_IRWXU) != 0 ||
      ::futimens(destination, times) != 0)
    return std::unexpected("Could not stage " + quoted(source_path) + ": " +
                           util::os_error_text(errno) + ".");
  return copier.take_report();
}

}  // namespace tuckvault::stage_helper
