// Which names in a backup folder are the program's own records, and which stored copy served a
// file at a point in time. Plain work on names plus, for a point in time, one hash of a copy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/snapshots.hpp"

namespace tuckvault::restore {

// True when a path relative to the backup folder (either separator) is one of the backup's own
// records: never restored, at any depth where the rule says so.
bool is_own_record_name(std::string_view relative);

// The copy that holds an entry's content: the blob in the store, else the copy at its stored
// name when it still has the recorded hash.
struct CopyAtPoint {
  std::filesystem::path path;
  bool from_store = false;
};

std::expected<CopyAtPoint, std::string> find_copy_at_point(
    const std::filesystem::path& backup_folder, const store::SnapshotEntry& entry);

}  // namespace tuckvault::restore
