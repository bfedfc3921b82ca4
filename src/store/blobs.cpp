#include "store/blobs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "store/file_io.hpp"
#include "store/hashing.hpp"
#include "store/store.hpp"
#include "util/folders.hpp"
#include "util/posix.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

std::unexpected<util::Error> could_not(std::string_view what, const fs::path& path,
                                       const std::error_code& ec) {
  return std::unexpected(util::Error::from_error_code(
      ec, std::string(what) + " " + path.string() + ": " + ec.message()));
}

std::expected<void, util::Error> prepare_dir(const fs::path& dir) {
  std::error_code ec;
  util::make_private_folders(dir, ec);
  if (ec) return could_not("Could not prepare", dir, ec);
  return {};
}

// Flushes a blob someone else published. Its writer may not have asked for that, and a caller
// that did must not rely on bytes that a crash could still take back.
bool flush_present_blob(const fs::path& path) {
  auto fd = util::open_regular_for_reading(path, {.no_follow = true});
  if (!fd) return false;
  return util::sync_fd(fd->get()) == 0;
}

// The steps shared by both ways of storing: the blob's path, the check for an equal blob, the
// bucket folder and the commit into the store.
std::expected<StoredBlob, util::Error> place_blob(StagedCopy staged, const fs::path& backup_folder,
                                                  std::string hash, std::uint64_t size, bool sync,
                                                  PresentBlob present = PresentBlob::trusted) {
  auto path = blob_path(backup_folder, hash);
  if (!path)
    return std::unexpected(util::make_error(util::ErrorCode::invalid,
                                            hash + " is not an address this store can hold"));

  struct stat existing;
  bool occupied = ::lstat(path->c_str(), &existing) == 0;
  // Only a plain file of the same length is the same blob; a folder or link that happens to
  // report that length is not, and the rename below refuses or replaces it. A present blob that
  // will not flush is replaced by this caller's own flushed copy of the same bytes.
  const bool same = present == PresentBlob::trusted && occupied && S_ISREG(existing.st_mode) &&
                    static_cast<std::uint64_t>(existing.st_size) == size;
  if (same && (!sync || flush_present_blob(*path)))
    return StoredBlob{std::move(hash), size, false, false};

  if (auto ok = prepare_dir(path->parent_path()); !ok) return std::unexpected(ok.error());
  if (auto ok = commit_staged_copy_into(std::move(staged), *path, blobs_dir(backup_folder), sync);
      !ok)
    return std::unexpected(ok.error());
  return StoredBlob{std::move(hash), size, true, occupied && !same};
}

}  // namespace

std::expected<std::optional<StoredBlob>, util::Error> store_blob(const fs::path& file,
                                                                 const fs::path& backup_folder,
                                                                 bool sync) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // A file that is gone was deleted after it was listed: there is nothing to keep. Any other
    // failure (a loop of links, a folder cut off by permissions, a device error) would lose the
    // file's content silently if it passed as "nothing stored", so it is an error.
    if (errno == ENOENT) return std::nullopt;
    return could_not("Could not read", file, util::last_os_error());
  }

  fs::path intake = blob_intake_dir(backup_folder);
  if (auto ok = prepare_dir(intake); !ok) return std::unexpected(ok.error());
  auto staged = create_staged_copy(intake / "pending");
  if (!staged) return std::unexpected(staged.error());

  auto in = File::open_read(file);
  if (!in) return could_not("Could not read", file, in.error());
  auto out = staged->create_file();
  if (!out) return std::unexpected(out.error());

  const std::size_t capacity =
      read_buffer_size(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
  std::span<std::byte> buf(buffer.get(), capacity);
  Blake3 hasher;
  std::uint64_t size = 0;
  for (;;) {
    auto n = in->read(buf);
    if (!n) return could_not("Could not read", file, n.error());
    if (*n == 0) break;
    hasher.update(buf.first(*n));
    if (auto w = out->write_all(buf.first(*n)); !w)
      return could_not("Could not write", staged->temp(), w.error());
    size += *n;
  }
  if (auto closed = out->close(); !closed)
    return could_not("Could not write", staged->temp(), closed.error());

  return place_blob(std::move(*staged), backup_folder, hasher.hex(), size, sync);
}

std::expected<StoredBlob, util::Error> store_staged_as_blob(StagedCopy staged,
                                                            const fs::path& backup_folder,
                                                            bool sync, PresentBlob present) {
  auto hashed = hash_file(staged.temp());
  if (!hashed) return std::unexpected(hashed.error());
  return place_blob(std::move(staged), backup_folder, std::move(hashed->hash), hashed->size, sync,
                    present);
}

void return_moved_copy(const fs::path& blob, const fs::path& copy) {
  (void)::renameat2(AT_FDCWD, blob.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE);
}

namespace {

// The answers of link(2) on a filesystem that cannot give a file a second name.
bool has_no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == ENOSYS;
}

// Whether the file at `path` (`st` its lstat) is the blob `wanted`: the copy's own file, linked
// before, or a plain file holding the bytes that name says.
bool holds_blob(const fs::path& path, const struct stat& st, const struct stat& copy,
                const FileHash& wanted) {
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != wanted.size) return false;
  if (st.st_dev == copy.st_dev && st.st_ino == copy.st_ino) return true;
  auto held = hash_file(path);
  return held && held->hash == wanted.hash;
}

// Flushes the folder that holds `file`, so that its entry for `file` (or its lack of one) is on
// the drive.
std::expected<void, util::Error> flush_folder_of(const fs::path& file) {
  util::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || util::sync_fd(folder.get()) != 0)
    return could_not("Could not write", file, util::last_os_error());
  return {};
}

// A store on another filesystem than the copy (a drive mounted inside the backup folder) takes
// neither a link nor a rename: the bytes are written into the blob, which is flushed, file and
// folder, before the caller may replace the copy.
std::expected<KeptCopy, util::Error> written_and_flushed(const fs::path& copy,
                                                         const fs::path& backup_folder,
                                                         const fs::path& blob) {
  auto stored = store_blob(copy, backup_folder, /*sync=*/true);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored)
    return could_not("Could not read", copy,
                     std::make_error_code(std::errc::no_such_file_or_directory));
  if (auto flushed = flush_folder_of(blob); !flushed) return std::unexpected(flushed.error());
  return KeptCopy{std::move(**stored), KeptBy::written};
}

// A copy renamed into the store has left its name, and its replacement is about to take that
// name. On a filesystem without links the drive may keep the second change and lose the first
// (a FAT-like folder is written where it lies, in no journal), which would leave the version
// nowhere: the blob's folder and the copy's are flushed first, in that order. When the drive
// fails to keep the move, the copy goes back to its name, and the failure stops the replacement.
std::expected<KeptCopy, util::Error> moved_and_flushed(const fs::path& copy, const fs::path& blob,
                                                       StoredBlob kept) {
  auto flushed = flush_folder_of(blob);
  if (flushed) flushed = flush_folder_of(copy);
  if (!flushed) {
    return_moved_copy(blob, copy);
    return std::unexpected(flushed.error());
  }
  return KeptCopy{std::move(kept), KeptBy::move};
}

}  // namespace

std::expected<KeptCopy, util::Error> keep_copy_as_blob(const fs::path& copy,
                                                       const fs::path& backup_folder) {
  struct stat copy_st;
  if (::lstat(copy.c_str(), &copy_st) != 0)
    return could_not("Could not read", copy, util::last_os_error());
  auto hashed = hash_file(copy);
  if (!hashed) return std::unexpected(hashed.error());
  auto path = blob_path(backup_folder, hashed->hash);
  if (!path)
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid, hashed->hash + " is not an address this store can hold"));
  StoredBlob blob{hashed->hash, hashed->size, true, false};

  struct stat existing;
  if (::lstat(path->c_str(), &existing) == 0) {
    if (holds_blob(*path, existing, copy_st, *hashed))
      return KeptCopy{{hashed->hash, hashed->size, false, false}, KeptBy::present};
    // A file of the wrong length or bytes (one whose data a failing drive never kept) stands at
    // the name: it holds nothing the name promises, and the copy's own bytes take its place.
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return could_not("Could not write", *path, ec);
    blob.replaced = true;
  }
  if (auto ok = prepare_dir(path->parent_path()); !ok) return std::unexpected(ok.error());
  // A link or rename that a network or FUSE filesystem carries out and still answers with an
  // error is told by the blob's name leading to the copy's file.
  if (util::link_path(copy, *path) == 0) return KeptCopy{std::move(blob), KeptBy::link};
  const int link_err = errno;
  if (util::leads_to(*path, copy_st)) return KeptCopy{std::move(blob), KeptBy::link};
  if (link_err == EXDEV) return written_and_flushed(copy, backup_folder, *path);
  if (!has_no_hard_links(link_err))
    return could_not("Could not write", *path, std::error_code(link_err, std::system_category()));
  if (util::rename_path(copy, *path) == 0) return moved_and_flushed(copy, *path, std::move(blob));
  const int rename_err = errno;
  if (util::leads_to(*path, copy_st)) return moved_and_flushed(copy, *path, std::move(blob));
  if (rename_err == EXDEV) return written_and_flushed(copy, backup_folder, *path);
  return could_not("Could not write", *path, std::error_code(rename_err, std::system_category()));
}

std::uint64_t sweep_blob_intake(const fs::path& backup_folder, Clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(blob_intake_dir(backup_folder), ec);
  if (ec) return 0;
  std::vector<StagedLeftover> leftovers;
  // Incremented with an error code: the throwing form of directory_iterator is never used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Nothing but the blob store writes here, so a name of the earlier form is a leftover too.
    const std::string name = path.filename().native();
    if (!is_staged_name(name) && !is_earlier_staged_name(name)) continue;
    if (auto time = staged_file_time(path)) leftovers.push_back({path, time});
  }
  return sweep_staged_leftovers(leftovers, now);
}

StoreSize measure(const fs::path& backup_folder) {
  StoreSize total;
  std::error_code ec;
  fs::directory_iterator top(blobs_dir(backup_folder), ec);
  if (ec) return total;
  for (; !ec && top != fs::directory_iterator(); top.increment(ec)) {
    std::error_code inner_ec;
    fs::directory_iterator inner(top->path(), inner_ec);
    for (; !inner_ec && inner != fs::directory_iterator(); inner.increment(inner_ec)) {
      const fs::directory_entry& entry = *inner;
      if (!is_blob_name(entry.path().filename().native())) continue;
      std::error_code entry_ec;
      if (entry.symlink_status(entry_ec).type() != fs::file_type::regular) continue;
      std::uintmax_t size = entry.file_size(entry_ec);
      if (entry_ec) continue;
      ++total.blobs;
      total.bytes += size;
    }
  }
  return total;
}

bool is_unmarked_blob_name(const std::string& name, const BlobNames& named_by_snapshots,
                           const BlobNames& named_by_imports) {
  return !named_by_snapshots.contains(name) && !named_by_imports.contains(name);
}

std::optional<std::string_view> blob_addressed_by(std::string_view stored) {
  constexpr std::size_t kHashLength = 64;
  if (stored.size() < kHashLength) return std::nullopt;
  const std::string_view hash = stored.substr(stored.size() - kHashLength);
  auto path = blob_path(fs::path(), hash);
  if (!path || path->generic_string() != stored) return std::nullopt;
  return hash;
}

bool is_blob_missing(const fs::path& backup_folder, std::string_view hash) {
  auto path = blob_path(backup_folder, hash);
  if (!path) return false;
  struct stat st;
  return ::stat(path->c_str(), &st) != 0;
}

}  // namespace tuckvault::store
