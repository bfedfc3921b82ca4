/*
 * Tests the two commands that read the checks file: the list of one job's checks and the list of
 * jobs whose newest check found a problem. Records are built by check, written as a whole file by
 * save, and read back through the commands as JSON. The tests pin down order, limits and ties, and
 * that reading a missing or damaged file gives an empty list and leaves the disk as it was.
 */
#include "commands/checks.hpp"

#include <gtest/gtest.h>

#include "commands/fixture.hpp"
#include "restore/checks.hpp"
#include "state/persist.hpp"
#include "store/fixtures.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::reply_value;
using json = nlohmann::json;

// Fills in a manual checksum check with an empty result. The tests vary what the commands select
// and sort by: id, job, time and outcome.
restore::CheckRecord check(std::string id, std::string job_id, std::string started_at,
                           bool found_a_problem = false) {
  restore::CheckRecord r;
  r.id = std::move(id);
  r.job_id = std::move(job_id);
  r.started_at = std::move(started_at);
  r.trigger = std::string(restore::kTriggerManual);
  r.kind = std::string(restore::kKindChecksums);
  r.checksums = state::VerificationResult{};
  r.found_a_problem = found_a_problem;
  return r;
}

class CheckCommands : public testing::CommandTest {
 protected:
  std::filesystem::path checks() const { return config_dir() / "checks.json"; }
  // Replaces the whole file on each call. The folder is made first, because a test starts without
  // relying on it being there.
  void save(std::vector<restore::CheckRecord> records) const {
    std::filesystem::create_directories(config_dir());
    const auto text = restore::serialize_checks_file({1, std::move(records)});
    ASSERT_TRUE(text);
    ASSERT_TRUE(state::write_file_atomically(checks(), *text));
  }
  // Reduces the reply to its ids, keeping the order in which the command gave them.
  std::vector<std::string> listed(std::string job_id, std::optional<std::uint64_t> limit) {
    std::vector<std::string> ids;
    for (const auto& r : reply_value(run(get_checks(cx, std::move(job_id), limit))))
      ids.push_back(r.at("id").get<std::string>());
    return ids;
  }
  json failed() { return reply_value(run(jobs_with_a_failed_check(cx))); }
};

TEST_F(CheckCommands, ListsOneJobsNewestWithTheDefaultAndTheCap) {
  std::vector<restore::CheckRecord> records;
  // Twenty-eight days keep each date valid in February, and the zero in front of single digits
  // makes "02" sort before "10" as text.
  for (int day = 1; day <= 28; ++day) {
    const std::string dd = (day < 10 ? "0" : "") + std::to_string(day);
    // Written oldest first, with another job's check between each two of this job's.
    records.push_back(check("a" + dd, "a", "2025-02-" + dd + "T10:00:00+00:00"));
    records.push_back(check("b" + dd, "b", "2025-02-" + dd + "T09:00:00+00:00"));
  }
  // Written after "a28" with the same time, so it shows that ties keep the order of the file. It
  // is also the 29th record of job "a".
  records.push_back(check("a28-second", "a", "2025-02-28T10:00:00+00:00"));  // same time
  save(records);

  // Without a limit ten checks are listed, although the job has 29.
  const auto ten = listed("a", std::nullopt);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(ten.begin(), ten.begin() + 3),
            (std::vector<std::string>{"a28", "a28-second", "a27"}));
  // The limit asked for is above what the job has, so the list has its 29 records and none of job
  // "b".
  EXPECT_EQ(listed("a", 250).size(), 29u);
  EXPECT_EQ(listed("a", 4), (std::vector<std::string>{"a28", "a28-second", "a27", "a26"}));
  // Zero is taken as a limit and does not fall back to the default of ten.
  EXPECT_TRUE(listed("a", 0).empty());
  EXPECT_TRUE(listed("c", std::nullopt).empty());
  for (const auto& r : reply_value(run(get_checks(cx, "b", 250)))) EXPECT_EQ(r.at("jobId"), "b");
}

TEST_F(CheckCommands, TheCapIsAHundred) {
  std::vector<restore::CheckRecord> records;
  for (int i = 0; i < 100; ++i)
    records.push_back(check("a" + std::to_string(i), "a", "2025-02-01T10:00:00+00:00"));
  save(records);
  EXPECT_EQ(listed("a", 250).size(), 100u);
  // One below the number stored, so a single record is dropped.
  EXPECT_EQ(listed("a", 99).size(), 99u);
}

TEST_F(CheckCommands, AJobIsFailedWhenItsNewestCheckFoundAProblem) {
  // "zeta" stands first in the file and last in the answer, so the answer's order comes from
  // sorting.
  save({
      check("1", "zeta", "2025-02-01T10:00:00+00:00", true),
      check("2", "alpha", "2025-02-01T10:00:00+00:00", true),
      // Passed after an earlier failure: not listed.
      check("3", "mended", "2025-02-01T10:00:00+00:00", true),
      check("4", "mended", "2025-02-02T10:00:00+00:00", false),
      // Of two newest at the same time the first in the file counts.
      check("5", "tie", "2025-02-03T10:00:00+00:00", false),
      check("6", "tie", "2025-02-03T10:00:00+00:00", true),
      // Byte order: upper case before lower.
      check("7", "Beta", "2025-02-01T10:00:00+00:00", true),
  });
  // "mended" is missing because its later check passed, and "tie" because the first of its two
  // records passed.
  EXPECT_EQ(failed(), json::parse(R"(["Beta","alpha","zeta"])"));
}

TEST_F(CheckCommands, AMissingOrDamagedFileHasNoRecordsAndNothingIsWritten) {
  EXPECT_EQ(run(get_checks(cx, "a", std::nullopt)), "[]");
  EXPECT_EQ(run(jobs_with_a_failed_check(cx)), "[]");
  // Reading must not create the file.
  EXPECT_FALSE(std::filesystem::exists(checks()));

  store::testing::write_file(checks(), "{\"version\":1,\"records\":[{");
  EXPECT_EQ(run(get_checks(cx, "a", std::nullopt)), "[]");
  EXPECT_EQ(run(jobs_with_a_failed_check(cx)), "[]");
  // The damaged text is kept byte for byte, not replaced by an empty list of records.
  EXPECT_EQ(store::testing::read_file(checks()), "{\"version\":1,\"records\":[{");

  // A whole file in its place is read normally again by both commands.
  save({check("1", "a", "2025-02-01T10:00:00+00:00", true)});
  EXPECT_EQ(listed("a", std::nullopt), (std::vector<std::string>{"1"}));
  EXPECT_EQ(failed(), json::parse(R"(["a"])"));
}

TEST_F(CheckCommands, TheConfigurationFolderThatCannotBeMadeIsTheAnswer) {
  block_config_dir();
  // Unlike a missing file, a folder that cannot be made is an error, and both commands have to
  // report it.
  const Reply replies[] = {run(get_checks(cx, "a", std::nullopt)),
                           run(jobs_with_a_failed_check(cx))};
  for (const Reply& reply : replies) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Failed to create the checks directory: "))
        << reply.error();
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
