/*
 * Fills a run's description from a job's settings, duplicates one with its key, and hands outcomes
 * over through a mutex-guarded slot. Both builders assign field by field, so a field added to
 * BackupRun keeps its default in their results until it is assigned in each.
 */
#include "backup/backup_run.hpp"

#include <algorithm>

namespace tuckvault::backup {

RunHandle new_run_handle(std::string source_name) {
  return RunHandle{std::move(source_name), std::make_shared<OutcomeSlot>()};
}

std::optional<RunOutcome> take_outcome(const RunHandle& handle) {
  // The handle needs a slot, as new_run_handle gives it; a default-made one holds a null pointer.
  // The exchange empties the slot under the lock, so a second take gives none.
  std::lock_guard lock(handle.slot->mutex);
  return std::exchange(handle.slot->outcome, std::nullopt);
}

// False for an empty list as well as for one whose destinations are all switched off.
bool BackupRun::any_cloud_enabled() const {
  return std::any_of(cloud_destinations.begin(), cloud_destinations.end(),
                     [](const settings::CloudDestination& d) { return d.enabled; });
}

BackupRun backup_run_for_job(const settings::BackupJob& job, std::string backup_type, RunKey key,
                             bool attended) {
  BackupRun run;
  run.job_id = job.id;
  run.job_name = job.name;
  run.source_path = job.source_path;
  run.exclusion_patterns = job.exclusion_patterns;
  run.backup_type = std::move(backup_type);
  run.cloud_destinations = job.cloud_destinations;
  run.destination_path = job.destination_path;
  run.destination_uuid = job.destination_uuid;
  run.key = std::move(key);
  run.change_detection = job.change_detection;
  run.versioning = job.versioning;
  run.compression = job.compression;
  run.encryption_enabled = job.encryption_enabled;
  run.name_encryption = job.name_encryption;
  // Only the job's wish: add_only() lets a recorded layout override it, so true here with a
  // recorded false gives false.
  run.append_only = job.append_only;
  run.verify_after_backup = job.verify_after_backup;
  run.attended = attended;
  return run;
}

BackupRun copy_run(const BackupRun& run) {
  BackupRun out;
  out.job_id = run.job_id;
  out.job_name = run.job_name;
  out.source_path = run.source_path;
  out.exclusion_patterns = run.exclusion_patterns;
  out.backup_type = run.backup_type;
  out.cloud_destinations = run.cloud_destinations;
  out.destination_path = run.destination_path;
  out.destination_uuid = run.destination_uuid;
  // A key's bytes are copied explicitly and a problem's sentence is kept; with neither, the copy's
  // key stays at monostate, meaning absent.
  if (const HeldKey* held = held_key(run.key))
    out.key = HeldKey{crypto::Key32(held->key.bytes()), held->id};
  else if (const auto* problem = std::get_if<KeyProblem>(&run.key))
    out.key = *problem;
  out.key_file_note = run.key_file_note;
  // Copies the pointer to the slot, not the slot, so both runs would report into the same one.
  out.part_of = run.part_of;
  out.change_detection = run.change_detection;
  out.versioning = run.versioning;
  out.compression = run.compression;
  out.encryption_enabled = run.encryption_enabled;
  out.name_encryption = run.name_encryption;
  out.append_only = run.append_only;
  out.verify_after_backup = run.verify_after_backup;
  out.recorded_layout = run.recorded_layout;
  out.attended = run.attended;
  out.other_filesystems = run.other_filesystems;
  out.recorded_meta = run.recorded_meta;
  return out;
}

}  // namespace tuckvault::backup
