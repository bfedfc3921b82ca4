/*
 * Looks up and extends the on-disk list of folders the helper may read. Both entry points open the
 * list's folder first and reach the list through that descriptor, and both refuse when the owner
 * or mode of either would let someone other than root change it. An addition locks the folder,
 * reads the list, and swaps in a whole new file, so a reader needs no lock.
 */
#include "allowed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io.hpp"

namespace tuckvault::stage_helper {

namespace {

constexpr const char* kListFolder = "/etc/tuckvault";
constexpr const char* kListName = "allowed-folders";
constexpr const char* kListText = "\"/etc/tuckvault/allowed-folders\"";
constexpr std::size_t kListCap = 1 << 20;

// 022 covers the write bits of group and others: mode 0644 leaves 0 and passes, while 0664 leaves
// 020 and fails even when root is the owner.
bool roots_own(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

Refusal untrusted() {
  return std::string("The list of allowed folders ") + kListText +
         " is not root's alone, so the helper reads no folder until an administrator fixes it.";
}

Refusal list_failure(std::string_view doing, int err) {
  return "Could not " + std::string(doing) + " the list of allowed folders " + kListText + ": " +
         util::os_error_text(err) + ".";
}

// The list's text, or the empty text when there is no list yet.
Checked<std::string> read_list(int folder) {
  util::UniqueFd fd(::openat(folder, kListName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(list_failure("read", errno));
  }
  // Judged on the open descriptor, not by name, so the file checked is the very one read below.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(list_failure("read", errno));
  if (!S_ISREG(st.st_mode) || !roots_own(st)) return std::unexpected(untrusted());
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(list_failure("read", errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kListCap) return std::unexpected(list_failure("read", EFBIG));
  }
}

// Lines that are not clean absolute paths (comments among them) allow nothing.
std::vector<CleanPath> parse_list(std::string_view text) {
  std::vector<CleanPath> out;
  while (!text.empty()) {
    // On a last line without a newline, find() gives npos and min() turns it into the rest of the
    // text; otherwise end + 1 would wrap to 0 and the loop would never end. "ab\ncd" loses 3
    // characters, then 2.
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (auto path = clean_path(text.substr(0, end), "A line"); path) out.push_back(*path);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// Writes the new list beside the old one, syncs it, renames it over and syncs the folder, so a
// crash leaves either list whole.
Checked<void> replace_list(int folder, std::string_view text) {
  constexpr const char* kNewName = "allowed-folders.new";
  util::UniqueFd fd(
      ::openat(folder, kNewName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(list_failure("write", errno));
  int err = write_all(fd.get(), text);
  // The umask can narrow the mode given to openat(), and a file left by an interrupted run keeps
  // its old one.
  if (err == 0 && ::fchmod(fd.get(), 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.close();
  if (err == 0 && ::renameat(folder, kNewName, folder, kListName) != 0) err = errno;
  // The rename is done by now: a failure here is still reported, but the new list is already in
  // place and unlinkat() finds nothing to remove.
  if (err == 0 && ::fsync(folder) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(folder, kNewName, 0);
    return std::unexpected(list_failure("write", err));
  }
  return {};
}

Checked<util::UniqueFd> open_list_folder(bool create) {
  if (create && ::mkdir(kListFolder, 0755) != 0 && errno != EEXIST)
    return std::unexpected(list_failure("create the folder of", errno));
  util::UniqueFd folder(::open(kListFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(list_failure("open the folder of", errno));
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(list_failure("read", errno));
  // Whoever can write to the folder can rename another file over the list, so the folder must pass
  // the same test.
  if (!roots_own(st)) return std::unexpected(untrusted());
  return folder;
}

}  // namespace

Checked<std::vector<CleanPath>> read_allowed_folders() {
  auto folder = open_list_folder(false);
  if (!folder) {
    struct stat st {};
    // Only a folder that is truly absent means an empty list; a dangling link in its place still
    // exists for lstat() and stays an error.
    if (::lstat(kListFolder, &st) != 0 && errno == ENOENT) return std::vector<CleanPath>{};
    return std::unexpected(std::move(folder.error()));
  }
  auto text = read_list(folder->get());
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_list(*text);
}

Checked<void> record_allowed_folder(const CleanPath& folder) {
  auto list_folder = open_list_folder(true);
  if (!list_folder) return std::unexpected(std::move(list_folder.error()));
  // Two requests at once must not lose one another's line.
  if (::flock(list_folder->get(), LOCK_EX) != 0)
    return std::unexpected(list_failure("lock", errno));
  // Read only once the lock is held, so a line added while this request waited is seen. The lock
  // sits on the folder because each rename puts a different file under the list's name.
  auto text = read_list(list_folder->get());
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string line = folder.text();
  for (const auto& known : parse_list(*text))
    if (known.text() == line) return {};
  if (!text->empty() && !text->ends_with('\n')) *text += '\n';
  return replace_list(list_folder->get(), *text + line + "\n");
}

}  // namespace tuckvault::stage_helper
