#include "restore/restore_one.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "restore/restore_points.hpp"
#include "restore/targets.hpp"
#include "state/logging.hpp"
#include "store/manifest.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/store.hpp"
#include "util/utf8.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kRestoreOneModule = "restore";

constexpr std::string_view kOwnRecord =
    "That file is one of TuckVault's own record files rather than one of yours, so there is "
    "nothing to restore from it. Nothing was written.";

std::optional<std::string> folder_missing(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return std::nullopt;
  return "Backup folder not found: " + folder.string() +
         "\n\nMake sure the backup drive is connected.";
}

std::string will_not_follow(std::string_view stored) {
  return "TuckVault will not follow \"" + std::string(stored) +
         "\" as a name inside this backup, so it cannot restore that file. Nothing was written.";
}

// The file's type at `path` itself, a link not followed; none when nothing can be read there.
std::optional<mode_t> type_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

std::uint64_t size_now(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A copy found and judged before anything is written, with what the reply and the log need.
struct FoundCopy {
  StoredCopy copy;
  std::string stored;      // the name it is stored under, for the log
  bool needs_key = false;  // encrypted, and not a leftover the record restores from elsewhere
  std::optional<std::uint64_t> recorded_size;  // none when the record does not name the file
  std::optional<std::uint64_t> mtime;          // the recorded time; none: the copy's own
  bool mtime_if_recorded_size = false;         // as CopyOutOptions has it
  std::optional<store::UnixMeta> meta;         // the recorded mode and owner
  bool from_store = false;                     // the copy is a blob in the version store
};

// The copy on the drive that the record (or, without one, the name given) points to.
std::expected<FoundCopy, std::string> find_copy_on_drive(const fs::path& backup_folder,
                                                         std::string_view path,
                                                         const fs::path& destination,
                                                         const RestoreKey& key) {
  // A record that is missing, locked or damaged does not stop this: the name given is then the
  // name on the drive.
  const store::RecordLookup lookup = store::look_up_record(backup_folder, key.key);
  static const store::ManifestEntries kNoRecord;
  const store::ManifestEntries* found = store::record_entries(lookup);
  const store::ManifestEntries& record = found ? *found : kNoRecord;
  const std::string wanted(path);
  const auto it = record.find(wanted);
  const store::ManifestEntry* entry = it == record.end() ? nullptr : &it->second;
  std::string stored = entry ? store::entry_name(wanted, *entry) : wanted;

  auto copy = store::join_inside_folder(backup_folder, stored);
  if (!copy) return std::unexpected(will_not_follow(stored));
  if (is_own_record_name(stored)) return std::unexpected(std::string(kOwnRecord));
  const std::optional<mode_t> type = type_at(*copy);
  if (passes_through_symlink(backup_folder, *copy) || type == S_IFLNK)
    return std::unexpected(will_not_follow(stored));
  if (type != S_IFREG)
    return std::unexpected(
        "This backup does not hold a copy of that file any more. TuckVault looked for it at " +
        copy->string() + ". Nothing was written.");

  const fs::path root = destination.has_parent_path() ? destination.parent_path() : destination;
  ResolvedName r = resolve_stored_name(root, *copy, stored, stored_name_map(record));
  FoundCopy out;
  out.needs_key = r.form.encrypted && !r.left_alone;
  if (entry) out.recorded_size = entry->size;
  // The backup as it stands: a decoded copy the record names takes the recorded time when it
  // comes out as long as the recorded file; any other copy keeps its own.
  if (r.recorded) {
    out.mtime = r.recorded->mtime;
    out.mtime_if_recorded_size = true;
  }
  out.meta = r.unix_;
  out.copy =
      StoredCopy{std::move(*copy), r.form, std::move(r.binding),
                 r.blake3 ? std::optional(r.blake3->text()) : std::nullopt, out.recorded_size};
  out.stored = std::move(stored);
  return out;
}

// The copy that held `path` at a point in time whose entry for it is `e`.
std::expected<FoundCopy, std::string> find_copy_of_entry(const fs::path& backup_folder,
                                                         std::string_view path,
                                                         const store::SnapshotEntry& e) {
  // An add-only folder names each copy by its blob in the store, where the backup's own records
  // also lie: that one name is the user's file.
  if (!stored_as_its_blob(e) && is_own_record_name(e.stored))
    return std::unexpected(std::string(kOwnRecord));
  auto copy = find_copy_at_point(backup_folder, e);
  if (!copy) return std::unexpected(std::move(copy.error()));
  FoundCopy out;
  out.copy = StoredCopy{std::move(copy->path), stored_form_at_point(path, e),
                        binding_at_point(path, e), e.blob, e.size};
  out.needs_key = out.copy.form.encrypted;
  out.stored = e.stored;
  out.recorded_size = e.size;
  out.mtime = e.mtime;  // the file as it was then, with the time and mode it had then
  out.meta = e.unix_;
  out.from_store = copy->from_store;
  return out;
}

// An add-only folder keeps its copies as blobs named by their hashes, and only its points in time
// say which file each one is: as it stands, it holds what the job's newest point in time names
// (never an older one in its place).
std::expected<FoundCopy, std::string> find_copy_at_newest_point(const fs::path& backup_folder,
                                                                std::string_view job_id,
                                                                std::string_view path,
                                                                const RestoreKey& key) {
  if (is_own_record_name(path)) return std::unexpected(std::string(kOwnRecord));
  auto newest = store::newest_snapshot_of_job(backup_folder, job_id, key.key);
  if (!newest)
    return std::unexpected(
        "This add-only backup's newest point in time could not be read, so TuckVault cannot "
        "tell which copy holds that file as it stands. " +
        newest.error().text() + " Nothing was written.");
  if (!*newest)
    return std::unexpected(std::string(
        "This add-only backup folder keeps the names of its files in its points in time, and it "
        "holds none of this backup yet, so there is no copy of that file to restore. Nothing was "
        "written."));
  const auto it = (*newest)->files.find(std::string(path));
  if (it == (*newest)->files.end())
    return std::unexpected("The newest point in time of this add-only backup has no record of \"" +
                           util::from_reversible_text(path) +
                           "\", so the backup as it stands holds no copy of it. Nothing was "
                           "written.");
  return find_copy_of_entry(backup_folder, path, it->second);
}

std::expected<FoundCopy, std::string> find_latest_copy(const fs::path& backup_folder,
                                                       std::string_view job_id,
                                                       std::string_view path,
                                                       const fs::path& destination,
                                                       const RestoreKey& key) {
  if (auto missing = folder_missing(backup_folder)) return std::unexpected(*missing);
  // A store record that cannot be read leaves the folder to be read as an ordinary one.
  if (auto layout = store::read_store_layout(backup_folder);
      layout && *layout == store::StoreLayout::log)
    return find_copy_at_newest_point(backup_folder, job_id, path, key);
  return find_copy_on_drive(backup_folder, path, destination, key);
}

// Writes the copy at the destination and says what came out.
std::expected<SingleFileRestore, std::string> write_found(const FoundCopy& found,
                                                          const fs::path& destination,
                                                          const RestoreKey& key,
                                                          FileAccess access) {
  if (!key.key && found.needs_key) return std::unexpected(no_key_for_encrypted_text(1, key));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Could not create the folder to restore into: " + ec.message());
  }
  CopyOutOptions options;
  options.access = access;
  options.mtime = found.mtime;
  options.mtime_if_recorded_size = found.mtime_if_recorded_size;
  if (access == FileAccess::usual) options.meta = found.meta;
  const StoredCopy& copy = found.copy;
  auto prepared = prepare_stored_file(copy, destination, key.key, options);
  const bool owner_given = prepared && prepared->owner_given();
  auto decoded = prepared ? commit_prepared_copy(std::move(*prepared))
                          : std::expected<bool, CopyOutError>(std::unexpected(prepared.error()));
  if (!decoded) {
    if (decoded.error().plain_copy)
      return std::unexpected("Failed to restore " + copy.path.string() + ": " +
                             decoded.error().text);
    return std::unexpected(std::move(decoded.error().text));
  }
  if (!owner_given)
    log::warn(kRestoreOneModule,
              "Restored a single file that could not be given its original owner",
              {{"path", destination}});
  SingleFileRestore reply;
  reply.written_to = destination.string();
  reply.bytes = size_now(destination);
  reply.was_encrypted = copy.form.encrypted;
  reply.was_compressed = *decoded;
  if (found.recorded_size) reply.matches_recorded_size = reply.bytes == *found.recorded_size;
  return reply;
}

std::expected<SingleFileRestore, std::string> write_latest_copy(const FoundCopy& found,
                                                                std::string_view path,
                                                                const fs::path& destination,
                                                                const RestoreKey& key,
                                                                FileAccess access) {
  auto reply = write_found(found, destination, key, access);
  if (!reply) return reply;
  log::info(kRestoreOneModule, "Restored a single file at the user's request",
            {{"file", std::string(path)},
             {"stored", found.stored},
             {"encrypted", found.copy.form.encrypted},
             {"bytes", reply->bytes}});
  return reply;
}

}  // namespace

std::string no_key_for_encrypted_text(std::uint64_t count, const RestoreKey& key) {
  return "This backup holds " + std::to_string(count) + " encrypted " +
         (count == 1 ? "file" : "files") + ", and TuckVault could not get the key that opens " +
         (count == 1 ? "it" : "them") +
         ". Nothing was restored, so nothing in your folder has been changed. " + key.unavailable;
}

std::expected<SingleFileRestore, std::string> restore_latest_file(const fs::path& backup_folder,
                                                                  std::string_view job_id,
                                                                  std::string_view path,
                                                                  const fs::path& destination,
                                                                  const RestoreKey& key) {
  auto found = find_latest_copy(backup_folder, job_id, path, destination, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto refused = check_single_restore_target(backup_folder, found->copy.path, destination))
    return std::unexpected(*refused);
  return write_latest_copy(*found, path, destination, key, FileAccess::usual);
}

std::expected<SingleFileRestore, std::string> copy_out_latest_file(
    const fs::path& backup_folder, std::string_view job_id, std::string_view path,
    const fs::path& destination, const RestoreKey& key, FileAccess access) {
  auto found = find_latest_copy(backup_folder, job_id, path, destination, key);
  if (!found) return std::unexpected(std::move(found.error()));
  return write_latest_copy(*found, path, destination, key, access);
}

std::expected<SingleFileRestore, std::string> restore_file_at_point(const fs::path& backup_folder,
                                                                    const store::Snapshot& snapshot,
                                                                    std::string_view path,
                                                                    const fs::path& destination,
                                                                    const RestoreKey& key) {
  if (auto missing = folder_missing(backup_folder)) return std::unexpected(*missing);
  const auto it = snapshot.files.find(std::string(path));
  if (it == snapshot.files.end())
    return std::unexpected("This point in time has no record of \"" +
                           util::from_reversible_text(path) + "\". Nothing was written.");
  auto found = find_copy_of_entry(backup_folder, path, it->second);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto refused = check_single_restore_target(backup_folder, found->copy.path, destination))
    return std::unexpected(*refused);
  auto reply = write_found(*found, destination, key, FileAccess::usual);
  if (!reply) return reply;
  log::info(kRestoreOneModule, "Restored one file as it was at a point in time",
            {{"file", std::string(path)},
             {"stored", found->stored},
             {"taken_at", snapshot.taken_at},
             {"from_the_store", found->from_store},
             {"encrypted", found->copy.form.encrypted},
             {"bytes", reply->bytes}});
  return reply;
}

}  // namespace tuckvault::restore
