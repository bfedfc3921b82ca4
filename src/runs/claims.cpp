/*
 * Keeps a registry of running backups, restores, checks and deletes, and decides whether a new run
 * may start beside them. claim_folder normalises the folder, tests the request against the
 * registry and adds an entry under the same lock, then returns a FolderClaim whose release removes
 * that entry and wakes waiters. An update in progress is a flag in the same registry, so runs and
 * an update shut each other out. Cancelling only asks a run to stop; its entry stays until its
 * claim is released.
 */
#include "runs/claims.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "settings/blank.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/json/text_in.hpp"
#include "util/text.hpp"

namespace tuckvault::runs {

namespace log = state::log;

namespace {

constexpr std::string_view kClaimsModule = "claims";

struct KindWords {
  std::string_view log_name;
  std::string_view verb;       // "cannot <verb> …" when this kind is refused
  std::string_view state;      // "… it is already <state>." in the way of the same job
  std::string_view other_job;  // "… is <phrase> the same folder." in another job's way
};

KindWords words(ClaimKind kind) {
  switch (kind) {
    case ClaimKind::Backup:
      return {"Backup", "back up", "backing up", "backing up into"};
    case ClaimKind::Restore:
      return {"Restore", "restore", "being restored", "being restored out of"};
    case ClaimKind::Verify:
      // The last phrase is empty because a check registers no folder key, so it can't be the held
      // run in another job's refusal.
      return {"Verify", "check", "being checked", ""};
    case ClaimKind::Delete:
      return {"Delete", "delete", "being deleted", "having its contents deleted in"};
  }
  return {};
}

using util::in_quotes;

// Whether a run of the same job of kind `held` stands in the way of a new claim of `wanted`.
bool same_job_in_way(ClaimKind wanted, ClaimKind held) {
  // Rows are the wanted kind. A check and a backup or restore of the same job may overlap,
  // whichever came first, but a second check may not. A delete tolerates no other run of its job,
  // and nothing of the job may start while a delete is held.
  switch (wanted) {
    case ClaimKind::Delete:
      return true;
    case ClaimKind::Verify:
      return held == ClaimKind::Verify || held == ClaimKind::Delete;
    case ClaimKind::Backup:
    case ClaimKind::Restore:
      return held != ClaimKind::Verify;
  }
  // Reached only by a value outside the enumeration, which is refused rather than let through.
  return true;
}

// The same for a run of another job on the same folder (checks never get this far).
bool other_job_in_way(ClaimKind wanted, ClaimKind held) {
  // Two jobs may restore out of one folder together, since neither changes it. A backup wanted
  // while another job restores from that folder is still refused.
  if (wanted == ClaimKind::Restore) return held == ClaimKind::Backup || held == ClaimKind::Delete;
  return true;
}

std::string same_job_refusal(ClaimKind wanted, ClaimKind held, std::string_view job_name) {
  // This pair gets its own sentence because it explains the harm. Other pairs are built from the
  // two kinds: a delete wanted during a backup reads "cannot delete ... it is already backing up."
  if (wanted == ClaimKind::Backup && held == ClaimKind::Restore)
    return std::string(kBusyMarker) + in_quotes(job_name) +
           " is being restored right now. Backing it up would copy a half-restored folder over "
           "the backup it is being restored from.";
  return std::string(kBusyMarker) + "cannot " + std::string(words(wanted).verb) + " " +
         in_quotes(job_name) + " right now \u2014 it is already " + std::string(words(held).state) +
         ".";
}

std::string other_job_refusal(ClaimKind wanted, const RunEntry& held) {
  std::string_view reason;
  if (held.kind == ClaimKind::Restore)
    reason = "Changing it now would take files out from under a restore that is putting them back.";
  else if (wanted == ClaimKind::Restore)
    reason =
        "Restoring out of a folder that is being changed underneath would put half-copied files "
        "back.";
  else
    reason = "Two jobs changing one folder at once would corrupt the file list they share.";
  return std::string(kBusyMarker) + in_quotes(held.job_name) + " is " +
         std::string(words(held.kind).other_job) + " the same folder. " + std::string(reason);
}

// Must run with the registry locked. The order decides which reason is reported: the update first,
// then the same job, which needs no folder, then other jobs on the folder.
std::optional<std::string> refusal(const RunRegistry& registry, ClaimKind kind,
                                   std::string_view job_id, std::string_view job_name,
                                   const std::optional<std::string>& key) {
  if (registry.installing_update)
    return std::string(kBusyMarker) +
           "TuckVault is installing an update, which restarts it. Backups will start again once "
           "it has.";
  for (const auto& [id, entry] : registry.runs)
    if (entry.job_id == job_id && same_job_in_way(kind, entry.kind))
      return same_job_refusal(kind, entry.kind, job_name);
  // Without a key there is no folder to compare, as with a check or a blank folder, so only the
  // first two tests apply.
  if (!key) return std::nullopt;
  for (const auto& [id, entry] : registry.runs)
    if (entry.job_id != job_id && entry.folder_key == key && other_job_in_way(kind, entry.kind))
      return other_job_refusal(kind, entry);
  return std::nullopt;
}

}  // namespace

std::string_view claim_kind_log_name(ClaimKind kind) { return words(kind).log_name; }

BackupState::BackupState(std::shared_ptr<WakeSignal> wake)
    : wake_(std::move(wake)), registry_([] {
        log::error(kClaimsModule, "Backup state lock was poisoned by an earlier panic; recovering");
      }) {}

FolderClaim::FolderClaim(FolderClaim&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
  // Releasing before taking over drops the claim held so far; without the self test, assigning a
  // claim to itself would end its own run's entry.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void FolderClaim::release() noexcept {
  if (!state_) return;
  try {
    state_->lock()->runs.erase(id_);
  } catch (...) {
    // Only the poisoned-lock log line can throw here; the entry must still go.
  }
  // Notified after the erase statement has let go of the lock, so a woken waiter finds the entry
  // gone. Resetting the state then makes a second release do nothing.
  state_->wake().notify();
  state_.reset();
}

// Two spellings are one folder when their keys are equal: "/Mnt/Backup" and "/mnt/backup" both
// give "/mnt/backup".
std::string folder_key(std::string_view folder) {
  std::string key = state::to_forward_slashes(folder);
  // A path of slashes alone becomes the empty key. That still counts as a key, so two jobs on the
  // root folder collide.
  if (!key.empty() && key.find_last_not_of('/') == std::string::npos) key.clear();
  // g_utf8_strdown requires valid UTF-8. Other names get only A to Z lowered, with every other
  // byte kept as it is.
  if (json::is_valid_utf8(key)) {
    // Full Unicode lower-casing, as the folder names on a case-folding drive compare.
    gchar* lower = g_utf8_strdown(key.data(), static_cast<gssize>(key.size()));
    key = lower;
    g_free(lower);
  } else {
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
  }
  return key;
}

std::expected<FolderClaim, std::string> claim_folder(const std::shared_ptr<BackupState>& state,
                                                     ClaimKind kind, std::string_view job_id,
                                                     std::string_view job_name,
                                                     std::optional<std::string_view> folder,
                                                     std::stop_source cancel) {
  std::optional<std::string> key;
  // A check drops its folder even when one is passed, so it neither blocks nor is blocked by other
  // jobs' runs.
  if (kind != ClaimKind::Verify && folder && !settings::is_blank(*folder))
    key = folder_key(*folder);
  std::optional<std::string> refused;
  std::uint64_t id = 0;
  {
    // The test and the insertion share one lock; otherwise two callers could both find the folder
    // free and both register. Logging waits until the lock is released.
    auto registry = state->lock();
    refused = refusal(*registry, kind, job_id, job_name, key);
    if (!refused) {
      id = ++registry->claim_counter;
      registry->runs.emplace(id, RunEntry{std::string(job_id), std::string(job_name),
                                          std::move(key), std::move(cancel), kind});
    }
  }
  if (refused) {
    log::warn(kClaimsModule, "Refused to start a run",
              {{"job_id", job_id}, {"kind", claim_kind_log_name(kind)}, {"reason", *refused}});
    return std::unexpected(std::move(*refused));
  }
  return FolderClaim(state, id);
}

std::expected<FolderClaim, std::string> claim_folder_for_check(
    const std::shared_ptr<BackupState>& state, const settings::BackupJob& job,
    std::stop_source cancel) {
  return claim_folder(state, ClaimKind::Verify, job.id, job.name, std::nullopt, std::move(cancel));
}

UpdateInProgress::~UpdateInProgress() {
  if (state_) state_->lock()->installing_update = false;
}

std::optional<UpdateInProgress> mark_update_in_progress(const std::shared_ptr<BackupState>& state) {
  auto registry = state->lock();
  // Any registered run, even a check, prevents the update. Setting the flag under the same lock
  // leaves no gap for a run to slip in.
  if (registry->installing_update || !registry->runs.empty()) return std::nullopt;
  registry->installing_update = true;
  return UpdateInProgress(state);
}

bool cancel_run_of_job(BackupState& state, std::string_view job_id, ClaimKind kind) {
  auto registry = state.lock();
  for (auto& [id, entry] : registry->runs)
    if (entry.job_id == job_id && entry.kind == kind) {
      // At most one entry can match, since same_job_in_way refuses a second run of the same job
      // and kind. Stop callbacks run on this thread with the registry locked, so they must not
      // wait for that lock.
      entry.cancel.request_stop();
      return true;
    }
  return false;
}

std::size_t cancel_every_run(BackupState& state) {
  auto registry = state.lock();
  for (auto& [id, entry] : registry->runs) entry.cancel.request_stop();
  // Counts the runs asked to stop, including those asked before, not runs that have ended.
  return registry->runs.size();
}

std::vector<std::string> registered_runs(BackupState& state) {
  std::vector<std::string> out;
  {
    auto registry = state.lock();
    for (const auto& [id, entry] : registry->runs)
      out.push_back(entry.job_name + " (" + std::string(claim_kind_log_name(entry.kind)) + ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tuckvault::runs
