/*
 * These tests fix how snapshot files become an ordered history. File names are listed first, then
 * the head inside each file supplies the job and the time taken; the name's own stamp stands in
 * when the head cannot serve. One ordering is shared by the placement, which runs oldest first, by
 * a job's rows, which run newest first, and by the search for a job's latest snapshot. Damaged
 * files are placed by name, reported or passed over depending on the caller, and the tests cover
 * each of these.
 */
#include "store/points.hpp"

#include <gtest/gtest.h>

#include "store/fixtures.hpp"
#include "store/packing.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::key_of;
using testing::write_file;

// The start time, source path and single file are the same in each snapshot, so tests differ only
// in job, run id and time taken. The file's size of 1 is relied on by the test that damages a file
// list.
Snapshot snapshot_of(std::string job, std::string run_id, std::string taken_at) {
  Snapshot s;
  s.run_id = std::move(run_id);
  s.job_id = std::move(job);
  s.started_at = "2024-05-01T09:00:00+00:00";
  s.taken_at = std::move(taken_at);
  s.status = "success";
  s.source_path = "/home/me";
  s.files["a"] = {std::nullopt, "a", 1, std::nullopt, 2, std::nullopt, false, std::nullopt};
  return s;
}

class PointsInTimeTest : public testing::TempDirTest {
 protected:
  fs::path snapshots() const { return dir() / ".tuckvault" / "snapshots"; }

  // Writes `s` plain under `name`, whatever its shape.
  fs::path put(std::string_view name, const Snapshot& s) {
    // The record is packed but never sealed, and the name is not checked, so names and contents
    // that record_snapshot would not pair can be set up.
    auto packed = pack_record(snapshot_json(s)).value();
    fs::path path = snapshots() / name;
    write_file(path, std::string(packed.begin(), packed.end()));
    return path;
  }
  std::vector<std::string> listed_names() const {
    std::vector<std::string> names;
    for (const fs::path& p : list_snapshot_files(dir())) names.push_back(p.filename().string());
    return names;
  }
};

TEST_F(PointsInTimeTest, EmptyHistoryWhenThereIsNoSnapshotsFolder) {
  EXPECT_TRUE(list_snapshot_files(dir()).empty());
  EXPECT_TRUE(place_snapshots_in_time(dir(), nullptr).value().empty());
  EXPECT_FALSE(latest_snapshot_of_job(dir(), "j", nullptr));
  PointsInTime points = list_snapshots_newest_first(dir(), "j", nullptr);
  EXPECT_TRUE(points.rows.empty());
  EXPECT_TRUE(points.unreadable.empty());
}

TEST_F(PointsInTimeTest, OnlyPlainFilesOfTheSnapshotShapeAreListedInNameOrder) {
  Snapshot s = snapshot_of("j", "r", "2024-05-01T10:00:00+00:00");
  // The files are created out of order, so the sorted result cannot come from the order of
  // creation.
  put("20240502T000000Z-0000000b.json.zst", s);
  put("20240502T000000Z-0000000a.json.zst", s);
  put("20240501T000000Z-ffffffff.json.zst", s);
  put("20240501T000000Z-0000000A.json.zst", s);          // uppercase hex
  put("20240501T000000Z-0000000.json.zst", s);           // 33 characters
  put("20240501T000000Z-000000000.json.zst", s);         // 35 characters
  put(".20240503T000000Z-00000001.json.zst.Ab3dE9", s);  // a write temporary
  // A folder and a link may carry a perfectly shaped name and are still skipped, since a listed
  // entry has to be a regular file itself.
  fs::create_directories(snapshots() / "20240504T000000Z-00000001.json.zst");
  fs::create_symlink(snapshots() / "20240501T000000Z-ffffffff.json.zst",
                     snapshots() / "20240505T000000Z-00000001.json.zst");
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"20240501T000000Z-ffffffff.json.zst",
                                                      "20240502T000000Z-0000000a.json.zst",
                                                      "20240502T000000Z-0000000b.json.zst"}));
}

TEST_F(PointsInTimeTest, PlacesByTheHeadThenByTheNameAndFailsWhenNeitherServes) {
  crypto::Key32 key = key_of(5);
  // Sealed and no key: placed by its name.
  ASSERT_TRUE(record_snapshot(dir(), snapshot_of("j", "00000001", "2030-01-01T00:00:00+00:00"),
                              Clock::time_point(std::chrono::seconds(1'714'557'600)),
                              StoreLayout::mirror, &key));
  put("20240502T000000Z-00000002.json.zst",
      snapshot_of("j", "2", "2024-05-02T03:00:00+02:00"));  // by the head, with its offset
  put("20240503T000000Z-00000003.json.zst", snapshot_of("j", "3", "yesterday"));
  // Month 13 passes the check of the name's shape but is no date, so this file can be placed
  // through its head alone.
  put("20241301T000000Z-00000004.json.zst", snapshot_of("j", "4", "2024-05-04T00:00:00Z"));

  auto placed = place_snapshots_in_time(dir(), nullptr);
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->size(), 4u);
  EXPECT_FALSE((*placed)[0].head);
  // The time comes from the name, 2024-05-01T10:00:00Z. The 2030 time inside is sealed away and
  // has no effect.
  EXPECT_EQ((*placed)[0].taken_at, (util::Instant{1'714'557'600, 0}));
  // The head says 03:00 at +02:00, which is 01:00Z, while the name says 00:00Z; the head wins and
  // its offset of 120 minutes is kept.
  EXPECT_EQ((*placed)[1].taken_at, *util::parse_rfc3339("2024-05-02T01:00:00Z"));
  EXPECT_EQ((*placed)[1].offset_minutes, 120);
  // Here "yesterday" cannot be parsed, so the time falls back to the name's midnight while the
  // rest of the head stays usable.
  ASSERT_TRUE((*placed)[2].head);  // a head whose takenAt does not parse stays
  EXPECT_EQ((*placed)[2].taken_at, *util::parse_rfc3339("2024-05-03T00:00:00Z"));
  EXPECT_EQ((*placed)[3].taken_at, *util::parse_rfc3339("2024-05-04T00:00:00Z"));

  // Neither source works here: the content is damaged and month 13 is no date. The entire call
  // then fails and returns this path, without a partial list.
  fs::path hopeless = snapshots() / "20241399T000000Z-00000005.json.zst";
  write_file(hopeless, "damaged");
  EXPECT_EQ(place_snapshots_in_time(dir(), nullptr).error(), hopeless);
}

TEST_F(PointsInTimeTest, ListsAJobsRowsNewestFirstAndReportsWhatCannotBeRead) {
  put("20240501T000000Z-00000001.json.zst", snapshot_of("j", "r1", "2024-05-01T02:00:00+02:00"));
  put("20240501T000000Z-00000002.json.zst", snapshot_of("other", "r2", "t"));
  // Recorded times do not order points in time: the names do.
  put("20240502T000000Z-00000001.json.zst", snapshot_of("j", "r3", "2020-01-01T00:00:00+00:00"));
  fs::path damaged = snapshots() / "20240503T000000Z-00000001.json.zst";
  write_file(damaged, "not zstd");

  PointsInTime points = list_snapshots_newest_first(dir(), "j", nullptr);
  ASSERT_EQ(points.rows.size(), 2u);
  // This row leads because its name says 2 May, although its head claims 2020.
  EXPECT_EQ(points.rows[0], (SnapshotSummary{"20240502T000000Z-00000001.json.zst", "r3",
                                             "2020-01-01T00:00:00+00:00",
                                             "2024-05-01T09:00:00+00:00", false, "/home/me"}));
  EXPECT_EQ(points.rows[1].run_id, "r1");
  // A damaged file cannot tell which job it belongs to, so it is reported when any job is listed.
  // The healthy file of the other job is left out silently.
  ASSERT_EQ(points.unreadable.size(), 1u);
  EXPECT_EQ(points.unreadable[0].id, damaged.filename().string());
  EXPECT_TRUE(points.unreadable[0].problem.starts_with(damaged.string() + " is not readable: "));

  EXPECT_EQ(snapshot_summaries_json({points.rows[1]}),
            R"([{"id":"20240501T000000Z-00000001.json.zst","runId":"r1",)"
            R"("takenAt":"2024-05-01T02:00:00+02:00","startedAt":"2024-05-01T09:00:00+00:00",)"
            R"("sealed":false,"sourcePath":"/home/me"}])");
}

TEST_F(PointsInTimeTest, LatestOfAJobIsItsNewestNameOrNone) {
  put("20240501T000000Z-00000001.json.zst", snapshot_of("j", "old", "t"));
  put("20240502T000000Z-00000001.json.zst", snapshot_of("j", "new", "t"));
  put("20240503T000000Z-00000001.json.zst", snapshot_of("other", "x", "t"));
  // This newest file gives no head, so the search moves on to the older names, then skips the one
  // that belongs to another job.
  write_file(snapshots() / "20240504T000000Z-00000001.json.zst", "damaged head: passed over");
  EXPECT_EQ(latest_snapshot_of_job(dir(), "j", nullptr)->run_id, "new");
  EXPECT_FALSE(latest_snapshot_of_job(dir(), "J", nullptr));  // exact comparison

  // A readable head whose file list is damaged: none, not the older snapshot.
  std::string text = snapshot_json(snapshot_of("j", "broken", "t"));
  // The searched text is exactly eight characters long, so only the value changes. A negative size
  // breaks the full reading of the files, but the head still parses because it ignores them.
  text.replace(text.find("\"size\":1"), 8, "\"size\":-1");
  auto packed = pack_record(text).value();
  write_file(snapshots() / "20240505T000000Z-00000001.json.zst",
             std::string(packed.begin(), packed.end()));
  // The search settles on a file by its head and does not go back if opening that file in full
  // fails, so the intact "new" snapshot is not returned in its place.
  EXPECT_FALSE(latest_snapshot_of_job(dir(), "j", nullptr));
}

// Two runs within one second: the run id after the stamp says nothing of their order, the time
// each was taken does.
TEST_F(PointsInTimeTest, LatestOfAJobWithinOneSecondIsTheOneTakenLast) {
  // By name alone ff would be newest of the job's files, but 0a was taken at .700 against .200.
  // The other job's .900 is later still and must not hide it.
  put("20240501T000000Z-0000000a.json.zst", snapshot_of("j", "second", "2024-05-01T00:00:00.700Z"));
  put("20240501T000000Z-000000ff.json.zst", snapshot_of("j", "first", "2024-05-01T00:00:00.200Z"));
  put("20240501T000000Z-000000fe.json.zst", snapshot_of("other", "x", "2024-05-01T00:00:00.900Z"));
  put("20240430T235959Z-00000001.json.zst", snapshot_of("j", "older", "2024-04-30T23:59:59.900Z"));
  EXPECT_EQ(latest_snapshot_of_job(dir(), "j", nullptr)->run_id, "second");
}

// The one order of points in time: the name's second, then the head's takenAt, then the name.
TEST(PointOrder, TheSecondThenTheTimeTakenThenTheName) {
  const std::string a = "20240501T000000Z-000000ff.json.zst";
  const std::string b = "20240501T000000Z-0000000a.json.zst";
  const std::string next = "20240501T000001Z-00000001.json.zst";
  struct Case {
    PointOrder earlier, later;
  };
  // In the second pair, 02:00:00.900 at +02:00 is 00:00:00.900Z, just before .95. In the fifth,
  // "yesterday" and an empty text both count as no time, so the names decide and 0a precedes ff.
  const Case cases[] = {
      // Within one second, the time taken, whatever the ids say.
      {point_order(a, "2024-05-01T00:00:00.200Z"), point_order(b, "2024-05-01T00:00:00.700Z")},
      // Across offsets, the moment.
      {point_order(a, "2024-05-01T02:00:00.900+02:00"), point_order(b, "2024-05-01T00:00:00.95Z")},
      // A head that does not read comes first in its second.
      {point_order(a, ""), point_order(b, "2024-05-01T00:00:00.100Z")},
      // The same time, or none: the name.
      {point_order(b, "2024-05-01T00:00:00Z"), point_order(a, "2024-05-01T00:00:00Z")},
      {point_order(b, "yesterday"), point_order(a, "")},
      // The second comes first: a later second is later, whatever its head says.
      {point_order(a, "2030-01-01T00:00:00Z"), point_order(next, "2020-01-01T00:00:00Z")},
  };
  // Both directions are checked because a sort needs a strict order: if one point is before
  // another, the reverse must be false.
  for (const Case& c : cases) {
    EXPECT_TRUE(written_before(c.earlier, c.later)) << c.earlier.name << " " << c.later.name;
    EXPECT_FALSE(written_before(c.later, c.earlier)) << c.earlier.name << " " << c.later.name;
  }
}

// The window's list, within one second, by the time each was taken.
TEST_F(PointsInTimeTest, RowsWithinOneSecondComeByTheTimeTaken) {
  put("20240501T000000Z-0000000a.json.zst", snapshot_of("j", "later", "2024-05-01T00:00:00.7Z"));
  put("20240501T000000Z-000000ff.json.zst", snapshot_of("j", "first", "2024-05-01T00:00:00.2Z"));
  std::vector<std::string> runs;
  for (const SnapshotSummary& row : list_snapshots_newest_first(dir(), "j", nullptr).rows)
    runs.push_back(row.run_id);
  // Rows run newest first, so .7 leads .2; the placement checked next runs the other way, with
  // "first" at its head.
  EXPECT_EQ(runs, (std::vector<std::string>{"later", "first"}));
  auto placed = place_snapshots_in_time(dir(), nullptr);
  ASSERT_TRUE(placed);
  EXPECT_EQ((*placed)[0].head->run_id, "first");
}

TEST_F(PointsInTimeTest, SnapshotPathAcceptsOnlyExistingSnapshotNames) {
  fs::path there = put("20240501T000000Z-00000001.json.zst", snapshot_of("j", "r", "t"));
  EXPECT_EQ(snapshot_path(dir(), "20240501T000000Z-00000001.json.zst"), there);
  // These fail in different ways: a name of the wrong shape, a good name with no file behind it, a
  // path that climbs out of the folder, and a separator inside the name.
  for (const char* name :
       {"current", "20240501T000000Z-00000002.json.zst", "../snapshots/20240501T000000Z-0.json.zst",
        "20240501T000000Z/0000001.json.zst"})
    EXPECT_FALSE(snapshot_path(dir(), name)) << name;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
