/*
 * Drives the commands that start, cancel and answer backups, against folders on disk and the
 * fixture's stored jobs. A test writes its jobs with save_jobs, runs a command to its answer
 * through call, and then looks at the events sent, the stored jobs, the files copied and the
 * claims still registered. Tests of busy folders and of cancelling take claims in the same
 * registry the commands use, so a claim lives as long as the test's variable for it. The
 * ransomware test needs a second thread, because the asking side blocks until an answer arrives.
 */
#include "commands/backups.hpp"

#include <thread>

#include "backup/ransomware_wait.hpp"
#include "commands/run_fixture.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::read_file;
using state::testing::write_file;
using testing::json;
using testing::RunCommandTest;

class BackupCommands : public RunCommandTest {
 protected:
  // A job of its own folders, with one file to back up.
  settings::BackupJob plain(const std::string& id) {
    // The id goes into both folder names and the file's text, so jobs saved together share no
    // folder and a copied file shows which job it came from. The destination is not created here,
    // so that finding it later proves a run wrote there.
    fs::create_directories(dir / ("src-" + id));
    write_file(dir / ("src-" + id) / "a.txt", "alpha " + id);
    return job(id, dir / ("src-" + id), dir / ("dst-" + id));
  }
  // Goes by the completion event, so a run that failed is not in the list. The order is that of
  // the events, which the tests of several jobs rely on.
  std::vector<std::string> ended_jobs() {
    std::vector<std::string> ids;
    for (const auto& payload : payloads("backup-complete")) ids.push_back(payload["jobId"]);
    return ids;
  }
};

TEST_F(BackupCommands, StartBackupAnswersOnceTheRunHasEndedWithItsEventsBefore) {
  settings::BackupJob off = plain("off");
  off.enabled = false;
  save_jobs({plain("a"), off});

  EXPECT_EQ(call(start_backup(cx, "nope", std::nullopt)).error(), "Job not found");
  EXPECT_EQ(call(start_backup(cx, "off", std::nullopt)).error(), "Job is disabled");
  // Job ids are matched exactly, so "A" does not find the job "a".
  EXPECT_EQ(call(start_backup(cx, "A", std::nullopt)).error(), "Job not found");
  EXPECT_EQ(event_count(), 0u) << "refused before any run";

  EXPECT_EQ(call(start_backup(cx, "a", std::nullopt)), "null");
  // Everything the run sent is in before the answer, and its claim is gone.
  EXPECT_EQ(ended_jobs(), std::vector<std::string>{"a"});
  // One start event in total also shows that the three refusals above added none.
  EXPECT_EQ(payloads("backup-started").size(), 1u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(read_file(dir / "dst-a" / "a.txt"), "alpha a");
  // No trigger was given, and the run is then stored as "manual".
  EXPECT_EQ(stored_job("a").last_backup_type, "manual");

  // The trigger is passed on as given, the empty text too.
  EXPECT_EQ(call(start_backup(cx, "a", std::string())), "null");
  // Only a missing trigger becomes "manual"; an empty one is a value of its own and replaces the
  // "manual" stored by the run before.
  EXPECT_EQ(stored_job("a").last_backup_type, "");
}

TEST_F(BackupCommands, StartBackupOfABusyFolderIsDeclinedAndStartsNothing) {
  save_jobs({plain("a")});
  {
    // Held until the inner block ends. The backup at the end of the test can run only because this
    // claim is gone by then.
    auto restoring = runs::claim_folder(backups, runs::ClaimKind::Restore, "a", "a",
                                        (dir / "dst-a").string(), std::stop_source());
    ASSERT_TRUE(restoring);
    auto answer = call(start_backup(cx, "a", std::nullopt));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(runs::kBusyMarker)) << answer.error();
    EXPECT_EQ(event_count(), 0u);
    // The destination is missing still, so the refusal came before the run made its folder.
    EXPECT_FALSE(fs::exists(dir / "dst-a"));
  }
  // A check of the job does not stand in a backup's way.
  auto checking = runs::claim_folder_for_check(backups, stored_job("a"), std::stop_source());
  // This claim stays alive to the end of the test, so the backup below runs beside it.
  ASSERT_TRUE(checking);
  EXPECT_EQ(call(start_backup(cx, "a", std::nullopt)), "null");
}

TEST_F(BackupCommands, StartBackupAnswersTheEngineFailureSentence) {
  // The source folder is left out on purpose: the job is known and enabled, so it passes the
  // refusals and fails in the run itself.
  settings::BackupJob gone = job("gone", dir / "no-such-source", dir / "dst");
  save_jobs({gone});
  auto answer = call(start_backup(cx, "gone", std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Source folder not found: ")) << answer.error();
  ASSERT_EQ(payloads("backup-failed").size(), 1u);
  // The window hears the same sentence twice, as the event's message and as the command's answer.
  EXPECT_EQ(payloads("backup-failed")[0]["message"], answer.error());
}

TEST_F(BackupCommands, BackupAllWithNoEnabledJobRunsNothing) {
  settings::BackupJob off = plain("off");
  off.enabled = false;
  save_jobs({off});
  EXPECT_EQ(call(start_all_backups(cx)).error(), "No enabled backup jobs");
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(BackupCommands, BackupAllSkipsABusyJobAndStampsTheOthersWithOneTime) {
  settings::BackupJob off = plain("off");
  off.enabled = false;
  // The busy job and the disabled one stand between "a" and "c", so a loop that stopped at either
  // would leave "c" without a backup.
  save_jobs({plain("a"), plain("b"), off, plain("c")});
  std::stop_source other;
  auto restoring = runs::claim_folder(backups, runs::ClaimKind::Restore, "b", "b",
                                      (dir / "dst-b").string(), other);
  ASSERT_TRUE(restoring);
  // Tries the same claim a backup of "b" would make, to learn the exact refusal text. The refused
  // claim registers nothing, which the count of one at the end depends on.
  const std::string busy =
      runs::claim_folder(backups, runs::ClaimKind::Backup, "b", "b", (dir / "dst-b").string(), {})
          .error();
  ASSERT_TRUE(busy.starts_with(runs::kBusyMarker));

  // "a" and "c" are completed and "b" is skipped; the disabled job counts as neither.
  EXPECT_EQ(call(start_all_backups(cx)), R"({"completed":2,"skipped":1})");
  EXPECT_EQ(ended_jobs(), (std::vector<std::string>{"a", "c"}));
  const auto warnings = payloads("backup-warning");
  ASSERT_EQ(warnings.size(), 1u);
  // The marker is cut from the front of the refusal, leaving the plain sentence for the warning.
  EXPECT_EQ(warnings[0],
            (json{{"jobId", "b"}, {"message", busy.substr(runs::kBusyMarker.size())}}));

  const auto a = stored_job("a");
  ASSERT_TRUE(a.last_backup);
  const std::string stamp = *a.last_backup;
  // The two runs follow one another, yet their times must be the same text, so one time has to
  // serve the whole call.
  EXPECT_EQ(stored_job("c").last_backup, stamp);
  EXPECT_EQ(stored_job("c").last_backup_type, "manual");
  EXPECT_TRUE(stored_job("c").last_success) << "an error-free run is recorded as complete";
  EXPECT_FALSE(stored_job("b").last_backup);
  EXPECT_FALSE(stored_job("off").last_backup);
  EXPECT_FALSE(fs::exists(dir / "dst-off"));
  EXPECT_EQ(registered(), 1u) << "only the test's own claim is left";
}

TEST_F(BackupCommands, BackupAllEndsEarlyOnARunThatCouldNotBeCarriedOut) {
  // The failing job comes second: "a" shows what is kept from before the failure, "c" that nothing
  // is started after it.
  save_jobs({plain("a"), job("gone", dir / "no-such-source", dir / "dst-gone"), plain("c")});
  auto answer = call(start_all_backups(cx));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Source folder not found: ")) << answer.error();
  EXPECT_EQ(ended_jobs(), std::vector<std::string>{"a"});
  // Whether the failing job announced a start is left open; just "c" is ruled out.
  for (const auto& started : payloads("backup-started")) EXPECT_NE(started["jobId"], "c");
  EXPECT_TRUE(stored_job("a").last_backup) << "the jobs done before are stamped";
  EXPECT_FALSE(stored_job("gone").last_backup);
  EXPECT_FALSE(stored_job("c").last_backup);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(BackupCommands, CancelsReachOnlyTheRunsTheyName) {
  // Keeps the test's copy of the stop source next to its claim. Copies of a stop source share one
  // state, so a cancel made through the registry shows up in flag.
  struct Registered {
    runs::ClaimKind kind;
    std::string job;
    std::stop_source flag;
    std::optional<runs::FolderClaim> claim;
  };
  std::vector<Registered> regs;
  regs.push_back({runs::ClaimKind::Restore, "a", {}, {}});
  regs.push_back({runs::ClaimKind::Verify, "a", {}, {}});
  regs.push_back({runs::ClaimKind::Verify, "b", {}, {}});
  regs.push_back({runs::ClaimKind::Backup, "b", {}, {}});
  for (auto& r : regs) {
    // A check is claimed without a folder, the other kinds with one. The folders are /mnt/a and
    // /mnt/b, so the restore of "a" and the backup of "b" do not collide.
    auto claim = runs::claim_folder(backups, r.kind, r.job, r.job,
                                    r.kind == runs::ClaimKind::Verify
                                        ? std::nullopt
                                        : std::optional<std::string_view>("/mnt/" + r.job),
                                    r.flag);
    ASSERT_TRUE(claim) << claim.error();
    // Moved out of the loop's local variable, which would otherwise end the claim with the
    // iteration.
    r.claim.emplace(std::move(*claim));
  }
  auto flags = [&] {
    std::vector<bool> set;
    for (const auto& r : regs) set.push_back(r.flag.stop_requested());
    return set;
  };

  // A restore and a check of "a" are no backup; ids are compared byte for byte.
  EXPECT_EQ(call(cancel_backup(cx, "a")), "null");
  EXPECT_EQ(call(cancel_backup(cx, "B")), "null");
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(call(cancel_backup(cx, "b")), "null");
  // The third flag, the check of "b", stays unset although it has the same job id: this cancel
  // looks at the kind of run as well.
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(call(cancel_all_backups(cx)), "null");
  // Cancelling everything also reaches restores and checks, unlike the cancel by id.
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, true}));

  regs.clear();
  EXPECT_EQ(call(cancel_all_backups(cx)), "null") << "nothing registered";
}

TEST_F(BackupCommands, RansomwareAnswerReachesTheWaitingRunOnce) {
  EXPECT_EQ(call(ransomware_acknowledge(cx, "a", "proceed")), "null") << "nobody waits";

  // Just the exact word "proceed" lets the run go on here; the capitalised form is heard as abort.
  const struct {
    std::string action;
    backup::RansomwareAnswer heard;
  } cases[] = {{"proceed", backup::RansomwareAnswer::proceed},
               {"Proceed", backup::RansomwareAnswer::abort},
               {"abort", backup::RansomwareAnswer::abort}};
  for (const auto& c : cases) {
    // Set from the run's thread once the question has been asked. Answering before that could find
    // nobody waiting, and the run would then sit out its 30 seconds.
    std::promise<void> asked;
    std::optional<std::expected<backup::RansomwareAnswer, backup::PoisonedLock>> heard;
    std::thread run([&] {
      heard = backup::ask_and_wait_for_ransomware_answer(
          *cx.ransomware, "a", [&] { asked.set_value(); }, std::chrono::seconds(30));
    });
    asked.get_future().wait();
    EXPECT_EQ(call(ransomware_acknowledge(cx, "a", c.action)), "null");
    run.join();
    // The first test is for the thread having stored a result, the second for that result being an
    // answer and not a poisoned lock. Reading it needs no lock after the join.
    ASSERT_TRUE(heard && *heard) << c.action;
    EXPECT_EQ(**heard, c.heard) << c.action;
    // A late answer must not be kept for the next question: the "proceed" sent here in the first
    // case would turn the second case's abort into a proceed.
    EXPECT_EQ(call(ransomware_acknowledge(cx, "a", c.action)), "null") << "the entry is gone";
  }

  try {
    // An exception that leaves the locked section poisons the wait state. It is caught here, and
    // the next command that needs the state must report the poisoning.
    cx.ransomware->locked(
        [](backup::RansomwareWaitState::Table&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call(ransomware_acknowledge(cx, "a", "proceed")).error(),
            "poisoned lock: another task failed inside");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
