// The copy of an allowed folder into the user's staging folder, and the report of what it
// holds. Every item is opened by descriptor below the folder already open, no link is followed
// (a link is copied as a link), no other file system is entered, and only folders, files and
// links are copied: sockets, pipes and devices are listed as not copied.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "paths.hpp"

namespace tuckvault::stage_helper {

struct SourceMeta {
  std::uint32_t mode = 0, uid = 0, gid = 0;
};

struct Report {
  std::map<std::string, SourceMeta> recorded;  // by path below the source, "/" between parts
  std::vector<std::string> not_followed;
  std::vector<std::string> not_copied;
};

// The report as the one JSON object the program reads; names that are not UTF-8 are shown with
// replacement characters.
std::string report_json(const Report& report);

// Copies the folder open as `source` (shown as `source_path`) into the new, empty folder open as
// `destination`, created by the caller. The copy belongs to the user who runs the helper: each
// file keeps its permission bits plus the owner's read (so the backup can read it), each folder
// its bits plus the owner's read, write and search; set-user-id and set-group-id are left off.
// Access and modification times are kept. The first failure ends the copy.
Checked<Report> copy_tree(int source, const CleanPath& source_path, int destination);

}  // namespace tuckvault::stage_helper
