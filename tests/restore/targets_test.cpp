/*
 * Tests the decisions that settle where a restored file lands and whether it may land there at
 * all. The naming and mode checks work on values alone, while the others build real files, folders
 * and links under a temporary directory of their own. File times are set explicitly, down to the
 * nanosecond, so the comparisons do not depend on when the test runs.
 */
#include "restore/targets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "restore/backup_folder.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::write_bytes;

// Builds the moment from local wall-clock digits, since the expected names carry those same
// digits. A tm counts years from 1900 and months from zero, so 2024 and 1 are stored as 124 and 0.
// A tm_isdst of -1 leaves it to mktime to work out whether daylight saving applies.
std::chrono::system_clock::time_point local_moment(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&t));
}

TEST(ConflictCopyName, StampGoesBeforeTheLastExtension) {
  const auto at = local_moment(2024, 1, 31, 14, 25, 1);
  // Only the last dot splits a name, and a leading dot does not count as one, so .bashrc gets its
  // stamp at the end. Paths compare element by element without being normalised, which makes the
  // "./" in front of plain_20240131_142501.txt part of the expectation.
  const struct {
    fs::path in;
    fs::path out;
  } cases[] = {
      {"/t/report.pdf", "/t/report_20240131_142501.pdf"},
      {"/t/archive.tar.gz", "/t/archive.tar_20240131_142501.gz"},
      {"/t/.bashrc", "/t/.bashrc_20240131_142501"},
      {"/t/Makefile", "/t/Makefile_20240131_142501"},
      {"plain.txt", "./plain_20240131_142501.txt"},
      // A name that is not UTF-8 keeps its bytes: the copy kept beside it is that file's.
      {"/t/caf\xe9.txt", "/t/caf\xe9_20240131_142501.txt"},
      {"/t/notes.t\xfcxt", "/t/notes_20240131_142501.t\xfcxt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflict_copy_name(c.in, at), c.out) << c.in;
}

TEST(ConflictMode, OnlyTheTwoExactWordsChangeTheDefault) {
  EXPECT_EQ(conflict_mode_from_text("overwrite_all"), ConflictMode::overwrite_all);
  EXPECT_EQ(conflict_mode_from_text("keep_both"), ConflictMode::keep_both);
  // Wrong case, a hyphen for the underscore and an empty word all fall back to skip_newer, just as
  // an absent value does.
  for (auto other : {"skip_newer", "Overwrite_all", "keep-both", ""})
    EXPECT_EQ(conflict_mode_from_text(other), ConflictMode::skip_newer) << other;
  EXPECT_EQ(conflict_mode_from_text(std::nullopt), ConflictMode::skip_newer);
}

// Gives access and modification time the same value. ASSERT_EQ needs a function that returns void,
// and its failure leaves only this helper, not the calling test.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ShouldRestoreOver, SkipNewerReplacesOnlyAStrictlyOlderTarget) {
  state::testing::TempDir dir;
  const fs::path target = dir / "f.txt";
  write_bytes(target, "mine");
  set_mtime(target, 1'700'000'000, 500);
  // The target's exact modification time, moved from the system clock to the file clock, whose
  // epoch may differ.
  const auto same =
      fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>{
          std::chrono::seconds{1'700'000'000} + std::chrono::nanoseconds{500}});
  EXPECT_FALSE(should_restore_over(same, target, ConflictMode::skip_newer));
  // Without the 500 ns this time is older than the target's, so the target stays. One nanosecond
  // past equal is enough to replace it.
  EXPECT_FALSE(
      should_restore_over(file_time_from_seconds(1'700'000'000), target, ConflictMode::skip_newer));
  EXPECT_TRUE(
      should_restore_over(same + std::chrono::nanoseconds{1}, target, ConflictMode::skip_newer));
  // The other two modes do not weigh the times: even a copy from second 1 goes through.
  EXPECT_TRUE(should_restore_over(file_time_from_seconds(1), target, ConflictMode::overwrite_all));
  EXPECT_TRUE(should_restore_over(file_time_from_seconds(1), target, ConflictMode::keep_both));
  // With no target to protect, skip_newer restores whatever the time.
  EXPECT_TRUE(
      should_restore_over(file_time_from_seconds(0), dir / "absent", ConflictMode::skip_newer));
}

TEST(PassesThroughSymlink, LinksBelowTheRootCountTheRootAndLastDoNot) {
  state::testing::TempDir dir;
  const fs::path real = dir / "real";
  fs::create_directories(real / "sub");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", real / "link");
  fs::create_directory_symlink(real, dir / "rootlink");
  EXPECT_TRUE(passes_through_symlink(real, real / "link" / "f.txt"));
  EXPECT_TRUE(passes_through_symlink(real, real / "link" / "deeper" / "f.txt"));
  EXPECT_FALSE(passes_through_symlink(real, real / "link"));  // replaced by rename, not followed
  EXPECT_FALSE(passes_through_symlink(real, real / "sub" / "f.txt"));
  // Here the root itself is the link, and it does not count against the paths below it.
  EXPECT_FALSE(passes_through_symlink(dir / "rootlink", dir / "rootlink" / "sub" / "f.txt"));
  // No link is involved here: a path that is not below the root gets the answer true as well.
  EXPECT_TRUE(passes_through_symlink(real, dir / "elsewhere" / "f.txt"));
}

TEST(CheckSingleRestoreTarget, RefusesTheStoredCopyAndAnythingInsideTheBackup) {
  state::testing::TempDir dir;
  const fs::path backup = dir / "Backup";
  const fs::path copy = backup / "docs" / "a.txt";
  write_bytes(copy, "x");
  fs::create_directories(dir / "out");
  const std::string own = "That is the backup's own copy";
  const std::string inside = "That is inside this backup";
  // Different spellings must resolve to the same place: docs/./../docs/a.txt is the stored copy,
  // and out/../Backup/x.txt lies in the backup. The backup folder itself, with a trailing slash,
  // counts as inside.
  const struct {
    fs::path save_to;
    std::string starts;
  } refused[] = {
      {copy, own},
      {backup / "docs" / "." / ".." / "docs" / "a.txt", own},
      {backup / "docs" / "b.txt", inside},
      {fs::path(backup.string() + "/"), inside},
      {dir / "out" / ".." / "Backup" / "x.txt", inside},
  };
  for (const auto& c : refused) {
    auto answer = check_single_restore_target(backup, copy, c.save_to);
    ASSERT_TRUE(answer) << c.save_to;
    EXPECT_TRUE(answer->starts_with(c.starts)) << c.save_to << ": " << *answer;
  }
  EXPECT_EQ(check_single_restore_target(backup, copy, dir / "out" / "a.txt"), std::nullopt);
  // "Backup2" begins with the letters of "Backup", so containment has to be judged by whole path
  // components, not by a string prefix.
  EXPECT_EQ(check_single_restore_target(backup, copy, dir / "Backup2" / "a.txt"), std::nullopt);
  // Names differ by case on this platform's file systems: another folder, not the backup.
  EXPECT_EQ(check_single_restore_target(backup, copy, dir / "backup" / "a.txt"), std::nullopt);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
