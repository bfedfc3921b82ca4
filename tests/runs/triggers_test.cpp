// The triggers' rules: when a schedule comes due (in two zones, across the clocks' changes),
// when a check is due, when a watcher fires and which changes it counts, which jobs a drive
// arrival queues, and which jobs are reminded as overdue. Then a scheduler and a watcher run on
// the test clock against a real queue.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "runs/drive_monitor.hpp"
#include "runs/folder_watch.hpp"
#include "runs/overdue.hpp"
#include "runs/schedulers.hpp"
#include "runs/timers.hpp"
#include "state/temp_dir.hpp"
#include "util/time_text.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace chr = std::chrono;
using settings::Schedule;
using settings::ScheduleType;

// Puts the process into a time zone for the life of the object, then restores the previous TZ, or
// removes it if there was none. The environment belongs to the whole process, so the zone holds
// for the other threads too.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // Copied into a string before setenv, because the storage getenv points to may be overwritten
    // by it.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Turns an RFC 3339 stamp into a clock time in whole seconds. An unreadable stamp fails the test
// but does not stop it: the epoch is returned instead.
chr::system_clock::time_point at(std::string_view stamp) {
  const auto i = util::parse_rfc3339(stamp);
  EXPECT_TRUE(i) << stamp;
  return chr::system_clock::time_point{} + chr::seconds(i ? i->seconds : 0);
}

// Leaves schedule_type at its default, which the cases below use as daily; the weekly and monthly
// ones overwrite it.
Schedule daily(std::string time) {
  Schedule s;
  s.enabled = true;
  s.time = std::move(time);
  return s;
}

TEST(ScheduleTime, ReadsAsWritten) {
  using settings::TimeOfDay;
  // Each part may have one plus sign and leading zeros, but no minus, space or second sign, and
  // exactly two parts are needed. 4294967296 is 2^32, which would wrap to hour 0 in 32 bits, so it
  // has to be refused rather than read as midnight.
  const struct {
    const char* text;
    std::optional<TimeOfDay> want;
  } cases[] = {
      {"07:05", TimeOfDay{7, 5}},
      {"7:5", TimeOfDay{7, 5}},
      {"+07:05", TimeOfDay{7, 5}},
      {"+7:+5", TimeOfDay{7, 5}},
      {"0007:0005", TimeOfDay{7, 5}},
      {"23:59", TimeOfDay{23, 59}},
      {"24:00", std::nullopt},
      {"7:60", std::nullopt},
      {"07-30", std::nullopt},
      {"07:30:00", std::nullopt},
      {"", std::nullopt},
      {" 7:30", std::nullopt},
      {"-7:30", std::nullopt},
      {"++7:30", std::nullopt},
      {":30", std::nullopt},
      {"4294967296:00", std::nullopt},
      {"25:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::parse_schedule_time(c.text), c.want) << c.text;
}

TEST(ScheduleCheck, ReasonsASchedulerLogs) {
  Schedule s;
  EXPECT_EQ(settings::check_schedule(s), std::nullopt);
  s.schedule_type = ScheduleType::Weekly;
  EXPECT_EQ(settings::check_schedule(s), "it is weekly and no day of the week is chosen");
  s.days = {7, 9};
  EXPECT_EQ(settings::check_schedule(s),
            "it is weekly and none of the chosen days [7, 9] is a day of the week (0 = Monday, 6 "
            "= Sunday)");
  // One valid day is enough: 6 is Sunday, and the 9 beside it is ignored.
  s.days = {9, 6};
  EXPECT_EQ(settings::check_schedule(s), std::nullopt);
  s.schedule_type = ScheduleType::Monthly;
  EXPECT_EQ(settings::check_schedule(s), "it is monthly and no day of the month is chosen");
  s.day_of_month = 0;
  EXPECT_EQ(settings::check_schedule(s), "it is monthly and the day of the month is zero");
}

// One question to should_run_now: given the schedule and the stamp of the last run, is a run due
// at `now`? An empty `last` means that the job never ran.
struct DueCase {
  const char* what;
  Schedule schedule;
  std::optional<std::string> last;
  const char* now;  // UTC
  bool due;
};

void expect_cases(const char* zone, std::span<const DueCase> cases) {
  // Has to be in place before the first call and to outlive the loop, because the slots are worked
  // out in local time.
  Zone z(zone);
  for (const auto& c : cases)
    EXPECT_EQ(should_run_now(c.schedule, c.last, at(c.now)), c.due) << zone << ": " << c.what;
}

TEST(ShouldRunNow, BerlinDaysAndClockChanges) {
  // Days count from 0 = Monday, so this is Saturday and Sunday.
  Schedule weekend = daily("02:00");
  weekend.schedule_type = ScheduleType::Weekly;
  weekend.days = {5, 6};
  // In a month without a 31st the slot falls on the last day: 30 April, 28 February, or 29
  // February in a leap year.
  Schedule on31 = daily("10:00");
  on31.schedule_type = ScheduleType::Monthly;
  on31.day_of_month = 31;
  // A run is due when the latest slot at or before `now` is later than the stamp. For the Monday
  // after a week off, that slot is Sunday 15 June 02:00 local, or 00:00Z; a stamp of 1 June lies
  // before it, so the run is due, while one of 00:00:01Z on the 15th has served it. A job that
  // never ran has only today's slot to go by, so at 10:00 a 23:00 schedule is not due for
  // yesterday.
  const DueCase cases[] = {
      // 10:00 local (CEST, +2) in summer
      {"never run, today's slot passed", daily("02:00"), std::nullopt, "2025-06-10T08:00:00Z",
       true},
      {"never run, slot later today", daily("23:00"), std::nullopt, "2025-06-10T08:00:00Z", false},
      {"run after yesterday's slot", daily("02:00"), "2025-06-09T00:00:30Z", "2025-06-10T00:00:00Z",
       true},
      {"stamp equal to the slot", daily("02:00"), "2025-06-10T00:00:00Z", "2025-06-10T00:05:00Z",
       false},
      {"stamp with another offset", daily("02:00"), "2025-06-10T02:00:00+02:00",
       "2025-06-10T00:05:00Z", false},
      {"stamp unreadable counts as never", daily("02:00"), "yesterday", "2025-06-10T08:00:00Z",
       true},
      {"stamp after the slot (clock set back)", daily("02:00"), "2025-06-11T00:00:00Z",
       "2025-06-10T08:00:00Z", false},
      {"bad time", daily("25:00"), std::nullopt, "2025-06-10T08:00:00Z", false},
      {"7:5 is 07:05", daily("7:5"), "2025-06-09T06:00:00Z", "2025-06-10T05:05:00Z", true},
      {"7:5 not yet", daily("7:5"), "2025-06-09T06:00:00Z", "2025-06-10T05:04:00Z", false},
      // Saturday 2025-06-14, Sunday 15th, Monday 16th
      {"weekly on Saturday", weekend, "2025-06-08T01:00:00Z", "2025-06-14T00:30:00Z", true},
      {"weekly Monday after a week off", weekend, "2025-06-01T01:00:00Z", "2025-06-16T08:00:00Z",
       true},
      {"weekly served on Sunday", weekend, "2025-06-15T00:00:01Z", "2025-06-16T08:00:00Z", false},
      {"31 on 30 April", on31, "2025-03-31T09:00:00Z", "2025-04-30T08:30:00Z", true},
      {"31 not on 29 April", on31, "2025-03-31T09:00:00Z", "2025-04-29T09:30:00Z", false},
      {"31 on 28 February", on31, "2025-01-31T10:00:00Z", "2025-02-28T09:30:00Z", true},
      {"31 on 29 February of a leap year", on31, "2024-01-31T10:00:00Z", "2024-02-29T09:30:00Z",
       true},
      {"31 not on 28 February of a leap year", on31, "2024-01-31T10:00:00Z", "2024-02-28T09:30:00Z",
       false},
      {"31 on 31 March", on31, "2025-02-28T10:00:00Z", "2025-03-31T08:30:00Z", true},
      // 2025-03-30: 02:00 CET jumps to 03:00 CEST; a 02:30 slot is 03:30 CEST = 01:30Z.
      {"gap: not yet at 03:29", daily("02:30"), "2025-03-29T02:00:00Z", "2025-03-30T01:29:00Z",
       false},
      {"gap: at 03:30", daily("02:30"), "2025-03-29T02:00:00Z", "2025-03-30T01:30:00Z", true},
      // 2025-10-26: 03:00 CEST goes back to 02:00 CET; the first 02:30 is 00:30Z.
      {"overlap: at the first 02:30", daily("02:30"), "2025-10-25T01:00:00Z",
       "2025-10-26T00:30:00Z", true},
      {"overlap: served, not again at the second", daily("02:30"), "2025-10-26T00:30:00Z",
       "2025-10-26T01:30:00Z", false},
  };
  expect_cases("Europe/Berlin", cases);
}

TEST(ShouldRunNow, HalfHourZones) {
  // Kolkata is +05:30 all year; Adelaide +09:30, +10:30 in its summer (clocks forward at 02:00
  // on 2025-10-05).
  const DueCase kolkata[] = {
      {"at 07:00", daily("07:00"), "2025-06-09T01:30:00Z", "2025-06-10T01:30:00Z", true},
      {"at 06:59", daily("07:00"), "2025-06-09T01:30:00Z", "2025-06-10T01:29:00Z", false},
      {"never run, today at 05:31 local", daily("05:30"), std::nullopt, "2025-06-10T00:01:00Z",
       true},
      {"never run, just before local midnight", daily("23:00"), std::nullopt,
       "2025-06-10T18:29:00Z", true},
      {"never run, just after local midnight", daily("23:00"), std::nullopt, "2025-06-10T18:31:00Z",
       false},
  };
  // The last two rows turn on the local date. 18:29Z is 23:59 in Kolkata, so the 23:00 slot of
  // that day has passed; 18:31Z is 00:01 on the next day, whose own slot is still ahead, and a job
  // that never ran does not catch up on yesterday's.
  expect_cases("Asia/Kolkata", kolkata);
  // 02:30 does not exist on that night, so the slot moves on by the hour skipped, to 03:30 at
  // +10:30, which is 17:00Z on the day before.
  const DueCase adelaide[] = {
      {"gap: 02:30 is 03:30 ACDT", daily("02:30"), "2025-10-04T00:00:00Z", "2025-10-04T17:00:00Z",
       true},
      {"gap: not at 03:29 ACDT", daily("02:30"), "2025-10-04T00:00:00Z", "2025-10-04T16:59:00Z",
       false},
  };
  expect_cases("Australia/Adelaide", adelaide);
}

TEST(CheckDue, AgeAndFutureStamps) {
  const auto now = at("2025-06-10T12:00:00Z");
  // A missing, unreadable or future stamp says nothing usable about the last check, so the check
  // is due.
  EXPECT_TRUE(check_due(std::nullopt, 7, now));
  EXPECT_TRUE(check_due("not a time", 7, now));
  EXPECT_TRUE(check_due("2025-06-11T12:00:00Z", 7, now));
  EXPECT_FALSE(check_due("2025-06-09T12:00:00Z", 7, now));
  // The limit is inclusive: one second short of seven days is not due, exactly seven days is.
  EXPECT_FALSE(check_due("2025-06-03T12:00:01Z", 7, now));
  EXPECT_TRUE(check_due("2025-06-03T12:00:00Z", 7, now));
  // An interval of 0 days works as one day, so it cannot make a check due at every look.
  EXPECT_FALSE(check_due("2025-06-09T12:00:01Z", 0, now));
  EXPECT_TRUE(check_due("2025-06-09T12:00:00Z", 0, now));
}

TEST(WatchFire, QuietMaxWaitHoldBackAndRetry) {
  using I = PendingChanges::Instant;
  const I t0{};
  const auto s = [](int n) { return chr::seconds(n); };
  PendingChanges p;
  // Without any counted event nothing fires, however much time has passed.
  EXPECT_EQ(decide_watch_fire(p, t0 + s(100), s(30)), std::nullopt);
  p.event_count = 3;
  p.first_change = t0;
  p.last_change = t0 + s(20);
  // With a delay of 30 s, changes at 0 s and 20 s fire at 30 s by the longest wait, counted from
  // the first change, although the last is only 10 s old. At 29 s neither limit is reached. At 50
  // s both are, and Quiet is the reason given.
  EXPECT_EQ(decide_watch_fire(p, t0 + s(29), s(30)), std::nullopt);
  EXPECT_EQ(decide_watch_fire(p, t0 + s(30), s(30)), FireReason::MaxWait);
  EXPECT_EQ(decide_watch_fire(p, t0 + s(50), s(30)), FireReason::Quiet);
  // The cooldown holds back a fire that is otherwise ready and ends on its own instant: 119 s is
  // too early, 120 s fires.
  p.cooldown_until = t0 + s(120);
  EXPECT_EQ(decide_watch_fire(p, t0 + s(119), s(30)), std::nullopt);
  EXPECT_EQ(decide_watch_fire(p, t0 + s(120), s(30)), FireReason::Quiet);
  // The retry time holds back in the same way, even with the cooldown over.
  p.retry_at = t0 + s(125);
  EXPECT_EQ(decide_watch_fire(p, t0 + s(121), s(30)), std::nullopt);
  PendingChanges zero;
  zero.event_count = 1;
  zero.first_change = zero.last_change = t0;
  EXPECT_EQ(decide_watch_fire(zero, t0, s(0)), FireReason::Quiet);
}

TEST(WatchCounts, ExclusionsBelowTheSourceOnly) {
  const std::vector<std::string> patterns = {"node_modules", "*.tmp", "dist"};
  auto m = settings::build_exclusion_matcher(patterns);
  ASSERT_TRUE(m);
  // Patterns are matched against the part of the path below the source only. Were the whole path
  // used, the "dist" above it would exclude every change.
  const std::filesystem::path src = "/home/u/dist/src";  // below a folder named like a pattern
  EXPECT_TRUE(change_counts(src, src / "a.txt", *m));
  EXPECT_FALSE(change_counts(src, src / "node_modules/a.js", *m));
  EXPECT_FALSE(change_counts(src, src / "x.tmp", *m));
  EXPECT_FALSE(change_counts(src, src / "sub/dist/x", *m));
  EXPECT_TRUE(change_counts(src, src, *m));  // an overflow reported for the folder itself
  EXPECT_FALSE(change_counts(src, "/elsewhere/a", *m));
}

// Both switches are on, so a job made here is queued whenever its path or its UUID matches the
// drive.
settings::BackupJob drive_job(std::string id, std::optional<std::string> path,
                              std::optional<std::string> uuid = std::nullopt) {
  settings::BackupJob j;
  j.id = std::move(id);
  j.enabled = true;
  j.auto_backup_on_connect = true;
  j.destination_path = std::move(path);
  j.destination_uuid = std::move(uuid);
  return j;
}

TEST(DriveMatch, PathBoundaryCaseAndUuid) {
  std::vector<settings::BackupJob> jobs = {
      drive_job("under", "/media/u/USB/backups"),
      drive_job("exact", "/media/u/USB"),
      drive_job("longer-name", "/media/u/USB2/backups"),
      drive_job("other-case", "/media/u/usb/backups"),
      drive_job("empty", ""),
      drive_job("cloud-only", std::nullopt),
      drive_job("by-uuid", "/somewhere/else", "ABCD-1234"),
  };
  // These two lie under the mount point, so only the switch turned off keeps each of them out.
  jobs.push_back(drive_job("off", "/media/u/USB/x"));
  jobs.back().auto_backup_on_connect = false;
  jobs.push_back(drive_job("disabled", "/media/u/USB/x"));
  jobs.back().enabled = false;
  // The result keeps the order of the jobs. A path must equal the mount point or continue it at a
  // slash, so USB does not take in USB2, and case matters; UUIDs are compared without case.
  EXPECT_EQ(jobs_for_drive(jobs, "/media/u/USB", "abcd-1234"),
            (std::vector<std::string>{"under", "exact", "by-uuid"}));
  EXPECT_EQ(jobs_for_drive(jobs, "/media/u/USB", std::nullopt),
            (std::vector<std::string>{"under", "exact"}));
  // An empty mount point matches nothing, not even the job whose own path is empty.
  EXPECT_EQ(jobs_for_drive(jobs, "", std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(jobs_for_drive(jobs, "/media/u/USB2", ""), std::vector<std::string>{"longer-name"});
}

settings::BackupJob stale_job(std::string id) {
  settings::BackupJob j;
  j.id = id;
  j.name = "Job " + id;
  j.enabled = true;
  return j;
}

TEST(Overdue, LimitsSentencesAndOnceADay) {
  // Over 160 days old and still not reminded: with no limit set and neither a source nor a drive,
  // age alone does not count. "server" has no limit either, but it has a source and is told.
  auto plain = stale_job("plain");
  plain.last_success = "2025-01-01T00:00:00Z";
  auto zero = stale_job("zero");
  zero.stale_after_days = 0;
  zero.last_success = "2025-01-01T00:00:00Z";
  auto three = stale_job("three");
  three.stale_after_days = 3;
  three.last_success = "2025-06-06T12:00:00Z";  // 4 days before now
  // Whole days are counted: 3 days 23 hours is 3, which does not exceed the limit of 3, whereas
  // the 4 days of "three" do.
  auto edge = stale_job("edge");
  edge.stale_after_days = 3;
  edge.last_success = "2025-06-06T13:00:00Z";  // 3 days 23 hours
  auto server = stale_job("server");
  server.sources.resize(1);
  auto drive = stale_job("drive");
  drive.destination_uuid = "u";
  drive.last_success = "2026-01-01T00:00:00Z";  // in the future
  auto off = stale_job("off");
  off.enabled = false;
  off.stale_after_days = 1;
  off.last_success = "2025-01-01T00:00:00Z";
  const std::vector<settings::BackupJob> jobs = {plain, zero, three, edge, server, drive, off};
  // Where a job never had a complete backup, its age runs from here: 29 May to 10 June gives the
  // 12 days in the text for "server".
  const std::map<std::string, std::string> first = {{"server", "2025-05-29T12:00:00Z"},
                                                    {"plain", "2020-01-01T00:00:00Z"}};
  // Carried from call to call: stale_jobs notes in it whom it has told, so the order of the calls
  // below matters.
  LastReminded reminded;
  const util::Instant now{*util::parse_rfc3339("2025-06-10T12:00:00Z")};
  const std::vector<StaleJob> want = {
      {"three", "Job three",
       "Job three has not had a complete backup for 4 days. If its backup drive is only plugged "
       "in now and then, it has not been."},
      {"server", "Job server",
       "Job server has been backing up for 12 days and has never had a complete backup."},
  };
  EXPECT_EQ(stale_jobs(jobs, first, reminded, now), want);
  auto later = [&](std::int64_t secs) { return util::Instant{now.seconds + secs, 0}; };
  auto ids = [&](std::span<const settings::BackupJob> js, std::int64_t secs) {
    std::vector<std::string> told;
    for (const auto& s : stale_jobs(js, first, reminded, later(secs))) told.push_back(s.job_id);
    return told;
  };
  // A day less a second on, the two told are not told again; "edge" has meanwhile passed 4 days.
  EXPECT_EQ(ids(jobs, 86'399), std::vector<std::string>{"edge"});
  // The day is up to the second for the first two. "edge" was told one second ago and stays quiet.
  EXPECT_EQ(ids(jobs, 86'400), (std::vector<std::string>{"three", "server"}));
  // A complete backup drops the job from memory: overdue again later, it is told at once.
  auto fixed = jobs;
  // Index 2 is "three". One second after this stamp it is no longer overdue, which removes its
  // entry from `reminded`.
  fixed[2].last_success = "2025-06-11T12:00:00Z";
  EXPECT_EQ(ids(fixed, 86'401), std::vector<std::string>{});
  EXPECT_FALSE(reminded.contains("three"));
  // Told again only two seconds after its last reminder, because the entry is gone; "server" and
  // "edge" still have theirs.
  EXPECT_EQ(ids(jobs, 86'402), std::vector<std::string>{"three"});
}

// Keeps each event as its name, a space and the payload. Emits may come from the runtime's
// threads, so a test takes `mutex` before it reads `events`.
class NullShell final : public Shell {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event) + " " + std::string(payload));
  }
  void exit(int) override {}
  std::mutex mutex;
  std::vector<std::string> events;
};

// Runs the triggers against a clock that moves only by advance(), starting at 08:00Z, 10:00 in
// Berlin. The queue has no file, so nothing is saved. `zone` is the first member and so the last
// to be destroyed: TZ stays set until the runtime is gone.
class OnTestClock : public ::testing::Test {
 protected:
  OnTestClock()
      : zone("Europe/Berlin"),
        timers(std::make_shared<ManualTimers>(at("2025-06-10T08:00:00Z"))),
        shell(std::make_shared<NullShell>()),
        runtime(std::make_unique<Runtime>(2)),
        app(shell, runtime->executor(),
            ManagedState{std::make_shared<RunQueue>(
                             std::nullopt, std::make_shared<WakeSignal>()),
                         nullptr, std::make_shared<state::NotificationPolicy>(), nullptr}) {}
  // Copies the line under its lock, which is released on return, so the tests compare without
  // holding up the queue.
  std::vector<QueuedRun> waiting() {
    auto line = app.run_queue()->lock();
    return {line->waiting.begin(), line->waiting.end()};
  }
  // The triggers start on the runtime's own threads, so a test must see them asleep on the test
  // clock before it advances it. Gives up after about 5 s of real time; the ASSERT then leaves
  // only this helper, not the test.
  void wait_for_sleepers(std::size_t n) {
    for (int i = 0; i < 500 && timers->pending().size() < n; ++i)
      std::this_thread::sleep_for(chr::milliseconds(10));
    ASSERT_GE(timers->pending().size(), n);
  }

  Zone zone;
  std::shared_ptr<ManualTimers> timers;
  std::shared_ptr<NullShell> shell;
  std::unique_ptr<Runtime> runtime;
  AppHandle app;
};

TEST_F(OnTestClock, SchedulerQueuesOncePerSlotAfterItsFirstMinute) {
  settings::VerificationSettings check;
  check.enabled = true;
  check.every_days = 1;
  auto handle =
      start_job_scheduler(app, timers, "a", daily("02:00"), std::nullopt, std::nullopt, check);
  ASSERT_TRUE(handle);
  wait_for_sleepers(1);
  timers->advance(chr::seconds(59));
  EXPECT_TRUE(waiting().empty());
  // Completes the first minute. At 10:01 local the 02:00 slot has passed for a job that never ran,
  // and a check never made is due as well.
  timers->advance(chr::seconds(1));
  const std::vector<QueuedRun> both = {{"a", "scheduled", false, QueuedWork::Backup},
                                       {"a", "scheduled", false, QueuedWork::Verify}};
  EXPECT_EQ(waiting(), both);
  // Emptied by hand, as no dispatcher takes the runs here; otherwise the old entries would hide
  // what is queued next.
  app.run_queue()->lock()->waiting.clear();
  // Tomorrow's slot (02:00 local = 00:00Z) queues the backup; the check comes due one day after
  // it was queued, at 08:01Z.
  timers->advance(chr::hours(23));
  // It is now 07:01Z on the next day. The check is absent although no stamp was ever written, so
  // the scheduler itself remembers when it queued one.
  EXPECT_EQ(waiting(), (std::vector<QueuedRun>{both[0]}));
  timers->advance(chr::hours(1));
  EXPECT_EQ(waiting(), both);
  handle->stop();
}

TEST_F(OnTestClock, WatcherFiresOneDelayAfterTheFirstChange) {
  state::testing::TempDir dir;
  const auto src = dir.path();
  auto handle = start_folder_watcher(app, timers, "w", {src.string(), {"*.tmp"}, 30});
  ASSERT_TRUE(handle) << handle.error();
  wait_for_sleepers(1);
  std::ofstream(src / "skip.tmp") << "x";
  std::ofstream(src / "a.txt") << "x";
  // Real time, for the file system's notices to arrive; the test clock stands still meanwhile.
  std::this_thread::sleep_for(chr::milliseconds(200));
  timers->advance(chr::milliseconds(100));  // the change is taken in
  // Brings the clock to 30.0 s, but the change was only taken in at about 0.1 s, so the delay of
  // 30 s ends with the next step.
  timers->advance(chr::milliseconds(29'900));
  EXPECT_TRUE(waiting().empty());
  timers->advance(chr::milliseconds(100));
  EXPECT_EQ(waiting(), (std::vector<QueuedRun>{{"w", "auto", true, QueuedWork::Backup}}));
  {
    std::lock_guard lock(shell->mutex);
    ASSERT_EQ(shell->events.size(), 1u);
    // rfind from position 0 tests for a prefix. The count is left open, since writing one file can
    // give several notices.
    EXPECT_EQ(shell->events[0].rfind("file-changed {\"jobId\":\"w\",\"changedCount\":", 0), 0u);
  }
  handle->stop(WatcherCommand::Stop);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
