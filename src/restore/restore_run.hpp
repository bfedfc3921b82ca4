// run_restore: one restore of a backup folder into a target folder, either the backup as it
// stands (every file the folder holds now) or one point in time (a snapshot of the version
// store), under a conflict rule.
//
// In order: the checks that refuse a restore before anything is written (backup folder missing,
// target folder cannot be made, exclusions that do not compile, encrypted files and no key);
// the listing, complete before the first write; the files one by one; the recorded folders and
// links; the end event. Events: "restore-progress" after each file decided, "restore-complete"
// at the end, "restore-cancelled" when stopped.
//
// Every file, plain copies included, is written into a staged file beside its destination and
// renamed over it only when complete and its copy's bytes hash to what the record or the point in
// time recorded, so a restore that breaks off (a full disk, a read error, a killed process) or
// meets a copy damaged on the drive leaves the user's existing file whole. A file the record names
// whose copy is missing, or is a link, a pipe or a device, is an error of the run. A destination
// below a link standing inside the target is refused, and the rename replaces a link at the
// destination itself rather than writing through it. Each restored file gets the time its source
// had when it was backed up: the recorded seconds at a point in time; as it stands, the recorded
// seconds for a decrypted or decoded copy the record names that comes out as long as the
// recorded file, else the stored copy's own time (a plain copy's is its source's).
//
// As it stands, a copy that the record, when it reads, does not name is left out: a run that
// failed before recording it may have left it part written. When the record cannot be read,
// every copy comes back as it was found, and the run, which could check none of them, ends with
// errors and a message that names them.
//
// An add-only folder, whose copies are blobs named by their hashes, is restored as it stands by
// the job's newest point in time.
//
// The run blocks its caller's thread from start to end. The files are read, decoded and written
// into their staged copies side by side on the context's blocking executor, a few files ahead of
// the one being finished; each is put in place, counted and reported on the caller's thread in
// the listing's order, so the events, counts and messages are those of a run that takes the
// files one by one. Its events go to the context's sink; the context's cancellation is tested
// before each file (the staged copies of files not yet put in place are then deleted), and the
// run hands its thread back at the context's yield point after each progress event. The context
// only has to outlive the call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "restore/restore_one.hpp"
#include "restore/targets.hpp"
#include "state/operation.hpp"
#include "store/snapshots.hpp"
#include "util/json/record.hpp"

namespace tuckvault::restore {

// What the restore command hands the run.
struct RestoreRequest {
  std::string job_id;
  std::string job_name;
  std::string backup_folder;
  std::string restore_target;
  std::vector<std::string> exclusion_patterns;
  std::optional<std::string> only_under;  // "/" form; none: everything
  RestoreKey key;
  ConflictMode conflict = ConflictMode::skip_newer;
};

// How a run that got past its checks ended.
struct RestoreOutcome {
  enum class Kind { Succeeded, Cancelled, CompletedWithErrors };
  Kind kind = Kind::Succeeded;
  std::uint64_t files_restored = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
};

// A restore refused before its files: the sentence says why, and that nothing but the target
// folder was made.
struct RestoreError {
  std::string sentence;
  const std::string& text() const { return sentence; }
};

struct RestoreCompletePayload {
  static constexpr std::string_view kEvent = "restore-complete";
  std::string job_id;
  std::string status;  // "success", or "partial_failure" when errors were counted
  std::uint64_t files_restored = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t errors_count = 0;
  std::vector<std::string> error_messages;
  std::uint64_t symlinks_restored = 0;
  std::uint64_t folders_restored = 0;
  std::uint64_t ownership_not_applied_count = 0;
  std::vector<std::string> ownership_not_applied;  // the first 200
};

// "restore-cancelled" carries the bare job id.
struct RestoreCancelledPayload {
  static constexpr std::string_view kEvent = "restore-cancelled";
  std::string job_id;
  std::string event_json() const { return json::write_compact(job_id); }
};

// `point` none: the backup as it stands.
[[nodiscard]] std::expected<RestoreOutcome, RestoreError> run_restore(const state::OperationContext& ctx,
                                                        const store::Snapshot* point,
                                                        const RestoreRequest& request);

}  // namespace tuckvault::restore

namespace tuckvault::json {

template <>
struct Record<restore::RestoreCompletePayload> {
  using R = restore::RestoreCompletePayload;
  static constexpr std::string_view name = "RestoreCompletePayload";
  static constexpr auto fields = std::tuple{
      field("jobId", &R::job_id).required(),
      field("status", &R::status).required(),
      field("filesRestored", &R::files_restored).required(),
      field("filesSkipped", &R::files_skipped).required(),
      field("errorsCount", &R::errors_count).required(),
      field("errorMessages", &R::error_messages).required(),
      field("symlinksRestored", &R::symlinks_restored).required(),
      field("foldersRestored", &R::folders_restored).required(),
      field("ownershipNotAppliedCount", &R::ownership_not_applied_count).required(),
      field("ownershipNotApplied", &R::ownership_not_applied).required(),
  };
};

}  // namespace tuckvault::json
