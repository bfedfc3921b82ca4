/*
 * Undoes what a backup changed on the system and keeps the journal of owed work in step with it. A
 * stager enters through begin_stage, which records the removal of its folder before touching it,
 * and leaves through abandon_stage when it fails. retry_owed_releases runs the same
 * carry_out_release over whatever the journal still holds. The order is to owe, act, undo and then
 * settle, so an interruption leaves an entry to repeat and not a change without a record.
 */
#include "sources/undo.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "sources/docker.hpp"
#include "sources/staging.hpp"
#include "state/logging.hpp"

namespace tuckvault::sources {

namespace {

constexpr std::string_view kUndoModule = "releases";

util::Error errno_error(int err) { return util::Error::from_errno(err, os_error_sentence(err)); }

util::Result<void> remove_file(const std::string& path) {
  // ENOENT counts as success so that an entry can be repeated: a run that stopped after the unlink
  // but before settling would otherwise fail on it at every start.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno_error(errno));
}

util::Result<void> remove_dir(const std::string& path) {
  if (const std::error_code ec = remove_folder_tree(std::filesystem::path(path)))
    return std::unexpected(errno_error(ec.value()));
  return {};
}

}  // namespace

// std::visit picks the overload by the kind of release held. A new kind in the variant needs its
// own operator() in Carry, or this does not compile.
util::Result<void> carry_out_release(const Release& release, const Undoers& undoers) {
  struct Carry {
    const Undoers& undoers;
    util::Result<void> operator()(const release::Unpause& u) const {
      return unpause_containers(undoers.runner, u.containers);
    }
    util::Result<void> operator()(const release::RemoveFile& f) const {
      return remove_file(f.path);
    }
    util::Result<void> operator()(const release::RemoveDir& d) const { return remove_dir(d.path); }
    util::Result<void> operator()(const release::DeleteHaBackup& h) const {
      // Calling an empty std::function would throw std::bad_function_call, so its absence is
      // turned into an ordinary error that the caller can keep or log.
      if (!undoers.delete_ha_backup)
        return std::unexpected(util::make_error(
            util::ErrorCode::unavailable,
            "This build cannot reach Home Assistant yet, so the backup was left on the server."));
      return undoers.delete_ha_backup(h);
    }
  };
  return std::visit(Carry{undoers}, release);
}

util::Error abandon_stage(const OwedRelease& staging, const std::filesystem::path& folder,
                          util::Error error, const Undoers& undoers) {
  // Settles only after the undo worked. A failure of either step is not reported, because the
  // caller needs the error that started this.
  if (carry_out_release(staging.release, undoers)) (void)settle_release(folder, staging.token);
  return error;
}

util::Result<Stage> begin_stage(const std::filesystem::path& config_folder,
                                const std::filesystem::path& staging_root, std::string_view job_id,
                                std::string_view source_id) {
  auto folder = staging_folder(staging_root, job_id, source_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  Release remove = release::RemoveDir{folder->native()};
  // Must come before reset_staging_folder: a stop between the two then leaves an entry, not a
  // forgotten folder. `remove` is moved into the Stage only after this call has used it, and the
  // token is what later settles this entry.
  auto token = owe_release(config_folder, job_id, remove);
  if (!token) return std::unexpected(std::move(token.error()));
  Stage stage{std::move(*folder), OwedRelease{std::move(*token), std::move(remove)}};
  if (auto reset = reset_staging_folder(stage.folder); !reset)
    return std::unexpected(abandon_stage(stage.owed, config_folder, std::move(reset.error())));
  return stage;
}

void retain_unreleased(std::vector<Owed>& owed,
                       const std::function<util::Result<void>(const Release&)>& undo,
                       std::vector<std::string>& done, std::vector<std::string>& failed) {
  // The predicate does the undoing itself: true drops the entry from the ledger, false keeps it
  // for another try.
  std::erase_if(owed, [&](const Owed& entry) {
    auto undone = undo(entry.release);
    if (undone) {
      done.push_back(describe_release(entry.release));
      return true;
    }
    failed.push_back(describe_release(entry.release) + ": " + undone.error().text());
    return false;
  });
}

void retry_owed_releases(const Undoers& undoers) {
  const std::filesystem::path folder = config_folder();
  std::vector<std::string> done, failed;
  std::optional<std::string> problem;
  auto changed = change_release_ledger(folder, [&](Ledger& ledger) {
    retain_unreleased(
        ledger.owed, [&](const Release& r) { return carry_out_release(r, undoers); }, done, failed);
  });
  if (!changed) {
    // Any step other than reading can fail after undo work has already run, so the message says
    // that the work will be repeated, not that it was not done.
    if (changed.error().step == JournalError::Step::read)
      problem = changed.error().error.text();
    else
      problem = "What was undone could not be crossed off (" + changed.error().error.text() +
                "), so it will be tried again next time.";
  }
  // Logged after the lock is released.
  for (const std::string& d : done)
    state::log::warn(kUndoModule,
                     "An earlier backup did not finish undoing what it changed; done now",
                     {{"release", d}});
  for (const std::string& f : failed)
    state::log::error(kUndoModule, "An earlier backup left something that could not be undone",
                      {{"release", f}});
  if (problem)
    state::log::error(kUndoModule, "Could not check what earlier backups still have to undo",
                      {{"problem", *problem}});
}

}  // namespace tuckvault::sources
