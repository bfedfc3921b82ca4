#include "store/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/blobs.hpp"
#include "store/file_io.hpp"
#include "store/names.hpp"
#include "store/packing.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/clock.hpp"
#include "util/folders.hpp"
#include "util/posix.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportModule = "migration";
constexpr std::size_t kProblemTextsKept = 20;
constexpr std::size_t kStampLength = 17;

bool is_stamp(std::string_view s) {
  // DDDD-DD-DD_DDDDDD
  for (std::size_t i = 0; i < kStampLength; ++i) {
    bool ok = i == 4 || i == 7 ? s[i] == '-' : i == 10 ? s[i] == '_' : s[i] >= '0' && s[i] <= '9';
    if (!ok) return false;
  }
  return true;
}

// ---- walking ".versions"

struct FolderId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FolderId&) const = default;
};

// Walks the folder with an explicit stack, so depth costs memory rather than call frames, and
// enters every folder at most once, so a link back up the tree cannot loop the walk. The real
// tree is walked first and the folders behind links after it, so a folder reachable both ways is
// always listed under its own path. A link is followed only when what it leads to lies inside
// `fence`: the old folder's copies belong to the backup, and a link to anywhere else would copy
// that place into the store.
void walk_old_version_folder(const fs::path& root, const fs::path& fence,
                             std::vector<OldVersionFile>& out) {
  using Folder = std::pair<fs::path, fs::path>;  // path on disk, path relative to root
  std::set<FolderId> seen;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return;
  seen.insert({st.st_dev, st.st_ino});
  std::vector<Folder> pending{{root, fs::path()}};
  std::vector<Folder> linked;
  for (;;) {
    while (pending.empty() && !linked.empty()) {
      // The smallest relative path first, so the walk does not depend on listing order.
      auto first =
          std::min_element(linked.begin(), linked.end(),
                           [](const Folder& a, const Folder& b) { return a.second < b.second; });
      Folder next = std::move(*first);
      linked.erase(first);
      if (::stat(next.first.c_str(), &st) == 0 && seen.insert({st.st_dev, st.st_ino}).second)
        pending.push_back(std::move(next));
    }
    if (pending.empty()) break;
    auto [folder, relative] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      if (::lstat(path.c_str(), &st) != 0) continue;
      const bool is_link = S_ISLNK(st.st_mode);
      if (is_link) {
        std::error_code link_ec;
        fs::path target = fs::canonical(path, link_ec);
        if (link_ec) continue;  // a link to nothing holds no old version
        if (!lies_inside(target, fence)) {
          state::log::warn(kImportModule,
                           "Passed over a link in the old version folder that leads out of the "
                           "backup folder",
                           {{"path", path}});
          continue;
        }
        if (::stat(path.c_str(), &st) != 0) continue;
      }
      fs::path name = path.filename();
      if (S_ISDIR(st.st_mode)) {
        if (is_link)
          linked.emplace_back(path, relative / name);
        else if (seen.insert({st.st_dev, st.st_ino}).second)
          pending.emplace_back(path, relative / name);
      } else if (S_ISREG(st.st_mode)) {
        // Other kinds (pipes, sockets, devices) hold no old version, and opening a pipe to read
        // it would wait for a writer that never comes.
        if (is_staged_name(name.native())) continue;
        fs::path rel = relative / name;
        // Record text, as the backup's records name the file: a name that is not UTF-8 keeps
        // its versions apart from any other, and they come back under its bytes.
        out.push_back({record_text(rel.native()), std::move(rel)});
      }
    }
  }
}

// The `through` of the newest slice, the point the next step resumes after; none when there is
// no slice or the newest cannot be read. Older slices are never consulted for it.
std::optional<std::string> resume_point(const fs::path& backup_folder) {
  std::string newest;
  std::error_code ec;
  fs::directory_iterator it(migration_dir(backup_folder), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec || type == fs::file_type::directory || type == fs::file_type::symlink) continue;
    std::string name = it->path().filename().native();
    if (is_migration_slice_name(name) && name > newest) newest = std::move(name);
  }
  if (newest.empty()) return std::nullopt;
  auto text = read_whole_file(migration_dir(backup_folder) / newest);
  if (!text) return std::nullopt;
  auto slice = json::read_text<Slice>(*text);
  if (!slice) return std::nullopt;
  return std::move(slice->through);
}

// The step stores its blobs without a flush each; one flush of the whole drive makes them last
// before a slice names them, so a power cut cannot leave a record naming blobs that are gone.
std::expected<void, util::Error> flush_drive_of(const fs::path& backup_folder) {
  util::UniqueFd folder(::open(backup_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || util::sync_drive(folder.get()) != 0) {
    const int err = errno;
    return std::unexpected(
        util::Error::from_errno(err, "The imported versions could not be flushed to the drive of " +
                                         backup_folder.string() + ": " + util::os_error_text(err)));
  }
  return {};
}

std::expected<void, util::Error> write_slice(const fs::path& backup_folder, Clock::time_point now,
                                             std::string_view run_id, const Slice& slice) {
  if (!slice.imported.empty()) {
    if (auto flushed = flush_drive_of(backup_folder); !flushed) return flushed;
  }
  fs::path dir = migration_dir(backup_folder);
  std::error_code ec;
  util::make_private_folders(dir, ec);
  if (ec) {
    return std::unexpected(util::Error::from_error_code(
        ec, "Could not prepare " + dir.string() + ": " + ec.message()));
  }
  // The id part made of hexadecimal digits, as a snapshot name's is: the raw run id's first 8
  // characters would give a name that is no slice's when the id is not a UUID, and a slice that
  // is never found again would leave its versions out of the record.
  fs::path path = dir / migration_slice_name(now, run_id_part(run_id));
  if (auto written = state::write_private_file_atomically(path, json::write_compact(slice)); !written)
    return std::unexpected(written.error().prefixed("Could not write " + path.string() + ": "));
  return {};
}

void merge_finished_import(const fs::path& backup_folder, Clock::time_point now,
                           const crypto::Key32* key) {
  auto merged = write_imported_versions(backup_folder, now, key);
  if (!merged) {
    state::log::warn(kImportModule, "Could not record the finished import",
                     {{"error", merged.error().text()}});
    return;
  }
  state::log::info(kImportModule, "The old version history has been imported",
                   {{"dest", backup_folder}, {"versions", *merged}});
}

}  // namespace

std::string VersionHistoryMigrationPayload::event_json() const {
  return migration_payload_json(*this);
}

std::string migration_payload_json(const VersionHistoryMigrationPayload& payload) {
  return json::write_compact(payload);
}

void write_stopped_field(json::Writer& w, ImportStop stop) {
  w.key("stopped");
  json::Codec<ImportStop>::write(w, stop);
}

bool imported_before(const Imported& a, const Imported& b) {
  return std::tie(a.stored, a.stamp, a.blob) < std::tie(b.stored, b.stamp, b.blob);
}

std::optional<OldVersionName> old_version_name(std::string_view text) {
  if (text.size() < kStampLength + 2) return std::nullopt;
  std::size_t dot = text.size() - kStampLength - 1;
  std::string_view stamp = text.substr(dot + 1);
  if (text[dot] != '.' || !is_stamp(stamp)) return std::nullopt;
  return OldVersionName{text.substr(0, dot), stamp};
}

std::vector<OldVersionFile> list_old_version_files(const fs::path& backup_folder) {
  std::vector<OldVersionFile> files;
  fs::path root = old_versions_dir(backup_folder);
  std::error_code ec;
  fs::path fence = fs::canonical(backup_folder, ec);
  if (ec) return files;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return files;
  if (!lies_inside(real_root, fence)) {
    state::log::warn(kImportModule,
                     "The old version folder is a link that leads out of the backup "
                     "folder; it is not imported",
                     {{"path", root}});
    return files;
  }
  walk_old_version_folder(root, fence, files);
  std::stable_sort(
      files.begin(), files.end(),
      [](const OldVersionFile& a, const OldVersionFile& b) { return a.text < b.text; });
  return files;
}

bool import_is_complete(const fs::path& backup_folder) {
  struct stat st;
  return ::stat(imported_versions_path(backup_folder).c_str(), &st) == 0;
}

std::optional<VersionHistoryMigrationPayload> import_old_versions(
    const fs::path& backup_folder, std::string_view job_id, std::string_view run_id,
    Clock::time_point now, const crypto::Key32* key, const CancelCheck& cancelled,
    const ImportBudget& budget) {
  if (import_is_complete(backup_folder)) return std::nullopt;
  std::vector<OldVersionFile> files = list_old_version_files(backup_folder);
  if (files.empty()) return std::nullopt;

  std::optional<std::string> resume = resume_point(backup_folder);
  std::size_t start = 0;
  if (resume) {
    start = static_cast<std::size_t>(
        std::upper_bound(files.begin(), files.end(), *resume,
                         [](const std::string& r, const OldVersionFile& f) { return r < f.text; }) -
        files.begin());
  }
  const std::uint64_t work = files.size() - start;
  VersionHistoryMigrationPayload payload{std::string(job_id), 0, 0, 0, 0, ImportStop::finished};
  if (work == 0) {
    // Earlier steps handled everything; only their merge is left (or failed last time).
    merge_finished_import(backup_folder, now, key);
    return payload;
  }

  const auto started = util::system_clock().steady_now();
  auto elapsed = [&] {
    return budget.elapsed ? budget.elapsed() : util::system_clock().steady_now() - started;
  };
  const fs::path old_root = old_versions_dir(backup_folder);
  Slice slice;
  slice.through = resume.value_or("");
  std::uint64_t handled = 0;
  for (std::size_t i = start; i < files.size(); ++i) {
    const OldVersionFile& file = files[i];
    if (cancelled && cancelled()) {
      payload.stopped = ImportStop::cancelled;
      break;
    }
    if (slice.bytes >= budget.max_bytes || elapsed() >= budget.max_time) {
      payload.stopped = ImportStop::budget;
      break;
    }
    std::optional<OldVersionName> name = old_version_name(file.text);
    if (name) {
      auto blob = store_blob(old_root / file.relative, backup_folder, /*sync=*/false);
      if (!blob && blob.error().is(util::ErrorCode::out_of_room)) {
        state::log::warn(kImportModule, "Stopping the version import: no room",
                         {{"entry", file.text}, {"error", blob.error().text()}});
        payload.stopped = ImportStop::out_of_room;
        break;  // the next step tries this entry again
      }
      if (!blob) {
        if (slice.problems.size() < kProblemTextsKept)
          slice.problems.push_back(file.text + ": " + blob.error().text());
        state::log::warn(kImportModule, "Could not import one old version",
                         {{"entry", file.text}, {"error", blob.error().text()}});
        ++payload.problems;
      } else if (*blob) {
        ++slice.ingested;
        slice.bytes += (*blob)->size;
        slice.imported.push_back({with_forward_slashes(name->base), std::string(name->stamp),
                                  (*blob)->hash, (*blob)->size});
      }
      // A file that vanished since the listing is passed over without a count.
    }
    slice.through = file.text;
    ++handled;
  }

  payload.ingested = slice.ingested;
  payload.bytes = slice.bytes;
  payload.remaining = work - handled;
  auto written = write_slice(backup_folder, now, run_id, slice);
  if (!written) {
    state::log::warn(kImportModule, "Could not record how far the version import got",
                     {{"error", written.error().text()}});
  }
  if (payload.stopped == ImportStop::finished) {
    if (written) {
      merge_finished_import(backup_folder, now, key);
    } else {
      // Merging now would leave the versions this step stored out of the record, and nothing
      // would name their blobs. Without this step's slice the next step resumes where the last
      // written slice ended, stores them again and records them.
      state::log::warn(kImportModule,
                       "The version import is left unfinished until its progress can be "
                       "recorded",
                       {{"dest", backup_folder}});
    }
  }
  return payload;
}

std::expected<GatheredSlices, fs::path> read_migration_slices(const fs::path& backup_folder) {
  GatheredSlices gathered;
  fs::path dir = migration_dir(backup_folder);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (is_migration_slice_name(name)) names.push_back(std::move(name));
  }
  // In name order, which is the order of the steps, so problem texts keep the order they arose.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path path = dir / name;
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(path);
    auto slice = json::read_text<Slice>(*text);
    if (!slice) return std::unexpected(path);
    std::move(slice->imported.begin(), slice->imported.end(),
              std::back_inserter(gathered.imported));
    std::move(slice->problems.begin(), slice->problems.end(),
              std::back_inserter(gathered.problems));
  }
  return gathered;
}

std::expected<std::uint64_t, util::Error> write_imported_versions(const fs::path& backup_folder,
                                                                  Clock::time_point now,
                                                                  const crypto::Key32* key) {
  auto gathered = read_migration_slices(backup_folder);
  if (!gathered)
    return std::unexpected(
        util::make_error(util::ErrorCode::io, gathered.error().string() + " could not be read"));

  ImportedVersions record;
  record.format = 1;
  record.completed_at = util::rfc3339_utc(now);
  record.problems = std::move(gathered->problems);
  record.versions = std::move(gathered->imported);
  // The size breaks ties only so that equal entries end up side by side for unique().
  std::sort(record.versions.begin(), record.versions.end(),
            [](const Imported& a, const Imported& b) {
              return imported_before(a, b) || (!imported_before(b, a) && a.bytes < b.bytes);
            });
  record.versions.erase(std::unique(record.versions.begin(), record.versions.end()),
                        record.versions.end());

  auto packed = pack_record(json::write_compact(record));
  if (!packed)
    return std::unexpected(util::make_error(
        util::ErrorCode::io, "Could not pack the imported history: " + packed.error()));
  if (key) {
    auto sealed = crypto::seal_bytes(*packed, crypto::labels::IMPORTED_VERSIONS, *key);
    if (!sealed)
      return std::unexpected(util::make_error(util::ErrorCode::io, std::move(sealed.error())));
    packed = std::move(*sealed);
  }
  fs::path path = imported_versions_path(backup_folder);
  if (auto written = state::write_private_file_atomically(path, std::span<const std::uint8_t>(*packed));
      !written)
    return std::unexpected(written.error().prefixed("Could not write " + path.string() + ": "));
  // The slices go only once the record is known to read back whole.
  auto reread = read_imported_versions(backup_folder, key);
  if (!reread) return std::unexpected(reread.error());

  fs::path dir = migration_dir(backup_folder);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    state::log::warn(kImportModule,
                     "The imported history was recorded but the working files could not be removed",
                     {{"path", dir}, {"error", ec.message()}});
  }
  return reread->versions.size();
}

std::expected<ImportedVersions, util::Error> read_imported_versions(const fs::path& backup_folder,
                                                                    const crypto::Key32* key) {
  fs::path path = imported_versions_path(backup_folder);
  auto bytes = read_whole_file(path);
  if (!bytes) {
    return std::unexpected(util::Error::from_error_code(
        bytes.error(), "Could not read " + path.string() + ": " + bytes.error().message()));
  }
  auto content =
      crypto::open_store_content(path, std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                 crypto::labels::IMPORTED_VERSIONS, key);
  if (!content)
    return std::unexpected(crypto::store_content_error(key, std::move(content.error())));
  auto text = unpack_record(*content);
  if (!text)
    return std::unexpected(util::make_error(util::ErrorCode::corrupt,
                                            path.string() + " is not readable: " + text.error()));
  auto record = json::read_text<ImportedVersions>(*text);
  if (!record) {
    return std::unexpected(
        util::make_error(util::ErrorCode::corrupt,
                         path.string() + " is not an import record: " + record.error().message));
  }
  return std::move(*record);
}

}  // namespace tuckvault::store
