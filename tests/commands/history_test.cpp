/*
 * Drives the history commands against a history.json in the test's configuration folder and checks
 * both what they answer and what they leave on disk. Tests put records there with `save`, call a
 * command through the fixture's `run`, and compare either the raw JSON text or the ids in the
 * answer's order. Listing must leave the file alone. The health summary joins two inputs, the jobs
 * in the settings and the records in the file, so its test fills both.
 */
#include "commands/history.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "commands/fixture.hpp"
#include "state/history.hpp"
#include "store/fixtures.hpp"
#include "util/time_text.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::reply_value;
using json = nlohmann::json;

state::BackupRecord record(std::string id, std::string job_id, std::string started_at,
                           std::string status = "success") {
  state::BackupRecord r;
  r.id = std::move(id);
  r.job_id = std::move(job_id);
  r.job_name = "Photos";
  r.started_at = std::move(started_at);
  r.backup_type = "manual";
  r.status = std::move(status);
  r.source_path = "/src";
  return r;
}

std::vector<std::string> ids_of(const json& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.at("id").get<std::string>());
  return ids;
}

class HistoryCommands : public testing::CommandTest {
 protected:
  std::filesystem::path history() const { return config_dir() / "history.json"; }
  // Makes the folder first, because a test may save before any command has run.
  void save(std::vector<state::BackupRecord> records) const {
    std::filesystem::create_directories(config_dir());
    ASSERT_TRUE(state::save_history(history(), {1, std::move(records)}));
  }
  std::vector<std::string> listed(std::optional<std::string> job_id,
                                  std::optional<std::uint64_t> limit) {
    return ids_of(reply_value(run(get_backup_history(cx, std::move(job_id), limit))));
  }
};

TEST_F(HistoryCommands, ListsNewestFirstWithTheLimitsOfOneJobAndOfAll) {
  std::vector<state::BackupRecord> records;
  // 60 records of job a, one a minute, written oldest first; two of job b that sort among them.
  for (int i = 0; i < 60; ++i) {
    // The zero keeps the timestamps well formed: i = 7 gives 10:07:00Z.
    const std::string minute = (i < 10 ? "0" : "") + std::to_string(i);
    records.push_back(record("a" + std::to_string(i), "a", "2025-03-01T10:" + minute + ":00Z"));
  }
  // 10:30:30 falls between a30 (10:30:00) and a31 (10:31:00).
  records.push_back(record("b0", "b", "2025-03-01T10:30:30Z"));
  records.push_back(record("b1", "b", "2025-03-01T10:30:30Z"));  // the same time: file order
  save(records);

  const auto one_job = listed("a", std::nullopt);
  // With no limit given, one job gets its 50 newest: a59 down to a10, so a9 to a0 are left out.
  ASSERT_EQ(one_job.size(), 50u);
  EXPECT_EQ(one_job.front(), "a59");
  EXPECT_EQ(one_job.back(), "a10");
  // A given limit replaces the default and may be larger than it; 500 gives all 60.
  EXPECT_EQ(listed("a", 500).size(), 60u);
  EXPECT_EQ(listed("b", std::nullopt), (std::vector<std::string>{"b0", "b1"}));
  // Zero means no records, not the default limit.
  EXPECT_TRUE(listed("a", 0).empty());
  EXPECT_TRUE(listed("A", std::nullopt).empty());  // ids are compared byte for byte

  // All jobs: no default limit, one sorted list.
  const auto all = listed(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 62u);
  // Newest first, a59 is at index 0 and a31 at 28; the two b records take 29 and 30, which moves
  // a30 to 31.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 28, all.begin() + 32),
            (std::vector<std::string>{"a31", "b0", "b1", "a30"}));
  EXPECT_EQ(listed(std::nullopt, 2), (std::vector<std::string>{"a59", "a58"}));

  // Whole records in their file form.
  const json first = reply_value(run(get_backup_history(cx, "b", 1)))[0];
  EXPECT_EQ(first.at("jobId"), "b");
  EXPECT_EQ(first.at("startedAt"), "2025-03-01T10:30:30Z");
  EXPECT_EQ(first.at("status"), "success");
}

TEST_F(HistoryCommands, ADamagedOrMissingHistoryIsEmptyAndIsNotWritten) {
  EXPECT_EQ(run(get_backup_history(cx, std::nullopt, std::nullopt)), "[]");
  EXPECT_FALSE(std::filesystem::exists(history()));

  store::testing::write_file(history(), "{\"version\": 1, \"records\": [");
  EXPECT_EQ(run(get_backup_history(cx, "a", std::nullopt)), "[]");
  // The cut-off text must survive byte for byte; saving an empty list over it would lose what
  // could still be recovered.
  EXPECT_EQ(store::testing::read_file(history()), "{\"version\": 1, \"records\": [");

  // Once the file is whole again the next call reads it.
  save({record("a0", "a", "2025-03-01T10:00:00Z")});
  EXPECT_EQ(listed("a", std::nullopt), (std::vector<std::string>{"a0"}));
}

TEST_F(HistoryCommands, DeletingRemovesEveryRecordWithTheIdAndAlwaysSaves) {
  save({record("x", "a", "2025-03-01T10:00:00Z"), record("y", "a", "2025-03-01T11:00:00Z"),
        record("x", "b", "2025-03-01T12:00:00Z")});
  // Both records with id x go, though they belong to different jobs; the answer is null whether or
  // not anything matched.
  EXPECT_EQ(run(delete_history_record(cx, "x")), "null");
  EXPECT_EQ(listed(std::nullopt, std::nullopt), (std::vector<std::string>{"y"}));
  EXPECT_EQ(run(delete_history_record(cx, "nobody")), "null");
  EXPECT_EQ(listed(std::nullopt, std::nullopt), (std::vector<std::string>{"y"}));

  // A missing file is written empty.
  std::filesystem::remove(history());
  EXPECT_EQ(run(delete_history_record(cx, "y")), "null");
  EXPECT_EQ(state::load_history(history()), (state::HistoryFile{1, {}}));
}

TEST_F(HistoryCommands, TheConfigurationFolderThatCannotBeMadeIsTheAnswer) {
  block_config_dir();
  // All three commands need the folder, the reading ones too, so none may hide the failure behind
  // an empty answer.
  const Reply replies[] = {run(get_backup_history(cx, std::nullopt, std::nullopt)),
                           run(get_health_summary(cx)), run(delete_history_record(cx, "x"))};
  for (const Reply& reply : replies) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Failed to create history directory: ")) << reply.error();
  }
}

TEST_F(HistoryCommands, HealthGradesEachJobByItsNewestRun) {
  // Compared as text, which also fixes the order of the members and the null when no schedule is
  // on.
  EXPECT_EQ(run(get_health_summary(cx)),
            R"({"totalJobs":0,"healthy":0,"warning":0,"critical":0,"totalFilesBacked":0,)"
            R"("nextScheduled":null})");

  const auto now = std::chrono::system_clock::now();
  // Ages are counted back from now, so the grades do not change with the day the test runs.
  const auto ago = [&](std::chrono::hours h) { return util::rfc3339_utc(now - h); };
  using std::chrono::hours;
  const struct {
    const char* job;
    std::optional<std::string> started_at;
    const char* status;
  } runs[] = {
      {"day", ago(hours(24)), "success"},                  // healthy
      {"late", ago(hours(26)), "success"},                 // warning
      {"old", ago(hours(96)), "success"},                  // critical
      {"old-partial", ago(hours(96)), "partial_failure"},  // warning
      {"old-failed", ago(hours(96)), "failed"},            // critical
      {"never", std::nullopt, ""},                         // critical
      {"unreadable", "yesterday", "success"},              // critical, its files still count
  };
  std::vector<settings::BackupJob> jobs;
  std::vector<state::BackupRecord> records;
  for (const auto& r : runs) {
    auto job = settings::BackupJob::make(r.job, "/src", "/dst");
    job.id = r.job;
    jobs.push_back(job);
    // The job is already in the list, so one that never ran is still counted and graded.
    if (!r.started_at) continue;
    auto rec = record(std::string(r.job) + "-1", r.job, *r.started_at, r.status);
    rec.files_copied = 2;
    rec.cloud_files_uploaded = 1;
    records.push_back(rec);
  }
  // The first schedule switched on names the summary, of a disabled job too.
  jobs[1].enabled = false;
  jobs[1].schedule.enabled = true;
  // The 02:00 expected below is not set here; it comes from the schedule that `make` left in the
  // job.
  jobs[1].schedule.schedule_type = settings::ScheduleType::Weekly;
  // A second schedule, later in the list, must not be the one named.
  jobs[2].schedule.enabled = true;
  save_jobs(jobs);
  save(records);

  // Six of the seven jobs have a record of 2 + 1 files, which makes 18; the grades 1 + 2 + 4 add
  // up to all 7 jobs.
  EXPECT_EQ(run(get_health_summary(cx)),
            R"({"totalJobs":7,"healthy":1,"warning":2,"critical":4,"totalFilesBacked":18,)"
            R"("nextScheduled":"Weekly at 02:00"})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
