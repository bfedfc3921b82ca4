// Copying a folder tree into a staging folder so that the copy can be backed up in its place:
// every folder (empty ones too), every file with its modification time to the nanosecond and its
// permission bits (a read-only file stays read-only; set-user-id and set-group-id are left off
// the copy and kept in the record), every folder with its bits plus the owner's read, write and
// search (so the staging folder can always be removed; the record keeps the source's mode), and
// every symbolic link as a link, never followed. The walk is the backup's own: the same
// exclusions, and the program's own records at the top of the folder are left out.
//
// The whole listing is made before the first copy; folders are made first, then files, then
// links; each folder's permission bits and times are put on last, deepest first, so a read-only
// folder can still be filled and writing into a folder does not change its time afterwards.
//
// What is not copied is never dropped without a word: other drives or file systems mounted
// inside (not followed), entries that are not files (sockets, pipes, devices), and a link that
// could not be made are listed in `left_out`, in the walk's order, for the caller's notes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings/exclusions.hpp"
#include "store/tree.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

struct TreeCopy {
  std::vector<std::filesystem::path> left_out;  // full source paths, in the walk's order
  // Every folder and file (and link) copied, by `label` + "/" + its path below the source ("/"
  // between components; the path alone when the label is empty): mode, owner and group at the
  // source.
  std::map<std::string, store::UnixMeta> recorded;
};

// Copies the tree under `source` into `destination` (made with any missing parents). The first
// failure ends the copy; what was copied until then stays, for the caller to remove.
//
//   "<source> is not a folder, or is not there."        before anything is made
//   "Could not create <destination>: <os error>"
//   "Could not stage <source item>: <os error>"          a folder or a file's parent
//   "Could not read <source item>: <os error>"
//   "Could not keep the time of <source file>: <os error>"
[[nodiscard]] util::Result<TreeCopy> copy_keeping_times(const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          std::string_view label,
                                          const settings::ExclusionMatcher& matcher);

}  // namespace tuckvault::sources
