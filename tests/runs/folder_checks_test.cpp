/*
 * Pins the sentences given when a backup folder cannot be created, and the rule for when a folder
 * counts as having no version store. Creation is tried for real inside a temporary directory,
 * while the missing drive and the denied permission are built from error codes.
 */
#include "runs/folder_checks.hpp"

#include <gtest/gtest.h>

#include "state/temp_dir.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

using state::testing::TempDir;
using state::testing::write_file;

TEST(FolderChecks, TheFolderCreationSentenceFollowsTheErrorKind) {
  const auto creating = [](const std::filesystem::path& folder) {
    std::error_code ec;
    // This overload reports failure through ec instead of throwing and clears it on success, which
    // the description turns into nullopt.
    std::filesystem::create_directories(folder, ec);
    return describe_folder_creation_error(ec, folder.string());
  };
  TempDir dir;
  EXPECT_EQ(creating(dir / "new" / "deeper"), std::nullopt);

  // A regular file stands where a parent folder is needed, so creation fails with a kind that gets
  // the general sentence with the system's text appended.
  write_file(dir / "file", "x");
  EXPECT_EQ(creating(dir / "file" / "backup"), "Could not create backup folder at:\n" +
                                                   (dir / "file" / "backup").string() +
                                                   "\n\nError: Not a directory");

  EXPECT_EQ(describe_folder_creation_error(
                std::make_error_code(std::errc::no_such_file_or_directory), "/media/usb/Backups"),
            "Backup drive not available at:\n/media/usb/Backups\n\nPlease connect the drive and "
            "try again.");
  EXPECT_EQ(describe_folder_creation_error(std::make_error_code(std::errc::permission_denied),
                                           "/srv/Backups"),
            "Permission denied creating backup folder at:\n/srv/Backups\n\nCheck that you have "
            "write access to this location.");
}

TEST(FolderChecks, OnlyAFolderWithNeitherStoreFolderNorRecordLacksAVersionStore) {
  TempDir dir;
  EXPECT_TRUE(lacks_version_store(dir / "missing"));
  EXPECT_TRUE(lacks_version_store(dir.path()));
  std::filesystem::create_directories(dir / "a" / ".tuckvault");
  EXPECT_FALSE(lacks_version_store(dir / "a"));  // a store folder without "store.json" counts
  write_file(dir / "a" / ".tuckvault" / "store.json", "{}");
  EXPECT_FALSE(lacks_version_store(dir / "a"));
  // A plain file cannot contain .tuckvault, so it answers like a missing path.
  write_file(dir / "plain", "a file, not a folder");
  EXPECT_TRUE(lacks_version_store(dir / "plain"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
