/*
 * Checks the commands that allow a privileged folder, save and check a Home Assistant token, and
 * look up a folder's drive. Each is called by name with JSON arguments, and its answer is compared
 * whole, as a success flag and a text. A shell script takes the place of pkexec on PATH, so the
 * tests choose its outcome and read back the arguments it was given. Tokens go to a credential
 * store that can be told to fail, and a second fixture runs the token commands with no store at
 * all.
 */
#include "commands/sources.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "commands/with_store.hpp"
#include "sources/elevated.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

using nlohmann::json;
using state::testing::read_file;
using state::testing::ScopedEnv;
using state::testing::TempDir;
using state::testing::write_file;
using testing::Answer;

// Puts a stand-in pkexec first on PATH: it writes its arguments, one per line, into a log and
// ends as the test tells it.
class SourceCommands : public testing::CommandTestWithStore {
 protected:
  SourceCommands()
      : path_env("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))) {}

  // Passing "$@" in quotes keeps a folder with spaces on one log line, and appending lets the log
  // grow over several calls. The error text sits between single quotes in the script, so it must
  // not contain one itself. A later call replaces the script but leaves the log.
  void stand_in_pkexec(int exit_code, const std::string& error_output) {
    const auto script = bin / "pkexec";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                           (bin / "calls").string() + "'; done\nprintf '%s' '" + error_output +
                           "' >&2\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  // Before the first call there is no log, and the tests count on that reading as an empty string.
  std::string pkexec_calls() const { return read_file(bin / "calls"); }

  // Has to be declared before path_env: members are initialised in the order of declaration, and
  // path_env's value is built from this folder's path.
  TempDir bin;
  ScopedEnv path_env;
  TempDir folders;
};

// The script would succeed if it were reached, so a folder that slipped through would show both as
// a wrong answer and as a line in the log. The form of the path is judged before the disk is: the
// "//x" case does not exist either, yet is refused for its empty part. The NUL case gives its
// length, 5, because a plain literal would end at the NUL and leave just the top folder, which
// exists.
TEST_F(SourceCommands, AnUnsafeFolderIsRefusedBeforePkexecRuns) {
  stand_in_pkexec(0, "");
  const std::string top = folders.path().string();
  write_file(folders / "a file", "x");
  const std::string head = "The folder was not allowed: ";
  const struct {
    std::string folder;
    std::string answer;
  } cases[] = {
      {"", head + "\"\" is not a full path from \"/\"."},
      {"srv/photos", head + "\"srv/photos\" is not a full path from \"/\"."},
      {"/", head + "\"/\" has an empty part (\"//\", or a \"/\" at its end)."},
      {top + "//x", head + "\"" + top + "//x\" has an empty part (\"//\", or a \"/\" at its end)."},
      {top + "/", head + "\"" + top + "/\" has an empty part (\"//\", or a \"/\" at its end)."},
      {top + "/../etc", head + "\"" + top + "/../etc\" has a \"..\" part."},
      {"/..", head + "\"/..\" has a \"..\" part."},
      {top + std::string("\0/etc", 5), head + "its path holds a NUL character, which no folder's "
                                              "path can."},
      {top + "/missing", head + "\"" + top + "/missing\" does not exist."},
      {top + "/a file", head + "\"" + top + "/a file\" is not a folder."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("allow_privileged_folder", {{"folder", c.folder}}), (Answer{false, c.answer}))
        << c.folder;
  // One check after the loop covers all the cases, since the log is never cleared.
  EXPECT_EQ(pkexec_calls(), "");
}

TEST_F(SourceCommands, PkexecsOutcomeIsTheAnswer) {
  // A part that merely begins with two dots is an ordinary name and must be let through, unlike
  // "..". The space shows that the folder reaches pkexec as a single argument.
  const std::string folder = folders.path().string() + "/..x/my photos";
  std::filesystem::create_directories(folder);
  // On success the error output is ignored. Exit code 126 with blank output reads as declined,
  // while exit code 1 hands the output on with the white space around it trimmed. "Not Installed"
  // with code 1 is passed on like any other text, not turned into the answer about a missing
  // pkexec.
  const struct {
    int code;
    std::string error_output;
    Answer answer;
  } cases[] = {
      {0, "ignored", {true, "null"}},
      {126, "", {false, "The folder was not allowed: the request was declined."}},
      {126, " \n\t", {false, "The folder was not allowed: the request was declined."}},
      {127,
       "tuckvault-stage: not installed",
       {false, "Allowing a folder needs pkexec, which is not installed on this computer."}},
      {1, "Not Installed", {false, "The folder was not allowed: Not Installed"}},
      {1,
       "  the helper refused it\n",
       {false, "The folder was not allowed: the helper refused it"}},
  };
  for (const auto& c : cases) {
    stand_in_pkexec(c.code, c.error_output);
    EXPECT_EQ(call("allow_privileged_folder", {{"folder", folder}}), c.answer) << c.code;
  }
  // The helper's request, the folder exactly as sent, every time.
  std::string once = std::string(sources::kStageHelperProgram) + "\nallow\n" + folder + "\n";
  std::string all;
  // Three lines per call, repeated once for each case, so a skipped, doubled or altered request
  // breaks the comparison.
  for (std::size_t i = 0; i < std::size(cases); ++i) all += once;
  EXPECT_EQ(pkexec_calls(), all);
}

TEST_F(SourceCommands, WithoutPkexecTheLaunchFailureIsTheAnswer) {
  // PATH now holds only the bin folder, where this test has put no script, so the launch itself
  // fails. The folder is a real one, to get past the checks that come first.
  ScopedEnv only_bin("PATH", bin.path().string());
  EXPECT_EQ(call("allow_privileged_folder", {{"folder", folders.path().string()}}),
            (Answer{false,
                    "pkexec is not installed on this computer, or is not where TuckVault can find "
                    "it."}));
}

// Only the ends are trimmed: "\t tok en \n" is kept as "tok en", with its inner space. A blank
// token, an id with a space and an id of 65 characters are each refused with a text of their own
// kind, before anything is replaced.
TEST_F(SourceCommands, TheTokenIsKeptTrimmedAndARefusalKeepsTheEarlierOne) {
  EXPECT_EQ(call("save_home_assistant_token", {{"sourceId", "ha_1"}, {"token", "\t tok en \n"}}),
            (Answer{true, "null"}));
  EXPECT_EQ(secret_of("home-assistant:ha_1"), "tok en");
  const struct {
    json args;
    std::string answer;
  } refused[] = {
      {{{"sourceId", "ha_1"}, {"token", "  \n "}},
       "The token is empty. Paste a long-lived access token from your Home Assistant profile."},
      {{{"sourceId", "ha 1"}, {"token", "t"}},
       "This Home Assistant source has no id to keep a token under."},
      {{{"sourceId", std::string(65, 'a')}, {"token", "t"}},
       "This Home Assistant source has no id to keep a token under."},
  };
  for (const auto& r : refused)
    EXPECT_EQ(call("save_home_assistant_token", r.args), (Answer{false, r.answer})) << r.args;
  // This time the arguments are good and the store itself fails, so its own error text must end
  // the answer.
  store->fail_with(util::make_error(util::ErrorCode::unavailable, "the keyring is locked"));
  EXPECT_EQ(call("save_home_assistant_token", {{"sourceId", "ha_1"}, {"token", "new"}}),
            (Answer{false,
                    "The token could not be kept in this computer's credential store: the keyring "
                    "is locked"}));
  // The failure is lifted before the token is read back. Still finding "tok en" shows that neither
  // the refusals nor the failed save touched it.
  store->fail_with(std::nullopt);
  EXPECT_EQ(secret_of("home-assistant:ha_1"), "tok en");
}

TEST_F(SourceCommands, ACheckWithoutATokenConnectsNowhere) {
  // Even with an address that would be refused: the token is looked up first.
  EXPECT_EQ(call("check_home_assistant", {{"url", "https://ha.example"}, {"sourceId", "ha"}}),
            (Answer{false,
                    "No Home Assistant token is saved for this source (No matching entry found in "
                    "secure storage). Add the token in the source's settings."}));
  // The slash makes this id unfit for a lookup, so the answer differs from that for a good id with
  // nothing saved.
  EXPECT_EQ(call("check_home_assistant", {{"url", "http://127.0.0.1:1"}, {"sourceId", "h/a"}}),
            (Answer{false, "This Home Assistant source has no token TuckVault can look up."}));
}

// The last folder starts with "/" and is refused for its NUL. Its length is spelled out, 10 + 1 +
// 6 = 17, to keep the part after the NUL, and the answer repeats the folder in full.
TEST_F(SourceCommands, ADriveIsLookedUpOnlyForAFullPath) {
  for (const std::string& folder :
       {std::string(), std::string("backups"), std::string("/media/usb\0/other", 17)})
    EXPECT_EQ(call("drive_of_folder", {{"folder", folder}}),
              (Answer{false, "TuckVault could not tell which drive holds " + folder +
                                 " (it is not the full path of a folder)."}));
}

// The program as it runs when no credential store could be registered.
class SourceCommandsWithoutAStore : public testing::CommandTest {
 protected:
  // The managed state is taken as the base fixture made it, with only the store removed, and goes
  // into a new handle on the same shell and runtime. Commands reach the state through cx.app, so
  // this must happen before the first call.
  SourceCommandsWithoutAStore() {
    auto without_store = managed();
    without_store.credentials = nullptr;
    cx.app = runs::AppHandle(shell, runtime->executor(), std::move(without_store));
  }
};

// The arguments have the form the commands accept when there is a store, which leaves its absence
// as the one thing to report.
TEST_F(SourceCommandsWithoutAStore, TheTokenCommandsSayTheStoreIsMissing) {
  for (const auto& [name, args] :
       {std::pair{"save_home_assistant_token", json{{"sourceId", "ha"}, {"token", "t"}}},
        std::pair{"check_home_assistant", json{{"url", "http://h"}, {"sourceId", "ha"}}}})
    EXPECT_EQ(call(name, args),
              (Answer{false, "This computer's credential store is not available."}))
        << name;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
