/*
 * Checks which time stamps a finished run leaves on a job in the configuration. record_run_time is
 * tried with each trigger type and with an unknown id, record_backup_all_time with a list of ids.
 * Each test starts from two jobs with the same id, so that a stamp landing on the second one shows
 * up.
 */
#include "runs/stamps.hpp"

#include <gtest/gtest.h>

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

using settings::AppConfig;
using settings::BackupJob;

constexpr std::string_view kStamp = "2025-01-31T09:45:12+00:00";

// The old value "earlier" in both trigger stamps lets a test tell an untouched stamp from a
// rewritten one.
AppConfig two_jobs_sharing_an_id() {
  AppConfig config;
  for (int i = 0; i < 2; ++i) {
    BackupJob j = BackupJob::make("Job", "/src", "/dst");
    j.id = "j";
    j.last_auto_sync = "earlier";
    j.last_scheduled_run = "earlier";
    config.jobs.push_back(std::move(j));
  }
  return config;
}

TEST(RecordRunTime, StampsByTrigger) {
  // last_backup moves in every row; the other two stamps depend on the trigger. covers_auto adds
  // the auto stamp: {"scheduled", true} moves both, {"manual", false} neither.
  const struct {
    std::string_view type;
    bool covers_auto;
    bool auto_stamped;
    bool scheduled_stamped;
  } cases[] = {
      {"manual", false, false, false}, {"manual", true, true, false},
      {"auto", false, true, false},    {"scheduled", false, false, true},
      {"scheduled", true, true, true},
  };
  for (const auto& c : cases) {
    AppConfig config = two_jobs_sharing_an_id();
    record_run_time(config, "j", c.type, c.covers_auto, kStamp);
    const BackupJob& first = config.jobs[0];
    SCOPED_TRACE(std::string(c.type) + (c.covers_auto ? " covering auto" : ""));
    EXPECT_EQ(first.last_backup, kStamp);
    EXPECT_EQ(first.last_backup_type, c.type);
    EXPECT_EQ(first.last_auto_sync, c.auto_stamped ? kStamp : "earlier");
    EXPECT_EQ(first.last_scheduled_run, c.scheduled_stamped ? kStamp : "earlier");
    EXPECT_EQ(config.jobs[1], two_jobs_sharing_an_id().jobs[1]) << "only the first job";
  }
}

TEST(RecordRunTime, UnknownJobChangesNothing) {
  AppConfig config = two_jobs_sharing_an_id();
  // Ids are compared with case, so "J" does not find "j".
  record_run_time(config, "J", "auto", true, kStamp);
  EXPECT_EQ(config, two_jobs_sharing_an_id());
}

TEST(RecordBackupAllTime, StampsEachListedJobAsManual) {
  AppConfig config = two_jobs_sharing_an_id();
  BackupJob other = BackupJob::make("Other", "/o", std::nullopt);
  other.id = "k";
  other.last_backup_type = "scheduled";
  config.jobs.push_back(other);
  // An id without a job is passed over and the rest are still stamped; the list need not follow
  // the order of the jobs.
  const std::vector<std::string> ids = {"missing", "k", "j"};
  record_backup_all_time(config, ids, kStamp);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(config.jobs[i].last_backup, kStamp) << i;
    EXPECT_EQ(config.jobs[i].last_backup_type, "manual") << i;
    EXPECT_EQ(config.jobs[i].last_auto_sync,
              i == 0 ? std::optional<std::string>("earlier") : std::nullopt);
  }
  EXPECT_EQ(config.jobs[1], two_jobs_sharing_an_id().jobs[1]);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
