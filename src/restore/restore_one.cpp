#include "restore/restore_one.hpp"

#include <sys/stat.h>

#include "backup/paths.hpp"
#include "restore/copy_out.hpp"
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

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t size_now(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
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
  if (auto missing = folder_missing(backup_folder)) return std::unexpected(*missing);
  // The refusals that need the stored copy's place come before anything is written; the copy-out
  // itself repeats the record look-up, which reads only.
  const store::RecordLookup lookup = store::look_up_record(backup_folder, key.key);
  const store::ManifestEntries* record = store::record_entries(lookup);
  const std::string wanted(path);
  const store::ManifestEntry* entry = nullptr;
  if (record) {
    if (auto it = record->find(wanted); it != record->end()) entry = &it->second;
  }
  const std::string stored = entry ? backup::entry_name(wanted, *entry) : wanted;
  auto copy = backup::join_inside_folder(backup_folder, stored);
  if (!copy)
    return std::unexpected("TuckVault will not follow \"" + stored +
                           "\" as a name inside this backup, so it cannot restore that file. "
                           "Nothing was written.");
  if (is_own_record_name(stored)) return std::unexpected(std::string(kOwnRecord));
  if (!is_regular(*copy))
    return std::unexpected(
        "This backup does not hold a copy of that file any more. TuckVault "
        "looked for it at " +
        copy->string() + ". Nothing was written.");
  if (auto refused = check_single_restore_target(backup_folder, *copy, destination))
    return std::unexpected(*refused);
  if (!key.key) {
    const bool encrypted =
        entry ? stored_form_of(wanted, *entry).encrypted : header_says_encrypted(*copy);
    if (encrypted) return std::unexpected(no_key_for_encrypted_text(1, key));
  }
  return copy_out_latest_file(backup_folder, path, destination, key.key);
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
  if (is_own_record_name(e.stored)) return std::unexpected(std::string(kOwnRecord));
  auto copy = find_copy_at_point(backup_folder, e);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto refused = check_single_restore_target(backup_folder, copy->path, destination))
    return std::unexpected(*refused);

  store::ManifestEntry as_recorded;
  as_recorded.stored = e.stored;
  as_recorded.enc = e.enc;
  as_recorded.bound_to_stored = e.bound_to_stored;
  const StoredForm form = stored_form_of(path, as_recorded);
  const std::string binding = binding_of(path, as_recorded);
  if (form.encrypted && !key.key) return std::unexpected(no_key_for_encrypted_text(1, key));

  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Could not create the folder to restore into: " + ec.message());
  }
  auto written = form.encrypted || form.compressed
                     ? restore_stored_file(copy->path, destination, key.key, binding,
                                           form.encrypted, form.compressed)
                     : copy_plain_file(copy->path, destination);
  if (!written) return std::unexpected(std::move(written.error()));

  SingleFileRestore reply;
  reply.written_to = destination.string();
  reply.bytes = size_now(destination);
  reply.was_encrypted = form.encrypted;
  reply.was_compressed = form.compressed;
  reply.matches_recorded_size = reply.bytes == e.size;
  log::info(kModule, "Restored one file as it was at a point in time",
            {{"file", std::string(path)},
             {"stored", e.stored},
             {"taken_at", snapshot.taken_at},
             {"from_the_store", copy->from_store},
             {"encrypted", form.encrypted},
             {"bytes", reply.bytes}});
  return reply;
}

}  // namespace tuckvault::restore
