// Folder claims: the registry of runs in progress that keeps backups, restores, checks and
// deletions of one backup folder from colliding.
//
// Every such run first asks claim_folder. The answer is a FolderClaim, a guard that holds the
// job and its folder until it is destroyed, or a refusal that starts with kBusyMarker ("busy: "),
// by which the window and the queue worker tell a decline from a failure. Destroying the claim —
// however the run ended, an exception included — removes its entry and then, with the lock
// released, wakes the queue dispatcher, so runs handed back because of it are tried again at
// once. While an update installs, every claim is refused.
//
// Two folders are one when their keys are equal: backslashes made "/", trailing "/" dropped,
// lower-cased, so "/mnt/B/" and "/mnt/b" are one folder. Checks register no folder and never
// stand in another job's way.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runs/poison_lock.hpp"
#include "runs/runtime.hpp"
#include "settings/job.hpp"

namespace tuckvault::runs {

enum class ClaimKind { Backup, Restore, Verify, Delete };

// "Backup", "Restore", "Verify", "Delete".
std::string_view claim_kind_log_name(ClaimKind kind);

inline constexpr std::string_view kBusyMarker = "busy: ";

struct RunEntry {
  std::string job_id;
  std::string job_name;
  std::optional<std::string> folder_key;  // none for checks and claims without a folder
  std::stop_source cancel;                // triggering it asks the run to stop at its next check
  ClaimKind kind;
};

struct RunRegistry {
  std::map<std::uint64_t, RunEntry> runs;  // by claim id, in the order claimed
  std::uint64_t claim_counter = 0;         // the last id given; ids are never reused
  bool installing_update = false;
};

class BackupState {
 public:
  using Guard = PoisonLock<RunRegistry>::Guard;

  explicit BackupState(std::shared_ptr<WakeSignal> wake);

  // lock_backup_state: a holder that failed inside leaves the lock marked, and every later taker
  // logs "Backup state lock was poisoned by an earlier panic; recovering" and carries on.
  Guard lock() { return registry_.lock(); }
  WakeSignal& wake() const { return *wake_; }

 private:
  std::shared_ptr<WakeSignal> wake_;
  PoisonLock<RunRegistry> registry_;
};

// Holds one entry of the registry; destroying it is release_folder_claim.
class FolderClaim {
 public:
  FolderClaim(std::shared_ptr<BackupState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  FolderClaim(FolderClaim&& other) noexcept;
  FolderClaim& operator=(FolderClaim&& other) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim() { release(); }

  std::uint64_t id() const { return id_; }

 private:
  void release() noexcept;
  std::shared_ptr<BackupState> state_;
  std::uint64_t id_ = 0;
};

// The folder's comparison key.
std::string folder_key(std::string_view folder);

// The decision and the registration in one holding of the lock. On refusal nothing is
// registered, `cancel` is dropped, and the warning "Refused to start a run" is logged.
[[nodiscard]] std::expected<FolderClaim, std::string> claim_folder(const std::shared_ptr<BackupState>& state,
                                                     ClaimKind kind, std::string_view job_id,
                                                     std::string_view job_name,
                                                     std::optional<std::string_view> folder,
                                                     std::stop_source cancel);

// A check of the job: kind Verify, the job's id and name, no folder.
[[nodiscard]] std::expected<FolderClaim, std::string> claim_folder_for_check(
    const std::shared_ptr<BackupState>& state, const settings::BackupJob& job,
    std::stop_source cancel);

// The installing-update mark, held while an update installs; destroying it is
// clear_update_in_progress (no wake-up: refused runs are tried at the dispatcher's next look).
class UpdateInProgress {
 public:
  explicit UpdateInProgress(std::shared_ptr<BackupState> state) : state_(std::move(state)) {}
  UpdateInProgress(UpdateInProgress&&) noexcept = default;
  UpdateInProgress& operator=(UpdateInProgress&&) = delete;
  UpdateInProgress(const UpdateInProgress&) = delete;
  ~UpdateInProgress();

 private:
  std::shared_ptr<BackupState> state_;
};

// Sets the mark when no run is registered and none is being installed; none otherwise. (The
// caller has already seen that nothing waits in the queue, with the queue's lock released.)
std::optional<UpdateInProgress> mark_update_in_progress(const std::shared_ptr<BackupState>& state);

// Cancelling is cooperative: these only set the flags of registered runs, under the lock, and
// each run stops where it next looks at its flag. A flag once set stays set.
//
// The first registered run of the job (ids compared byte for byte) of this kind; false when
// there is none.
bool cancel_run_of_job(BackupState& state, std::string_view job_id, ClaimKind kind);
// Every registered run, whatever its kind and job; gives how many there were.
std::size_t cancel_every_run(BackupState& state);

// "Name (Kind)" of every registered run, sorted as text: how the quit names what it cuts off.
std::vector<std::string> registered_runs(BackupState& state);

}  // namespace tuckvault::runs
