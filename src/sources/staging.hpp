// The staging area: the local folder each source that is not a plain folder is turned into
// before the run backs it up, one folder per job and source:
//
//   <local data folder>/TuckVault/staging/<job id>/<source id>
//
// The local data folder is $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, else
// the temporary folder ($TMPDIR, else /tmp). It is worked out afresh on every call and created
// only by reset_staging_folder. A stager owes the folder's "remove_dir" (sources/releases.hpp)
// before it empties it, so no staging folder outlives its run, even after a crash.
//
// Paths are bytes: a data folder whose name is not UTF-8 works like any other.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sources/releases.hpp"
#include "store/tree.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

// What staging one source hands back to the run.
struct StagedSource {
  // For each file and folder copied into the staging folder, its mode, owner and group at the
  // source, by path relative to folder_to_back_up ("/" between components). Only for stages
  // that copy files.
  std::optional<std::map<std::string, store::UnixMeta>> recorded;
  std::filesystem::path folder_to_back_up;
  std::vector<OwedRelease> owed;   // still owed, in the order owed; the run carries them out
  std::vector<std::string> notes;  // "Not backed up: ..." sentences
};

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_": safe as one folder name.
bool is_safe_id(std::string_view id);

std::filesystem::path staging_root();

// root / job id / source id, once both ids pass is_safe_id.
[[nodiscard]] util::Result<std::filesystem::path> staging_folder(const std::filesystem::path& root,
                                                   std::string_view job_id,
                                                   std::string_view source_id);

// Removes the folder with everything in it (a missing one is fine, see remove_folder_tree) and
// creates it again with any missing parents, each new folder for its owner only (0700): a
// staged dump or archive is a user's data.
[[nodiscard]] util::Result<void> reset_staging_folder(const std::filesystem::path& folder);

// Removes `folder` with everything in it; a folder that is not there counts as removed. Where a
// folder inside lacks its owner's write or search bit (a read-only folder staged by an earlier
// version, or one the stage helper made), the owner's bits are given back first, on whatever
// this user may change, so that a user can always remove what was staged for them.
std::error_code remove_folder_tree(const std::filesystem::path& folder);

}  // namespace tuckvault::sources
