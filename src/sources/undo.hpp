// Carrying out the undo work the journal records (sources/releases.hpp): one release at a time
// for the run and the stagers, and everything an interrupted run left owed at the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/programs.hpp"
#include "sources/releases.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

// How the kinds that need more than this folder are undone. Deleting a Home Assistant backup
// needs the credential store and a connection: the program passes
// home_assistant_backup_deleter (sources/home_assistant.hpp). Without one such an entry fails
// and stays owed, so it is never crossed off undone.
struct Undoers {
  ProgramRunner runner;
  std::function<util::Result<void>(const release::DeleteHaBackup&)> delete_ha_backup;
};

// Undoes one release; a file, folder or container that is already gone counts as done. Neither
// reads nor changes the journal: settling is the caller's step.
[[nodiscard]] util::Result<void> carry_out_release(const Release& release, const Undoers& undoers = {});

// The common exit of a stager that fails after it owed its staging folder: removes the folder,
// settles its entry when that worked (a failed settle leaves it for the next start) and gives
// `error` back unchanged.
util::Error abandon_stage(const OwedRelease& staging, const std::filesystem::path& folder,
                          util::Error error, const Undoers& undoers = {});

// A stager's staging folder made ready: owed in the journal before anything is written, then
// cleared. When the clearing fails the folder is abandoned again (abandon_stage).
struct Stage {
  std::filesystem::path folder;
  OwedRelease owed;
};
[[nodiscard]] util::Result<Stage> begin_stage(const std::filesystem::path& config_folder,
                                const std::filesystem::path& staging_root, std::string_view job_id,
                                std::string_view source_id);

// Goes through `owed` in order: an entry whose undo worked leaves the list and its description
// goes to `done`; one that failed stays in place and "<description>: <error>" goes to `failed`.
void retain_unreleased(std::vector<Owed>& owed,
                       const std::function<util::Result<void>(const Release&)>& undo,
                       std::vector<std::string>& done, std::vector<std::string>& failed);

// At start, under the journal lock: carries out everything owed, crosses off what worked,
// always rewrites the journal (when it can be read) and logs what it did. Never fails.
void retry_owed_releases(const Undoers& undoers = {});

}  // namespace tuckvault::sources
