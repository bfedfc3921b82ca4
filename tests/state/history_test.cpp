/*
 * Exercises the backup history from its JSON text up to the health figures drawn from it. The file
 * tests store a history in a fresh temporary folder through save_history or add_history_record,
 * then read it back through load_history or a query, so writer and reader are checked against each
 * other; the form tests compare exact text instead. A good load leaves a ".bak" copy beside the
 * file, and the first damage test depends on that order: load first, spoil the file after. The
 * health tests pass in a fixed instant, so ages come out the same on each run.
 */
#include "state/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Fills in plausible values for what a test does not care about. Fields not set here keep
// BackupRecord's defaults, so two calls with the same arguments compare equal, which the removal
// test relies on.
BackupRecord record(std::string id, std::string job_id,
                    std::string started_at = "2025-01-31T09:00:00+00:00",
                    std::string status = "success") {
  BackupRecord r;
  r.id = std::move(id);
  r.job_id = std::move(job_id);
  r.job_name = "Photos";
  r.started_at = std::move(started_at);
  r.backup_type = "manual";
  r.status = std::move(status);
  r.source_path = "/src";
  return r;
}

std::vector<std::string> ids_of(const std::vector<BackupRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// A file of `count` records of one job, ids "<prefix>0" onwards.
HistoryFile history_of(std::string_view prefix, std::string_view job_id, std::size_t count) {
  HistoryFile file;
  for (std::size_t i = 0; i < count; ++i)
    file.records.push_back(record(std::string(prefix) + std::to_string(i), std::string(job_id)));
  return file;
}

// ---- the file's JSON form -------------------------------------------------------------------

TEST(HistoryFileForm, WritesEveryKeyInOrderIndented) {
  BackupRecord r = record("r1", "j1");
  r.completed_at = "2025-01-31T09:01:00+00:00";
  r.duration_secs = 60;
  r.files_copied = 3;
  // One message is listed while errors_count is left alone, and the expected text has errorsCount
  // 0: the count is written as stored, not worked out from the list.
  r.error_messages = {"a \"quoted\" name"};
  r.bytes_copied = 4096;
  const HistoryFile file{1, {r}};
  auto text = serialize_history_file(file);
  ASSERT_TRUE(text);
  // The exact text pins the key order, the two-space indent and the lack of a final newline.
  // files_verified was not set and still appears, as null, so an absent value keeps its key.
  EXPECT_EQ(*text, R"({
  "version": 1,
  "records": [
    {
      "id": "r1",
      "jobId": "j1",
      "jobName": "Photos",
      "startedAt": "2025-01-31T09:00:00+00:00",
      "completedAt": "2025-01-31T09:01:00+00:00",
      "durationSecs": 60,
      "backupType": "manual",
      "status": "success",
      "filesCopied": 3,
      "filesSkipped": 0,
      "errorsCount": 0,
      "errorMessages": [
        "a \"quoted\" name"
      ],
      "sourcePath": "/src",
      "destinationPath": "",
      "cloudFilesUploaded": 0,
      "bytesCopied": 4096,
      "filesVerified": null
    }
  ]
})");
  // The compact form is the bare array of records without the version around it, but with the same
  // keys in the same order.
  EXPECT_EQ(
      write_records_compact(file.records),
      R"([{"id":"r1","jobId":"j1","jobName":"Photos","startedAt":"2025-01-31T09:00:00+00:00",)"
      R"("completedAt":"2025-01-31T09:01:00+00:00","durationSecs":60,"backupType":"manual",)"
      R"("status":"success","filesCopied":3,"filesSkipped":0,"errorsCount":0,)"
      R"("errorMessages":["a \"quoted\" name"],"sourcePath":"/src","destinationPath":"",)"
      R"("cloudFilesUploaded":0,"bytesCopied":4096,"filesVerified":null}])");
  // A default HistoryFile has version 1, and an empty list stays on one line instead of opening an
  // indented block.
  EXPECT_EQ(serialize_history_file(HistoryFile{}).value(),
            "{\n  \"version\": 1,\n  \"records\": []\n}");
}

// Left without its closing brace so that a test can append more keys before closing the object.
// completedAt, cloudFilesUploaded, bytesCopied and filesVerified are missing, which shows what the
// reader fills in for them.
constexpr std::string_view kMinimalRecord =
    R"({"id":"r","jobId":"j","jobName":"n","startedAt":"s","durationSecs":1,"backupType":"auto",)"
    R"("status":"failed","filesCopied":2,"filesSkipped":3,"errorsCount":4,"errorMessages":["e"],)"
    R"("sourcePath":"/s","destinationPath":"/d")";

TEST(HistoryFileForm, ReadsDefaultsAndDropsUnknownKeys) {
  // Unknown keys stand at both levels, "extra" in the file and "newerKey" in the record, and the
  // read has to succeed all the same.
  const std::string text = std::string(R"({"version":7,"extra":{"x":[1]},"records":[)") +
                           std::string(kMinimalRecord) +
                           R"(,"copiedFiles":[],"completedAt":null,"newerKey":true}]})";
  auto file = parse_history_file(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, 7u);
  ASSERT_EQ(file->records.size(), 1u);
  const BackupRecord& r = file->records[0];
  EXPECT_EQ(r.cloud_files_uploaded, 0u);
  EXPECT_EQ(r.completed_at, std::nullopt);
  EXPECT_EQ(r.bytes_copied, std::nullopt);
  EXPECT_EQ(r.files_verified, std::nullopt);
  EXPECT_EQ(r.error_messages, std::vector<std::string>{"e"});
  // Written back, the record has the keys it was read with plus the four defaults, and neither
  // copiedFiles nor newerKey. completedAt belongs between startedAt and durationSecs, hence the
  // insert in the middle; the other three go at the end.
  EXPECT_EQ(write_record_compact(r),
            std::string(kMinimalRecord)
                    .insert(std::string_view(kMinimalRecord).find(",\"duration"),
                            ",\"completedAt\":null") +
                R"(,"cloudFilesUploaded":0,"bytesCopied":null,"filesVerified":null})");

  // The array forms: the 15 values up to destinationPath are needed, the rest default.
  auto arrays =
      parse_history_file(R"([1,[["r","j","n","s",null,1,"auto","failed",2,3,4,[],[],"/s","/d"]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->records.at(0).destination_path, "/d");
  EXPECT_EQ(arrays->records.at(0).cloud_files_uploaded, 0u);
}

TEST(HistoryFileForm, RefusesWhatItCannotRead) {
  const std::string rec(kMinimalRecord);
  // Some rows look alike but differ in the rule they test. cloudFilesUploaded may be left out, yet
  // null is refused for it. copiedFiles is dropped on reading, yet its type is still checked.
  // Columns count from 1: {"records":[]} is 14 characters long, and the missing version is
  // reported at its closing brace, column 14.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"records":[]})", "missing field `version` at line 1 column 14"},
      {R"({"version":1})", "missing field `records` at line 1 column 13"},
      {R"({"version":1,"records":[],"version":1})", "duplicate field `version`"},
      {R"({"version":1,"records":[{"id":"r"}]})", "missing field `jobId`"},
      {R"({"version":1,"records":[)" + rec + R"(,"cloudFilesUploaded":null}]})",
       "invalid type: null"},
      {R"({"version":1,"records":[)" + rec + R"(,"copiedFiles":null}]})", "invalid type: null"},
      {R"({"version":1,"records":[)" + rec + R"(,"bytesCopied":-1}]})",
       "invalid value: integer `-1`"},
      {R"({"version":1,"records":[)" + rec + R"(,"filesVerified":1.5}]})",
       "invalid type: floating point"},
      {R"({"version":1,"records":[)" + rec + R"(,"id":"again"}]})", "duplicate field `id`"},
      {R"([1])", "invalid length 1, expected struct HistoryFile with 2 elements"},
      {R"([1,[["r","j","n","s",null,1,"auto","failed",2,3,4,[],[],"/s"]]])",
       "invalid length 14, expected struct BackupRecord with 20 elements"},
      {R"([1,[["r","j","n","s"]]])",
       "invalid length 4, expected struct BackupRecord with 20 elements"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto file = parse_history_file(c.text);
    ASSERT_FALSE(file) << c.text;
    // Only a part of the message is compared, so a row matches whether or not the message goes on
    // to give a position.
    EXPECT_THAT(file.error(), HasSubstr(c.message)) << c.text;
  }
}

TEST(HistoryFileForm, RefusesToWriteTextThatIsNotUtf8) {
  TempDir dir;
  const auto path = dir / "history.json";
  ASSERT_TRUE(add_history_record(path, record("good", "j")));
  const std::string before = read_file(path);
  BackupRecord bad = record("bad", "j");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the text ends right after it, so
  // the string cannot be valid.
  bad.error_messages = {"could not read /data/caf\xe9"};
  auto r = add_history_record(path, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Failed to serialize history: a text in the history is not valid UTF-8");
  // One bad record fails the whole save, and the good record stored earlier is still there byte
  // for byte.
  EXPECT_EQ(read_file(path), before);
}

// ---- adding and removing --------------------------------------------------------------------

TEST(AddHistoryRecord, StartsAMissingFileAtVersionOne) {
  TempDir dir;
  log::Capture capture;
  // The capture has to exist before this call, since it is the call that logs. "t" is no timestamp
  // and the add still succeeds, so adding does not check the start time.
  ASSERT_TRUE(add_history_record(dir / "history.json", record("r1", "j1", "t", "partial_failure")));
  const HistoryFile file = parse_history_file(read_file(dir / "history.json")).value();
  EXPECT_EQ(file.version, 1u);
  EXPECT_THAT(ids_of(file.records), ElementsAre("r1"));
  const auto logged = capture.with_message("Adding backup record to history");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "tuckvault_lib::history");
  EXPECT_EQ(logged[0].field("record_id"), "r1");
  EXPECT_EQ(logged[0].field("job_id"), "j1");
  EXPECT_EQ(logged[0].field("status"), "partial_failure");
}

TEST(AddHistoryRecord, KeepsEachJobsLast500) {
  TempDir dir;
  const auto path = dir / "history.json";
  HistoryFile file = history_of("a", "A", 500);
  // Puts b0 at index 10, after a0 to a9, to show that trimming job A leaves another job's record
  // in place.
  file.records.insert(file.records.begin() + 10, record("b0", "B"));
  ASSERT_TRUE(save_history(path, file));
  ASSERT_TRUE(add_history_record(path, record("a500", "A")));
  const auto records = load_history(path).records;
  // With a500 job A has 501 records and loses its oldest, a0, which leaves 500 of A and one of B.
  // a1 to a9 now fill indexes 0 to 8, so b0 moves from 10 to 9.
  ASSERT_EQ(records.size(), 501u);
  EXPECT_EQ(records.front().id, "a1");
  EXPECT_EQ(records[9].id, "b0");
  EXPECT_EQ(records.back().id, "a500");

  // A job over its cap is cut in the same save, whichever job the new record belongs to.
  ASSERT_TRUE(save_history(path, history_of("a", "A", 600)));
  ASSERT_TRUE(add_history_record(path, record("c0", "C")));
  const auto cut = load_history(path).records;
  // Of a0 to a599 the last 500 stay, a100 to a599, and c0 follows them: 501 records.
  ASSERT_EQ(cut.size(), 501u);
  EXPECT_EQ(cut.front().id, "a100");
  EXPECT_EQ(cut.back().id, "c0");
}

TEST(AddHistoryRecord, KeepsTheLast10000InAll) {
  TempDir dir;
  const auto path = dir / "history.json";
  HistoryFile file;
  // Spreads the records over 25 jobs. At a total of 10000 that is 400 each, below the cap of 500
  // per job, so only the cap on the whole file can remove anything.
  for (std::size_t i = 0; i < kMaxRecordsTotal; ++i)
    file.records.push_back(record("r" + std::to_string(i), "job" + std::to_string(i % 25)));
  ASSERT_TRUE(save_history(path, file));
  ASSERT_TRUE(add_history_record(path, record("new", "job7")));
  const auto records = load_history(path).records;
  ASSERT_EQ(records.size(), kMaxRecordsTotal);
  // The oldest record of the whole file goes, r0 of job0, although the new one belongs to job7.
  EXPECT_EQ(records.front().id, "r1");
  EXPECT_EQ(records.back().id, "new");
}

TEST(AddHistoryRecord, ConcurrentAddsLoseNoRecord) {
  TempDir dir;
  const auto path = dir / "history.json";
  std::vector<std::thread> threads;
  // Four threads add six records each, with ids 0 to 23. An add has to read the list, extend it
  // and write it back, so two adds overlapping unguarded could each save a list without the
  // other's record and leave fewer than 24. t is captured by value because the loop changes it
  // while the threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(add_history_record(path, record(std::to_string(t * 6 + i), "j")));
    });
  for (auto& th : threads) th.join();
  // Only the number is checked, since the order in which the threads get their turn is not fixed.
  EXPECT_EQ(load_history(path).records.size(), 24u);
}

TEST(RemoveHistoryRecord, RemovesEveryRecordWithTheIdAndAlwaysSaves) {
  TempDir dir;
  const auto path = dir / "history.json";
  // Removing from a file that does not exist succeeds and creates an empty history.
  ASSERT_TRUE(remove_history_record(path, "none"));
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"records\": []\n}");

  // The id "x" occurs under two jobs, and version 7 is not the default, so the checks below show
  // that removal goes by the id alone and carries the version through the save.
  HistoryFile file{7, {record("x", "j"), record("keep", "j"), record("x", "k")}};
  ASSERT_TRUE(save_history(path, file));
  ASSERT_TRUE(remove_history_record(path, "absent"));
  EXPECT_EQ(load_history(path), file);
  ASSERT_TRUE(remove_history_record(path, "x"));
  EXPECT_EQ(load_history(path), (HistoryFile{7, {record("keep", "j")}}));
}

// ---- listing ----------------------------------------------------------------------------------

TEST(JobHistory, ListsTheJobsRecordsNewestFirstUpToTheLimit) {
  TempDir dir;
  const auto path = dir / "history.json";
  // The expected order is that of the start times compared as text, largest first. "2025-01-02" is
  // the beginning of both tie values and therefore smaller, so it comes after them. Equal times
  // keep their order in the file, tie1 before tie2. The record of job k has the latest time of all
  // and must not appear in a list for j.
  ASSERT_TRUE(save_history(path, HistoryFile{1,
                                             {record("old", "j", "2025-01-01T00:00:00+00:00"),
                                              record("tie1", "j", "2025-01-02T00:00:00+00:00"),
                                              record("other", "k", "2025-01-09T00:00:00+00:00"),
                                              record("tie2", "j", "2025-01-02T00:00:00+00:00"),
                                              record("prefix", "j", "2025-01-02"),
                                              record("new", "j", "2025-01-03T00:00:00+00:00")}}));
  EXPECT_THAT(ids_of(job_history(path, "j", 10)),
              ElementsAre("new", "tie1", "tie2", "prefix", "old"));
  // The limit applies after sorting: new is returned although it stands last in the file.
  EXPECT_THAT(ids_of(job_history(path, "j", 2)), ElementsAre("new", "tie1"));
  EXPECT_THAT(job_history(path, "j", 0), IsEmpty());
  // Job ids are compared with case. A job without records gives an empty list, as a missing file
  // does, and not an error.
  EXPECT_THAT(job_history(path, "J", 10), IsEmpty());
  EXPECT_THAT(job_history(dir / "absent.json", "j", 10), IsEmpty());
}

// ---- damaged and unreadable files ---------------------------------------------------------

TEST(HistoryDamage, FileWithoutAVersionIsDamagedAndTheNextChangeStartsFromTheBak) {
  TempDir dir;
  const auto path = dir / "history.json";
  ASSERT_TRUE(add_history_record(path, record("kept", "j")));
  load_history(path);  // the good load writes the ".bak" copy
  // Well-formed JSON without a version counts as damage. load_history then answers from the copy,
  // and the next add builds on that copy instead of starting empty.
  write_file(path, R"({"records": []})");
  EXPECT_THAT(ids_of(load_history(path).records), ElementsAre("kept"));
  ASSERT_TRUE(add_history_record(path, record("next", "j")));
  EXPECT_THAT(ids_of(load_history(path).records), ElementsAre("kept", "next"));

  write_file(path, "garbage");
  // The copy has to go as well, or the load would answer from it again. With neither file usable
  // the history is empty, and the next add begins a new one.
  std::filesystem::remove(bak_path(path));
  EXPECT_THAT(load_history(path).records, IsEmpty());
  ASSERT_TRUE(add_history_record(path, record("fresh", "j")));
  EXPECT_THAT(ids_of(load_history(path).records), ElementsAre("fresh"));
}

TEST(HistoryDamage, UnreadableFileIsShownFromTheBakAndNotChanged) {
  TempDir dir;
  const auto path = dir / "history.json";
  ASSERT_TRUE(save_history(bak_path(path), HistoryFile{1, {record("bak", "j")}}));
  // A directory in the file's place makes reading fail with a system error, which is a different
  // case from text that can be read but not parsed. "inside" shows at the end that nothing was
  // replaced.
  std::filesystem::create_directories(path / "inside");

  log::Capture capture;
  EXPECT_THAT(ids_of(load_history(path).records), ElementsAre("bak"));
  const auto logged = capture.with_message("history.json could not be read; using last-known-good");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].field("error"), "Is a directory");

  // Both calls run before the loop body, as the braced list is built first. A damaged file may be
  // rebuilt from the copy, but one that cannot be read may still hold good records, so both
  // changes are refused. The id "bak" is in the copy, so a removal working from it would have
  // found a match.
  for (auto r :
       {add_history_record(path, record("new", "j")), remove_history_record(path, "bak")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "History could not be read, so it was not updated (another program may be holding "
              "the file open): Is a directory");
  }
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

TEST(HistoryFilePath, LiesBesideTheSettingsAndCreatesItsFolder) {
  TempDir dir;
  // "testing" here is the project's own namespace with the helpers of temp_dir.hpp; GoogleTest's
  // is written "::testing".
  testing::ScopedEnv env("TUCKVAULT_CONFIG_DIR", (dir / "base").c_str());
  // Neither "base" nor "TuckVault" exists yet, and asking for the path creates both.
  auto path = history_file_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "base" / "TuckVault" / "history.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "base" / "TuckVault"));

  write_file(dir / "file", "x");
  // A plain file now stands where the base folder should be, so no folder can be made below it and
  // the system's reason comes back in the error.
  testing::ScopedEnv blocked("TUCKVAULT_CONFIG_DIR", (dir / "file").c_str());
  auto refused = history_file_path();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to create history directory: Not a directory");
}

// ---- health summary ---------------------------------------------------------------------------

// 2025-01-31T12:00:00Z
const util::Instant kNow{1738324800, 0};

// nanos is added to the whole second, so it makes the moment later and the age smaller, by half a
// second for 500,000,000. A negative secs gives a moment after kNow.
std::string seconds_before_now(std::int64_t secs, std::uint32_t nanos = 0) {
  return util::rfc3339_utc(util::Instant{kNow.seconds - secs, nanos});
}

settings::BackupJob job(std::string id) {
  settings::BackupJob j = settings::BackupJob::make("Job", "/src", "/dst");
  j.id = std::move(id);
  return j;
}

TEST(HealthSummary, GradesEachJobByItsLatestRun) {
  // The rows show two limits, 90,000 s (25 h) and 262,800 s (73 h). A success is healthy below the
  // first, a warning from there on and critical from the second. A failed or cancelled run is a
  // warning even after one hour; at 73 h a failed one is critical, while a partial failure stays a
  // warning. 14:00 at +02:00 is 12:00 UTC, an age of zero. A start time that cannot be parsed is
  // critical.
  const struct {
    std::string started_at;
    std::string status;
    std::string want;
  } cases[] = {
      {seconds_before_now(89'999), "success", "healthy"},
      {seconds_before_now(90'000, 500'000'000), "success", "healthy"},  // 89,999.5 s
      {seconds_before_now(90'000), "success", "warning"},
      {seconds_before_now(3600), "failed", "warning"},
      {seconds_before_now(3600), "cancelled", "warning"},
      {seconds_before_now(262'799), "success", "warning"},
      {seconds_before_now(262'800), "success", "critical"},
      {seconds_before_now(262'800), "partial_failure", "warning"},
      {seconds_before_now(262'800), "failed", "critical"},
      {seconds_before_now(-86'400 * 30), "success", "healthy"},  // clock set back
      {"2025-01-31T14:00:00+02:00", "success", "healthy"},
      {"yesterday", "success", "critical"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "history.json";
    BackupRecord latest = record("latest", "j", c.started_at, c.status);
    latest.files_copied = 10;
    latest.cloud_files_uploaded = 5;
    // "0000" sorts as text below each start time in the table, "yesterday" included, so the other
    // record is the latest run in each row.
    ASSERT_TRUE(
        save_history(path, HistoryFile{1, {latest, record("older", "j", "0000", "success")}}));
    const std::vector<settings::BackupJob> jobs = {job("j")};
    const HealthSummary s = health_summary(path, jobs, kNow);
    const std::string got = s.healthy ? "healthy" : s.warning ? "warning" : "critical";
    EXPECT_EQ(got, c.want) << c.started_at << " " << c.status;
    // The three grades are counts of jobs, and with a single job exactly one of them is 1.
    EXPECT_EQ(s.healthy + s.warning + s.critical, 1u);
    EXPECT_EQ(s.total_files_backed, 15u) << "the latest run's files count, whatever its grade";
  }
}

TEST(HealthSummary, CountsLatestRunsAndNamesTheFirstScheduleSwitchedOn) {
  TempDir dir;
  const auto path = dir / "history.json";
  EXPECT_EQ(
      write_health_summary_compact(health_summary(path, {}, kNow)),
      R"({"totalJobs":0,"healthy":0,"warning":0,"critical":0,"totalFilesBacked":0,"nextScheduled":null})");

  BackupRecord a_old = record("a-old", "a", seconds_before_now(7200));
  a_old.files_copied = 1000;
  BackupRecord a_new = record("a-new", "a", seconds_before_now(60));
  a_new.files_copied = 10;
  a_new.cloud_files_uploaded = 5;
  BackupRecord b = record("b", "b", seconds_before_now(60), "failed");
  b.files_copied = 3;
  // The newer run of job a stands first in the file, so taking the last record met would pick
  // a-old and its 1000 files.
  ASSERT_TRUE(save_history(path, HistoryFile{1, {a_new, a_old, b}}));

  std::vector<settings::BackupJob> jobs = {job("never"), job("a"), job("b"), job("off")};
  jobs[3].enabled = false;
  jobs[3].schedule.enabled = true;
  jobs[3].schedule.schedule_type = settings::ScheduleType::Weekly;
  jobs[3].schedule.time = "07:30";
  jobs[2].schedule.enabled = false;
  // This text would turn up in next_scheduled if schedules that are switched off were considered,
  // as b comes before off in the list.
  jobs[2].schedule.time = "not described";
  // a succeeded a minute ago and is healthy, b failed and is a warning, and never and off have no
  // record and are critical. The latest runs give 10 + 5 files for a and 3 for b, 18 in all. The
  // schedule named belongs to off, the only one switched on, although that job itself is disabled.
  EXPECT_EQ(health_summary(path, jobs, kNow), (HealthSummary{4, 1, 1, 2, 18, "Weekly at 07:30"}));

  jobs[0].schedule.enabled = true;  // default: daily at 02:00
  // never stands first in the list, so its schedule is now named instead of the weekly one.
  EXPECT_EQ(health_summary(path, jobs, kNow).next_scheduled, "Daily at 02:00");
}

TEST(FirstRunPerJob, TakesTheEarliestInstantAsStored) {
  // Compared as text, record 3 would win for job j, because "T08" sorts below "T09" and "T10".
  // Compared as instants, 2 and 3 are equal and the one met first stays.
  const std::vector<BackupRecord> records = {
      record("1", "j", "2025-01-31T09:00:00+00:00"),
      record("2", "j", "2025-01-31T10:00:00+02:00"),  // 08:00 UTC: the earlier
      record("3", "j", "2025-01-31T08:00:00Z"),       // the same instant, met later
      record("4", "k", "not a time"),
      record("5", "k", ""),
      record("6", "m", "2025-02-01T00:00:00Z"),
  };
  // The map holds the start time as it was stored, offset included, not converted to UTC. Job k is
  // left out because neither of its start times can be parsed.
  EXPECT_EQ(first_run_per_job(records),
            (std::map<std::string, std::string>{{"j", "2025-01-31T10:00:00+02:00"},
                                                {"m", "2025-02-01T00:00:00Z"}}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
