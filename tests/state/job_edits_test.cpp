/*
 * Checks the changes made to single jobs in the settings: stamping the last success or
 * verification, carrying refresh tokens over from the stored job, and refusing a folder that
 * already holds another kind of backup. The stamping and token functions alter the object passed
 * to them, so their tests work on values built in memory. The refusal is tried on real folders in
 * a temporary directory, and the last test passes a stamp through update_config to see the
 * settings file written.
 */
#include "state/job_edits.hpp"

#include <gtest/gtest.h>

#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"
#include "util/time_text.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using settings::AppConfig;
using settings::BackupJob;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

BackupJob job(std::string id) {
  // The name has to be built before the next statement moves id away.
  BackupJob j = BackupJob::make("Job " + id, "/src", "/dst");
  j.id = std::move(id);
  return j;
}

settings::Source folder_source(std::string id) {
  settings::Source s;
  s.id = std::move(id);
  s.name = "folder";
  s.kind = settings::Folder{"/data"};
  // An earlier stamp lets a test tell a source that was left alone from one that was stamped.
  s.last_success = "old";
  return s;
}

settings::CloudDestination destination(std::string id, std::string token) {
  settings::CloudDestination d;
  d.id = std::move(id);
  d.refresh_token = settings::SecretField(token);
  return d;
}

TEST(SetJobLastSuccess, StampsOnlyTheFirstJobWithTheId) {
  AppConfig config;
  config.jobs = {job("a"), job("b"), job("b")};
  set_job_last_success(config, "b", "2025-01-31T09:45:12+00:00");
  // Ids are compared with case, and an id without a job is passed over silently. Neither of these
  // calls may disturb the stamp set above.
  set_job_last_success(config, "B", "case differs");
  set_job_last_success(config, "gone", "no job");
  EXPECT_EQ(config.jobs[0].last_success, std::nullopt);
  EXPECT_EQ(config.jobs[1].last_success, "2025-01-31T09:45:12+00:00");
  EXPECT_EQ(config.jobs[2].last_success, std::nullopt);
}

TEST(SetSourcesLastSuccess, StampsEverySourceWhoseIdIsListed) {
  AppConfig config;
  config.jobs = {job("j")};
  config.jobs[0].sources = {folder_source("a"), folder_source("b"), folder_source("a")};
  // "a" belongs to two sources and both are stamped, unlike jobs, where only the first match is.
  // "c" belongs to none and is ignored.
  const std::vector<std::string> ids = {"a", "c"};
  set_sources_last_success(config, "j", ids, "new");
  EXPECT_EQ(config.jobs[0].sources[0].last_success, "new");
  EXPECT_EQ(config.jobs[0].sources[1].last_success, "old");
  EXPECT_EQ(config.jobs[0].sources[2].last_success, "new");

  set_sources_last_success(config, "j", {}, "none listed");
  EXPECT_EQ(config.jobs[0].sources[0].last_success, "new");
}

TEST(StampLastVerification, WritesTheCurrentTimeInUtcWithANumericOffset) {
  AppConfig config;
  config.jobs = {job("j")};
  const util::Instant before = util::now_instant();
  stamp_last_verification(config, "j");
  ASSERT_TRUE(config.jobs[0].last_verification);
  const std::string& stamp = *config.jobs[0].last_verification;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  const auto read = util::parse_rfc3339(stamp);
  ASSERT_TRUE(read) << stamp;
  // before can carry fractions of a second, so a stamp cut to whole seconds could read as earlier
  // than before and fail here.
  EXPECT_LE(before, *read);
}

TEST(KeepStoredRefreshTokens, TakesTheStoredTokenByIdAndDropsWhatTheWindowSent) {
  BackupJob stored = job("j");
  stored.cloud_destinations = {destination("d1", "keyring:cloud_d1"),
                               destination("d2", "keyring:cloud_d2")};
  BackupJob incoming = job("j");
  // d2 is second in the stored job but first here, so matching by position would give it the token
  // of d1.
  incoming.cloud_destinations = {destination("d2", "sent by the window"),
                                 destination("new", "also sent")};
  keep_stored_refresh_tokens(incoming, stored);
  EXPECT_EQ(incoming.cloud_destinations[0].refresh_token.reveal(), "keyring:cloud_d2");
  // "new" has no stored counterpart, so the token sent with it is emptied, not kept.
  EXPECT_EQ(incoming.cloud_destinations[1].refresh_token.reveal(), "");

  BackupJob none_stored = job("j");
  // This clears even the token taken over a moment ago: what counts is the stored job, not what
  // incoming already holds.
  keep_stored_refresh_tokens(incoming, none_stored);
  EXPECT_EQ(incoming.cloud_destinations[0].refresh_token.reveal(), "");
}

TEST(SingleFolderBackupRefusal, RefusesAFolderHoldingAOneFolderBackup) {
  TempDir dir;
  const std::string refusal_tail =
      " already holds a backup of one folder. A job with sources keeps each source in a folder "
      "of its own, so choose a new, empty folder for it.";
  const auto with_sources = [](std::optional<std::string> folder) {
    BackupJob j = job("j");
    j.destination_path = std::move(folder);
    j.sources = {folder_source("s")};
    return j;
  };

  std::filesystem::create_directories(dir / "empty");
  EXPECT_EQ(single_folder_backup_refusal(with_sources((dir / "empty").string())), std::nullopt);
  EXPECT_EQ(single_folder_backup_refusal(with_sources((dir / "not yet").string())), std::nullopt);
  EXPECT_EQ(single_folder_backup_refusal(with_sources(std::nullopt)), std::nullopt);

  for (std::string_view name : {".backup-manifest.json", ".tuckvault", ".versions"}) {
    const std::filesystem::path folder = dir / ("with" + std::string(name));
    // Each marker is made as a directory, the manifest included, so its presence is enough
    // whatever its type.
    std::filesystem::create_directories(folder / name);
    // White space around the folder, a no-break space among it, is not part of the folder.
    const auto refusal =
        single_folder_backup_refusal(with_sources(" \u00a0" + folder.string() + "\t"));
    // The message names the folder with the surrounding white space removed, which is also the
    // path that was searched.
    EXPECT_EQ(refusal, folder.string() + refusal_tail) << name;

    BackupJob plain = with_sources(folder.string());
    plain.sources.clear();
    EXPECT_EQ(single_folder_backup_refusal(plain), std::nullopt) << "a job without sources";
  }

  std::filesystem::create_directories(dir / "dangling");
  // The link's target does not exist, so a check that follows links would find nothing. The link
  // itself has to count as a marker.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling" / ".tuckvault");
  EXPECT_EQ(single_folder_backup_refusal(with_sources((dir / "dangling").string())),
            (dir / "dangling").string() + refusal_tail);
}

// The stamp changes as the run coordination runs them: inside a settings update.
TEST(JobEditsInsideAnUpdate, AJobNoLongerThereStillSavesTheSettings) {
  TempDir dir;
  testing::ScopedEnv env("TUCKVAULT_CONFIG_DIR", dir.path().c_str());
  ASSERT_TRUE(reset_config());
  // With the file gone, the one read below can only come from update_config, which saves although
  // the edit found no job and changed nothing.
  std::filesystem::remove(dir / "TuckVault" / "config.json");
  ASSERT_TRUE(update_config([](AppConfig& c) { set_job_last_success(c, "gone", "stamp"); }));
  EXPECT_EQ(read_file(dir / "TuckVault" / "config.json"),
            settings::write_config_pretty(settings::default_config()));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
