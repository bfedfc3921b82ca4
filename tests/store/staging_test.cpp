/*
 * Exercises staged copies: content is written under a temporary name beside its target, then
 * either renamed over the target by a commit or deleted when the handle is dropped. Tests take a
 * handle from create_staged_copy, write the file at temp() themselves and move the handle into a
 * commit. The commit consumes the handle, so a test that needs the temporary path afterwards
 * copies it out first. Later tests cover the form of staged names, which lets a sweep tell
 * leftovers from other files, and the sweep's age limit. Several tests also pin log output.
 */
#include "store/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/faulty_storage.hpp"
#include "state/logging.hpp"
#include "store/fixtures.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using LogCapture = state::log::Capture;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// The temporary directory from the base class is where these tests do their disk work, which lets
// them compare its whole listing instead of looking for single files.
class Staging : public testing::TempDirTest {
 protected:
  // A staged copy of `target` whose file holds `content`.
  StagedCopy staged_with(const fs::path& target, std::string_view content) {
    auto staged = create_staged_copy(target);
    EXPECT_TRUE(staged.has_value());
    write_file(staged->temp(), content);
    // Moving hands the duty to delete the file to the caller. The local handle is left owning
    // nothing, so its end here does not remove the file just written.
    return std::move(*staged);
  }
};

TEST_F(Staging, NamesACopyBesideItsTargetWithoutTouchingTheDisk) {
  // `sub` does not exist, so the last check proves that naming a copy creates neither the file nor
  // its parent folder.
  fs::path target = dir() / "sub" / "file.txt";
  auto a = create_staged_copy(target);
  auto b = create_staged_copy(target);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->temp().parent_path(), target.parent_path());
  EXPECT_TRUE(is_staged_name(a->temp().filename().string()));
  // Two copies for one target may be pending together, so the name cannot be derived from the
  // target alone.
  EXPECT_NE(a->temp(), b->temp());
  EXPECT_EQ(a->target(), target);
  EXPECT_FALSE(a->committed());
  EXPECT_FALSE(fs::exists(dir() / "sub"));
}

// Names come from one seed and a counter shared by every thread: names drawn side by side must
// still never repeat, and each must keep the form a sweep recognises.
TEST_F(Staging, NamesDrawnOnManyThreadsNeverRepeat) {
  constexpr int kThreads = 8, kEach = 2000;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // its own inner list, so no lock is needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto staged = create_staged_copy(dir() / "file");
        // A refused copy is kept as an empty string, which then fails the name check after the
        // threads have joined.
        drawn[t].push_back(staged ? staged->temp().filename().string() : std::string());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> names;
  for (const auto& list : drawn) {
    for (const std::string& name : list) {
      EXPECT_TRUE(is_staged_name(name)) << name;
      names.insert(name);
    }
  }
  // 8 threads of 2000 names make 16000. The set folds equal names together, so a single repeat
  // would leave 15999.
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach});
}

TEST_F(Staging, RefusesATargetWithoutParent) {
  // The standard parent_path() of "/" is "/" again, not an empty path, so testing for an empty
  // parent alone would let the second case through.
  for (const char* target : {"", "/"}) {
    auto staged = create_staged_copy(target);
    ASSERT_FALSE(staged) << target;
    EXPECT_EQ(staged.error().text(),
              std::string(target) + " has no parent directory to stage a copy in");
  }
}

TEST_F(Staging, CommitReplacesTheTargetAndLeavesNoStagedFile) {
  // Syncing must not change the visible result. Each pass starts by writing "old" again, so the
  // second cannot succeed on what the first left behind.
  for (bool sync : {false, true}) {
    fs::path target = dir() / "file.txt";
    write_file(target, "old");
    StagedCopy staged = staged_with(target, sync ? "new, synced" : "new");
    fs::path temp = staged.temp();
    ASSERT_TRUE(std::move(staged).commit(sync));
    EXPECT_EQ(read_file(target), sync ? "new, synced" : "new");
    EXPECT_FALSE(fs::exists(temp));
    // Comparing the whole listing also catches a stray file under some other name than `temp`.
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"file.txt"});
  }
}

// Linux renames over a file whatever its permission bits: a read-only copy left on the
// destination is replaced on the first try, and a read-only staged file keeps its mode.
TEST_F(Staging, ReadOnlyFilesOnEitherSideDoNotStopACommit) {
  fs::path target = dir() / "file.txt";
  write_file(target, "old");
  ::chmod(target.c_str(), 0444);
  // The content goes in before the mode drops to 0400, because an ordinary user could not open the
  // file for writing after that.
  StagedCopy staged = staged_with(target, "new");
  ::chmod(staged.temp().c_str(), 0400);
  // Sync is on, so a flush step that needed write permission on the staged file would fail for an
  // ordinary user.
  ASSERT_TRUE(commit_staged_copy(std::move(staged), /*sync=*/true));
  EXPECT_EQ(read_file(target), "new");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 0400 is the staged file's mode and 0444 was the old target's, so the result shows that the new
  // file arrives with its own mode and inherits nothing from the one it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

TEST_F(Staging, AFailedRenameKeepsTheTargetAndDeletesTheStagedFile) {
  LogCapture log;
  // A folder with something in it cannot be replaced by a file.
  fs::path target = dir() / "taken";
  // Writing `inside` is also what brings the folder `taken` into being.
  write_file(target / "inside", "kept");
  StagedCopy staged = staged_with(target, "new");
  fs::path temp = staged.temp();
  auto done = commit_staged_copy(std::move(staged), false);
  ASSERT_FALSE(done);
  // Only the start is compared, since the text after the colon gives the reason for the failure.
  EXPECT_TRUE(done.error().text().starts_with("could not move the finished copy into place at " +
                                              target.string() + ": "))
      << done.error().text();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_file(target / "inside"), "kept");
  auto warned = log.with_message(
      "A finished copy could not be renamed into place; the destination keeps what it had");
  ASSERT_EQ(warned.size(), 1u);
  // The log entry and the returned error carry the same text, so one can be matched with the
  // other.
  EXPECT_EQ(warned[0].field("error"), done.error().text());
}

// Network and FUSE filesystems may carry a rename out and still answer EIO: the copy then stands
// whole at its target and the commit says so, with nothing left under the staged name.
TEST_F(Staging, ARenameCarriedOutButReportedFailedIsTheCommitMade) {
  for (bool sync : {false, true}) {
    fs::path target = dir() / "file.txt";
    write_file(target, "old");
    StagedCopy staged = staged_with(target, "new");
    tuckvault::testing::FaultyStorage storage;
    // The rename takes effect and EIO is reported afterwards. By then the staged name is gone and
    // the target holds "new", so the error code alone cannot decide the outcome.
    storage.fail_after_making(util::StorageFaults::Op::rename, EIO);
    ASSERT_TRUE(commit_staged_copy(std::move(staged), sync)) << sync;
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"file.txt"});
  }
}

TEST_F(Staging, CommitIntoARootChecksWholeComponents) {
  fs::path root = dir() / "root";
  fs::create_directories(root / "in");
  struct Case {
    fs::path stage_beside;
    // Where the commit puts the file, in place of the target the copy was staged beside.
    fs::path new_target;
    bool ok;
  };
  const Case cases[] = {
      {root / "in" / "pending", root / "ab" / "blob", true},
      {root / "in" / "pending", dir() / "rootx" / "blob", false},  // a name that only starts so
      {root / "in" / "pending", root / ".." / "escaped", false},   // climbs out of the root
      {dir() / "pending", root / "cd" / "blob", false},            // staged outside
  };
  for (const Case& c : cases) {
    // Parents are made for the refused cases too, so a refusal cannot be put down to a missing
    // folder.
    fs::create_directories(c.new_target.parent_path());
    StagedCopy staged = staged_with(c.stage_beside, "content");
    fs::path temp = staged.temp();
    auto done = commit_staged_copy_into(std::move(staged), c.new_target, root, false);
    EXPECT_EQ(done.has_value(), c.ok) << c.new_target;
    // Holds either way: a commit renames the staged file away, a refusal deletes it.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(fs::exists(c.new_target), c.ok);
    if (!c.ok) {
      EXPECT_EQ(done.error().text(), temp.string() + " cannot be committed to " +
                                         c.new_target.string() + ": both have to be inside " +
                                         root.string());
    }
  }
}

TEST_F(Staging, DroppingAnUncommittedCopyDeletesOnlyItsOwnFile) {
  fs::path target = dir() / "file.txt";
  fs::path temp;
  {
    StagedCopy staged = staged_with(target, "abandoned");
    temp = staged.temp();
    StagedCopy moved = std::move(staged);  // the moved-from copy owns nothing
  }
  EXPECT_FALSE(fs::exists(temp));
  // `file.txt` is absent as well, because only a commit creates the target.
  EXPECT_TRUE(names_in(dir()).empty());
  // Never written: dropping it has nothing to delete and says nothing.
  LogCapture log;
  { auto unwritten = create_staged_copy(target); }
  EXPECT_TRUE(log.events().empty());
}

TEST(StagedName, AcceptsThePrefixSixteenLowercaseHexDigitsAndTheirCheck) {
  const std::string ours = staged_name_of(0x0123456789abcdef);
  // The prefix takes 8 characters and the number 16, so the check starts at index 24. The cases
  // below cut and patch the name by these offsets.
  ASSERT_EQ(ours.substr(0, 24), ".tkvtmp-0123456789abcdef");
  std::string wrong_check = ours;
  // Picks a letter sure to differ from the real last one, whatever the check works out to.
  wrong_check.back() = wrong_check.back() == 'a' ? 'b' : 'a';
  std::string upper = ours;
  // Index 23 holds the last hex digit, 'f'. Only its case changes, so the number it stands for
  // stays the same.
  upper[23] = 'F';
  // In the last case the two bytes of one accented letter replace "ef", so the length in bytes is
  // right and only the kind of character can give it away.
  const std::pair<std::string, bool> cases[] = {
      {ours, true},
      {staged_name_of(~0ull), true},
      {".tkvtmp-0123456789abcdef", false},  // a person's file: no check letters
      {wrong_check, false},
      {upper, false},
      {ours.substr(0, 26), false},
      {ours + "0", false},
      {"_" + ours.substr(1), false},
      {".tkvtmp-0123456789abcd\xc3\xa9" + ours.substr(24), false},  // non-ASCII
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_staged_name(name), expected) << name;
}

TEST_F(Staging, SweepRemovesOnlyLeftoversADayOld) {
  LogCapture log;
  // The same instant dates the leftovers and is handed to the sweep, so ages are exact however
  // slowly the test runs.
  const Clock::time_point now = Clock::now();
  auto file = [&](std::uint64_t n) {
    write_file(dir() / staged_name_of(n), "x");
    return dir() / staged_name_of(n);
  };
  using std::chrono::milliseconds;
  // The limit is inclusive: at 86 400 s file 2 goes, while file 1 is 0.1 s short of it and stays.
  // A future or absent time also keeps a file. The listed time decides, not the file's own, since
  // all these files were written just now.
  const StagedLeftover leftovers[] = {
      {file(1), now - milliseconds(86'399'900)},  // kept
      {file(2), now - std::chrono::seconds(86'400)},
      {file(3), now + std::chrono::hours(48)},  // in the future
      {file(4), std::nullopt},
      {file(5), now - std::chrono::hours(100)},
      {dir() / staged_name_of(6), now - std::chrono::hours(100)},  // already gone
  };
  // Files 2 and 5 are counted. Number 6 is old enough but has no file to delete, so it adds
  // nothing here and shows up as the one failure in the log.
  EXPECT_EQ(sweep_staged_leftovers(leftovers, now), 2u);
  std::vector<std::string> kept{staged_name_of(1), staged_name_of(3), staged_name_of(4)};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir()), kept);
  EXPECT_EQ(log.with_message("Swept a staged copy left behind by an interrupted run").size(), 2u);
  EXPECT_EQ(log.with_message("Could not sweep an abandoned staged copy").size(), 1u);
}

TEST_F(Staging, MakeReadOnlyClearsEveryWriteBit) {
  fs::path f = dir() / "f";
  write_file(f, "x");
  ::chmod(f.c_str(), 0764);
  make_read_only(f);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Clearing 0222 from 0764 turns 7 into 5 and 6 into 4, while the last 4 has no write bit to
  // lose.
  EXPECT_EQ(st.st_mode & 0777, 0544u);
  make_read_only(dir() / "missing");  // ignored
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
