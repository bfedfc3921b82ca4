/*
 * Runs the settings store against real files in a temporary folder and checks what each call
 * returns, what is left on disk and which health is reported. Most tests lay down config.json or
 * its .bak by hand, call load_config, update_config or reset_config, then read the file back or
 * load it again. The health and the environment variable that locates the folder belong to the
 * whole process, so the fixture sets both before a test body runs. Log captures are opened before
 * the call whose messages they count.
 */
#include "state/settings_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using settings::AppConfig;
using settings::BackupJob;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Compared as exact text, so key order, two-space indentation, the explicit nulls and the absence
// of a final newline are all checked.
constexpr std::string_view kDefaultDocument =
    "{\n"
    "  \"version\": 3,\n"
    "  \"jobs\": [],\n"
    "  \"cloud_credentials\": {\n"
    "    \"google_client_id\": null,\n"
    "    \"google_client_secret\": null\n"
    "  },\n"
    "  \"desktop_notifications\": true,\n"
    "  \"upload_speed_limit_kbps\": null,\n"
    "  \"ransomware_protection\": true\n"
    "}";

// Matched in full against the error of a refused update, so rewording it in the store means
// changing it here too.
const std::string kDegradedSentence =
    "Settings were not saved: TuckVault is in recovery mode because its settings file was "
    "corrupted and no usable backup existed. The damaged file is preserved as "
    "config.json.corrupt-*. Use Reset settings to start from a clean config.";

// The job's name marks where a configuration came from: a test puts different names in different
// files and sees from the loaded one which was used.
AppConfig with_job(std::string name) {
  AppConfig config;
  config.jobs.push_back(BackupJob::make(std::move(name), "/src", "/dst"));
  return config;
}

// Each test runs against a configuration folder of its own, starting from a health of ok (the
// health is process-wide, and only a reset sets it back).
class SettingsStore : public ::testing::Test {
 protected:
  // The members are built before this runs, so the reset already acts on the temporary folder. It
  // writes a default config.json there, which is why the folder is removed afterwards: in the
  // other order, no test would start with the file missing.
  void SetUp() override {
    ASSERT_TRUE(reset_config());
    std::filesystem::remove_all(folder_);
  }

  // Writes past the store, so the health stays as it was until the next load. The folder has to be
  // created first because SetUp removed it.
  void put_config(const AppConfig& config) {
    std::filesystem::create_directories(folder_);
    write_file(config_, settings::write_config_pretty(config));
  }
  void put_bak(const AppConfig& config) {
    std::filesystem::create_directories(folder_);
    write_file(bak_path(config_), settings::write_config_pretty(config));
  }
  // The document breaks off inside the jobs array, so it cannot be parsed even though it begins
  // with a valid version.
  void put_garbage() {
    std::filesystem::create_directories(folder_);
    write_file(config_, "{\"version\": 3, \"jobs\": [");
  }

  // Must stay the first member: the initialisers below read it, and since members are destroyed in
  // reverse order, the environment is put back before the folder is deleted.
  TempDir dir_;
  // Names the parent folder; the store adds "TuckVault" itself, which is why folder_ lies one
  // level below.
  ScopedEnv env_{"TUCKVAULT_CONFIG_DIR", dir_.path().c_str()};
  std::filesystem::path folder_ = dir_ / "TuckVault";
  std::filesystem::path config_ = folder_ / "config.json";
};

TEST_F(SettingsStore, MissingFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(load_config(), settings::default_config());
  EXPECT_EQ(config_health(), ConfigHealth::ok);
  EXPECT_FALSE(std::filesystem::exists(config_));
}

TEST_F(SettingsStore, FirstUpdateOfAMissingFileWritesTheWholeDocument) {
  // A change that alters nothing still saves.
  ASSERT_TRUE(update_config([](AppConfig&) {}));
  EXPECT_EQ(read_file(config_), kDefaultDocument);
}

TEST_F(SettingsStore, UpdateSavesTheChangeAndReturnsItsValue) {
  put_config(with_job("Photos"));
  // The closure's own result type carries through update_config: one job on disk plus the one
  // added gives 2, both returned and saved.
  auto r = update_config([](AppConfig& c) -> std::expected<std::size_t, std::string> {
    c.jobs.push_back(BackupJob::make("Music", "/m", std::nullopt));
    return c.jobs.size();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 2u);
  const AppConfig now = load_config();
  ASSERT_EQ(now.jobs.size(), 2u);
  EXPECT_EQ(now.jobs[1].name, "Music");
}

TEST_F(SettingsStore, ChangeThatRefusesSavesNothing) {
  put_config(with_job("Photos"));
  const std::string before = read_file(config_);
  auto r = update_config([](AppConfig& c) -> std::expected<void, std::string> {
    // The jobs are cleared before the refusal, so saving the altered copy by mistake would show up
    // in the file comparison.
    c.jobs.clear();
    return std::unexpected(std::string("That job is busy."));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "That job is busy.");
  EXPECT_EQ(read_file(config_), before);
  EXPECT_TRUE(update_config([](AppConfig&) {})) << "the lock was not released";
}

TEST_F(SettingsStore, ChangeThatThrowsReleasesTheLockAndTheFlag) {
  put_config(with_job("Photos"));
  const std::string before = read_file(config_);
  EXPECT_THROW(update_config([](AppConfig& c) {
                 c.jobs.clear();
                 throw std::runtime_error("unexpected");
               }),
               std::runtime_error);
  EXPECT_EQ(read_file(config_), before);
  EXPECT_TRUE(update_config([](AppConfig&) {})) << "the flag stayed set on this thread";
  // The flag is held per thread, so an update from a second thread tests the lock alone. The join
  // comes before the result is read, which makes the plain bool enough.
  bool other_thread_saved = false;
  std::thread([&] { other_thread_saved = update_config([](AppConfig&) {}).has_value(); }).join();
  EXPECT_TRUE(other_thread_saved);
}

TEST_F(SettingsStore, NestedUpdateAndResetAreRefusedWhileTheOuterUpdateSaves) {
  // The refusals are copied out of the closure and checked after the outer update has ended.
  std::optional<ConfigError> nested_update, nested_reset;
  ASSERT_TRUE(update_config([&](AppConfig& c) {
    auto inner = update_config([](AppConfig& d) { d.desktop_notifications = false; });
    if (!inner) nested_update = inner.error();
    auto reset = reset_config();
    if (!reset) nested_reset = reset.error();
    c.ransomware_protection = false;
  }));
  ASSERT_TRUE(nested_update);
  EXPECT_EQ(nested_update->text(),
            "Internal error: nested config update. The closure passed to update() must not itself "
            "update config.");
  ASSERT_TRUE(nested_reset);
  EXPECT_EQ(nested_reset->text(), "Internal error: reset attempted from inside a config update.");
  // Both settings are true by default. The outer update turned off one and the refused inner
  // update the other, so false and true together show that only the outer change was saved.
  const AppConfig now = load_config();
  EXPECT_FALSE(now.ransomware_protection);
  EXPECT_TRUE(now.desktop_notifications);
}

TEST_F(SettingsStore, DamagedFileWithAGoodBakRecoversUntilAReset) {
  put_bak(with_job("From bak"));
  put_garbage();
  log::Capture capture;
  AppConfig loaded = load_config();
  ASSERT_EQ(loaded.jobs.size(), 1u);
  EXPECT_EQ(loaded.jobs[0].name, "From bak");
  EXPECT_EQ(config_health(), ConfigHealth::recovered);
  EXPECT_EQ(capture.with_message("config.json was corrupt; recovered from .bak").size(), 1u);

  // The first update saves a good file again; later good loads keep the health at recovered.
  ASSERT_TRUE(update_config([](AppConfig& c) { c.jobs[0].name = "Saved"; }));
  EXPECT_EQ(load_config().jobs.at(0).name, "Saved");
  EXPECT_EQ(config_health(), ConfigHealth::recovered);

  ASSERT_TRUE(reset_config());
  EXPECT_EQ(config_health(), ConfigHealth::ok);
  EXPECT_EQ(read_file(config_), kDefaultDocument);
}

TEST_F(SettingsStore, DamagedFileWithoutABakIsDegradedAndRefusesSaves) {
  put_garbage();
  // Read before the load, so the later comparison shows that neither the load nor the refused
  // update touched the damaged file.
  const std::string damaged = read_file(config_);
  log::Capture capture;
  EXPECT_EQ(load_config(), settings::default_config());
  EXPECT_EQ(config_health(), ConfigHealth::degraded);
  EXPECT_EQ(capture
                .with_message("config.json was corrupt and no good backup existed; running with "
                              "defaults (saves blocked until reset). Original preserved as "
                              ".corrupt-*")
                .size(),
            1u);

  auto r = update_config([](AppConfig& c) { c.desktop_notifications = false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kDegradedSentence);
  EXPECT_EQ(read_file(config_), damaged);
  EXPECT_EQ(capture
                .with_message("config is in degraded mode; refusing save to protect the preserved "
                              ".corrupt file")
                .size(),
            1u);

  ASSERT_TRUE(reset_config());
  EXPECT_EQ(config_health(), ConfigHealth::ok);
  EXPECT_EQ(read_file(config_), kDefaultDocument);
  EXPECT_EQ(load_config(), settings::default_config());
  EXPECT_EQ(config_health(), ConfigHealth::ok);
}

TEST_F(SettingsStore, RepairedFileEndsTheDegradedState) {
  put_garbage();
  load_config();
  ASSERT_EQ(config_health(), ConfigHealth::degraded);
  // The repair is written directly because update_config refuses to save while degraded. The load
  // that follows is what changes the health.
  put_config(with_job("Repaired"));
  EXPECT_EQ(load_config().jobs.at(0).name, "Repaired");
  EXPECT_EQ(config_health(), ConfigHealth::ok);
}

// Something other than a file where "config.json" belongs: the ".bak" settings are in use and
// updates are refused, so the health says degraded (a pipe is refused, never waited on); the
// next load that reads a good file again ends it.
TEST_F(SettingsStore, UnreadableFileShowsTheBakRefusesUpdatesAndIsDegraded) {
  const struct {
    // Used to name the case in failure output; the reason below is expected both in the log
    // entry's error field and at the end of the update's message.
    const char* kind;
    void (*put)(const std::filesystem::path&);
    const char* reason;
  } cases[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
       "Is a directory"},
      {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(reset_config());
    std::filesystem::remove_all(folder_);
    put_bak(with_job("Last good"));
    c.put(config_);
    // Starting from recovered makes the check below tell a real change to degraded from a health
    // that was merely left alone.
    set_config_health(config_health_generation(), ConfigHealth::recovered);

    log::Capture capture;
    EXPECT_EQ(load_config().jobs.at(0).name, "Last good");
    const auto logged = capture.with_message(
        "config.json could not be read; showing last-known-good for this read only");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::error);
    EXPECT_EQ(logged[0].field("error"), c.reason);
    EXPECT_EQ(config_health(), ConfigHealth::degraded);

    auto r = update_config([](AppConfig&) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Settings were not saved: TuckVault could not read its settings file, so it could "
              "not safely update it. This is usually another program holding the file open "
              "briefly \u2014 try again. (" +
                  std::string(c.reason) + ")");
    EXPECT_EQ(config_health(), ConfigHealth::degraded);
    // The refused update must not have put a regular file in place of the folder or pipe.
    EXPECT_FALSE(std::filesystem::is_regular_file(config_));

    // With the .bak gone as well, the load has nothing left to show but the defaults.
    std::filesystem::remove(bak_path(config_));
    EXPECT_EQ(load_config(), settings::default_config());

    // The obstacle has to go first: a folder cannot be opened for writing, and opening a pipe for
    // writing would wait for a reader.
    std::filesystem::remove(config_);
    put_config(with_job("Readable again"));
    EXPECT_EQ(load_config().jobs.at(0).name, "Readable again");
    EXPECT_EQ(config_health(), ConfigHealth::ok);
  }
}

TEST_F(SettingsStore, HealthFollowsItsTransitionTable) {
  using H = ConfigHealth;
  // All nine pairs of three states. The load's result wins in each row but one: recovered followed
  // by ok stays recovered, so a good load does not hide that a recovery took place.
  const struct {
    H current, load, want;
  } cases[] = {
      {H::ok, H::ok, H::ok},
      {H::ok, H::recovered, H::recovered},
      {H::ok, H::degraded, H::degraded},
      {H::recovered, H::ok, H::recovered},
      {H::recovered, H::recovered, H::recovered},
      {H::recovered, H::degraded, H::degraded},
      {H::degraded, H::ok, H::ok},
      {H::degraded, H::recovered, H::recovered},
      {H::degraded, H::degraded, H::degraded},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reset_config());
    // Taken after the reset, which raises the generation; a number read earlier would make both
    // calls below count as outdated.
    const std::uint64_t g = config_health_generation();
    // The reset left the health at ok, from which any state can be reached, so this call sets the
    // row's starting point.
    set_config_health(g, c.current);
    set_config_health(g, c.load);
    EXPECT_EQ(config_health(), c.want)
        << config_health_text(c.current) << " then " << config_health_text(c.load);
  }
}

TEST_F(SettingsStore, LoadOvertakenByAResetLeavesTheResetsHealth) {
  // Stands for a load that began before the reset. If g is 5, the reset makes the generation 6,
  // and the degraded result reported under 5 is dropped.
  const std::uint64_t g = config_health_generation();
  ASSERT_TRUE(reset_config());
  EXPECT_EQ(config_health_generation(), g + 1);
  set_config_health(g, ConfigHealth::degraded);
  EXPECT_EQ(config_health(), ConfigHealth::ok);
}

TEST_F(SettingsStore, ConcurrentUpdatesLoseNoChange) {
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(update_config([&](AppConfig& c) {
          c.jobs.push_back(
              BackupJob::make(std::to_string(t) + "-" + std::to_string(i), "/s", std::nullopt));
        }));
    });
  for (auto& th : threads) th.join();
  // Four threads with six updates each must leave 24 jobs. Two updates that started from the same
  // saved list would overwrite one another, and the count would fall short.
  EXPECT_EQ(load_config().jobs.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(SettingsStore, WriteConfigReportsEachFailingStep) {
  // A plain file where the parent folder should be makes the first step, creating the directory,
  // fail.
  write_file(dir_ / "a file", "x");
  auto no_dir = write_config(AppConfig{}, dir_ / "a file" / "config.json");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().text(), "Failed to create config directory: Not a directory");

  // Here the parent exists, so the directory step passes and the failure comes from writing over a
  // folder.
  std::filesystem::create_directories(dir_ / "folder" / "config.json");
  auto no_write = write_config(AppConfig{}, dir_ / "folder" / "config.json");
  ASSERT_FALSE(no_write);
  EXPECT_EQ(no_write.error().text(), "Failed to persist config: Is a directory");

  // Text that is not UTF-8 would be written as a file the reader refuses, and the next load
  // would drop every job for the defaults.
  AppConfig bad = with_job(std::string("caf\xe9"));
  // The byte e9 opens a three-byte UTF-8 sequence, but the name ends right after it.
  auto refused = write_config(bad, dir_ / "config.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to serialize config: a text in the settings is not valid UTF-8");
  // Neither a config.json nor a leftover temporary file may remain from the refused write. The
  // names come back sorted, so the order is fixed.
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("a file", "folder"));
}

TEST_F(SettingsStore, FormerFolderIsMovedInBeforeTheFirstLoad) {
  std::filesystem::create_directories(dir_ / "Nestledger");
  // SetUp has removed the current folder, so the old one holds the only settings. Finding the job
  // and then the file at config_ shows that it was moved, not just read where it lay.
  write_file(dir_ / "Nestledger" / "config.json", settings::write_config_pretty(with_job("Old")));
  EXPECT_EQ(load_config().jobs.at(0).name, "Old");
  EXPECT_TRUE(std::filesystem::exists(config_));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
