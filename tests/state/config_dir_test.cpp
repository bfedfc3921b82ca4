/*
 * Checks where the configuration folder lies and how files move into it from the folder of the
 * program's former name. The path test sets environment variables and compares the resulting
 * paths. The migration tests share a fixture that builds a filled former folder under a temporary
 * base; each then shapes the current folder, runs the move, and looks at the files on both sides
 * and at the log. What the current folder holds beforehand decides the outcome: a rename, a copy,
 * or nothing.
 */
#include "state/config_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/logging.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

TEST(ConfigPaths, FollowTheBaseFolderRules) {
  struct Case {
    const char* config_dir_variable;
    const char* xdg_config_home;
    const char* home;
    fs::path base;
  };
  const Case cases[] = {
      {"/data/Test", "/xdg", "/home/u", "/data/Test"},
      {"relative/dir", "/xdg", "/home/u", "relative/dir"},  // taken unchanged
      {"", "/xdg", "/home/u", "/xdg"},                      // empty means unset
      {nullptr, "/xdg", "/home/u", "/xdg"},
      {nullptr, "relative/xdg", "/home/u", "/home/u/.config"},  // XDG ignores relative paths
      {nullptr, "", "/home/u", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    // Sets all three variables in every round, so the environment of the machine running the tests
    // cannot decide a case.
    ScopedEnv v(kConfigDirVariable.data(), c.config_dir_variable);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(config_file_path(), c.base / "TuckVault" / "config.json") << c.base;
    EXPECT_EQ(keys_dir(), c.base / "TuckVault" / "keys") << c.base;
  }
}

// A base folder holding the former folder "Nestledger", with TUCKVAULT_CONFIG_DIR pointing at it.
class Migration : public ::testing::Test {
 protected:
  // Leaves the current folder out on purpose: its absence is what leads to the rename, so tests of
  // the copy create it first.
  Migration() : env_(kConfigDirVariable.data(), base_.path().c_str()) {
    fs::create_directories(former() / "keys");
    write_file(former() / "keys" / "k.json", "key copy");
    write_file(former() / "history.json", "old history");
    write_file(former() / "config.json", "old config");
  }
  fs::path former() const { return base_ / "Nestledger"; }
  fs::path current() const { return base_ / "TuckVault"; }
  // Gives the logged texts in order, so comparing the whole list also shows that nothing else was
  // logged.
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (const auto& e : capture_.events()) m.push_back(e.message);
    return m;
  }

  // Must stay declared before env_, whose constructor reads this path; members are initialised in
  // the order of their declaration.
  TempDir base_;
  ScopedEnv env_;
  log::Capture capture_;
};

TEST_F(Migration, RenamesTheFolderWhenTuckVaultDoesNotExist) {
  migrate_former_config_dir();
  EXPECT_FALSE(fs::exists(former()));
  EXPECT_THAT(names_in(current()), ElementsAre("config.json", "history.json", "keys"));
  EXPECT_EQ(read_file(current() / "keys" / "k.json"), "key copy");
  EXPECT_THAT(messages(), ElementsAre("Migrated config directory from Nestledger to TuckVault"));
  EXPECT_EQ(capture_.events()[0].target, "tuckvault_lib::config");
}

TEST_F(Migration, CopiesFilesButNotFoldersIntoAnExistingFolder) {
  // An existing folder rules out the rename. Files are then copied one by one, while "keys" stays
  // behind in the former folder, which is left as it was.
  fs::create_directories(current() / "logs");
  migrate_former_config_dir();
  EXPECT_THAT(names_in(current()), ElementsAre("config.json", "history.json", "logs"));
  EXPECT_EQ(read_file(current() / "config.json"), "old config");
  EXPECT_EQ(read_file(current() / "history.json"), "old history");
  EXPECT_THAT(names_in(former()), ElementsAre("config.json", "history.json", "keys"));
  EXPECT_THAT(messages(), ElementsAre("Migrated config from Nestledger to TuckVault"));
}

TEST_F(Migration, DoesNothingOnceTuckVaultHoldsConfigJson) {
  fs::create_directories(current());
  write_file(current() / "config.json", "current config");
  // A file the current folder lacks: it would be copied if the move ran, so its absence afterwards
  // shows that "config.json" stops the move.
  write_file(former() / "extra.json", "newer in the former folder");
  migrate_former_config_dir();
  EXPECT_THAT(names_in(current()), ElementsAre("config.json"));
  EXPECT_EQ(read_file(current() / "config.json"), "current config");
  EXPECT_THAT(messages(), IsEmpty());
}

// Without "config.json" in the former folder the move is never marked done and runs again at
// each call, until this program writes a "config.json" of its own.
TEST_F(Migration, WithoutConfigJsonCopiesTheRestAndTriesAgainLater) {
  fs::remove(former() / "config.json");
  fs::create_directories(current() / "logs");
  migrate_former_config_dir();
  EXPECT_THAT(names_in(current()), ElementsAre("history.json", "logs"));
  EXPECT_THAT(messages(), IsEmpty());

  // Added between two calls, so its arrival proves that the second call copied again.
  write_file(former() / "queue.json", "queue");
  migrate_former_config_dir();
  EXPECT_THAT(names_in(current()), ElementsAre("history.json", "logs", "queue.json"));

  write_file(current() / "config.json", "written by the settings store");
  write_file(former() / "checks.json", "checks");
  migrate_former_config_dir();
  EXPECT_FALSE(fs::exists(current() / "checks.json"));
}

// The former folder stays for good, so a move that runs again (say, after the user deleted
// "config.json") must not put its old files over what this program wrote since.
TEST_F(Migration, KeepsFilesTuckVaultAlreadyHolds) {
  fs::create_directories(current());
  write_file(current() / "history.json", "this program's history");
  // This leftover must not be taken for "config.json" itself, which is still copied below.
  write_file(current() / ".config.json.Ab12Cd", "old co");  // an interrupted copy's temporary
  migrate_former_config_dir();
  EXPECT_EQ(read_file(current() / "history.json"), "this program's history");
  EXPECT_EQ(read_file(current() / "config.json"), "old config");
  EXPECT_THAT(messages(), ElementsAre("Migrated config from Nestledger to TuckVault"));
}

TEST_F(Migration, AFileThatFailsToCopyIsNamedAndTheOthersStillCopied) {
  // The longest name a folder can hold: too long to get a write temporary beside it.
  const std::string long_name(255, 'n');
  // The name is just short enough for this file to exist, but a temporary name made by adding to
  // it passes the limit, so the copy fails where the write here succeeds.
  write_file(former() / long_name, "x");
  fs::create_directories(current());
  migrate_former_config_dir();
  EXPECT_EQ(read_file(current() / "history.json"), "old history");
  EXPECT_EQ(read_file(current() / "config.json"), "old config");
  auto warnings = capture_.with_message("Could not migrate a config file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_EQ(warnings[0].field("file"), long_name);
  EXPECT_EQ(warnings[0].field("error"), "File name too long");
}

TEST_F(Migration, ReportsAConfigFolderThatCannotBeCreated) {
  // A plain file under the folder's name makes creating the folder fail. The move must then leave
  // both this file and the former folder untouched.
  write_file(current(), "a file where the folder belongs");
  migrate_former_config_dir();
  auto errors = capture_.with_message("Could not create the config directory to migrate into");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::error);
  // Asks only that an error text is present, without fixing its wording.
  EXPECT_TRUE(errors[0].field("error").has_value());
  EXPECT_EQ(read_file(current()), "a file where the folder belongs");
  EXPECT_THAT(names_in(former()), ElementsAre("config.json", "history.json", "keys"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
