// The small rules that decide every write of a restore into a folder the user may still be
// working in: whether an existing file is kept, overwritten or kept beside the restored copy,
// the name that copy then gets, the refusal to write through an existing symbolic link, and the
// refusal of a one-file restore whose save-to path lies in the backup or on its stored copy.
// Plain blocking file-system calls; nothing is locked or shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tuckvault::restore {

// What to do with a file or link already at the place a restore would write.
enum class ConflictMode { skip_newer, overwrite_all, keep_both };

// "overwrite_all" and "keep_both" exactly; anything else (or nothing) keeps the safe default.
ConflictMode conflict_mode_from_text(std::optional<std::string_view> text);
std::string_view conflict_mode_text(ConflictMode mode);

// True to restore onto `target`. A target whose metadata cannot be read is treated as absent.
// Under skip_newer only a target strictly older than the backup copy is replaced: equal times
// keep the target, so a file the user saved in the same instant is never lost. Times compare at
// full nanosecond resolution; an unreadable target time counts as the Unix epoch.
bool should_restore_over(std::filesystem::file_time_type backup_time,
                         const std::filesystem::path& target, ConflictMode mode);

// The backup copy's time for a stored file on the drive (the epoch when unreadable), and for a
// recorded whole-second time.
std::filesystem::file_time_type file_time_of(const std::filesystem::path& stored_copy);
std::filesystem::file_time_type file_time_from_seconds(std::uint64_t seconds);

// A sibling of `path` for the restored copy: stem + "_" + the local time as "%Y%m%d_%H%M%S" +
// "." + extension. A name whose only dot leads it (".bashrc") has no extension. Whether the new
// name is free is not looked at: two restores in one second write the same name.
std::filesystem::path conflict_copy_name(const std::filesystem::path& path);
std::filesystem::path conflict_copy_name(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point now);

// True when writing at `path` would pass through a symbolic link below `root` (or `path` is not
// under `root` at all). `root` itself and the last component are not tested: the root is the
// user's choice, and the last component is replaced by rename, which never follows a link.
bool passes_through_symlink(const std::filesystem::path& root, const std::filesystem::path& path);

// None when `save_to` may be used for a one-file restore of `stored_copy`; else the refusal.
std::optional<std::string> check_single_restore_target(const std::filesystem::path& backup_folder,
                                                       const std::filesystem::path& stored_copy,
                                                       const std::filesystem::path& save_to);

}  // namespace tuckvault::restore
