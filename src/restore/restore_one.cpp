#include "restore/restore_one.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "backup/paths.hpp"
#include "restore/restore_points.hpp"
#include "restore/targets.hpp"
#include "state/logging.hpp"
#include "store/manifest.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kModule = "restore";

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

// The copy the backup as it stands holds for a recorded path, found and judged before anything
// is written.
struct LatestCopy {
  std::string stored;
  fs::path path;
  ResolvedName resolved;
  std::optional<std::uint64_t> recorded_size;  // none when the record does not name the file
};

std::expected<LatestCopy, std::string> find_latest_copy(const fs::path& backup_folder,
                                                        std::string_view path,
                                                        const fs::path& destination,
                                                        const RestoreKey& key) {
  if (auto missing = folder_missing(backup_folder)) return std::unexpected(*missing);
  // A record that is missing, locked or damaged does not stop this: the name given is then the
  // name on the drive.
  const store::RecordLookup lookup = store::look_up_record(backup_folder, key.key);
  static const store::ManifestEntries kNoRecord;
  const store::ManifestEntries* found = store::record_entries(lookup);
  const store::ManifestEntries& record = found ? *found : kNoRecord;
  const std::string wanted(path);
  const auto it = record.find(wanted);
  const store::ManifestEntry* entry = it == record.end() ? nullptr : &it->second;
  std::string stored = entry ? backup::entry_name(wanted, *entry) : wanted;

  auto copy = backup::join_inside_folder(backup_folder, stored);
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
  ResolvedName resolved = resolve_stored_name(root, *copy, stored, stored_name_map(record));
  std::optional<std::uint64_t> recorded_size;
  if (entry) recorded_size = entry->size;
  return LatestCopy{std::move(stored), std::move(*copy), std::move(resolved), recorded_size};
}

// Writes the copy at the destination and says what came out.
std::expected<SingleFileRestore, std::string> write_one(const StoredCopy& copy,
                                                        const fs::path& destination,
                                                        const crypto::Key32* key,
                                                        const CopyOutOptions& options) {
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Could not create the folder to restore into: " + ec.message());
  }
  auto decoded = restore_stored_file(copy, destination, key, options);
  if (!decoded) {
    if (decoded.error().plain_copy)
      return std::unexpected("Failed to restore " + copy.path.string() + ": " +
                             decoded.error().text);
    return std::unexpected(std::move(decoded.error().text));
  }
  SingleFileRestore reply;
  reply.written_to = destination.string();
  reply.bytes = size_now(destination);
  reply.was_encrypted = copy.form.encrypted;
  reply.was_compressed = *decoded;
  return reply;
}

std::expected<SingleFileRestore, std::string> write_latest_copy(const LatestCopy& found,
                                                                std::string_view path,
                                                                const fs::path& destination,
                                                                const RestoreKey& key,
                                                                FileAccess access) {
  const ResolvedName& r = found.resolved;
  if (!key.key && r.form.encrypted && !r.left_alone)
    return std::unexpected(no_key_for_encrypted_text(1, key));
  // The backup as it stands: the restored file takes the stored copy's own time.
  const StoredCopy copy{found.path, r.form, r.binding, r.blake3, found.recorded_size};
  CopyOutOptions options;
  options.access = access;
  auto reply = write_one(copy, destination, key.key, options);
  if (!reply) return reply;
  if (found.recorded_size) reply->matches_recorded_size = reply->bytes == *found.recorded_size;
  log::info(kModule, "Restored a single file at the user's request",
            {{"file", std::string(path)},
             {"stored", found.stored},
             {"encrypted", r.form.encrypted},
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
                                                                  std::string_view path,
                                                                  const fs::path& destination,
                                                                  const RestoreKey& key) {
  auto found = find_latest_copy(backup_folder, path, destination, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto refused = check_single_restore_target(backup_folder, found->path, destination))
    return std::unexpected(*refused);
  return write_latest_copy(*found, path, destination, key, FileAccess::usual);
}

std::expected<SingleFileRestore, std::string> copy_out_latest_file(const fs::path& backup_folder,
                                                                   std::string_view path,
                                                                   const fs::path& destination,
                                                                   const RestoreKey& key,
                                                                   FileAccess access) {
  auto found = find_latest_copy(backup_folder, path, destination, key);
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
    return std::unexpected("This point in time has no record of \"" + std::string(path) +
                           "\". Nothing was written.");
  const store::SnapshotEntry& e = it->second;
  // An add-only folder names each copy by its blob in the store, where the backup's own records
  // also lie: that one name is the user's file.
  if (!stored_as_its_blob(e) && is_own_record_name(e.stored))
    return std::unexpected(std::string(kOwnRecord));
  auto copy = find_copy_at_point(backup_folder, e);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto refused = check_single_restore_target(backup_folder, copy->path, destination))
    return std::unexpected(*refused);

  const StoredForm form = stored_form_at_point(path, e);
  if (form.encrypted && !key.key) return std::unexpected(no_key_for_encrypted_text(1, key));
  const StoredCopy stored{copy->path, form, binding_at_point(path, e), e.blob, e.size};
  CopyOutOptions options;
  options.mtime = e.mtime;  // the file as it was then, with the time it had then
  auto reply = write_one(stored, destination, key.key, options);
  if (!reply) return reply;
  reply->matches_recorded_size = reply->bytes == e.size;
  log::info(kModule, "Restored one file as it was at a point in time",
            {{"file", std::string(path)},
             {"stored", e.stored},
             {"taken_at", snapshot.taken_at},
             {"from_the_store", copy->from_store},
             {"encrypted", form.encrypted},
             {"bytes", reply->bytes}});
  return reply;
}

}  // namespace tuckvault::restore
