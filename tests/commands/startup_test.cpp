/*
 * Checks the JSON of startup warnings, the printing of the calling window and the file name
 * offered for that print. The warnings join two sources: the health left by the last settings
 * load, which the tests steer by damaging files in the configuration folder, and the per-job
 * reasons held by the notification policy. Printing goes through the command context to a fake
 * shell that records what it was handed and can be told to refuse.
 */
#include "commands/startup.hpp"

#include <gtest/gtest.h>

#include "commands/fixture.hpp"
#include "store/fixtures.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

class FakeShell final : public ShellFacilities {
 public:
  std::expected<void, std::string> print_window(const std::shared_ptr<void>& window,
                                                std::string_view file_name) override {
    // The request is recorded before the outcome is chosen, so a refused call leaves its window
    // and name here too.
    printed = window;
    printed_as = std::string(file_name);
    return refusal ? std::unexpected(*refusal) : std::expected<void, std::string>();
  }
  std::optional<std::string> refusal;
  std::shared_ptr<void> printed;
  std::string printed_as;
  // A function marked noreturn may not come back, so a test that reaches this ends the whole test
  // program.
  [[noreturn]] void restart_program() override { std::abort(); }
};

class StartupCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The settings health is the process's: start every test from a reset.
    ASSERT_TRUE(state::reset_config());
  }
  void TearDown() override {
    ASSERT_TRUE(state::reset_config());
    CommandTest::TearDown();
  }
  void problem(std::string job_id, std::optional<std::string> blocked,
               std::optional<std::string> key) {
    // The lambda moves the reasons out of the parameters, so it must run no more than once per
    // call. Passing nullopt clears a reason.
    policy->with_job(job_id, [&](state::JobNotifyState& s) {
      s.blocked = std::move(blocked);
      s.key = std::move(key);
    });
  }
};

TEST_F(StartupCommands, ReportsTheSettingsHealthAndTheStandingProblemsInOrder) {
  EXPECT_EQ(get_startup_warnings(cx), R"({"configRecovery":"ok","standingProblems":[]})");

  // b-job is entered before A-job but listed after it, so the order comes from the id and not from
  // insertion. Within b-job the blocked reason precedes the key reason, and quiet, with neither,
  // gives no entry.
  problem("b-job", "Refused.", "No key.");
  problem("A-job", std::nullopt, "No key either.");
  problem("quiet", std::nullopt, std::nullopt);
  const std::string expected = R"({"configRecovery":"ok","standingProblems":[)"
                               R"({"jobId":"A-job","kind":"key","reason":"No key either."},)"
                               R"({"jobId":"b-job","kind":"blocked","reason":"Refused."},)"
                               R"({"jobId":"b-job","kind":"key","reason":"No key."}]})";
  EXPECT_EQ(get_startup_warnings(cx), expected);
  EXPECT_EQ(get_startup_warnings(cx), expected);  // reading changes nothing
}

TEST_F(StartupCommands, TheSettingsHealthFollowsWhatTheLastReadFound) {
  const auto config = config_dir() / "config.json";
  // A damaged file with a good ".bak" copy is recovered from it.
  (void)state::load_config();
  store::testing::write_file(config, "{ damaged");
  (void)state::load_config();
  EXPECT_EQ(get_startup_warnings(cx), R"({"configRecovery":"recovered","standingProblems":[]})");

  // A damaged file without one leaves the settings degraded.
  ASSERT_TRUE(state::reset_config());
  // Without the copy the same damage has nothing to be recovered from.
  std::filesystem::remove(config_dir() / "config.json.bak");
  store::testing::write_file(config, "{ damaged");
  (void)state::load_config();
  EXPECT_EQ(get_startup_warnings(cx), R"({"configRecovery":"degraded","standingProblems":[]})");
}

TEST_F(StartupCommands, PrintsTheCallingWindowOrSaysWhyNot) {
  auto shell = std::make_shared<FakeShell>();
  cx.shell = shell;
  // The pointee is irrelevant: the assertion below compares pointers, so it proves that this very
  // window reached the shell.
  cx.window = std::make_shared<int>(7);
  EXPECT_EQ(run(print_this_window(cx, "Recovery key for Photos")), std::string("null"));
  EXPECT_EQ(shell->printed, cx.window);
  EXPECT_EQ(shell->printed_as, "Recovery key for Photos");

  shell->refusal = "the web view is not in a window";
  EXPECT_EQ(run(print_this_window(cx, std::nullopt)),
            std::unexpected(std::string(
                "Could not open the print dialog: the web view is not in a window. The recovery "
                "key is still on screen — write it down or save it to a file instead.")));
}

TEST(PrintFileName, IsOneFileNameInTheHomeFolder) {
  // A slash becomes a dash, leading dots and the line break are dropped, and a name with nothing
  // left, such as " . ", falls back to the same default as no name.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Recovery key for Photos", "Recovery key for Photos"},
      {"Recovery key for Photos/2023", "Recovery key for Photos-2023"},
      {"..hidden", "hidden"},
      {"line\nbreak", "linebreak"},
      {"", "TuckVault"},
      {" . ", "TuckVault"},
      {std::nullopt, "TuckVault"},
  };
  for (const auto& [given, offered] : cases) EXPECT_EQ(print_file_name(given), offered) << offered;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
