/*
 * Runs the commands that start, stop and list the schedulers and file watchers of backup jobs.
 * Each test builds jobs with real source folders, saves them and then calls a command by job id,
 * so a changed job has to be saved again before the next call can see it. The refusal tests repair
 * one setting at a time, which fixes the order of the checks as well as their sentences. The
 * watcher tests touch real files and wait for real delays, then look at the run queue to see which
 * jobs asked for a backup.
 */
#include "commands/triggers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "commands/fixture.hpp"
#include "store/fixtures.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::reply_value;

const Reply kNullReply = std::string("null");
Reply refusal(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

class TriggerCommands : public testing::CommandTest {
 protected:
  // Only the source folder is created; the destination is just a path. The id is overwritten after
  // make so that tests can address the job by a name they chose.
  settings::BackupJob job(std::string id) {
    const fs::path source = dir / ("src-" + id);
    fs::create_directories(source);
    auto j = settings::BackupJob::make(id, source.string(), (dir / "dst").string());
    j.id = std::move(id);
    return j;
  }
  std::vector<std::string> watching() {
    // The reply is JSON text, parsed into ids and sorted here so that the tests don't depend on
    // the order in which watchers are listed.
    auto ids = reply_value(run(get_watching_jobs(cx))).get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    // Job and backup type are joined into one string, as in "kept:auto", so one comparison checks
    // which job was queued and why.
    for (const auto& r : queue->lock()->waiting) ids.push_back(r.job_id + ":" + r.backup_type);
    return ids;
  }
};

TEST_F(TriggerCommands, StartingASchedulerTakesAnEnabledJobWithSomethingScheduled) {
  EXPECT_EQ(run(start_scheduler(cx, "s")), refusal("Job not found"));
  auto s = job("s");
  s.enabled = false;
  save_jobs({s});
  // Disabled comes first, even with nothing scheduled.
  EXPECT_EQ(run(start_scheduler(cx, "s")), refusal("Job is disabled"));
  s.enabled = true;
  save_jobs({s});
  EXPECT_EQ(run(start_scheduler(cx, "s")), refusal("Schedule not enabled"));
  // A refused start must leave no scheduler registered.
  EXPECT_TRUE(cx.schedulers->job_ids().empty());

  // A scheduled check alone is enough; a second start leaves the first scheduler in place.
  s.verification.enabled = true;
  save_jobs({s});
  EXPECT_EQ(run(start_scheduler(cx, "s")), kNullReply);
  EXPECT_EQ(run(start_scheduler(cx, "s")), kNullReply);
  EXPECT_EQ(cx.schedulers->job_ids(), std::vector<std::string>{"s"});

  EXPECT_EQ(run(stop_scheduler(cx, "s")), kNullReply);
  EXPECT_TRUE(cx.schedulers->job_ids().empty());
  // Stopping is idempotent: an id that has no scheduler, or no job at all, gets the same reply as
  // a real stop.
  EXPECT_EQ(run(stop_scheduler(cx, "never-started")), kNullReply);
}

TEST_F(TriggerCommands, StartingAWatcherRefusesWhatCannotBeWatched) {
  EXPECT_EQ(run(start_watching_job(cx, "w")), refusal("Job not found"));
  auto w = job("w");
  // Several sources are refused first, even with auto-sync off.
  settings::Source source;
  source.id = "s1";
  source.name = "Documents";
  source.kind = settings::Folder{w.source_path};
  // One entry in the list is enough for this refusal, even though it names the same folder as
  // source_path. The list has to be cleared before the later checks can be reached.
  w.sources = {source};
  save_jobs({w});
  EXPECT_EQ(run(start_watching_job(cx, "w")), refusal(kSeveralSourcesRefusal));

  w.sources.clear();
  w.enabled = false;
  w.auto_sync = true;
  save_jobs({w});
  EXPECT_EQ(run(start_watching_job(cx, "w")), refusal("Job is disabled"));
  w.enabled = true;
  w.auto_sync = false;
  save_jobs({w});
  EXPECT_EQ(run(start_watching_job(cx, "w")), refusal("Auto-sync is not enabled for this job"));

  w.auto_sync = true;
  // The folder made by job() still exists; only the path is pointed elsewhere, so this start
  // passes every earlier check and fails on the missing folder.
  w.source_path = (dir / "gone").string();
  save_jobs({w});
  EXPECT_EQ(run(start_watching_job(cx, "w")),
            refusal("Source path does not exist: " + w.source_path));
  EXPECT_TRUE(watching().empty());
}

TEST_F(TriggerCommands, APlainStopDropsTheChangesTheWatcherHadNoticed) {
  // Two watched jobs with the same delay see a change at the same moment. The one left running
  // queues its backup; by then the stopped one would have queued too.
  auto kept = job("kept");
  auto stopped = job("stopped");
  for (auto* j : {&kept, &stopped}) {
    j->auto_sync = true;
    // The delay has to outlast the 300 ms pause between the writes and the stop below. At one
    // second, the stop comes while the change is noticed but not yet queued.
    j->sync_delay_secs = 1;
  }
  save_jobs({kept, stopped});
  EXPECT_EQ(run(start_watching_job(cx, "kept")), kNullReply);
  EXPECT_EQ(run(start_watching_job(cx, "stopped")), kNullReply);
  EXPECT_EQ(run(start_watching_job(cx, "stopped")), kNullReply);  // already watched
  EXPECT_EQ(watching(), (std::vector<std::string>{"kept", "stopped"}));

  // Let both watchers settle in before the change.
  std::this_thread::sleep_for(300ms);
  store::testing::write_file(fs::path(kept.source_path) / "new.txt", "x");
  store::testing::write_file(fs::path(stopped.source_path) / "new.txt", "x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run(stop_watching_job(cx, "stopped")), kNullReply);
  EXPECT_EQ(watching(), std::vector<std::string>{"kept"});

  // Polls for up to 10 seconds (200 times 50 ms) until the first backup is queued. The extra 300
  // ms after it gives the stopped job, due at about the same time, a chance to show up wrongly.
  for (int i = 0; i < 200 && queued().empty(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queued(), std::vector<std::string>{"kept:auto"});
  EXPECT_EQ(run(stop_watching_job(cx, "never-started")), kNullReply);
}

TEST_F(TriggerCommands, StartingAllWatchersStartsOnlyTheMissingOnes) {
  auto watched = job("watched");
  auto unwatched = job("unwatched");
  auto disabled = job("disabled");
  auto manual = job("manual");
  auto broken = job("broken");
  // manual is left out, so it keeps auto-sync off and must not be started. disabled and broken
  // have it on and are held back by their own settings, set next.
  for (auto* j : {&watched, &unwatched, &disabled, &broken}) j->auto_sync = true;
  disabled.enabled = false;
  broken.source_path = (dir / "gone").string();
  save_jobs({watched, unwatched, disabled, manual, broken});
  EXPECT_EQ(run(start_watching_job(cx, "watched")), kNullReply);

  // A watcher that cannot start is passed over in silence.
  EXPECT_EQ(run(start_all_watchers(cx)), kNullReply);
  EXPECT_EQ(watching(), (std::vector<std::string>{"unwatched", "watched"}));
  // A repeated call finds both running and retries broken, again without an error or a duplicate.
  EXPECT_EQ(run(start_all_watchers(cx)), kNullReply);
  EXPECT_EQ(watching(), (std::vector<std::string>{"unwatched", "watched"}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
