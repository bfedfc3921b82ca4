#include "backup/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/backup_run.hpp"
#include "crypto/filecrypt.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/browse.hpp"
#include "store/hashing.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"
#include "util/clock.hpp"
#include "util/json/text_in.hpp"
#include "util/posix.hpp"
#include "util/work.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kRecordModule = "backup";

// Removes a file; true when it was there and went, false when it was not there.
std::expected<bool, std::error_code> remove_if_present(const fs::path& path) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) return std::unexpected(ec);
  return removed;
}

void sweep_manifest_temps(const fs::path& backup_folder) {
  const auto now = util::system_clock().now();
  std::error_code ec;
  for (fs::directory_iterator it(backup_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_manifest_temp_name(name)) continue;
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A temporary from the future never qualifies; one younger than a minute may be in use.
    if (written > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - written) < kManifestTempAge)
      continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
    if (rm)
      log::warn(kRecordModule, "Could not sweep manifest temp",
                {{"file", name}, {"error", rm.message()}});
    else
      log::info(kRecordModule, "Swept an abandoned manifest temp", {{"file", name}});
  }
}

// Flushes one file or folder to the device; true when it went.
bool sync_path(const fs::path& path, int flags) {
  util::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return false;
  int r;
  do r = ::fsync(fd.get());
  while (r < 0 && errno == EINTR);
  return r == 0;
}

// True when the plain file open at `fd` holds exactly the bytes of `pieces`, one after another.
// Read a megabyte at a time into one buffer: the record can be tens of megabytes.
bool file_holds(int fd, std::span<const std::string> pieces) {
  std::uint64_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t got = ::pread(fd, buffer.data(), std::min(buffer.size(), piece.size()), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      const auto n = static_cast<std::size_t>(got);
      if (piece.substr(0, n) != std::string_view(buffer.data(), n)) return false;
      piece.remove_prefix(n);
      offset += got;
    }
  }
  return true;
}

RecordFileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The record open at `fd` synced again, file and folder; false when that fails.
bool synced_again(int fd, const fs::path& path) {
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r == 0 && sync_path(path.parent_path(), O_RDONLY | O_DIRECTORY);
}

util::UniqueFd open_record(const fs::path& path) {
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

// The record read at the start of the run, still in place as it was read.
bool still_the_record_read(const fs::path& path, const RecordFileStamp& read) {
  const util::UniqueFd fd = open_record(path);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(stamp_of(st) == read))
    return false;
  return synced_again(fd.get(), path);
}

// A run that changed nothing has a record byte for byte the one already in the folder, which
// the run that wrote it synced: writing it again cost a full write and a sync of the whole
// record (23 MB for 100,000 files) to leave the same bytes. It is only synced again, file and
// folder, which costs next to nothing when nothing of it is waiting to be written; if that
// fails, the record is written as usual.
bool record_already_there(const fs::path& path, std::span<const std::string> text) {
  const util::UniqueFd fd = open_record(path);
  return fd.valid() && file_holds(fd.get(), text) && synced_again(fd.get(), path);
}

std::expected<void, std::string> write_readable(const fs::path& backup_folder,
                                                const store::ManifestEntries& record,
                                                util::WorkQueue* lanes,
                                                const RecordFileStamp* read_unchanged) {
  sweep_manifest_temps(backup_folder);
  const fs::path path = store::manifest_path(backup_folder);
  if (read_unchanged && still_the_record_read(path, *read_unchanged)) return {};
  const std::vector<std::string> text = store::manifest_json_pieces(record, lanes);
  if (record_already_there(path, text)) return {};
  std::string last;
  for (int attempt = 1; attempt <= kManifestWriteTries; ++attempt) {
    auto written = state::write_private_file_atomically(path, text);
    if (written) return {};
    last = "could not write " + path.string() + ": " + written.error().text();
    log::warn(kRecordModule, "manifest could not be written; retrying",
              {{"path", path}, {"attempt", attempt}, {"error", written.error().text()}});
    if (attempt < kManifestWriteTries) std::this_thread::sleep_for(kManifestRetryPause);
  }
  return std::unexpected(last);
}

}  // namespace

bool RecordFileStamp::operator==(const RecordFileStamp& other) const {
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
         same(ctime, other.ctime);
}

std::optional<RecordFileStamp> stamp_readable_record(const fs::path& backup_folder) {
  struct stat st {};
  if (::lstat(store::manifest_path(backup_folder).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return stamp_of(st);
}

bool is_manifest_temp_name(std::string_view name) {
  constexpr std::string_view prefix =
      "."
      ".backup-manifest.json"
      ".";
  return name.size() >= 24 && name.size() > prefix.size() && name.starts_with(prefix) &&
         json::is_valid_utf8(name);
}

std::expected<void, std::string> write_backup_manifest(const fs::path& backup_folder,
                                                       const store::ManifestEntries& record,
                                                       const CopySettings& settings,
                                                       util::WorkQueue* lanes,
                                                       const RecordFileStamp* read_unchanged) {
  if (settings.add_only) return {};

  if (settings.key && settings.hide_names) {
    if (auto sealed = store::write_sealed_record(backup_folder, record, settings.key->key,
                                                 settings.key->id, lanes);
        !sealed)
      return std::unexpected(sealed.error().text());
    auto removed = remove_if_present(store::manifest_path(backup_folder));
    if (!removed) {
      return std::unexpected(
          "the record was sealed, and the readable one beside it could not be removed (" +
          removed.error().message() +
          "). It names every file in this backup, which is what sealing the record exists to "
          "prevent.");
    }
    if (*removed)
      log::info(kRecordModule, "Removed the readable record beside the sealed one",
                {{"dest", backup_folder}});
    return {};
  }

  if (auto written = write_readable(backup_folder, record, lanes, read_unchanged); !written)
    return written;
  // A sealed index is read in preference to the readable record whenever it exists, so one left
  // from when names were hidden would hide this record from every later run.
  auto removed = remove_if_present(store::sealed_record_path(backup_folder));
  if (!removed) {
    return std::unexpected(
        "the record was written, and the sealed record from before could not be removed (" +
        removed.error().message() +
        "). Until it is, every backup reads that older record instead of this one.");
  }
  if (*removed)
    log::info(kRecordModule, "Removed the sealed record beside the readable one",
              {{"dest", backup_folder}});
  return {};
}

namespace {

// Whether the copy on the drive holds what the point recorded for its file: a plain file inside
// the folder whose bytes hash to the point's blob, or, for an entry without one, whose length is
// the recorded stored length.
bool copy_holds_entry(const fs::path& backup_folder, const store::ManifestEntry& e) {
  auto copy = store::join_inside_folder(backup_folder, e.stored.value_or(""));
  struct stat st {};
  if (!copy || ::lstat(copy->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (e.blake3) {
    auto hash = store::hash_file_blake3(*copy);
    return hash && *hash == *e.blake3;
  }
  return e.stored_size && *e.stored_size == static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<RebuiltRecord, std::string> rebuild_record_from_point(const fs::path& backup_folder,
                                                                    std::string_view job_id,
                                                                    const crypto::Key32* key) {
  const store::RecordLookup lookup = store::look_up_record(backup_folder, key);
  if (!std::holds_alternative<store::DamagedRecord>(lookup)) {
    if (auto problem = store::record_problem_text(lookup)) return std::unexpected(*problem);
    return std::unexpected(std::string(
        "This backup's record of what it holds reads, so there is nothing to rebuild."));
  }
  // The sealed index, when it is there, is the record; the readable file is then never read.
  const bool sealed = ::access(store::sealed_record_path(backup_folder).c_str(), F_OK) == 0;
  for (const store::SnapshotSummary& row :
       store::list_snapshots_newest_first(backup_folder, job_id, key).rows) {
    auto path = store::snapshot_path(backup_folder, row.id);
    // A point that fails to read whole is passed over for the next older one.
    if (!path || !store::snapshot_reads_whole(*path, key)) continue;
    auto point = store::open_snapshot(*path, key);
    if (!point) continue;
    RebuiltRecord rebuilt{row.id, row.taken_at, 0, 0};
    store::ManifestEntries entries;
    for (auto& [file, entry] : store::index_snapshot_files(*point)) {
      if (copy_holds_entry(backup_folder, entry)) {
        entries.insert_or_assign(file, std::move(entry));
        ++rebuilt.files;
      } else {
        ++rebuilt.left_out;
      }
    }
    std::optional<HeldKey> held;
    CopySettings settings;
    if (key) {
      held.emplace(HeldKey{crypto::Key32(key->bytes()), crypto::derive_key_id(*key)});
      settings.key = &*held;
    }
    settings.hide_names = sealed && key;
    if (auto written = write_backup_manifest(backup_folder, entries, settings); !written)
      return std::unexpected(std::move(written.error()));
    log::warn(kRecordModule, "Rebuilt the record of a backup from its newest whole point in time",
              {{"point", row.id}, {"files", rebuilt.files}, {"left_out", rebuilt.left_out}});
    return rebuilt;
  }
  return std::unexpected(std::string(
      "No point in time of this backup reads whole, so its record cannot be rebuilt from one. "
      "Nothing was changed."));
}

}  // namespace tuckvault::backup
