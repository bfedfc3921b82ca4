#include "backup/file_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "backup/fixtures.hpp"
#include "util/clock.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::set_mtime;
using testing::write_file;

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t E = 1'800'000'000 * kS;  // an even second

TEST(ClockHasLeftTheStep, OnlyOnceNoWriteCanBeStampedInTheFilesSecond) {
  struct Case {
    const char* what;
    std::int64_t modified, clock;
    bool left;
  };
  const Case cases[] = {
      {"finer than seconds, the clock later in that second", E + 50 * kMs, E + 990 * kMs, false},
      {"finer than seconds, the clock in the next second", E + 50 * kMs, E + kS, true},
      {"whole seconds, the clock later in that second", E + kS, E + kS + 990 * kMs, false},
      {"whole seconds, the clock in the next second", E + kS, E + 2 * kS, true},
      // FAT: written at E+0.05, stamped E; at E+1.02 a write is still stamped E.
      {"FAT's two seconds, the clock in the second after", E, E + 1020 * kMs, false},
      {"FAT's two seconds, the clock at its next step", E, E + 2 * kS, true},
      {"a time ahead of the clock", E + 3 * kS, E, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clock_has_left_the_step(c.modified, c.clock), c.left) << c.what;
}

class JudgeReadTest : public testing::TempDirTest {
 protected:
  // A file written now on the test's folder, which this computer's kernel stamps, and its stamp.
  state::FileStamp written(const fs::path& path) {
    write_file(path, "saved\n");
    return *state::file_stamp(path);
  }
  SourceClocks clocks;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             util::system_clock().now().time_since_epoch())
      .count();
}

TEST_F(JudgeReadTest, AFileWrittenLongBeforeItsReadIsSettledAtOnce) {
  const fs::path path = dir() / "old.txt";
  write_file(path, "saved\n");
  set_mtime(path, now_ns() / kS - 3600, 250'000'000);
  const auto began = util::system_clock().now();
  EXPECT_EQ(judge_read(path, *state::file_stamp(path), began, clocks), ReadVerdict::settled);
  EXPECT_LT(util::system_clock().now() - began, 100ms) << "nothing to wait for";
}

TEST_F(JudgeReadTest, AFileWrittenInTheSecondItIsReadIsSettledOnceThatSecondIsOver) {
  const fs::path path = dir() / "new.txt";
  const state::FileStamp read = written(path);
  std::this_thread::sleep_for(60ms);
  const auto began = util::system_clock().now();
  ASSERT_NE(read.modified_ns % kS, 0) << "the test's folder keeps fractions of a second";
  EXPECT_EQ(judge_read(path, read, began, clocks), ReadVerdict::settled);
  EXPECT_GT(now_ns() / kS, read.modified_ns / kS);
}

TEST_F(JudgeReadTest, AFileSavedAgainWhileItsSecondIsWaitedOutIsReadAgain) {
  // Early enough in a second for the save to land within it.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kS - now_ns() % kS + 20 * kMs));
  const fs::path path = dir() / "busy.txt";
  const state::FileStamp read = written(path);
  std::this_thread::sleep_for(60ms);
  const auto began = util::system_clock().now();
  std::thread saver([&] {
    std::this_thread::sleep_for(200ms);
    write_file(path, "again\n");
  });
  EXPECT_EQ(judge_read(path, read, began, clocks), ReadVerdict::changed);
  saver.join();
}

TEST_F(JudgeReadTest, AReadBegunWithinATickOfTheFilesTimeIsMadeAgainOnceTheTickIsOver) {
  // A save in the same tick as the one read would keep the file's stamp to the nanosecond.
  const fs::path path = dir() / "just.txt";
  const auto began = util::system_clock().now();
  const state::FileStamp read = written(path);
  EXPECT_EQ(judge_read(path, read, began, clocks), ReadVerdict::changed);
  EXPECT_GE(now_ns() - read.modified_ns, 40 * kMs) << "its tick is over when it is read again";
}

TEST_F(JudgeReadTest, ATimeTheNextSaveCouldStillShareIsUnsettled) {
  struct Case {
    const char* what;
    std::int64_t modified;
  };
  // Early in a second, so that every case is judged in the second it was set in.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kS - now_ns() % kS + 20 * kMs));
  const std::int64_t now = now_ns();
  const Case cases[] = {
      // Whole seconds: a save later in the read's own second would not show.
      {"whole seconds, this second", now / kS * kS},
      // An even whole second may be FAT's two-second step, which the clock has not left.
      {"an even whole second, its step not over", now / kS / 2 * 2 * kS},
      {"ahead of the clock", now + 3 * kS + 1},
  };
  for (const Case& c : cases) {
    const fs::path path = dir() / "f.txt";
    write_file(path, "saved\n");
    set_mtime(path, c.modified / kS, static_cast<long>(c.modified % kS));
    const auto began = util::system_clock().now();
    EXPECT_EQ(judge_read(path, *state::file_stamp(path), began, clocks), ReadVerdict::unsettled)
        << c.what;
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
