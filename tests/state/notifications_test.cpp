#include "state/notifications.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tuckvault::state {
namespace {

class NoticesTest : public ::testing::Test {
 protected:
  NoticesTest() {
    channel.emit = [this](std::string_view event, std::string_view payload) {
      ASSERT_EQ(event, "notification");
      told.push_back(nlohmann::ordered_json::parse(payload));
    };
    channel.policy = &policy;
  }
  // The titles told since the last call.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : told) out.push_back(n["title"]);
    told.clear();
    return out;
  }

  NotificationPolicy policy;
  NoticeChannel channel;
  std::vector<nlohmann::ordered_json> told;
};

TEST_F(NoticesTest, UnattendedRunsAreToldOnceUntilSomethingIsAnnounced) {
  auto run = [&](std::string_view type) {
    notify_backup_started(channel, "j", "Job", type);
    notify_backup_complete(channel, "j", "Job", 3, 5, 0);
  };
  run("scheduled");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Scheduled Backup: Job", "Job"}));
  run("auto");
  EXPECT_TRUE(titles().empty());
  notify_backup_cancelled(channel, "j", "Job");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Cancelled: Job"}));
  run("auto");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Auto-Sync: Job", "Job"}));
  run("manual");  // attended: always told, and announcing is on again afterwards
  EXPECT_EQ(titles(), (std::vector<std::string>{"Backup: Job", "Job"}));
  run("auto");
  EXPECT_EQ(titles().size(), 2u);
}

TEST_F(NoticesTest, PayloadHasItsKeysInOrder) {
  notify_backup_complete(channel, "j", "Job", 3, 5, 0);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].dump(),
            "{\"title\":\"Job\",\"message\":\"3 files backed up, 5 skipped (0s)\","
            "\"notificationType\":\"success\",\"jobId\":\"j\",\"jobName\":\"Job\","
            "\"icon\":\"\u2713\"}");
}

TEST_F(NoticesTest, ARefusalIsToldOncePerSentenceUntilACompletion) {
  for (int i = 0; i < 10; ++i) notify_run_refused(channel, "j", "Job", "No drive.");
  EXPECT_EQ(titles().size(), 1u);
  notify_record_unreadable(channel, "j", "Job", "No record.");
  EXPECT_EQ(titles().size(), 1u);
  EXPECT_EQ(policy.standing_problems(),
            (std::vector<StandingProblem>{{"j", "blocked", "No record."}}));
  notify_backup_complete(channel, "j", "Job", 0, 0, 0);
  titles();
  notify_record_unreadable(channel, "j", "Job", "No record.");
  EXPECT_EQ(titles().size(), 1u);
}

TEST_F(NoticesTest, AKeyProblemIsToldOnceAndClearedSilently) {
  notify_key_problem(channel, "j", "Job", std::string("The key file is old."));
  notify_key_problem(channel, "j", "Job", std::string("The key file is old."));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Job"}));
  notify_key_problem(channel, "j", "Job", std::nullopt);
  EXPECT_TRUE(titles().empty());
  EXPECT_TRUE(policy.standing_problems().empty());
}

}  // namespace
}  // namespace tuckvault::state
