// BackupRun: the description of one backup run, built by its caller from the job's settings and
// the facts of this run (who started it, the key it fetched, the layout it found), and what a
// finished run hands back: its RunOutcome for the history, or for the larger run it is one
// source of, and its BackupResult.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "crypto/secret.hpp"
#include "settings/cloud_records.hpp"
#include "settings/job.hpp"
#include "settings/options.hpp"
#include "store/paths.hpp"
#include "store/tree.hpp"

namespace tuckvault::backup {

// The repository key the caller's key fetch gave: held, absent, or the sentence that says why
// it could not be had.
struct HeldKey {
  crypto::Key32 key;
  crypto::KeyId id{};
};
struct KeyProblem {
  std::string text;
};
using RunKey = std::variant<std::monostate, HeldKey, KeyProblem>;

inline const HeldKey* held_key(const RunKey& key) { return std::get_if<HeldKey>(&key); }

// What a finished run hands to the history.
struct RunOutcome {
  std::optional<std::uint64_t> files_verified;  // only when the job reads copies back
  std::string status;                       // "success", "partial_failure", "failed" or "cancelled"
  std::vector<std::string> error_messages;  // at most 10, in the order they happened
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t bytes_copied = 0;
  std::uint64_t errors_count = 0;
  std::uint64_t cloud_files_uploaded = 0;
  // Copies the run left in the backup folder that its record no longer names: its history
  // record keeps them as the backup's own.
  std::vector<std::string> copies_left;
  // Files and folders of the source the run could not back up (unreadable, gone while it ran):
  // how many, and the first of them by path below the source, a folder's ending in "/".
  std::uint64_t files_not_backed_up = 0;
  std::vector<std::string> not_backed_up;
  bool operator==(const RunOutcome&) const = default;
};

// One source of a run of a job with several sources: the source's name and the slot into which
// its run puts its outcome instead of writing a history record. The slot is shared between the
// driver and the per-source run.
struct OutcomeSlot {
  std::mutex mutex;
  std::optional<RunOutcome> outcome;
};
struct RunHandle {
  std::string source_name;
  std::shared_ptr<OutcomeSlot> slot;
};

RunHandle new_run_handle(std::string source_name);
// Takes the outcome out of the slot (none when the run put none there).
std::optional<RunOutcome> take_outcome(const RunHandle& handle);

struct BackupRun {
  std::string job_id;
  std::string job_name;
  std::string source_path;  // the folder (or single file) to back up
  std::vector<std::string> exclusion_patterns;
  std::string backup_type;  // the trigger: "manual", "auto" or "scheduled"
  std::vector<settings::CloudDestination> cloud_destinations;
  std::optional<std::string> destination_path;  // none: the job copies to the cloud only
  std::optional<std::string> destination_uuid;
  RunKey key;
  std::optional<std::string> key_file_note;  // a problem with the key file the key fetch found
  std::optional<RunHandle> part_of;          // set for one source of a larger run
  settings::ChangeDetection change_detection;
  // `enabled`: replaced copies and snapshots are kept; the keep counts drive thinning.
  settings::VersioningSettings versioning;
  bool compression = false;
  bool encryption_enabled = false;
  bool name_encryption = false;
  bool append_only = false;
  bool verify_after_backup = false;
  // The backup folder's recorded layout as the caller read it: true for add-only ("log"); none
  // when it found no descriptor or the job has no backup folder.
  std::optional<bool> recorded_layout;
  // A person started the run and is presumed to be watching; decides only whether the run may
  // wait for an answer to a ransomware warning.
  bool attended = false;
  // One source of a larger run: whether its walk may follow into other drives mounted inside
  // the folder, and the owner and mode its staging recorded for each file (shared with the
  // staging, not copied). A run of its own carries false and none.
  bool other_filesystems = false;
  std::shared_ptr<const store::UnixMetaMap> recorded_meta;

  bool standalone() const { return !part_of.has_value(); }
  // The layout in force: add-only when the folder says so, else when the job asks for it.
  bool add_only() const { return recorded_layout.value_or(append_only); }
  bool any_cloud_enabled() const;
};

// A copy of the run, its key included (a key wipes itself and so is copied on purpose only):
// the runs of a job's sources are each made from the job's run.
BackupRun copy_run(const BackupRun& run);

// The run of `job` the way its caller fills it in, without the facts only the caller knows
// (key file note, recorded layout, part_of), which stay at their defaults.
BackupRun backup_run_for_job(const settings::BackupJob& job, std::string backup_type, RunKey key,
                             bool attended);

// The value of a run that was not refused.
struct BackupResult {
  enum class Kind {
    Completed,            // no errors
    CompletedWithErrors,  // errors, and at least one file copied into the backup folder
    NothingCopied,        // errors, and no file copied into the backup folder
    Cancelled,            // cancelled, or the ransomware question not answered "proceed"
  };
  Kind kind = Kind::Completed;
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors = 0;
  // NothingCopied: the error count, then " errors, no files backed up".
  std::string text;
  // Files and folders of the source the run could not back up; none of them is an error.
  std::uint64_t files_not_backed_up = 0;
  bool operator==(const BackupResult&) const = default;
};

}  // namespace tuckvault::backup
