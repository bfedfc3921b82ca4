/*
 * Checks logging from the text of a single line to the files kept on disk. The formatting and
 * filter tests work on plain values, the event test collects what log::warn sends through a
 * Capture, and the file tests fill a temporary folder with log files and look at which remain. Two
 * separate rules limit those files: trim_log_dir goes by exact daily names, count and total size,
 * while DailyWriter goes by name prefix and creation order, both when it opens and when the date
 * changes.
 */
#include "state/logging.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/temp_dir.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// resize_file needs an existing file, hence the empty write first. It sets the length without
// writing data, so files of 100 MiB cost little where the file system supports holes, while their
// reported size is the full one.
void make_sparse_file(const fs::path& p, std::uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);
}

// The day is padded to two digits, so the names sort in date order.
std::string day_name(int day) { return fmt::format("backup.log.2025-01-{:02}", day); }

// ---- line format ------------------------------------------------------------------------------

TEST(FormatLine, WritesTimeLevelTargetMessageAndFields) {
  const auto when = sys_days{std::chrono::year{2025} / 1 / 31} + 9h + 45min + 12s + 123456us +
                    789ns;  // below a microsecond: cut, not rounded
  const log::Field fields[] = {
      {"removed", 3}, {"bytes_freed", std::uint64_t{3145728}}, {"kept", 14}};
  EXPECT_EQ(log::format_line(when, log::Level::info, "tuckvault_lib::logging",
                             "Trimmed the log directory", fields),
            "2025-01-31T09:45:12.123456Z  INFO tuckvault_lib::logging: Trimmed the log directory "
            "removed=3 bytes_freed=3145728 kept=14\n");
}

TEST(FormatLine, AlignsLevelsAndKeepsOneEventOnOneLine) {
  const auto when = sys_days{std::chrono::year{2024} / 12 / 1};
  // Level names are right-aligned to five characters, which gives INFO and WARN a leading space
  // and keeps the targets in one column.
  const std::pair<log::Level, std::string> levels[] = {{log::Level::trace, "TRACE"},
                                                       {log::Level::debug, "DEBUG"},
                                                       {log::Level::info, " INFO"},
                                                       {log::Level::warn, " WARN"},
                                                       {log::Level::error, "ERROR"}};
  for (const auto& [level, word] : levels)
    EXPECT_EQ(log::format_line(when, level, "t", "m", {}),
              "2024-12-01T00:00:00.000000Z " + word + " t: m\n");

  // Control characters come out as visible escapes, in the message as well as in field values. A
  // line break therefore cannot split an event, and the escape byte does not reach a terminal as
  // such.
  const log::Field fields[] = {{"error", "line one\nline two\r\t\x1b"}};
  EXPECT_EQ(log::format_line(when, log::Level::warn, "t", "a\nb", fields),
            "2024-12-01T00:00:00.000000Z  WARN t: a\\nb error=line one\\nline two\\r\\t\\x1b\n");
}

// ---- level filter ---------------------------------------------------------------------------

TEST(LevelFilter, ParsesDirectives) {
  // The four flags are the answers expected for one level and target each. They have no meaning in
  // rows where parses is false.
  struct Case {
    const char* directives;
    bool parses;
    bool debug_persist, info_persist, info_config, warn_config;
  };
  // A directive for a target outranks the general level in both directions: persist=debug opens up
  // under "warn", and persist=trace under "error". In the row with only persist=off, config still
  // passes info, so a target without a directive is not silenced. Level names may be in capitals,
  // a space may follow the comma, and an empty text is refused rather than read as a default.
  const Case cases[] = {
      {"info", true, false, true, true, true},
      {"DEBUG", true, true, true, true, true},
      {"warn,tuckvault_lib::persist=debug", true, true, true, false, true},
      {"tuckvault_lib=error, tuckvault_lib::persist=trace", true, true, true, false, false},
      {"tuckvault_lib::persist=off", true, false, false, true, true},
      {"off", true, false, false, false, false},
      {"verbose", false, false, false, false, false},
      {"tuckvault_lib::persist=", false, false, false, false, false},
      {"=debug", false, false, false, false, false},
      {"a b=info", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    auto filter = log::LevelFilter::parse(c.directives);
    ASSERT_EQ(filter.has_value(), c.parses) << c.directives;
    // A refused text yields no filter, so the checks below must not dereference it.
    if (!filter) continue;
    EXPECT_EQ(filter->enabled(log::Level::debug, "tuckvault_lib::persist"), c.debug_persist)
        << c.directives;
    EXPECT_EQ(filter->enabled(log::Level::info, "tuckvault_lib::persist"), c.info_persist)
        << c.directives;
    EXPECT_EQ(filter->enabled(log::Level::info, "tuckvault_lib::config"), c.info_config)
        << c.directives;
    EXPECT_EQ(filter->enabled(log::Level::warn, "tuckvault_lib::config"), c.warn_config)
        << c.directives;
  }
  // A target directive covers the target and what lies below it, not names it merely begins.
  auto filter = log::LevelFilter::parse("tuckvault_lib::per=debug");
  EXPECT_FALSE(filter->enabled(log::Level::debug, "tuckvault_lib::persist"));
  EXPECT_TRUE(filter->enabled(log::Level::debug, "tuckvault_lib::per::inner"));
}

// ---- start-up trimming ------------------------------------------------------------------------

struct TrimCase {
  const char* name;
  std::vector<std::uint64_t> sizes;  // of backup.log.2025-01-01, -02, ... oldest first
  std::uint64_t removed;
  std::uint64_t bytes_freed;
  std::uint64_t kept;
};

// TEST_P and INSTANTIATE_TEST_SUITE_P are tied together by this class, which needs nothing beyond
// the parameter.
class TrimLogDir : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimLogDir, KeepsTheNewestByCountThenBySize) {
  const TrimCase& c = GetParam();
  TempDir dir;
  for (std::size_t i = 0; i < c.sizes.size(); ++i)
    make_sparse_file(dir / day_name(static_cast<int>(i) + 1), c.sizes[i]);
  const TrimReport r = trim_log_dir(dir.path());
  EXPECT_EQ(r.removed, c.removed);
  EXPECT_EQ(r.bytes_freed, c.bytes_freed);
  EXPECT_EQ(r.kept, c.kept);
  std::vector<std::string> expected;
  // The survivors are the newest c.kept files: with 20 files and 14 kept, i starts at 6, which is
  // day 7. The comparison below is in order, so names_in has to return the names sorted.
  for (std::size_t i = c.sizes.size() - c.kept; i < c.sizes.size(); ++i)
    expected.push_back(day_name(static_cast<int>(i) + 1));
  EXPECT_THAT(names_in(dir.path()), ElementsAreArray(expected));
}

// The limits shown are 14 files and 64 MiB together, with the newest file kept whatever its size.
// Three files of 40 MiB: the newest fits, a second would make 80, so two go and 80 MiB are freed.
// 32 + 16 + 16 MiB is exactly 64 and stays; one byte more costs the oldest file. The vector of
// twenty needs parentheses, as braces would make a list of two numbers. GoogleTest allows only
// letters, digits and underscores in case names.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimLogDir,
    ::testing::Values(
        TrimCase{"twenty_of_1MiB", std::vector<std::uint64_t>(20, kMiB), 6, 6 * kMiB, 14},
        TrimCase{"three_of_40MiB", {40 * kMiB, 40 * kMiB, 40 * kMiB}, 2, 80 * kMiB, 1},
        TrimCase{"one_of_100MiB", {100 * kMiB}, 0, 0, 1},
        TrimCase{"exactly_64MiB", {32 * kMiB, 16 * kMiB, 16 * kMiB}, 0, 0, 3},
        TrimCase{"one_byte_over", {1, 32 * kMiB, 32 * kMiB}, 1, 1, 2},
        TrimCase{"newest_alone_over", {5, 6, 70 * kMiB}, 2, 11, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrimLogDirOthers, LeavesEverythingButDailyFilesAlone) {
  TempDir dir;
  const std::vector<std::string> others = {"backup.log.2025-1-31", "backup.log.2025-01-31.old",
                                           "notes.txt"};
  // At 100 MiB each, one of these would push the total past the size limit if it were counted.
  for (const auto& name : others) make_sparse_file(dir / name, 100 * kMiB);
  // This directory and the link below bear daily names older than those of the real files, so
  // going by name alone would remove them first.
  fs::create_directory(dir / "backup.log.2025-01-01");
  fs::create_symlink(dir / "notes.txt", dir / "backup.log.2025-01-02");
  // Days 10 to 25 make 16 files, two more than the limit of 14, so 10 and 11 go.
  for (int day = 10; day < 26; ++day) make_sparse_file(dir / day_name(day), 1);

  const TrimReport r = trim_log_dir(dir.path());
  EXPECT_EQ(r.removed, 2u);
  EXPECT_EQ(r.kept, 14u);
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "backup.log.2025-01-01"));
  EXPECT_TRUE(fs::is_symlink(dir / "backup.log.2025-01-02"));
  EXPECT_FALSE(fs::exists(dir / day_name(10)));
  EXPECT_FALSE(fs::exists(dir / day_name(11)));
  // A folder that does not exist gives a report of zero, not a failure.
  EXPECT_EQ(trim_log_dir(dir / "absent").kept, 0u);
}

// ---- daily writer -----------------------------------------------------------------------------

TEST(DailyWriter, KeepsThirteenOlderFilesAndMovesOnWithTheDate) {
  TempDir dir;
  // Creation order decides: the first made goes first.
  for (int day = 1; day <= 20; ++day) write_file(dir / day_name(day), "old\n");
  // trim_log_dir leaves a file with this name alone, but here the prefix is enough for it to take
  // up one of the 13 places.
  write_file(dir / "backup.log.2025-01-31.old", "counted: begins with the prefix\n");
  write_file(dir / "other.txt", "not counted\n");

  const auto jan31 = sys_days{std::chrono::year{2025} / 1 / 31} + 23h + 59min;
  // 21 files begin with the prefix and 13 may stay beside the new day's file, so opening removes
  // eight, days 1 to 8.
  auto writer = DailyWriter::open(dir.path(), "backup.log", 14, jan31);
  ASSERT_TRUE(writer) << writer.error();
  auto names = names_in(dir.path());
  // 13 older files (the last 12 dated ones and ".old"), the new day's file and other.txt.
  EXPECT_EQ(names.size(), 15u);
  EXPECT_FALSE(fs::exists(dir / day_name(8)));
  EXPECT_TRUE(fs::exists(dir / day_name(9)));
  EXPECT_TRUE(fs::exists(dir / "backup.log.2025-01-31.old"));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));

  (*writer)->write(jan31, "first\n");
  (*writer)->write(jan31 + 2min, "next day\n");
  (*writer)->write(jan31 + 1min, "stamped late yesterday, written today\n");
  // The writer is still open at this point, so a line has to be in the file by the time write
  // returns. The second write was stamped two minutes after 23:59, on 1 February, and started the
  // new file.
  EXPECT_EQ(read_file(dir / "backup.log.2025-01-31"), "first\n");
  EXPECT_EQ(read_file(dir / "backup.log.2025-02-01"),
            "next day\nstamped late yesterday, written today\n");
  EXPECT_EQ((*writer)->current_path(), dir / "backup.log.2025-02-01");
  // The change of day pruned again: 13 older files remain beside the new one.
  EXPECT_FALSE(fs::exists(dir / day_name(9)));
}

TEST(DailyWriter, AppendsToTheDaysFileAndFailsWhenItCannotBeOpened) {
  TempDir dir;
  const auto day = sys_days{std::chrono::year{2025} / 3 / 4};
  write_file(dir / "backup.log.2025-03-04", "earlier run\n");
  {
    // The inner scope ends the writer before the file is read back.
    auto writer = DailyWriter::open(dir.path(), "backup.log", 14, day);
    ASSERT_TRUE(writer);
    (*writer)->write(day, "this run\n");
  }
  EXPECT_EQ(read_file(dir / "backup.log.2025-03-04"), "earlier run\nthis run\n");

  fs::create_directory(dir / "backup.log.2025-03-05");
  // 24 hours on is 5 March, the name the directory has taken, so open hands back the system's
  // reason in place of a writer.
  auto blocked = DailyWriter::open(dir.path(), "backup.log", 14, day + 24h);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Is a directory");

  // A pipe in the day file's place is refused at once rather than waited on for a reader.
  ASSERT_EQ(::mkfifo((dir / "backup.log.2025-03-06").c_str(), 0600), 0);
  auto piped = DailyWriter::open(dir.path(), "backup.log", 14, day + 48h);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), "Not a regular file");
}

// ---- events ---------------------------------------------------------------------------------

TEST(LogEvent, NamesTheModuleInTheTarget) {
  // Has to exist before the event is logged in order to collect it.
  log::Capture capture;
  log::warn("persist", "something", {{"path", fs::path("/a/b")}, {"attempt", 2}, {"flag", true}});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tuckvault_lib::persist");
  EXPECT_EQ(events[0].level, log::Level::warn);
  // Field values are kept as text in the order given: the path without quotes, the number in
  // decimal, and the flag as "true" rather than "1".
  EXPECT_THAT(events[0].fields, ElementsAre(std::pair<std::string, std::string>{"path", "/a/b"},
                                            std::pair<std::string, std::string>{"attempt", "2"},
                                            std::pair<std::string, std::string>{"flag", "true"}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
