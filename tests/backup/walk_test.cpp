/*
 * Checks that walking a folder tree split over worker threads gives the same result as walking it
 * on one. The fixture builds one tree on disk, and each comparison runs a single-threaded call
 * first, then the pooled call on the unchanged tree, and compares the two. The pooled calls take a
 * WorkQueue built on a Boost.Asio thread pool, so the pool is declared before the queue and
 * outlives it. Beyond the raw walk, the source listing, the destination listing and the ransomware
 * scan are held to the same equality, and two edge cases cover a missing start and a pool with no
 * spare thread.
 */
#include "util/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <vector>

#include "backup/collect.hpp"
#include "backup/dest_scan.hpp"
#include "backup/fixtures.hpp"
#include "backup/ransomware.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::TempDirTest;
using testing::write_file;

// One visit as the walk made it.
std::string describe(const util::WalkEntry& e) {
  // Whatever is neither file nor folder reads "other". Type, depth and both paths go into one
  // string, so a difference in any of them makes two visits unequal.
  const char* type = e.type == util::EntryType::file     ? "file"
                     : e.type == util::EntryType::folder ? "dir"
                                                         : "other";
  return std::string(e.relative) + " " + type + " " + std::to_string(e.depth) + " " +
         std::string(e.full);
}

// Holds the tree and the descend rule shared by the tests, so the single and the pooled walk get
// the same decisions.
class WalkTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because root() lies under dir().
    TempDirTest::SetUp();
    // Files directly in the start between its folders, folders nested, empty ones, a link to a
    // folder (listed, never entered), a folder the visitor declines, and a loop through a link.
    write_file(root() / "top.txt", "t");
    // Twelve folders give the pooled walk enough siblings to split. Numbers up to 11 also make
    // name order differ from creation order: d10 sorts before d2.
    for (int i = 0; i < 12; ++i) {
      write_file(root() / ("d" + std::to_string(i)) / "f.txt", "f");
      write_file(root() / ("d" + std::to_string(i)) / "deep/er/g.log", "g");
      write_file(root() / ("file" + std::to_string(i)), "x");
    }
    fs::create_directories(root() / "empty/inner");
    fs::create_directories(root() / "skipped/child");
    write_file(root() / "skipped/child/h", "h");
    fs::create_directory_symlink(root() / "d1", root() / "link-to-d1");
    fs::create_directory_symlink(root(), root() / "d2" / "loop");
  }
  // One level below dir(), so a sibling such as dir()/missing stays absent and the tests can use
  // it as a start that does not exist.
  fs::path root() const { return dir() / "tree"; }

  // Says yes only for real folders not named "skipped". That folder is still visited itself, but
  // skipped/child and the file h in it must never show up.
  static util::Descend decide(const util::WalkEntry& e) {
    return e.type == util::EntryType::folder && e.name != "skipped" ? util::Descend::yes
                                                                    : util::Descend::no;
  }
};

TEST_F(WalkTest, InPartsVisitsWhatTheSingleWalkVisitsInItsOrder) {
  std::vector<std::string> single;
  ASSERT_TRUE(util::walk_folder(root(), [&](const util::WalkEntry& e) {
    single.push_back(describe(e));
    return decide(e);
  }));

  // Four threads and four lanes let sub-folders be listed at the same time, which is where a wrong
  // order would come from.
  boost::asio::thread_pool pool(4);
  util::WorkQueue lanes(pool.get_executor(), 4);
  auto parts = util::walk_folder_in_parts<std::vector<std::string>>(
      root(), &lanes, [](std::vector<std::string>& part, const util::WalkEntry& e) {
        part.push_back(describe(e));
        return decide(e);
      });
  ASSERT_TRUE(parts.has_value());
  // The parts are joined as they were returned, without sorting, so the comparison checks order as
  // well as content.
  std::vector<std::string> joined;
  for (const auto& part : *parts) joined.insert(joined.end(), part.begin(), part.end());
  EXPECT_EQ(joined, single);
  EXPECT_GT(parts->size(), 2u);  // the sub-folders really were walked apart
}

TEST_F(WalkTest, InPartsFailsLikeTheSingleWalkOnAMissingStart) {
  boost::asio::thread_pool pool(2);
  util::WorkQueue lanes(pool.get_executor(), 2);
  // A part can be any type the visitor fills; an int is enough here, since no visit is expected
  // and only the error matters.
  auto parts = util::walk_folder_in_parts<int>(
      dir() / "missing", &lanes, [](int&, const util::WalkEntry&) { return util::Descend::yes; });
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error(), std::errc::no_such_file_or_directory);
}

// The listings a run takes on the pool are the ones it takes without.
TEST_F(WalkTest, ListingsOnAPoolEqualTheSingleThreadedOnes) {
  boost::asio::thread_pool pool_threads(4);
  util::WorkQueue lanes(pool_threads.get_executor(), 4);
  util::WorkQueue* pool = &lanes;
  const std::vector<std::string> patterns{"*.log"};
  auto matcher = settings::build_exclusion_matcher(patterns);
  ASSERT_TRUE(matcher);
  // The same matcher serves both calls, so only the threading differs between the two listings.
  auto alone = collect_source_files(root(), *matcher);
  auto pooled = collect_source_files(root(), *matcher, pool);
  ASSERT_TRUE(alone && pooled);
  // The sizes must match before the loop, which indexes both lists with the same i.
  ASSERT_EQ(alone->files.size(), pooled->files.size());
  for (std::size_t i = 0; i < alone->files.size(); ++i) {
    EXPECT_EQ(alone->files[i].relative_path, pooled->files[i].relative_path);
    EXPECT_EQ(alone->files[i].full_path, pooled->files[i].full_path);
    ASSERT_TRUE(pooled->files[i].stamp);
    EXPECT_EQ(alone->files[i].stamp->size, pooled->files[i].stamp->size);
  }

  EXPECT_EQ(list_destination_files(root(), false).present,
            list_destination_files(root(), false, 0, pool).present);

  // Added only after the listings above were compared. These two files are the suspicious ones
  // counted at the end, which also keeps the equality checks from passing on two empty results.
  write_file(root() / "d3" / "a.locked", "x");
  write_file(root() / "zz.encrypted", "x");
  RansomwareWalk one = walk_source_for_ransomware(root());
  RansomwareWalk many = walk_source_for_ransomware(root(), pool);
  EXPECT_EQ(one.suspicious, many.suspicious);
  EXPECT_EQ(one.text_like, many.text_like);
  EXPECT_EQ(one.suspicious.size(), 2u);
}

// A walk started on the only thread of its own lanes' pool lists what no lane can take itself,
// rather than waiting for a thread that is never free.
TEST_F(WalkTest, InPartsFromTheOnlyThreadOfItsPoolStillFinishes) {
  std::size_t single = 0;
  ASSERT_TRUE(util::walk_folder(root(), [&](const util::WalkEntry& e) {
    ++single;
    return decide(e);
  }));
  // The posted task occupies the single thread, so work queued on the lanes cannot start until the
  // walk itself returns. A walk that simply waited for its lanes would block here forever.
  boost::asio::thread_pool pool(1);
  util::WorkQueue lanes(pool.get_executor(), 1);
  std::promise<std::size_t> counted;
  boost::asio::post(pool, [&] {
    auto parts = util::walk_folder_in_parts<std::vector<std::string>>(
        root(), &lanes, [](std::vector<std::string>& part, const util::WalkEntry& e) {
          part.push_back(describe(e));
          return decide(e);
        });
    // A failed walk leaves the count at 0, so the test then fails on the comparison instead of
    // hanging on a promise that was never set.
    std::size_t count = 0;
    if (parts)
      for (const auto& part : *parts) count += part.size();
    counted.set_value(count);
  });
  // The test thread waits here, off the pool, until the task has set its count.
  EXPECT_EQ(counted.get_future().get(), single);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
