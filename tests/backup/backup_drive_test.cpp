/*
 * Checks that a held folder goes on receiving writes after its path leads elsewhere, that messages
 * show the folder's own path in place of the root used for writing, and that a watch reports a
 * standstill and the recovery from it. The folder tests work on real directories, while the watch
 * test drives beats by hand and waits for the callback.
 */
#include "backup/backup_drive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "backup/fixtures.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::write_file;

class HeldFolderTest : public testing::TempDirTest {};

TEST_F(HeldFolderTest, WritesThroughTheFolderHeldEvenAfterItsPathLeadsElsewhere) {
  const fs::path folder = dir() / "drive" / "backup";
  fs::create_directories(folder);
  auto held = HeldFolder::hold(folder);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->still_there());

  // The drive goes away and an empty folder of the same name stands in its place, as a mount
  // point does once its filesystem is unmounted.
  fs::rename(dir() / "drive", dir() / "gone");
  fs::create_directories(folder);
  EXPECT_FALSE(held->still_there());
  // The rename moved the directory itself, so a write through the held root lands under gone, and
  // the new folder at the old path stays empty.
  write_file(held->write_root() / "copy", "bytes");
  EXPECT_TRUE(fs::exists(dir() / "gone" / "backup" / "copy"));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(held->flush_drive());

  fs::remove(folder);
  EXPECT_FALSE(held->still_there());
}

TEST_F(HeldFolderTest, MessagesNameTheFolderNotTheWayItIsHeld) {
  auto held = HeldFolder::hold(dir());
  ASSERT_TRUE(held);
  const std::string root = held->write_root().native();
  const std::string folder = dir().native();
  const struct {
    std::string text, shown;
  } cases[] = {
      {"Could not write " + root + "/a/b: No space left on device",
       "Could not write " + folder + "/a/b: No space left on device"},
      {root, folder},
      {root + "/x and " + root + "/y", folder + "/x and " + folder + "/y"},
      // Another descriptor whose number starts with the held one's is not the folder.
      {root + "7/x", root + "7/x"},
      {"nothing of it", "nothing of it"},
  };
  for (const auto& c : cases) EXPECT_EQ(held->shown(c.text), c.shown) << c.text;
}

TEST(DriveWatchTest, SaysWhenWorkStandsStillAndWhenItMovesAgain) {
  // The callback arrives while this thread sleeps, so what it reports is kept in atomics.
  std::atomic<int> stalls{0}, recoveries{0};
  std::atomic<std::uint64_t> at_file{0};
  DriveWatch watch(0, std::chrono::milliseconds(50), [&](bool stalled, const RunPosition& at) {
    (stalled ? stalls : recoveries).fetch_add(1);
    at_file = at.current;
  });
  // No beat follows this one, so the work counts as standing still once 50 ms have passed.
  watch.beat({7, 10, 3, 4});
  auto wait_for = [](const std::atomic<int>& count) {
    // At most 500 waits of 10 ms: a callback that never comes fails the expectation after about
    // five seconds and does not hang the test.
    for (int i = 0; i < 500 && count.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count.load();
  };
  EXPECT_EQ(wait_for(stalls), 1);
  EXPECT_EQ(at_file.load(), 7u);
  watch.beat({8, 10, 4, 4});
  EXPECT_EQ(wait_for(recoveries), 1);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
