// Paths inside a backup folder. A relative path read from a record (the record of what a backup
// holds, a snapshot, a stored name) is never joined to a folder directly: join_inside_folder
// either gives a path strictly inside the folder or refuses.
//
// Two forms of a relative path: the native form, as files are collected and the backup folder is
// scanned ("/" between components on this platform), and the record form, "/" between
// components, which hidden stored names and the Unix-metadata map always use. Records written by
// a Windows build carry "\" between components, so everything here that reads a record takes
// "\" and "/" alike.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/manifest.hpp"
#include "store/tree.hpp"

namespace tuckvault::store {

// Record-form relative path to the Unix metadata a source carries for it.
using UnixMetaMap = std::map<std::string, store::UnixMeta, std::less<>>;

// `base` joined with the components of `relative` (record text: each turned back into the
// bytes it stands for, util::from_reversible_text), when the text names something strictly
// inside `base`; none when it is empty or blank, holds a NUL, has an empty or blank piece
// between separators ("\" and "/" both split), or a "." or ".." piece. Never touches the disk,
// so a piece that is a link on disk is not detected here.
//
// Names ending in "." or " " and names like "c:x" are ordinary on this platform: the backup
// collects them, so they must be joinable for verification and restore too.
std::optional<std::filesystem::path> join_inside_folder(const std::filesystem::path& base,
                                                        std::string_view relative);

// Path bytes as the text the records keep them by: util::to_reversible_text carrying "\" too,
// the same bytes for every name that is UTF-8 and holds no "\". A "\" in a record is a
// separator (records made on Windows); one in a Linux name is carried like a byte that is not
// UTF-8, so the name stays one name and comes back exactly.
std::string record_text(std::string_view bytes);

// Every "\" turned into "/".
std::string to_record_form(std::string_view text);

// Path bytes as text, each faulty UTF-8 sequence replaced by U+FFFD: how a name that is not
// text appears in messages. Records keep names in the reversible form instead (record_text).
std::string as_text(std::string_view bytes);

// The record-form text split at every "/" (only there) into path components, each the bytes it
// stands for; empty pieces contribute nothing.
std::filesystem::path native_relative_path(std::string_view record_form);

// Two lowercase hexadecimal digits, "/", 64 lowercase hexadecimal digits (67 bytes), tested on
// the record form of `text`.
bool is_hidden_stored_name(std::string_view text);

// The entry's stored name, or its key when it has none.
inline const std::string& entry_name(const std::string& key, const store::ManifestEntry& entry) {
  return entry.stored ? *entry.stored : key;
}

// The plain folders a switch to hidden names leaves behind: when every new entry is stored under
// a hidden name, every proper ancestor folder of the previous entries stored under plain names,
// in record form, deepest first (then in byte order), so a folder comes before its parent.
// Empty when some new entry still has a plain name.
std::vector<std::string> superseded_dirs(const store::ManifestEntries& previous,
                                         const store::ManifestEntries& next);

// The facts read of a source file with `unix` set from the run's Unix-metadata map: the value
// recorded for the record form of `relative`, or none when the map lacks it. Without a map the
// facts come back as they were; absent facts stay absent.
std::optional<store::ManifestEntry> with_unix_meta(std::optional<store::ManifestEntry> facts,
                                                   const UnixMetaMap* map,
                                                   std::string_view relative);

// The folder holding `path` with every link resolved, when it is the backup folder (resolved
// too) or lies below it; otherwise the system's error or why it is outside.
[[nodiscard]] std::expected<std::filesystem::path, std::string> folder_inside(
    const std::filesystem::path& backup_folder, const std::filesystem::path& path);

}  // namespace tuckvault::store
