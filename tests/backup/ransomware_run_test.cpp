// The ransomware step of a backup run: who is warned, who is asked, and what each answer does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "backup/fixtures.hpp"
#include "backup/ransomware_wait.hpp"
#include "backup/run.hpp"
#include "state/history.hpp"
#include "state/settings_store.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::write_file;

// The fixture gives each test a source with one ordinary file and one whose extension is flagged,
// so a scan has something to warn about unless the test removes it. Events are collected in order
// and history goes to a private config folder. By default all three conditions for asking hold: an
// attended run, a window in view and an answer table.
class RansomwareRunTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("TUCKVAULT_CONFIG_DIR", (dir() / "cfg").c_str(), 1);
    write_file(src() / "notes.txt", "plain words");
    write_file(src() / "report.docx.locky", "x");  // flags the source
    ctx.events = [this](std::string_view name, std::string_view payload) {
      events.emplace_back(std::string(name), json::parse(payload));
    };
    services.ransomware_answers = &answers;
    // The callback reads the member at the time of the call, so a test can change in_view between
    // runs without setting up the services again.
    services.main_window_in_view = [this] { return in_view; };
    run.job_id = "job-1";
    run.job_name = "Job";
    run.source_path = src().string();
    run.destination_path = (dir() / "dst").string();
    run.backup_type = "manual";
    run.attended = true;
  }
  void TearDown() override {
    // The shortened time-out does not belong to the fixture, so without this reset it would carry
    // over into later tests in the same process.
    backup::set_ransomware_answer_timeout_for_tests(std::nullopt);
    ::unsetenv("TUCKVAULT_CONFIG_DIR");
    TempDirTest::TearDown();
  }
  fs::path src() const { return dir() / "src"; }

  // Runs the backup; `answer` is sent, once the question is pending, from another thread as the
  // window's command would.
  std::expected<BackupResult, std::string> perform(std::optional<std::string> answer = {}) {
    // A test may call this several times. Clearing first makes names() and warning() speak of the
    // latest run alone.
    events.clear();
    // The jthread joins when it is destroyed, after perform_backup has returned, so the locals it
    // refers to outlive it. It polls until a question is pending, so pass an answer only for a run
    // that will ask: otherwise the join never ends.
    std::jthread answerer([&] {
      if (!answer) return;
      while (!answers.pending(run.job_id)) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(backup::ransomware_acknowledge(answers, run.job_id, *answer).has_value());
    });
    return perform_backup(ctx, run, services);
  }
  // Keeps only the warning and the events that end a run, so other events cannot upset the
  // comparisons of order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name.starts_with("ransomware") || name == "backup-cancelled" || name == "backup-failed" ||
          name == "backup-complete")
        out.push_back(name);
    return out;
  }
  // Gives the first warning's payload, or a JSON null when the run sent none, which callers test
  // with is_null().
  json warning() const {
    for (const auto& [name, payload] : events)
      if (name == "ransomware-warning") return payload;
    return nullptr;
  }
  std::string last_status() const {
    auto records = state::load_history(dir() / "cfg" / "TuckVault" / "history.json").records;
    return records.empty() ? "" : records.back().status;
  }

  state::OperationContext ctx;
  RunServices services;
  backup::RansomwareWaitState answers;
  bool in_view = true;
  BackupRun run;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(RansomwareRunTest, NobodyToAskMeansWarnAndGoOn) {
  // Each case takes away exactly one of the three conditions for asking and leaves the other two
  // in place.
  struct Case {
    const char* what;
    bool attended, in_view, table;
  } cases[] = {
      {"unattended", false, true, true},
      {"window hidden or minimised", true, false, true},
      {"no answer table", true, true, false},
  };
  for (const Case& c : cases) {
    run.attended = c.attended;
    in_view = c.in_view;
    services.ransomware_answers = c.table ? &answers : nullptr;
    // No answer is sent here, so a run that asked by mistake would end as cancelled after its
    // time-out, not as completed.
    auto result = perform();
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->kind, BackupResult::Kind::Completed) << c.what;
    EXPECT_EQ(names(), (std::vector<std::string>{"ransomware-warning", "backup-complete"}))
        << c.what;
    const json w = warning();
    EXPECT_EQ(w["awaitingAnswer"], false);
    EXPECT_EQ(w["jobId"], "job-1");
    EXPECT_EQ(w["riskLevel"], "medium");
    EXPECT_EQ(w["reasons"][0], "Found 1 file with a known ransomware extension");
    EXPECT_EQ(w["suspiciousFiles"][0], (src() / "report.docx.locky").string());
  }
  // The flagged file is itself copied: a warning alone holds nothing back.
  EXPECT_TRUE(fs::exists(dir() / "dst" / "report.docx.locky"));
}

TEST_F(RansomwareRunTest, OnlyProceedLetsAWatchedRunGoOn) {
  auto result = perform("proceed");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, BackupResult::Kind::Completed);
  // The two files are notes.txt and report.docx.locky. The canary that the scan puts into the
  // source during this run is not counted.
  EXPECT_EQ(result->files_copied, 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"ransomware-warning", "backup-complete"}));
  EXPECT_EQ(warning()["awaitingAnswer"], true);

  // Set only after the "proceed" run, which thus had the full time-out. The short one lets the
  // round without an answer end quickly.
  backup::set_ransomware_answer_timeout_for_tests(50ms);
  // The note and the verify option would each leave a mark on the record of a run that went ahead.
  // They are set so that the checks below can show a cancelled run carries neither.
  run.key_file_note = "The key file needs attention.";
  run.verify_after_backup = true;
  for (std::optional<std::string> answer :
       {std::optional<std::string>("abort"), std::optional<std::string>("Proceed"),
        std::optional<std::string>()}) {
    // Gives every round something new to copy, so that the file's absence from the destination
    // means the run stopped before copying.
    write_file(src() / "new.txt", answer.value_or("silence"));
    result = perform(answer);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (BackupResult{BackupResult::Kind::Cancelled, 0, 0, 0, {}}));
    EXPECT_EQ(names(), (std::vector<std::string>{"ransomware-warning", "backup-cancelled"}));
    EXPECT_FALSE(fs::exists(dir() / "dst" / "new.txt"));  // nothing copied
    auto records = state::load_history(dir() / "cfg" / "TuckVault" / "history.json").records;
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().status, "cancelled");
    EXPECT_TRUE(records.back().error_messages.empty());  // not even the key file note
    EXPECT_EQ(records.back().files_skipped, 0u);
    EXPECT_FALSE(records.back().files_verified);  // nothing was checked, not even zero files
    EXPECT_FALSE(answers.pending(run.job_id));
  }
}

TEST_F(RansomwareRunTest, APoisonedAnswerTableRefusesTheRunAfterTheWarning) {
  // An exception that leaves the callback marks the table as poisoned and still reaches the
  // caller, hence the catch around it.
  try {
    (void)answers.locked(
        [](backup::RansomwareWaitState::Table&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  // The run is attended and in view, so it turns to the table after warning. A table it cannot use
  // makes the run fail; it does not go on as if nobody could be asked.
  auto result = perform();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(names(), (std::vector<std::string>{"ransomware-warning", "backup-failed"}));
  EXPECT_EQ(last_status(), "failed");
  EXPECT_FALSE(fs::exists(dir() / "dst" / "notes.txt"));
}

TEST_F(RansomwareRunTest, ProtectionSwitchedOffSkipsTheScan) {
  write_file(dir() / "cfg" / "TuckVault" / "config.json",
             R"({"version": 3, "jobs": [], "ransomware_protection": false})");
  // Makes sure the file written above is the one being read. Otherwise the run below would say
  // nothing about the switch.
  ASSERT_FALSE(state::load_config().ransomware_protection);
  auto result = perform();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"backup-complete"}));
  // The flagged file is still in the source, so the missing warning shows the switch at work. The
  // missing canary shows that the scan did not run at all, rather than running silently.
  EXPECT_FALSE(fs::exists(src() / ".tuckvault_canary"));
}

TEST_F(RansomwareRunTest, VelocityCountsFilesChangedSinceTheRecord) {
  // Without the flagged file, change velocity is the only reason left that these runs should give.
  fs::remove(src() / "report.docx.locky");
  run.attended = false;
  // These 199 files and notes.txt make up the 200 that the percentages below are taken from.
  for (int i = 0; i < 199; ++i) write_file(src() / ("f" + std::to_string(i)), "v1");
  ASSERT_TRUE(perform().has_value());  // 200 files; writes the canary
  ASSERT_TRUE(perform().has_value());  // takes the canary in, which is not one of the 200
  EXPECT_TRUE(warning().is_null());

  // 150 of 200 changed fires the rule; 100 is not more than 100; 101 of 200 is just over half.
  // Each round writes a new length, so the quick test sees the change even within one second.
  struct Round {
    int changed;
    std::size_t length;
    const char* reason;
  };
  for (const Round& r :
       {Round{150, 3, "High change velocity: 150 of 200 files (75.0%) need copying"},
        Round{100, 5, nullptr},
        Round{101, 7, "High change velocity: 101 of 200 files (50.5%) need copying"}}) {
    // Every run records what it copied, so a round counts only its own rewrites. In the last round
    // f0 to f100 go to 7 bytes from 5 or, for f100, from 3: 101 changes, and 101 / 200 is 50.5%.
    for (int i = 0; i < r.changed; ++i)
      write_file(src() / ("f" + std::to_string(i)), std::string(r.length, 'x'));
    ASSERT_TRUE(perform().has_value());
    if (r.reason)
      EXPECT_EQ(warning()["reasons"], json::array({r.reason})) << r.changed;
    else
      EXPECT_TRUE(warning().is_null()) << warning().dump();
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
