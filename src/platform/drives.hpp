// Which drive holds a folder: the filesystem UUID of the block device mounted under it, and where
// that device is mounted. A job bound to a drive by its UUID checks this before every run, so a
// backup never fills the empty mount point an unplugged drive leaves on the system disk.
//
// The mount comes from /proc/self/mountinfo (matched by the folder's device number), the UUID
// from libblkid's superblock probe of the mount's source device.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tuckvault::platform {

struct FolderDrive {
  std::string uuid;         // as libblkid gives it: lower-case for ext4, upper-case FAT serials
  std::string mount_point;  // where the drive is mounted
};

// One mount of a device, with its octal escapes ("\040" for a space …) undone.
struct DeviceMount {
  std::string mount_point;
  std::string source;  // the mounted device, e.g. "/dev/sdb1"; a name like "tmpfs" for others
};

// The mount of `device` in the text of a mountinfo file. A device mounted several times (or
// mounted over) answers with its last line, the mount made last. Lines that do not parse are
// passed over.
std::optional<DeviceMount> mount_of_device(std::string_view mountinfo_text, dev_t device);

// Every mount in the text of a mountinfo file, in its order; lines that do not parse are passed
// over.
std::vector<DeviceMount> mounts_in(std::string_view mountinfo_text);

// Every mount of this process as /proc/self/mountinfo lists it now.
[[nodiscard]] util::Result<std::vector<DeviceMount>> current_mounts();

// The filesystem UUID on a block device, or on a filesystem image file. Errors' sentences are
// short clauses saying why: "the drive could not be read: " + the system's words, "the drive has
// no filesystem UUID", …
[[nodiscard]] util::Result<std::string> filesystem_uuid_of_device(
    const std::filesystem::path& device);

// The drive that holds `folder`. The folder need not exist yet: its nearest existing ancestor
// decides, which is what a run that creates the folder would write onto. Errors are short
// clauses as above, e.g. "the folder's drive is not a block device".
[[nodiscard]] util::Result<FolderDrive> drive_of_folder(const std::filesystem::path& folder);

}  // namespace tuckvault::platform
