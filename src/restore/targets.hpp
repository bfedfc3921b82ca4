// The small rules that decide every write of a restore into a folder the user may still be
// working in: whether an existing file is kept, overwritten or kept beside the restored copy,
// the name that copy then gets, the refusal to write through an existing symbolic link, and the
// refusal of a one-file restore whose save-to path lies in the backup or on its stored copy.
// Plain blocking file-system calls; nothing is locked or shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/exclusions.hpp"
#include "store/tree.hpp"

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
// The same, asking for the backup copy's time only when the answer depends on it: most targets
// are not there yet, and working the time out can cost a look at the copy.
bool should_restore_over(const std::function<std::filesystem::file_time_type()>& backup_time,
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

// What the tree step did, filled in by restore_tree_extras and read by the run's report.
struct TreeRestoreOutcome {
  std::vector<std::string> ownership_not_applied;  // paths that kept another owner than recorded
  std::vector<std::string> messages;               // one sentence per folder or link not restored
  std::uint64_t links_restored = 0;
  std::uint64_t folders_restored = 0;  // created, or found already there
  std::uint64_t skipped = 0;           // links left as they were
};

// What decides where, and whether, a recorded folder or link is put back.
struct TreeContext {
  std::string_view only_under;  // "/" form; empty: everything
  const settings::ExclusionMatcher& matcher;
  const std::filesystem::path& restore_target;
};

// A recorded name the tree step would not follow out of the restore target.
struct UnsafeTreeName {};

// The path to create for a recorded folder or link: none (silently) when it lies outside the
// only-under folder, is excluded below the target or is one of the program's own names; an
// UnsafeTreeName when the recorded path does not stay inside the target.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, UnsafeTreeName> tree_entry_target(
    const TreeContext& context, std::string_view recorded);

// Puts back the recorded folders (in path order, with their missing ancestors), then the links
// under the conflict rule, then gives the folders their recorded mode and owner, deepest first
// so a folder made read-only never stops what goes inside it. Nothing is created through a
// link standing below the target; nothing here stops the run.
//
// Every folder the restore makes is made for its owner alone (`folders_made` holds those the
// files before made, and gets those made here), so no one else may list a private folder while
// it fills. One the tree does not record is then given what a new folder gets, no more open
// than the nearest folder above it whose mode is known: recorded, or there before the restore.
void restore_tree_extras(const store::TreeExtras& tree, const std::filesystem::path& restore_target,
                         std::string_view only_under, const settings::ExclusionMatcher& matcher,
                         ConflictMode mode, std::vector<std::filesystem::path>& folders_made,
                         TreeRestoreOutcome& outcome);

// Gives a file or folder we just wrote its recorded owner and then its permission bits (a
// change of owner clears set-id bits, so the mode comes second). Set-id bits are given only
// with the recorded owner: a program that would run as whoever restored it is not the one that
// was backed up. A link at `path` is never followed. False when the owner could not be given; a
// mode that cannot be set is left as is.
bool give_recorded_meta(const std::filesystem::path& path, const store::UnixMeta& meta);
// The same through a descriptor of the file.
bool give_recorded_meta(int fd, const store::UnixMeta& meta);

}  // namespace tuckvault::restore
