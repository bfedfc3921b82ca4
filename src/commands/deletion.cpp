#include "commands/deletion.hpp"

#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "restore/deletion.hpp"
#include "runs/claims.hpp"
#include "settings/blank.hpp"
#include "state/history.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"
#include "store/manifest.hpp"

namespace tuckvault::commands {

namespace {

// A step that breaks may have deleted files already, so its sentence does not say that nothing
// has been changed.
std::string unfinished_deletion(std::string_view reason) {
  return "Deleting the backup files did not finish: " + std::string(reason);
}

restore::DeletionReport decided_here(restore::DeletionOutcome outcome,
                                     std::optional<std::string> destination) {
  restore::DeletionReport report;
  report.outcome = outcome;
  report.destination = std::move(destination);
  return report;
}

const store::ManifestEntries* entries_of(const store::RecordLookup& record) {
  if (const auto* plain = std::get_if<store::PlainRecord>(&record)) return &plain->entries;
  if (const auto* sealed = std::get_if<store::SealedRecord>(&record)) return &sealed->entries;
  return nullptr;
}

// The stored names the job's runs into this folder kept of copies their record stopped naming. A
// history that cannot be found gives none: those copies are then counted as left behind.
std::vector<std::string> names_the_history_keeps(std::string_view job_id,
                                                 const std::string& folder) {
  auto path = state::history_file_path();
  if (!path) {
    state::log::warn("deletion", "Could not read the run history for the copies it names",
                     {{"error", path.error().text()}});
    return {};
  }
  std::vector<std::string> names;
  for (const state::BackupRecord& record : state::load_history(*path).records)
    if (record.job_id == job_id && restore::same_path_text(record.destination_path, folder))
      names.insert(names.end(), record.copied_files.begin(), record.copied_files.end());
  return names;
}

// Inside the folder: nothing when the record lists a file without the name a compressing or
// encrypting job stored it under (the files on the drive cannot be matched to it), else what the
// deletion reports.
restore::DeletionReport delete_in_folder(std::string_view job_id, const std::string& folder,
                                         bool compression, bool encryption_enabled,
                                         const crypto::Key32* key) {
  {
    const store::RecordLookup record = store::look_up_record(folder, key);
    const store::ManifestEntries* entries = entries_of(record);
    if (entries && restore::stored_under_other_names(*entries, compression, encryption_enabled))
      return decided_here(restore::DeletionOutcome::stored_under_other_names, folder);
  }
  return restore::delete_backup_files_in_destination(folder, key,
                                                     names_the_history_keeps(job_id, folder));
}

}  // namespace

runs::Task<Reply> delete_backup_files(const Context& cx, std::string job_id) {
  auto found = find_single_folder_job(job_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const settings::BackupJob job = std::move(*found);
  const std::string folder = job.destination_path.value_or("");

  // The claim comes before every other test, so a busy job is refused even without a folder.
  std::stop_source cancel;
  auto claim = runs::claim_folder(cx.app.backup_state(), runs::ClaimKind::Delete, job.id, job.name,
                                  job.destination_path, std::move(cancel));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  std::optional<runs::FolderClaim> held(std::move(*claim));

  if (settings::is_blank(folder))
    co_return reply_json(decided_here(restore::DeletionOutcome::no_destination, std::nullopt));

  // One folder keeps one record, which cannot tell whose files are whose.
  auto look_for_sharer = runs::run_blocking([job_id, folder] {
    return restore::find_job_sharing_destination(state::load_config().jobs, job_id, folder);
  });
  auto sharer = co_await std::move(look_for_sharer);
  if (!sharer) co_return std::unexpected(unfinished_deletion(sharer.error().reason));
  if (*sharer) {
    restore::DeletionReport report =
        decided_here(restore::DeletionOutcome::shared_destination, folder);
    report.shared_with = std::move(**sharer);
    co_return reply_json(report);
  }

  // Without the key a sealed record reads as locked, and the deletion says so in its report.
  auto fetch = key_or_none(cx.app, folder);
  std::optional<crypto::Key32> key = co_await std::move(fetch);

  auto deletion = runs::run_blocking([job_id = job.id, folder, compression = job.compression,
                                      encryption_enabled = job.encryption_enabled,
                                      key = std::move(key)]() mutable {
    restore::DeletionReport report =
        delete_in_folder(job_id, folder, compression, encryption_enabled, key ? &*key : nullptr);
    key.reset();
    return report;
  });
  auto deleted = co_await std::move(deletion);
  held.reset();
  if (!deleted) co_return std::unexpected(unfinished_deletion(deleted.error().reason));
  co_return reply_json(*deleted);
}

}  // namespace tuckvault::commands
