#include "platform/drives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "state/temp_dir.hpp"

namespace tuckvault::platform {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;

constexpr std::string_view kMountInfo =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
    // Optional fields (shared:, master:) come before the "-" in any number.
    "40 27 8:17 / /media/user/My\\040Backup rw,nosuid shared:5 master:1 - vfat /dev/sdb1 rw\n"
    "41 27 8:33 / /mnt/tab\\011and\\134slash\\ rw - ext4 /dev/disk/by-label/a\\040b rw\n"
    // A drive mounted at /mnt/stack, then another drive mounted over it, then the first again.
    "50 27 8:49 / /mnt/stack rw - ext4 /dev/sdd1 rw\n"
    "51 50 8:65 / /mnt/stack rw - ext4 /dev/sde1 rw\n"
    "52 51 8:49 / /mnt/stack rw - ext4 /dev/sdd1 rw\n"
    "garbage line\n"
    "60 27 nine:1 / /bad rw - ext4 /dev/bad rw\n"
    "61 27 8:81 / /no-dash rw ext4 /dev/sdf1 rw\n"
    "62 27 8:97 / /no-newline-at-end rw - ext4 /dev/sdg1 rw";

TEST(MountOfDevice, FindsTheDevicesLastMountAndUndoesEscapes) {
  struct Case {
    unsigned major, minor;
    const char* mount_point;  // nullptr: no mount
    const char* source;
  };
  const std::vector<Case> cases = {
      {254, 0, "/", "/dev/vda"},
      {0, 6, "/dev", "devtmpfs"},
      {8, 17, "/media/user/My Backup", "/dev/sdb1"},
      {8, 33, "/mnt/tab\tand\\slash\\", "/dev/disk/by-label/a b"},
      {8, 49, "/mnt/stack", "/dev/sdd1"},
      {8, 65, "/mnt/stack", "/dev/sde1"},
      {8, 97, "/no-newline-at-end", "/dev/sdg1"},
      {8, 81, nullptr, nullptr},  // no "-" before the type: not a mount line
      {9, 9, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
    auto mount = mount_of_device(kMountInfo, makedev(c.major, c.minor));
    if (!c.mount_point) {
      EXPECT_FALSE(mount);
      continue;
    }
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mount_point, c.mount_point);
    EXPECT_EQ(mount->source, c.source);
  }
  EXPECT_FALSE(mount_of_device("", makedev(254, 0)));
}

// Makes an ext4 image with a known UUID; mkfs needs no root and mounts nothing.
bool make_ext4_image(const fs::path& image, std::string_view uuid) {
  const std::string command =
      "mkfs.ext4 -q -F -U " + std::string(uuid) + " '" + image.string() + "' 8M >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(FilesystemUuidOfDevice, ReadsAnImagesUuidAndSaysWhyOtherwise) {
  state::testing::TempDir dir;
  const fs::path image = dir / "drive.img";
  const std::string uuid = "2f8d7c1e-4b3a-4c5d-9e6f-a1b2c3d4e5f6";
  if (!make_ext4_image(image, uuid)) GTEST_SKIP() << "mkfs.ext4 is not available";
  EXPECT_EQ(filesystem_uuid_of_device(image), uuid);

  state::testing::write_file(dir / "zeros.img", std::string(1 << 20, '\0'));
  EXPECT_EQ(filesystem_uuid_of_device(dir / "zeros.img").error().text(),
            "no filesystem was found on the drive");
  EXPECT_EQ(filesystem_uuid_of_device(dir / "missing.img").error().text(),
            "the drive could not be read: No such file or directory");
}

TEST(DriveOfFolder, AFolderOnNoBlockDeviceIsRefusedWithItsReason) {
  // /proc is always mounted and never a block device, and a folder that does not exist yet
  // is judged by its nearest existing parent.
  EXPECT_EQ(drive_of_folder("/proc/self").error().text(),
            "the folder's drive is not a block device");
  EXPECT_EQ(drive_of_folder("/proc/no-such/folder/yet").error().text(),
            "the folder's drive is not a block device");
}

TEST(DriveOfFolder, AFolderStillToBeMadeIsJudgedByItsNearestParent) {
  state::testing::TempDir dir;
  auto existing = drive_of_folder(dir.path());
  auto to_be_made = drive_of_folder(dir / "not/made/yet");
  ASSERT_EQ(existing.has_value(), to_be_made.has_value());
  if (existing) {
    EXPECT_EQ(to_be_made->uuid, existing->uuid);
    EXPECT_EQ(to_be_made->mount_point, existing->mount_point);
  } else {
    EXPECT_EQ(to_be_made.error(), existing.error());
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::platform
