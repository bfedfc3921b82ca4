#include "backup/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "backup/outcome.hpp"
#include "backup/run_context.hpp"
#include "crypto/keysessions.hpp"
#include "settings/blank.hpp"
#include "state/history.hpp"
#include "state/logging.hpp"
#include "store/manifest.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"

namespace tuckvault::backup {

namespace log = state::log;

namespace {

constexpr std::string_view kPreflightModule = "backup";

// The names of the enabled destinations, in list order, joined by " and "; empty when none.
std::string enabled_destination_names(std::span<const settings::CloudDestination> destinations) {
  std::string names;
  for (const auto& d : destinations) {
    if (!d.enabled) continue;
    if (!names.empty()) names += " and ";
    names += d.name;
  }
  return names;
}

// blkid gives ext4 UUIDs in lower case and FAT serials in upper case, and a job may hold either.
bool same_uuid(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// Where Linux mounts removable drives: udisks under /media/USER or /run/media/USER, people by hand
// under /mnt.
constexpr std::array<std::string_view, 3> kRemovableMountRoots = {"/media", "/mnt", "/run/media"};

// The names of a path's components, without the empty one a trailing separator leaves.
std::vector<std::string> named_components(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.lexically_normal())
    if (!part.empty()) names.push_back(part.string());
  return names;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool path_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto in = named_components(inner);
  const auto out = named_components(outer);
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The path with every link resolved as far as it exists; the path as written when even that
// fails.
std::filesystem::path real_path(std::string_view path) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? std::filesystem::path(path).lexically_normal() : real;
}

// Whether the job's history holds a run into `folder` that was not refused and copied files
// there.
bool job_has_backed_up_into(std::string_view job_id, std::string_view folder) {
  auto path = state::history_file_path();
  if (!path) return false;
  const auto named = named_components(std::string(folder));
  for (const state::BackupRecord& record : state::load_history(*path).records) {
    if (record.job_id != job_id || record.status == "failed" || record.files_copied == 0) continue;
    if (named_components(record.destination_path) == named) return true;
  }
  return false;
}

// Whether `folder` already holds a backup: its record, or the store folder beside it. A drive's
// mount point left empty on the system disk holds neither.
bool holds_a_backup(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat((folder / store::kManifestName).c_str(), &st) == 0 ||
         (::lstat(store::store_dir(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// The nearest folder of `path` that exists, `path` itself included; "/" at least.
std::filesystem::path nearest_existing(const std::filesystem::path& path) {
  std::filesystem::path at = path.lexically_normal();
  struct stat st {};
  while (at.has_relative_path() && ::stat(at.c_str(), &st) != 0) at = at.parent_path();
  return at;
}

// An empty folder that is not itself a mount point: what a drive mounted there leaves behind on
// the system disk once it is unplugged.
bool looks_like_an_empty_mount_point(const std::filesystem::path& folder) {
  if (!folder.has_relative_path()) return false;
  struct stat st {};
  struct stat parent {};
  if (::stat(folder.c_str(), &st) != 0 || ::stat(folder.parent_path().c_str(), &parent) != 0)
    return false;
  std::error_code ec;
  return st.st_dev == parent.st_dev && std::filesystem::is_empty(folder, ec) && !ec;
}

// Whether a walk of `outer` reaches `inner`, which lies within it: the walk never enters another
// file system mounted inside the folder it walks. A part of `inner` not made yet will be made on
// the file system of the part above it.
bool walk_reaches(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  struct stat top {};
  if (::stat(outer.c_str(), &top) != 0) return true;
  std::filesystem::path at = outer;
  for (const auto& part : inner.lexically_relative(outer)) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return true;
    if (st.st_dev != top.st_dev) return false;
  }
  return true;
}

}  // namespace

std::string drive_not_available_text(std::string_view folder) {
  return "Backup drive not available at:\n" + std::string(folder) +
         "\n\nPlease connect the drive and try again.";
}

std::string folder_gone_text(std::string_view folder) {
  const std::string where(folder);
  return "The backup folder " + where +
         " is gone: this job has backed up into it before, and it is no longer there although "
         "the folder that held it is. Nothing was copied, and it is not made again on its own in "
         "case it was moved on purpose. To start the backup afresh there, create the folder " +
         where + " again, or choose another backup folder for this job.";
}

std::optional<std::string> unmounted_drive_refusal(const std::filesystem::path& folder,
                                                   std::span<const platform::DeviceMount> mounts) {
  const std::filesystem::path real = real_path(folder.string());
  const auto root = std::ranges::find_if(kRemovableMountRoots, [&](std::string_view r) {
    return path_lies_within(real, r) && named_components(real).size() > named_components(r).size();
  });
  if (root == kRemovableMountRoots.end()) return std::nullopt;
  // The deepest mount that holds the folder; "/" at least.
  std::size_t deepest = 0;
  std::filesystem::path holder = "/";
  for (const platform::DeviceMount& mount : mounts) {
    const std::size_t depth = named_components(mount.mount_point).size();
    if (depth > deepest && path_lies_within(real, mount.mount_point)) {
      deepest = depth;
      holder = mount.mount_point;
    }
  }
  if (path_lies_within(holder, *root)) return std::nullopt;
  return drive_not_available_text(folder.string());
}

std::optional<std::string> drive_not_connected_refusal(std::string_view job_id,
                                                       const std::filesystem::path& folder,
                                                       bool ask_history) {
  // A folder that already holds a backup is where the backups go, whatever disk it is on.
  if (holds_a_backup(folder)) return std::nullopt;
  if (auto mounts = platform::current_mounts())
    if (auto refusal = unmounted_drive_refusal(folder, *mounts)) return refusal;
  std::error_code ec;
  if (!ask_history || std::filesystem::exists(folder, ec) ||
      !job_has_backed_up_into(job_id, folder.string()))
    return std::nullopt;
  // Never made again on whatever disk holds the path now: an unplugged drive leaves its empty
  // mount point behind, and a folder gone from a disk that is there is the person's to make anew.
  if (looks_like_an_empty_mount_point(nearest_existing(folder)))
    return drive_not_available_text(folder.string());
  return folder_gone_text(folder.string());
}

std::optional<std::string> unwritable_folder_refusal(const std::filesystem::path& folder,
                                                     FolderCheck check) {
  // Asked as the effective user: root writes where the modes say no, never onto a read-only
  // mount.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  const int err = errno;
  const std::string where = folder.string();
  const bool run = check == FolderCheck::for_run;
  if (err == EROFS)
    return "Backup folder is read-only at:\n" + where +
           (run ? "\n\nIts drive is mounted read-only, so nothing was copied and nothing in it was "
                  "changed. "
                : "\n\nIts drive is mounted read-only. ") +
           "Mount the drive with write access, or choose another backup folder.";
  if (err == EACCES || err == EPERM)
    return "Permission denied writing to backup folder at:\n" + where + "\n\n" +
           (run ? "Nothing was copied. " : "") +
           "Check that you have write access to this location.";
  return std::nullopt;
}

std::optional<std::string> folders_nesting_refusal(std::string_view source,
                                                   std::string_view backup_folder) {
  if (settings::is_blank(source) || settings::is_blank(backup_folder)) return std::nullopt;
  const std::filesystem::path real_source = real_path(source);
  const std::filesystem::path real_folder = real_path(backup_folder);
  // The walk of the source stops at a drive mounted inside it, so a backup folder on that drive
  // never has its copies taken in again.
  const bool folder_in_source =
      path_lies_within(real_folder, real_source) && walk_reaches(real_source, real_folder);
  const bool source_in_folder = path_lies_within(real_source, real_folder);
  if (folder_in_source && source_in_folder)
    return std::string(kSameFolderRefusal);
  const std::string s(source), d(backup_folder);
  if (folder_in_source)
    return "The backup folder " + d + " is inside " + s +
           ", the folder this job backs up, so every run would back up its own copies again and "
           "the backup would grow each time. Choose a backup folder outside " +
           s + ".";
  if (source_in_folder)
    return "The folder this job backs up, " + s + ", is inside its backup folder " + d +
           ", so the backup would take in its own copies and records. Choose a backup folder "
           "that does not hold the source.";
  return std::nullopt;
}

std::optional<std::string> inside_a_backup_store_refusal(std::string_view backup_folder) {
  if (settings::is_blank(backup_folder)) return std::nullopt;
  // Compared by the real path, so that a link into a store, or "..", is no way in.
  std::filesystem::path real = real_path(backup_folder).lexically_normal();
  if (!real.has_filename()) real = real.parent_path();  // the separator a name may end with
  std::filesystem::path at;
  for (const auto& part : real) {
    at /= part;
    if (part != store::kStoreDirName && part != store::kOldVersionsDirName) continue;
    const std::string d(backup_folder), store = at.string();
    const std::string where = at == real ? std::string(" is the folder where the backup in ")
                                         : " is inside " + store + ", where the backup in ";
    return "The backup folder " + d + where + at.parent_path().string() +
           " keeps its history, so this job's copies and records would be mixed into that "
           "backup's own files and could damage it. Choose a backup folder outside " +
           store + ".";
  }
  return std::nullopt;
}

std::optional<std::string> folder_sources_nesting_refusal(std::span<const settings::Source> sources,
                                                          std::string_view backup_folder) {
  for (const settings::Source& source : sources)
    if (const auto* folder = std::get_if<settings::Folder>(&source.kind))
      if (auto refusal = folders_nesting_refusal(folder->path, backup_folder)) return refusal;
  return std::nullopt;
}

std::optional<std::string> encryption_preflight(const BackupRun& run) {
  if (const auto* problem = std::get_if<KeyProblem>(&run.key)) return problem->text;
  if (run.encryption_enabled && !held_key(run.key)) {
    return "This backup is set to be encrypted and TuckVault is not holding the key for it, so "
           "nothing was copied. Nothing was written to the backup folder unencrypted. Unlock "
           "this backup's encryption key and run it again.";
  }
  if (auto refusal = encryption_and_cloud_refusal(run.encryption_enabled, run.cloud_destinations))
    return refusal;
  return name_encryption_refusal(run.name_encryption, run.encryption_enabled, run.compression,
                                 run.cloud_destinations);
}

std::optional<std::string> encryption_and_cloud_refusal(
    bool encrypted, std::span<const settings::CloudDestination> destinations) {
  if (!encrypted) return std::nullopt;
  const std::string names = enabled_destination_names(destinations);
  if (names.empty()) return std::nullopt;
  return "This backup is set to be encrypted, and it also copies to " + names +
         ". TuckVault cannot do both yet: cloud copies are uploaded from your original files, so "
         "they would be stored unencrypted even though the copy on your drive is encrypted. "
         "Turn off encryption, or turn off the cloud destination.";
}

std::optional<std::string> name_encryption_refusal(
    bool hide_names, bool encrypted, bool compressed,
    std::span<const settings::CloudDestination> destinations) {
  if (!hide_names) return std::nullopt;
  if (!encrypted) {
    return "This backup is set to hide its file names, but it is not encrypted. The name each "
           "file is stored under is derived from this folder's encryption key, so there is "
           "nothing to derive it from. Turn encryption on for this backup, or turn off hiding "
           "the names.";
  }
  if (compressed) {
    return "This backup is set to hide its file names and to compress its files. TuckVault "
           "cannot do both: with the names hidden there is nothing in a name to say whether the "
           "file inside was compressed, so a restore from a backup whose record was lost could "
           "not tell how to read it. Turn off compression, or turn off hiding the names.";
  }
  const std::string names = enabled_destination_names(destinations);
  if (names.empty()) return std::nullopt;
  return "This backup is set to hide its file names, and it also copies to " + names +
         ". TuckVault cannot do both yet: cloud copies are uploaded from your original files "
         "under their own names, so every name you are hiding on your drive would be visible "
         "there. Turn off the cloud destination, or turn off hiding the names.";
}

std::optional<std::string> add_only_layout_refusal(bool job_add_only, bool folder_add_only,
                                                   bool folder_is_new) {
  if (folder_is_new || job_add_only == folder_add_only) return std::nullopt;
  if (folder_add_only) {
    return "This backup folder is an add-only folder: TuckVault has promised never to remove or "
           "replace anything in it, and other backups may be relying on that. It cannot be "
           "turned back into an ordinary folder, because doing so would mean removing things "
           "from it. Turn \"Never remove anything\" back on for this backup, or choose a "
           "different folder.";
  }
  return "This backup folder is an ordinary one: TuckVault has been replacing files in it as "
         "they changed. It cannot be turned into an add-only folder now, because that would "
         "promise nothing here is ever replaced \u2014 and it says nothing about what has already "
         "been replaced. Choose an empty folder for an add-only backup, or turn \"Never remove "
         "anything\" back off for this one.";
}

std::optional<std::string> probe_foreign_key_files(const std::filesystem::path& backup_folder,
                                                   const store::ManifestEntries& previous,
                                                   const HeldKey* key) {
  if (!key) return std::nullopt;
  const std::string held = crypto::key_id_hex(key->id);
  // The record is ordered by path bytes already, so the first candidates met are the ones to
  // probe: the same files for the same record on every run.
  std::size_t probed = 0;
  for (const auto& [path, entry] : previous) {
    if (probed == kForeignKeyProbeLimit) break;
    if (!entry.enc || *entry.enc == held) continue;
    ++probed;
    auto stored = store::join_inside_folder(backup_folder, entry_name(path, entry));
    if (!stored) continue;
    auto header_key = crypto::read_encrypted_header(*stored);
    if (!header_key) continue;  // unreadable, short, plain or another format: tells nothing
    if (crypto::key_id_hex(*header_key) == held) continue;
    return "The files already in this backup folder are encrypted with a different key (" +
           crypto::short_key_id(*header_key) + ") from the one TuckVault is holding for it (" +
           crypto::short_key_id(key->id) +
           "). Nothing was copied, so nothing was overwritten. This folder belongs to a different "
           "encrypted backup, or this backup's key has been replaced since these files were "
           "written \u2014 restore what you need with the old key before backing up here again.";
  }
  return std::nullopt;
}

std::optional<std::string> drive_by_filesystem_refusal(std::string_view destination_path,
                                                       std::string_view uuid,
                                                       const DriveLookup& lookup) {
  const std::filesystem::path folder(destination_path);
  auto drive = lookup ? lookup(folder)
                      : util::Result<platform::FolderDrive>(
                            std::unexpect, util::make_error(util::ErrorCode::unavailable,
                                                            "no way to look up drives was given"));
  const std::string bound =
      "This job backs up only to the drive with filesystem " + std::string(uuid) + ", ";
  if (!drive) {
    return bound + "and TuckVault could not tell which drive holds its backup folder " +
           std::string(destination_path) + " (" + drive.error().text() + "). Nothing was written.";
  }
  if (same_uuid(drive->uuid, uuid)) return std::nullopt;
  return bound + "but its backup folder " + std::string(destination_path) +
         " is on another drive (filesystem " + drive->uuid + ", mounted at " + drive->mount_point +
         "), so that drive may not be plugged in. Nothing was written.";
}

std::string fail_run(const state::OperationContext& ctx, const RunServices& services,
                     std::string_view run_id, const BackupRun& run, util::Instant started,
                     std::string message) {
  log::warn(kPreflightModule, "Backup failed before any files could be copied",
            {{"job_id", run.job_id}, {"error", message}});
  add_run_history_record(run_id, run, started, failed_outcome(message));
  if (run.standalone()) {
    if (services.notification_policy)
      state::announce_next_run(*services.notification_policy, run.job_id);
    ctx.send(BackupFailedPayload{run.job_id, run.job_name, message});
    state::notify_run_refused(services.notices(ctx), run.job_id, run.job_name, message);
  }
  return message;
}

}  // namespace tuckvault::backup
