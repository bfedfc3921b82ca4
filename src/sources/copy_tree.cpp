#include "sources/copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "backup/collect.hpp"
#include "sources/programs.hpp"
#include "store/paths.hpp"
#include "util/posix.hpp"
#include "util/walk.hpp"

namespace tuckvault::sources {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kCopiedModeBits = 01777;

util::Error failure(std::string_view what, const fs::path& path, int err) {
  return util::Error::from_errno(
      err, std::string(what) + display_path(path) + ": " + os_error_sentence(err));
}

std::string record_key(std::string_view label, std::string_view relative) {
  // The run's record paths are record text; the key must be the same text to be found.
  std::string key = store::record_text(relative);
  if (label.empty()) return key;
  return std::string(label) + "/" + key;
}

struct Listing {
  struct Item {
    std::string full;
    std::string relative;
  };
  std::vector<Item> folders, files, links;
  std::vector<fs::path> left_out;
};

// Makes `path` and any missing parents; the error number, or 0.
int make_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec ? ec.value() : 0;
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return 0;
}

// The bytes of `in` into `out`: the kernel's copy where it is offered, else through a buffer.
int copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
        errno == EPERM)
      break;
    return errno;
  }
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, buffer.data(), static_cast<std::size_t>(n))) return err;
  }
}

// One file: its bytes, then its modification time (the access time is left as the copy has it),
// then its permission bits, all through the one descriptor so that a read-only source still
// gives a read-only copy.
util::Result<store::UnixMeta> copy_one_file(const fs::path& from, const fs::path& to) {
  if (int err = make_folders(to.parent_path()))
    return std::unexpected(failure("Could not stage ", from, err));
  util::OpenReadOptions options;
  options.no_follow = true;  // swapped for a link since the listing: never followed
  auto opened = util::open_regular_for_reading(from, options);
  if (!opened) return std::unexpected(failure("Could not read ", from, opened.error().value()));
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0)
    return std::unexpected(failure("Could not read ", from, errno));
  int fd;
  do fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(failure("Could not stage ", from, errno));
  util::UniqueFd out(fd);
  if (int err = copy_bytes(opened->get(), out.get()))
    return std::unexpected(failure("Could not read ", from, err));
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  const int time_err = ::futimens(out.get(), times) == 0 ? 0 : errno;
  // Set-user-id and set-group-id are not put on the copy: it belongs to whoever runs the
  // program, so the bits would lend that user's rights to the file. The record keeps them.
  if (::fchmod(out.get(), st.st_mode & kCopiedModeBits) != 0)
    return std::unexpected(util::Error::from_errno(errno, os_error_sentence(errno)));
  if (time_err) return std::unexpected(failure("Could not keep the time of ", from, time_err));
  return store::unix_meta_of(st);
}

}  // namespace

util::Result<TreeCopy> copy_keeping_times(const fs::path& source, const fs::path& destination,
                                          std::string_view label,
                                          const settings::ExclusionMatcher& matcher) {
  struct stat top {};
  if (::stat(source.c_str(), &top) != 0 || !S_ISDIR(top.st_mode))
    return std::unexpected(util::make_error(
        util::ErrorCode::not_found, display_path(source) + " is not a folder, or is not there."));
  if (int err = make_folders(destination))
    return std::unexpected(failure("Could not create ", destination, err));

  Listing listing;
  auto walked = util::walk_folder(source, [&](const util::WalkEntry& e) {
    if (e.depth == 1 && backup::is_own_record_path(fs::path(e.name))) return util::Descend::no;
    if (matcher.matches(e.name)) return util::Descend::no;
    const bool folder = e.type == util::EntryType::folder;
    if (matcher.matches(e.full)) return folder ? util::Descend::yes : util::Descend::no;
    Listing::Item item{std::string(e.full), std::string(e.relative)};
    if (folder) {
      listing.folders.push_back(std::move(item));
      return util::Descend::yes;
    }
    if (e.type == util::EntryType::file) {
      listing.files.push_back(std::move(item));
      return util::Descend::no;
    }
    struct stat st {};
    const bool known = e.stat
                           ? (st = *e.stat, true)
                           : ::fstatat(e.folder_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && S_ISLNK(st.st_mode))
      listing.links.push_back(std::move(item));
    else
      listing.left_out.emplace_back(e.full);  // a mount point, a socket, a pipe or a device
    return util::Descend::no;
  });
  if (!walked) return std::unexpected(failure("Could not read ", source, walked.error().value()));

  TreeCopy out;
  std::vector<struct stat> folder_stats;
  folder_stats.reserve(listing.folders.size());
  for (const auto& f : listing.folders) {
    if (int err = make_folders(destination / f.relative))
      return std::unexpected(failure("Could not stage ", f.full, err));
    struct stat st {};
    if (::lstat(f.full.c_str(), &st) != 0)
      return std::unexpected(failure("Could not read ", f.full, errno));
    out.recorded[record_key(label, f.relative)] = store::unix_meta_of(st);
    folder_stats.push_back(st);
  }
  for (const auto& f : listing.files) {
    auto meta = copy_one_file(f.full, destination / f.relative);
    if (!meta) return std::unexpected(std::move(meta.error()));
    out.recorded[record_key(label, f.relative)] = *meta;
  }
  // Links as links: the target text exactly as the link holds it, the link's own time kept.
  for (const auto& l : listing.links) {
    std::string target(4096, '\0');
    struct stat st {};
    const ssize_t n = ::readlink(l.full.c_str(), target.data(), target.size());
    const fs::path to = destination / l.relative;
    if (n < 0 || static_cast<std::size_t>(n) >= target.size() ||
        ::lstat(l.full.c_str(), &st) != 0 || make_folders(to.parent_path()) != 0 ||
        ::symlink(target.substr(0, n).c_str(), to.c_str()) != 0) {
      out.left_out.emplace_back(l.full);
      continue;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    out.recorded[record_key(label, l.relative)] = store::unix_meta_of(st);
  }
  // Folders last and deepest first: their bits may forbid writing, and every file written into
  // them has changed their times.
  for (std::size_t i = listing.folders.size(); i-- > 0;) {
    const fs::path to = destination / listing.folders[i].relative;
    const struct stat& st = folder_stats[i];
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(
          failure("Could not keep the time of ", listing.folders[i].full, errno));
    // The owner keeps reading, writing and searching every staged folder, whatever the source
    // allowed: a copy of a read-only folder must still be removable by the user who made it,
    // or the staging folder could never be cleared again. The record keeps the source's mode.
    if (::chmod(to.c_str(), (st.st_mode & kCopiedModeBits) | S_IRWXU) != 0)
      return std::unexpected(util::Error::from_errno(errno, os_error_sentence(errno)));
  }
  // Mount points and special entries first, in the walk's order, then links that could not be
  // made.
  out.left_out.insert(out.left_out.begin(), listing.left_out.begin(), listing.left_out.end());
  return out;
}

}  // namespace tuckvault::sources
