/*
 * Checks the waiting line of runs: how triggers merge, when the dispatcher is woken, and how the
 * line survives in queue.json. A submission is merged into the line under its lock, the line is
 * saved, and an accepted one raises the wake signal; taking a run shortens both line and file. The
 * saved line joins the live one only at load_saved_queue, and until then each save carries the
 * saved runs along behind the new ones. Most tests therefore compare line(), the memory, with
 * in_file(), the disk.
 */
#include "runs/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "state/logging.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

using state::testing::read_file;
using state::testing::TempDir;
using state::testing::write_file;

// Builds the expected entry as given, without the merge rules, so covers_auto must be stated even
// for type "auto".
QueuedRun backup(std::string id, std::string type, bool covers_auto = false) {
  return {std::move(id), std::move(type), covers_auto, QueuedWork::Backup};
}

class QueueTest : public ::testing::Test {
 protected:
  // The queue's path is made from dir, so dir has to stay declared before queue: members are
  // initialised in declaration order. Without a file the queue gets nullopt and lives in memory.
  explicit QueueTest(bool with_file = true)
      : wake(std::make_shared<WakeSignal>()),
        queue(with_file ? std::optional(dir / "queue.json") : std::nullopt, wake) {}

  // Copies the entries while the lock is held and releases it on return, so tests can compare the
  // result and go on calling the queue.
  std::vector<QueuedRun> line() {
    auto guard = queue.lock();
    return {guard->waiting.begin(), guard->waiting.end()};
  }
  // A file that does not parse records a test failure and yields an empty list, so the caller's
  // comparison still runs.
  std::vector<QueuedRun> in_file() {
    auto stored = parse_queue_file(read_file(dir / "queue.json"));
    EXPECT_TRUE(stored) << stored.error();
    return stored ? stored->waiting : std::vector<QueuedRun>{};
  }

  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<WakeSignal> wake;
  RunQueue queue;
};

// The ranks are manual, then auto, then scheduled. A higher trigger raises the waiting entry and
// reports Upgraded; an equal or lower one reports Coalesced. These cases use a bare QueueLine, so
// no file or wake signal takes part.
TEST_F(QueueTest, TriggersMergeByJobAndWorkAndRanksOnlyRise) {
  const struct {
    std::vector<std::string> types;  // submitted in order for job "a"
    std::vector<EnqueueOutcome> outcomes;
    std::string stored_type;
    // Kept apart from the type because a merge can hide the auto trigger: scheduled followed by
    // auto stays "scheduled" but now covers auto.
    bool covers_auto;
  } cases[] = {
      {{"auto", "auto"}, {EnqueueOutcome::Accepted, EnqueueOutcome::Coalesced}, "auto", true},
      {{"manual", "scheduled"},
       {EnqueueOutcome::Accepted, EnqueueOutcome::Upgraded},
       "scheduled",
       false},
      {{"scheduled", "manual"},
       {EnqueueOutcome::Accepted, EnqueueOutcome::Coalesced},
       "scheduled",
       false},
      {{"scheduled", "auto"},
       {EnqueueOutcome::Accepted, EnqueueOutcome::Coalesced},
       "scheduled",
       true},
      {{"manual", "auto", "scheduled"},
       {EnqueueOutcome::Accepted, EnqueueOutcome::Upgraded, EnqueueOutcome::Upgraded},
       "scheduled",
       true},
      // Any text but exactly "auto" or "scheduled" is stored as "manual".
      {{"Auto"}, {EnqueueOutcome::Accepted}, "manual", false},
      {{""}, {EnqueueOutcome::Accepted}, "manual", false},
      {{"hourly", "SCHEDULED"},
       {EnqueueOutcome::Accepted, EnqueueOutcome::Coalesced},
       "manual",
       false},
  };
  for (const auto& c : cases) {
    QueueLine line;
    std::vector<EnqueueOutcome> got;
    for (const auto& type : c.types) got.push_back(enqueue_backup(line, "a", type));
    EXPECT_EQ(got, c.outcomes) << c.types.front();
    ASSERT_EQ(line.waiting.size(), 1u);
    EXPECT_EQ(line.waiting[0], backup("a", c.stored_type, c.covers_auto)) << c.types.front();
  }
}

// Entries merge only when both job and work match, so "a" holds a backup and a check at once.
// Dropping by job ignores the work and removes both; a second drop finds nothing and returns
// false.
TEST_F(QueueTest, ABackupAndACheckOfOneJobAreTwoEntriesAndDropTogether) {
  EXPECT_EQ(queue_backup(queue, "a", "manual"), EnqueueOutcome::Accepted);
  EXPECT_EQ(queue_check(queue, "a"), EnqueueOutcome::Accepted);
  EXPECT_EQ(queue_backup(queue, "b", "manual"), EnqueueOutcome::Accepted);
  EXPECT_EQ(queue_check(queue, "a"), EnqueueOutcome::Coalesced);
  EXPECT_EQ(line().size(), 3u);
  // A check is stored with type "scheduled" and does not cover auto.
  EXPECT_EQ(line()[1], (QueuedRun{"a", "scheduled", false, QueuedWork::Verify}));

  EXPECT_TRUE(drop_queued_runs_of_job(queue, "a"));
  EXPECT_EQ(line(), (std::vector{backup("b", "manual")}));
  EXPECT_EQ(in_file(), line());
  EXPECT_FALSE(drop_queued_runs_of_job(queue, "a"));
}

// The line takes 32 entries, job0 to job31, and job32 is turned away. An auto trigger for job7
// adds no entry, so it still succeeds and upgrades the manual one.
TEST_F(QueueTest, TheLimitHoldsForNewJobsButNotForMergesOrHandBacks) {
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(queue_backup(queue, "job" + std::to_string(i), "manual"), EnqueueOutcome::Accepted);
  EXPECT_EQ(queue_backup(queue, "job32", "manual"), EnqueueOutcome::Full);
  EXPECT_EQ(queue_backup(queue, "job7", "auto"), EnqueueOutcome::Upgraded);
  // A run handed back was already accepted once, so it goes in beyond the limit as entry 33, at
  // the back of the line.
  hand_back_run(queue, backup("job40", "manual"));
  EXPECT_EQ(line().size(), 33u);
  EXPECT_EQ(in_file().size(), 33u);
  EXPECT_EQ(line().back().job_id, "job40");
}

TEST_F(QueueTest, WakesOnlyForAcceptedSubmissionsAndNeverForHandBacks) {
  // Empties the signal first so that the checks below see only what this test causes.
  wake->take_pending();
  EXPECT_EQ(queue_backup(queue, "   ", "manual"), EnqueueOutcome::Ignored);
  EXPECT_EQ(queue_backup(queue, "\u00a0\u2003", "manual"), EnqueueOutcome::Ignored);
  EXPECT_FALSE(wake->take_pending());
  // An ignored submission does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "queue.json"));

  // A hand-back is saved like any other change, yet raises no wake.
  hand_back_run(queue, backup("a", "manual"));
  EXPECT_FALSE(wake->take_pending());
  EXPECT_EQ(in_file().size(), 1u);

  queue_backup(queue, "b", "manual");
  queue_backup(queue, "c", "manual");
  EXPECT_TRUE(wake->take_pending());
  EXPECT_FALSE(wake->take_pending());  // many wakes while nobody looked are one
}

TEST_F(QueueTest, TakingARunRemovesItFromTheFileBeforeItStarts) {
  queue_backup(queue, "a", "manual");
  queue_backup(queue, "b", "auto");
  // The file already lacks this run while the caller merely holds it, so a crash after this point
  // cannot make the next start run it again.
  auto run = take_next_run(queue);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->job_id, "a");
  EXPECT_EQ(in_file(), (std::vector{backup("b", "auto", true)}));
  take_next_run(queue);
  EXPECT_FALSE(take_next_run(queue));
  // An emptied line is still written as a valid file, which in_file() parses.
  EXPECT_TRUE(in_file().empty());
}

TEST_F(QueueTest, AfterTheQuitBeganEverythingIsRefusedAndTheFileIsLeftAlone) {
  queue_backup(queue, "a", "manual");
  const std::string saved = read_file(dir / "queue.json");
  {
    // Sets up the quit by hand: the line is cleared in memory without a save, so the file still
    // holds "a". The guard's scope ends before the calls below, which work on the same locked
    // line.
    auto guard = queue.lock();
    guard->shutting_down = true;
    guard->waiting.clear();
  }
  state::log::Capture logs;
  EXPECT_EQ(queue_backup(queue, "b", "manual"), EnqueueOutcome::Closed);
  EXPECT_EQ(queue_check(queue, "b"), EnqueueOutcome::Closed);
  hand_back_run(queue, backup("a", "manual"));
  EXPECT_EQ(logs.with_message("Dropping a run handed back after shutdown began").size(), 1u);
  EXPECT_EQ(load_saved_queue(queue), 0u);
  EXPECT_EQ(
      logs.with_message("Not picking up the waiting line; the app is already stopping").size(), 1u);
  EXPECT_TRUE(line().empty());
  // Saving the cleared line at any of these calls would have erased the run that a later start is
  // meant to find.
  EXPECT_EQ(read_file(dir / "queue.json"), saved);
}

// Of the four jobs, "a" and "d" are queued. The disabled "b" is passed over without a log entry,
// while the enabled job with the blank id is refused and logged, so the count is 2 with one
// refusal.
TEST_F(QueueTest, BackupAllQueuesEnabledJobsAndLogsEachRefusal) {
  std::vector<settings::BackupJob> jobs(4);
  jobs[0].id = "a";
  jobs[1].id = "b";
  jobs[1].enabled = false;
  jobs[2].id = " ";
  jobs[3].id = "d";
  state::log::Capture logs;
  EXPECT_EQ(queue_all_enabled_jobs(queue, jobs, "manual"), 2u);
  EXPECT_EQ(in_file(), (std::vector{backup("a", "manual"), backup("d", "manual")}));
  auto refused = logs.with_message("A backup could not be queued for this job");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("job_id"), " ");
}

// Compares the exact bytes: two-space indent, fixed key order, the optional keys written out even
// at their defaults, and no newline at the end.
TEST_F(QueueTest, TheFileIsPrettyWithItsKeysInOrder) {
  queue_backup(queue, "a", "auto");
  queue_check(queue, "a");
  EXPECT_EQ(read_file(dir / "queue.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"waiting\": [\n"
            "    {\n"
            "      \"job_id\": \"a\",\n"
            "      \"backup_type\": \"auto\",\n"
            "      \"covers_auto\": true,\n"
            "      \"work\": \"backup\"\n"
            "    },\n"
            "    {\n"
            "      \"job_id\": \"a\",\n"
            "      \"backup_type\": \"scheduled\",\n"
            "      \"covers_auto\": false,\n"
            "      \"work\": \"verify\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The saved line holds two triggers for j3, a blank id, j0 to j39 and a check of j0. Loading feeds
// them through the merge rules and the limit in file order, behind whatever was queued earlier.
TEST_F(QueueTest, ASavedLineIsMergedThroughTheOrdinaryRules) {
  std::string runs;
  for (int i = 0; i < 40; ++i)
    runs += R"({"job_id":"j)" + std::to_string(i) + R"(","backup_type":"manual"},)";
  write_file(dir / "queue.json", R"({"version":1,"extra":{"x":[1]},"waiting":[)"
                                 R"({"job_id":"j3","backup_type":"auto"},)"
                                 R"({"job_id":"j3","backup_type":"scheduled","work":"backup"},)"
                                 R"({"job_id":"  ","backup_type":"manual"},)" +
                                     runs +
                                     R"({"job_id":"j0","backup_type":"x","work":"verify"}]})");
  const auto saved = parse_queue_file(read_file(dir / "queue.json"))->waiting;
  // A trigger before the load: its save keeps the saved runs in the file, after its own.
  queue_backup(queue, "early", "manual");
  auto kept = std::vector{backup("early", "manual")};
  kept.insert(kept.end(), saved.begin(), saved.end());
  EXPECT_EQ(in_file(), kept);
  EXPECT_EQ(line(), std::vector{backup("early", "manual")});  // merged only by the load
  wake->take_pending();
  // The result is the length of the whole line: early, j3, and the 30 jobs from j0 to j30 other
  // than j3 make 32. The jobs from j31 on and the check of j0 would be new entries, so they no
  // longer fit.
  EXPECT_EQ(load_saved_queue(queue), 32u);
  EXPECT_TRUE(wake->take_pending());
  const auto waiting = line();
  EXPECT_EQ(waiting[0], backup("early", "manual"));
  // The auto trigger came first and the scheduled one raised it, so the entry is "scheduled" and
  // still covers auto; the later manual j3 changes nothing.
  EXPECT_EQ(waiting[1], backup("j3", "scheduled", true));
  EXPECT_EQ(waiting[2], backup("j0", "manual"));
  EXPECT_EQ(waiting.back().job_id, "j30");
  // The load saves the merged line, so the entries that did not fit are gone from the file too.
  EXPECT_EQ(in_file(), waiting);
}

// One bad entry condemns the whole file: an unknown work, a repeated key, a missing backup_type or
// a covers_auto that is not a boolean counts as damage just like unreadable text. A well-formed
// file of another version gets its own warning.
TEST_F(QueueTest, ADamagedOrForeignFileStartsEmptyAndKeepsItsBytes) {
  const struct {
    const char* bytes;
    const char* warning;
  } cases[] = {
      {"garbage", "queue.json was damaged and could not be recovered; starting empty"},
      {R"({"version":1,"waiting":[{"job_id":"a","backup_type":"manual","work":"restore"}]})",
       "queue.json was damaged and could not be recovered; starting empty"},
      {R"({"version":1,"waiting":[{"job_id":"a","job_id":"b","backup_type":"manual"}]})",
       "queue.json was damaged and could not be recovered; starting empty"},
      {R"({"version":1,"waiting":[{"job_id":"a"}]})",
       "queue.json was damaged and could not be recovered; starting empty"},
      {R"({"version":1,"waiting":[{"job_id":"a","backup_type":"manual","covers_auto":"yes"}]})",
       "queue.json was damaged and could not be recovered; starting empty"},
      {R"({"version":2,"waiting":[{"job_id":"a","backup_type":"manual"}]})",
       "queue.json was written by a different build; starting with an empty line"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's files from influencing the next.
    TempDir case_dir;
    RunQueue q(case_dir / "queue.json", wake);
    // Written after the queue is constructed, and still found: the file is read by the load, not
    // by the constructor.
    write_file(case_dir / "queue.json", c.bytes);
    state::log::Capture logs;
    EXPECT_EQ(load_saved_queue(q), 0u) << c.bytes;
    EXPECT_EQ(logs.with_message(c.warning).size(), 1u) << c.bytes;
    EXPECT_EQ(read_file(case_dir / "queue.json"), c.bytes);
    EXPECT_TRUE(q.lock()->waiting.empty());
  }
}

TEST_F(QueueTest, EveryChangeBeforeTheLoadKeepsTheSavedLineAndAKilledStartLosesNothing) {
  write_file(dir / "queue.json",
             R"({"version":1,"waiting":[{"job_id":"a","backup_type":"manual"},)"
             R"({"job_id":"b","backup_type":"auto"},{"job_id":"c","backup_type":"manual"}]})");
  // A drive at start, then the dispatcher takes that run, then the deleted job b is dropped.
  EXPECT_EQ(queue_backup(queue, "usb", "auto"), EnqueueOutcome::Accepted);
  EXPECT_EQ(take_next_run(queue)->job_id, "usb");
  // The file held usb, a, b, c for a moment; taking usb leaves the saved three in their old order,
  // although none of them is in the live line yet.
  EXPECT_EQ(in_file(),
            (std::vector{backup("a", "manual"), backup("b", "auto"), backup("c", "manual")}));
  // True although b exists only among the saved runs: a drop has to reach those as well, or the
  // load would bring back runs of a deleted job.
  EXPECT_TRUE(drop_queued_runs_of_job(queue, "b"));
  EXPECT_EQ(queue_check(queue, "d"), EnqueueOutcome::Accepted);
  const auto expected = std::vector{QueuedRun{"d", "scheduled", false, QueuedWork::Verify},
                                    backup("a", "manual"), backup("c", "manual")};
  EXPECT_EQ(in_file(), expected);

  // Killed before the load: the next start finds everything.
  RunQueue next(dir / "queue.json", wake);
  EXPECT_EQ(load_saved_queue(next), 3u);
  auto guard = next.lock();
  EXPECT_EQ((std::vector<QueuedRun>{guard->waiting.begin(), guard->waiting.end()}), expected);

  // Not killed: the load merges the held runs after what was queued meanwhile, once.
  state::log::Capture logs;
  EXPECT_EQ(load_saved_queue(queue), 3u);
  EXPECT_EQ(line(), expected);
  EXPECT_EQ(in_file(), expected);
  // The held runs are handed over once. A second load adds nothing and returns 0 rather than the
  // length of the line.
  EXPECT_EQ(load_saved_queue(queue), 0u);
  EXPECT_EQ(line(), expected);
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(QueueTest, ADamagedFileMetByAnEarlySubmissionIsKeptAside) {
  write_file(dir / "queue.json", "garbage");
  state::log::Capture logs;
  // This save has to read the old file first to carry its runs along, and so meets the damage
  // before any load does. Since the save replaces queue.json, the damaged bytes move to a
  // ".corrupt-" file; a load alone leaves them in place.
  queue_backup(queue, "a", "manual");
  EXPECT_EQ(
      logs.with_message("queue.json was damaged and could not be recovered; starting empty").size(),
      1u);
  EXPECT_EQ(in_file(), std::vector{backup("a", "manual")});
  std::string kept;
  for (const auto& name : state::testing::names_in(dir.path()))
    if (name.starts_with("queue.json.corrupt-")) kept = read_file(dir / name);
  EXPECT_EQ(kept, "garbage");
  EXPECT_EQ(load_saved_queue(queue), 0u);
}

TEST_F(QueueTest, ADamagedFileFallsBackToItsLastGoodCopy) {
  queue_backup(queue, "a", "manual");
  // Submitting alone is not what this test relies on for the copy; a restarted queue has to load
  // the file successfully first.
  RunQueue restarted(dir / "queue.json", wake);
  EXPECT_EQ(load_saved_queue(restarted), 1u);  // a good load keeps a ".bak" copy
  // Cut off in the middle of the object, as by an interrupted write, so it cannot be parsed and
  // the copy is used instead.
  write_file(dir / "queue.json", "{\"version\":1,");
  state::log::Capture logs;
  RunQueue again(dir / "queue.json", wake);
  EXPECT_EQ(load_saved_queue(again), 1u);
  EXPECT_EQ(logs.with_message("queue.json was damaged; recovered the last-known-good copy").size(),
            1u);
  bool corrupt_copy = false;
  for (const auto& name : state::testing::names_in(dir.path()))
    corrupt_copy |= name.starts_with("queue.json.corrupt-");
  EXPECT_TRUE(corrupt_copy);
}

// Reading does not derive covers_auto from the type: a stored "auto" without the key stays false,
// whereas a live auto trigger sets it. The keys may also come in another order than the one
// written.
TEST_F(QueueTest, AStoredRunWithoutTheOptionalKeysIsABackupNotCoveringAuto) {
  auto stored =
      parse_queue_file(R"({"version":1,"waiting":[{"backup_type":"auto","job_id":"a"}]})");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->waiting, (std::vector{backup("a", "auto", false)}));
}

TEST_F(QueueTest, ASaveThatFailsIsLoggedAndTheLineStillWorks) {
  // The parent of this path is about to be a regular file, so no save can succeed. The submission
  // is still accepted and can be taken, because the line in memory does not depend on the save.
  RunQueue blocked(dir / "file" / "queue.json", wake);
  write_file(dir / "file", "a file where the folder should be");
  state::log::Capture logs;
  EXPECT_EQ(queue_backup(blocked, "a", "manual"), EnqueueOutcome::Accepted);
  EXPECT_EQ(logs.with_message("The waiting line could not be saved; it will not survive a restart")
                .size(),
            1u);
  EXPECT_EQ(take_next_run(blocked)->job_id, "a");
}

// Reruns the fixture with no path given to the queue, while dir still exists to hold a file that
// must stay untouched.
class QueueWithoutFileTest : public QueueTest {
 protected:
  QueueWithoutFileTest() : QueueTest(false) {}
};

// The file sits where the other tests keep theirs, so a queue that fell back to that place would
// load "a" or overwrite it. Merging and waking work as usual without it.
TEST_F(QueueWithoutFileTest, NothingIsReadOrWrittenAndTheRulesStillHold) {
  write_file(dir / "queue.json", R"({"version":1,"waiting":[{"job_id":"a","backup_type":"x"}]})");
  EXPECT_EQ(load_saved_queue(queue), 0u);
  EXPECT_EQ(queue_backup(queue, "b", "auto"), EnqueueOutcome::Accepted);
  EXPECT_EQ(queue_backup(queue, "b", "auto"), EnqueueOutcome::Coalesced);
  EXPECT_TRUE(wake->take_pending());
  EXPECT_EQ(read_file(dir / "queue.json"),
            R"({"version":1,"waiting":[{"job_id":"a","backup_type":"x"}]})");
}

// Naming the data directory through TUCKVAULT_CONFIG_DIR gives no queue file at all, so such a
// start keeps its line in memory only. Otherwise the path is TuckVault/queue.json under
// XDG_CONFIG_HOME.
TEST(QueueFile, IsBesideTheSettingsUnlessTheDataDirectoryIsNamed) {
  TempDir dir;
  {
    state::testing::ScopedEnv named("TUCKVAULT_CONFIG_DIR", dir.path().c_str());
    EXPECT_FALSE(queue_file_for_start());
  }
  state::testing::ScopedEnv unnamed("TUCKVAULT_CONFIG_DIR", "");
  state::testing::ScopedEnv home("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_EQ(queue_file_for_start(), dir / "TuckVault" / "queue.json");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
