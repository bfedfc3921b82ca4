/*
 * Tests which backup notices are told, which are held back as repeats, and which problems the
 * policy goes on listing. In the first fixture a test calls the notify functions on one channel:
 * its emit callback collects the parsed payloads, and its policy carries what was already told
 * from one call to the next, so the order of calls within a test matters. Tests about the desktop
 * add their own show_desktop and window_in_view callbacks. The second fixture calls
 * show_notification directly, with a fake notifier and settings kept in a temporary folder.
 */
#include "state/notifications.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/history.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

// GoogleTest builds a new fixture object for each test, so no quieting carries over. The channel
// points at policy and its callback captures this, so a channel must not outlive the fixture it
// came from.
class NoticesTest : public ::testing::Test {
 protected:
  NoticesTest() {
    channel.emit = [this](std::string_view event, std::string_view payload) {
      // A fatal assertion returns from this lambda, not from the test: a notice under another
      // event name fails the test and is not collected, and the test's own lines run on.
      ASSERT_EQ(event, "notification");
      // ordered_json keeps the keys as they stand in the payload, which PayloadHasItsKeysInOrder
      // relies on; the plain json type would sort them.
      told.push_back(nlohmann::ordered_json::parse(payload));
    };
    channel.policy = &policy;
  }
  // The titles told since the last call.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : told) out.push_back(n["title"]);
    // Emptying the list here lets a test call titles() for its effect alone, to drop notices it
    // does not want to count.
    told.clear();
    return out;
  }

  NotificationPolicy policy;
  NoticeChannel channel;
  std::vector<nlohmann::ordered_json> told;
};

TEST_F(NoticesTest, UnattendedRunsAreToldOnceUntilSomethingIsAnnounced) {
  // One whole run, start and completion, so a run that is told adds two titles and a quieted one
  // adds none.
  auto run = [&](std::string_view type) {
    notify_backup_started(channel, "j", "Job", type);
    notify_backup_complete(channel, "j", "Job", 3, 5, 0);
  };
  run("scheduled");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Scheduled Backup: Job", "Job"}));
  // Scheduled and auto runs share one quieting: after the scheduled run was told, the auto run is
  // silent at its start and at its completion.
  run("auto");
  EXPECT_TRUE(titles().empty());
  // The cancellation is told although the run before it was quiet, and it switches announcing on
  // again for the next unattended run.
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
  // Comparing the dumped text pins the order and spelling of the keys as well as the values, with
  // the check mark written as UTF-8 and not as an escape.
  EXPECT_EQ(told[0].dump(),
            "{\"title\":\"Job\",\"message\":\"3 files backed up, 5 unchanged (0s)\","
            "\"notificationType\":\"success\",\"jobId\":\"j\",\"jobName\":\"Job\","
            "\"icon\":\"\u2713\"}");
}

TEST_F(NoticesTest, ARefusalIsToldOncePerSentenceUntilACompletion) {
  // Ten equal refusals give one title. The sentence decides what a repeat is, so the different one
  // below is told although the job is the same.
  for (int i = 0; i < 10; ++i) notify_run_refused(channel, "j", "Job", "No drive.");
  EXPECT_EQ(titles().size(), 1u);
  notify_record_unreadable(channel, "j", "Job", "No record.");
  EXPECT_EQ(titles().size(), 1u);
  // A job has one blocked entry at a time: the newer sentence has taken the place of "No drive.".
  EXPECT_EQ(policy.standing_problems(),
            (std::vector<StandingProblem>{{"j", "blocked", "No record."}}));
  // A completion ends the memory of the refusal even when it copied nothing, so the same sentence
  // counts as new afterwards.
  notify_backup_complete(channel, "j", "Job", 0, 0, 0);
  titles();
  notify_record_unreadable(channel, "j", "Job", "No record.");
  EXPECT_EQ(titles().size(), 1u);
}

TEST_F(NoticesTest, AKeyProblemIsToldOnceAndClearedSilently) {
  notify_key_problem(channel, "j", "Job", std::string("The key file is old."));
  notify_key_problem(channel, "j", "Job", std::string("The key file is old."));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Job"}));
  // Passing nullopt reports that the key problem is over. It takes the entry off the standing list
  // and emits nothing.
  notify_key_problem(channel, "j", "Job", std::nullopt);
  EXPECT_TRUE(titles().empty());
  EXPECT_TRUE(policy.standing_problems().empty());
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Records what the desktop was asked to show, and fails when told to.
class FakeDesktop final : public platform::DesktopNotifier {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    // Recorded before the failure is considered, so a call that fails still counts as one that was
    // made.
    shown.emplace_back(std::string(title) + " | " + std::string(body));
    if (failing) return std::unexpected(std::string("no notification service"));
    return {};
  }
  std::vector<std::string> shown;
  bool failing = false;
};

TEST_F(NoticesTest, TheAlwaysToldNoticesHaveTheirTypeIconAndDesktopTitle) {
  std::vector<std::string> desktop;
  channel.show_desktop = [&](std::string_view title, std::string_view body) {
    desktop.push_back(std::string(title) + " | " + std::string(body));
  };
  const auto round = [&] {
    notify_check_failed(channel, "j", "Job");
    notify_job_overdue(channel, "j", "Job", "No complete backup for 9 days.");
    // The last argument picks the form: true gives a success notice titled "Safe to unplug" on the
    // desktop, false a warning titled "Do not unplug yet".
    notify_drive_release(channel, "j", "Job", "You can unplug the drive.", true);
    notify_drive_release(channel, "j", "Job", "Another backup still uses the drive.", false);
  };
  round();
  // Fatal, because the loop below indexes the first four entries.
  ASSERT_EQ(told.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> type_icon = {
      {"warning", "\u26A0"}, {"warning", "\u26A0"}, {"success", "\u23CF"}, {"warning", "\u26A0"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(told[i]["notificationType"], type_icon[i].first);
    EXPECT_EQ(told[i]["icon"], type_icon[i].second);
    // The emitted title is the bare job name; only the desktop title carries a prefix for the kind
    // of notice.
    EXPECT_EQ(told[i]["title"], "Job");
  }
  EXPECT_EQ(told[0]["message"],
            "A check of this backup found a problem. Open TuckVault to see what it found.");
  EXPECT_EQ(desktop,
            (std::vector<std::string>{
                "Check Warning: Job | A check of this backup found a problem. Open TuckVault to "
                "see what it found.",
                "No complete backup: Job | No complete backup for 9 days.",
                "Safe to unplug: Job | You can unplug the drive.",
                "Do not unplug yet: Job | Another backup still uses the drive.",
            }));
  round();  // no quieting: a repeat is told again
  // Neither list was emptied between the rounds, so 8 is 4 from each.
  EXPECT_EQ(told.size(), 8u);
  EXPECT_EQ(desktop.size(), 8u);
}

TEST_F(NoticesTest, ARefusalReachesTheDesktopOnlyWhileTheWindowIsOutOfView) {
  std::vector<std::string> desktop;
  channel.show_desktop = [&](std::string_view title, std::string_view) {
    desktop.emplace_back(title);
  };
  bool in_view = true;
  // Captures in_view by reference, so the assignments further down change the answer given for the
  // next notice.
  channel.window_in_view = [&] { return in_view; };
  notify_key_unavailable(channel, "j", "Job", "This computer does not have its key.");
  notify_run_refused(channel, "k", "Other", "The drive is not connected.");
  // The window says them in its banner; the desktop says nothing over it.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Job", "Other"}));
  EXPECT_TRUE(desktop.empty());
  in_view = false;
  // The sentence differs from the first one told for this job; an equal one would be quieted as a
  // repeat and could not show that the desktop is reached.
  notify_record_unreadable(channel, "j", "Job", "The record could not be read.");
  EXPECT_EQ(desktop, (std::vector<std::string>{"Backup stopped: Job"}));
  // Other notices reach the desktop with the window in view.
  in_view = true;
  notify_backup_complete(channel, "j", "Job", 1, 0, 0);
  EXPECT_EQ(desktop.back(), "Backup Complete: Job");
}

TEST_F(NoticesTest, AFlaggedRunThatWentOnIsToldWithWhatWasFoundOnTheDesktopToo) {
  std::vector<std::string> desktop;
  channel.show_desktop = [&](std::string_view title, std::string_view body) {
    desktop.push_back(std::string(title) + " | " + std::string(body));
  };
  channel.window_in_view = [] { return true; };
  const std::vector<std::string> reasons = {
      "High change velocity: 160 of 300 files (53.3%) need copying",
      "Found 160 files with known ransomware extensions"};
  for (int i = 0; i < 2; ++i) notify_ransomware_warning(channel, "j", "Pictures", "high", reasons);
  // The expected message is built from the level in capitals, the reasons joined by "; " in the
  // order given, and a fixed closing sentence.
  const std::string said =
      "HIGH risk \u2014 High change velocity: 160 of 300 files (53.3%) need copying; Found 160 "
      "files with known ransomware extensions. The backup went ahead; earlier versions are kept "
      "if versioning is on.";
  ASSERT_EQ(told.size(), 2u);  // never quieted
  EXPECT_EQ(told[0]["title"], "Suspicious activity before backing up Pictures");
  EXPECT_EQ(told[0]["message"], said);
  EXPECT_EQ(told[0]["notificationType"], "warning");
  // One equal entry per call, although window_in_view answers true: the holding back that applies
  // to refusals does not apply here.
  EXPECT_EQ(desktop, std::vector<std::string>(2, "Suspicious activity: Pictures | " + said));
}

TEST_F(NoticesTest, ARefusalFollowsItsCause) {
  // Lists the blocked jobs in the policy's own order, which is by job, so "away" comes before
  // "locked" although it was told later.
  const auto blocked = [&] {
    std::vector<std::string> jobs;
    for (const StandingProblem& p : policy.standing_problems())
      if (p.kind == "blocked") jobs.push_back(p.job_id);
    return jobs;
  };
  notify_key_unavailable(channel, "locked", "Locked", "This computer does not have its key.");
  // The run's own refusal of the same sentence follows the key's notice: the cause stays the key.
  notify_run_refused(channel, "locked", "Locked", "This computer does not have its key.");
  notify_run_refused(channel, "away", "Away", "The backup drive is not connected.");
  EXPECT_EQ(blocked(), (std::vector<std::string>{"away", "locked"}));
  // The drive of both comes back: the drive's refusal goes, the key's stays.
  drive_now_connected(policy, "locked");
  drive_now_connected(policy, "away");
  EXPECT_EQ(blocked(), (std::vector<std::string>{"locked"}));
  key_now_available(policy, "locked");
  EXPECT_TRUE(blocked().empty());
  // An unlock says nothing of a drive.
  notify_run_refused(channel, "away", "Away", "The backup drive is not connected.");
  key_now_available(policy, "away");
  EXPECT_EQ(blocked(), (std::vector<std::string>{"away"}));
}

TEST_F(NoticesTest, ARecordThatDoesNotParseOffersItsRebuildUntilItIsRebuilt) {
  // Pairs each blocked job with its rebuild flag, which notify_record_damaged sets and
  // notify_record_unreadable leaves false.
  const auto offers = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const StandingProblem& p : policy.standing_problems())
      if (p.kind == "blocked") out.emplace_back(p.job_id, p.rebuild_record);
    return out;
  };
  using Offers = std::vector<std::pair<std::string, bool>>;
  notify_record_damaged(channel, "damaged", "Damaged", "The record does not parse.");
  notify_record_unreadable(channel, "locked", "Locked", "The record is locked.");
  EXPECT_EQ(offers(), (Offers{{"damaged", true}, {"locked", false}}));
  // rebuildRecord is written only when it is true, so whoever reads this JSON has to take a
  // missing key as false.
  EXPECT_EQ(json::write_compact(policy.standing_problems()),
            R"([{"jobId":"damaged","kind":"blocked","reason":"The record does not parse.",)"
            R"("rebuildRecord":true},)"
            R"({"jobId":"locked","kind":"blocked","reason":"The record is locked."}])");
  // An unlock mends no record; a rebuild mends only the record.
  key_now_available(policy, "damaged");
  // Each of these two calls names a job whose refusal has another cause, so the list must come out
  // unchanged.
  record_rebuilt(policy, "locked");
  EXPECT_EQ(offers(), (Offers{{"damaged", true}, {"locked", false}}));
  record_rebuilt(policy, "damaged");
  EXPECT_EQ(offers(), (Offers{{"locked", false}}));

  // Remembered from the history, the refusal's cause is not known until a run tells it again.
  HistoryFile history;
  BackupRecord refused;
  refused.job_id = "restarted";
  refused.status = "failed";
  refused.error_messages = {"The record does not parse."};
  history.records = {refused};
  remember_refusals_from_history(policy, history, {"restarted"});
  EXPECT_EQ(offers(), (Offers{{"locked", false}, {"restarted", false}}));
  titles();
  notify_record_damaged(channel, "restarted", "Restarted", "The record does not parse.");
  EXPECT_TRUE(titles().empty());  // the same sentence is not told twice
  // The repeat was silent but still updated the standing entry, whose flag went from false to
  // true.
  EXPECT_EQ(offers(), (Offers{{"locked", false}, {"restarted", true}}));
}

TEST_F(NoticesTest, RefusalsOutliveARestartThroughTheHistory) {
  const auto record = [](std::string job, std::string status, std::uint64_t copied,
                         std::string message) {
    BackupRecord r;
    r.job_id = std::move(job);
    r.status = std::move(status);
    r.files_copied = copied;
    if (!message.empty()) r.error_messages.push_back(std::move(message));
    return r;
  };
  HistoryFile history;
  // The last record of a job decides. "locked" ends failed with 0 files copied and is remembered;
  // "mended" ends in success; "broke" copied 4 files, so it was a run that failed part way and not
  // a refusal; "gone" is not among the jobs passed below.
  history.records = {
      record("locked", "success", 3, ""),
      record("locked", "failed", 0, "This computer does not have its key."),  // latest: refused
      record("mended", "failed", 0, "The drive is not connected."),
      record("mended", "success", 2, ""),  // latest: backed up since
      record("broke", "failed", 4, "The drive went away while copying."),  // wrote something
      record("gone", "failed", 0, "A job since deleted."),
  };
  // Told before the history is read: the entry the policy already holds must win over the
  // history's sentence for the same job.
  notify_run_refused(channel, "told", "Told", "Told since the start.");
  history.records.push_back(record("told", "failed", 0, "An older sentence."));
  remember_refusals_from_history(policy, history, {"locked", "mended", "broke", "told"});
  EXPECT_EQ(policy.standing_problems(),
            (std::vector<StandingProblem>{
                {"locked", "blocked", "This computer does not have its key."},
                {"told", "blocked", "Told since the start."}}));
  // Which cause it waited on is not in the history: an unlock or the drive's return ends it.
  drive_now_connected(policy, "locked");
  // The one left is "told", since the event named only "locked".
  EXPECT_EQ(policy.standing_problems().size(), 1u);
}

TEST_F(NoticesTest, StartsAndCancellationsNeverReachTheDesktop) {
  int desktop = 0;
  channel.show_desktop = [&](std::string_view, std::string_view) { ++desktop; };
  // A manual run is not quieted, so the silent desktop cannot be a result of quieting; the two
  // collected payloads show that both notices were emitted.
  notify_backup_started(channel, "j", "Job", "manual");
  notify_backup_cancelled(channel, "j", "Job");
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(desktop, 0);
}

TEST_F(NoticesTest, StandingProblemsAreSortedByJobThenKind) {
  // Told in the reverse of the expected order. One job can hold a blocked and a key entry at once,
  // and "blocked" sorts before "key".
  notify_key_problem(channel, "b", "B", std::string("Key file is old."));
  notify_run_refused(channel, "b", "B", "No drive.");
  notify_run_refused(channel, "a", "A", "No folder.");
  EXPECT_EQ(policy.standing_problems(), (std::vector<StandingProblem>{
                                            {"a", "blocked", "No folder."},
                                            {"b", "blocked", "No drive."},
                                            {"b", "key", "Key file is old."},
                                        }));
}

class DesktopGateTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the variable already points at the temporary folder when
  // the configuration is reset.
  void SetUp() override { ASSERT_TRUE(reset_config()); }
  void set_desktop_notifications(bool on) {
    // The assertion leaves only this helper: a failed update fails the test, but the caller goes
    // on.
    ASSERT_TRUE(update_config([&](settings::AppConfig& c) { c.desktop_notifications = on; }));
  }
  // Members are built in the order they are declared, so dir must stand before env, which takes
  // its path.
  testing::TempDir dir;
  testing::ScopedEnv env{"TUCKVAULT_CONFIG_DIR", dir.path().c_str()};
  FakeDesktop desktop;
};

TEST_F(DesktopGateTest, TheSettingIsReadAfreshAtEveryNotice) {
  show_notification(desktop, "T", "one");  // the defaults: on
  set_desktop_notifications(false);
  show_notification(desktop, "T", "two");
  set_desktop_notifications(true);
  show_notification(desktop, "T", "three");
  // A setting kept from the first call would let "two" through, and one kept from the second would
  // hold "three" back.
  EXPECT_EQ(desktop.shown, (std::vector<std::string>{"T | one", "T | three"}));
}

TEST_F(DesktopGateTest, AFailureToShowIsADebugLineAndNothingElse) {
  desktop.failing = true;
  // Made before the call, so that it is in place when the debug line is written.
  log::Capture logs;
  show_notification(desktop, "T", "body");
  auto failed = logs.with_message("Failed to show OS notification");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::debug);
  EXPECT_EQ(failed[0].field("error"), "no notification service");
}

TEST_F(DesktopGateTest, TheLibnotifyFormShowsOrSaysWhyNot) {
  // Without a notification service (as in CI) it answers an error; with one it shows. Either
  // way it answers, and shows the title and body it is given.
  auto shown = platform::libnotify_notifier()->show("TuckVault test", "A notice from a test.");
  // Both answers pass; what fails the test is an error without a text.
  if (!shown) {
    EXPECT_FALSE(shown.error().empty());
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
