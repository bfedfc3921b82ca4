// The checks a backup run makes before it copies anything, and fail_run, through which every
// refused run ends. Each check answers nothing (go on) or one complete sentence for the user,
// which travels unchanged into the history record, the "backup-failed" event and the
// notification.
//
// The checks are pure functions of the run's settings, except probe_foreign_key_files, which
// reads the headers of at most 32 stored files, and drive_by_filesystem_refusal, which asks
// which drive holds the backup folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/backup_run.hpp"
#include "platform/drives.hpp"
#include "settings/cloud_records.hpp"
#include "settings/source.hpp"
#include "state/operation.hpp"
#include "store/manifest.hpp"
#include "util/time_text.hpp"

namespace tuckvault::backup {

struct RunServices;

// At most this many stored files are opened by the foreign-key probe, whatever the backup's
// size.
inline constexpr std::size_t kForeignKeyProbeLimit = 32;

// The key problem text; else encryption without a held key; else the two checks below.
std::optional<std::string> encryption_preflight(const BackupRun& run);

// Encrypted backups cannot also be uploaded: the cloud copies are made from the originals.
std::optional<std::string> encryption_and_cloud_refusal(
    bool encrypted, std::span<const settings::CloudDestination> destinations);

// Hidden names need encryption, rule out compression, and cannot be uploaded.
std::optional<std::string> name_encryption_refusal(
    bool hide_names, bool encrypted, bool compressed,
    std::span<const settings::CloudDestination> destinations);

// The job's "Never remove anything" setting must agree with the folder's recorded layout,
// unless the folder is new.
std::optional<std::string> add_only_layout_refusal(bool job_add_only, bool folder_add_only,
                                                   bool folder_is_new);

// Whether copies in the folder were encrypted with another key than the one held: the first 32
// candidates (entries whose `enc` is another key id) in byte order of their paths have their
// headers read; the first whose header names another key refuses the run. Nothing to probe
// without a held key.
std::optional<std::string> probe_foreign_key_files(const std::filesystem::path& backup_folder,
                                                   const store::ManifestEntries& previous,
                                                   const HeldKey* key);

// Which drive holds a folder; platform::drive_of_folder outside of tests.
using DriveLookup =
    std::function<util::Result<platform::FolderDrive>(const std::filesystem::path&)>;

// The check of a job that names its backup drive by filesystem UUID: nothing when the drive
// holding the backup folder (or, before the folder exists, its nearest parent) has that UUID,
// compared without regard to case; otherwise the refusal, which names the folder and the UUID.
// A drive that cannot be identified refuses too: the point of naming the drive is never to
// write onto an unplugged drive's empty mount point.
std::optional<std::string> drive_by_filesystem_refusal(std::string_view destination_path,
                                                       std::string_view uuid,
                                                       const DriveLookup& lookup);

// The refusal of a run whose backup folder is on a drive that is not connected.
std::string drive_not_available_text(std::string_view folder);

// The refusal of a run whose backup folder, once backed up into, is gone from a disk that is
// there; it says how to go on.
std::string folder_gone_text(std::string_view folder);

// A folder under /media, /mnt or /run/media, where Linux mounts removable drives, whose drive is
// not mounted there now (`mounts` lists every mount): the folder left behind is on the system
// disk, and a backup into it would fill that disk instead of the drive. Nothing otherwise.
std::optional<std::string> unmounted_drive_refusal(const std::filesystem::path& folder,
                                                   std::span<const platform::DeviceMount> mounts);

// The refusal of a run whose backup folder's drive is not connected: unmounted_drive_refusal,
// or, when `ask_history`, a folder gone after the job backed up into it (a run that was not
// refused and copied files there is in its history). Such a folder is never made again on
// whatever disk holds the path now: below an empty folder that is no mount point (a drive's
// mount point left behind) the drive is not connected, elsewhere the folder was removed, and the
// sentence says so (folder_gone_text). A folder that already holds a backup is never refused
// here, and a job's first backup makes its folder. Blocking: looks at the folder and the mounts
// and may read the history.
std::optional<std::string> drive_not_connected_refusal(std::string_view job_id,
                                                       const std::filesystem::path& folder,
                                                       bool ask_history);

// A backup folder that cannot be written to (a drive mounted read-only, or a folder this user
// may not write into): the sentence that says so, before any file is tried. Nothing when it can
// be written, or when the check itself cannot tell (the copies then report what they meet).
// A run that stops there also says that nothing was copied; a folder only being chosen has had
// nothing tried yet, so its sentence gives the reason alone.
enum class FolderCheck { for_run, for_choice };
std::optional<std::string> unwritable_folder_refusal(const std::filesystem::path& folder,
                                                     FolderCheck check = FolderCheck::for_run);

// The source given again as its backup folder, by the same text or by another name of it: one
// sentence wherever it is refused (the window's own check of a choice says it too), and it says
// what to do about it.
inline constexpr std::string_view kSameFolderRefusal =
    "The backup cannot go into the same folder it is copying from. Choose a different destination.";

// A backup folder inside the folder it backs up (every run would copy its own copies again), or
// a source inside its backup folder, compared by their real paths with links resolved; also the
// two being one folder by another name. A backup folder on a drive mounted inside the source is
// not refused: the walk of a source never enters another file system.
std::optional<std::string> folders_nesting_refusal(std::string_view source,
                                                   std::string_view backup_folder);

// A backup folder inside another backup's store folder or its older version folder, by its real
// path: its copies, record and store would land among that backup's own files, which its runs,
// thinning and checks own. What a folder picker completes a typed folder to.
std::optional<std::string> inside_a_backup_store_refusal(std::string_view backup_folder);

// folders_nesting_refusal for each folder source of a job with several sources, first refusal
// first.
std::optional<std::string> folder_sources_nesting_refusal(std::span<const settings::Source> sources,
                                                          std::string_view backup_folder);

// Ends a refused run: logs it, records it as failed (in the history, or in the larger run's
// slot), and for a run of its own marks the job for announcement, emits "backup-failed" and
// sends the refusal notice. Returns `message` for the caller to end the run with.
std::string fail_run(const state::OperationContext& ctx, const RunServices& services,
                     std::string_view run_id, const BackupRun& run, util::Instant started,
                     std::string message);

}  // namespace tuckvault::backup
