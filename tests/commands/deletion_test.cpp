/*
 * Runs the delete_backup_files command against jobs saved in the settings and folders on disk, and
 * checks the JSON report, the files left and the claims still registered. Each test saves its jobs
 * first, since the command is given just a job id and finds the folder through the settings. A
 * refusal comes back as an error text, while a folder left alone for a stated reason is a success
 * whose outcome field says why.
 */
#include "commands/deletion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/folder_fixture.hpp"
#include "restore/backup_folder.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using restore::testing::BackupFolder;

class DeleteBackupFilesCommand : public testing::FolderCommandTest {};

TEST_F(DeleteBackupFilesCommand, TheClaimComesBeforeTheFolderIsLookedAt) {
  settings::BackupJob with_sources = job("many", std::nullopt);
  // One entry here, next to the job's own source, is already enough for the refusal.
  with_sources.sources.emplace_back().id = "s1";
  save_jobs({job("none", std::nullopt), with_sources});
  EXPECT_EQ(invoke("delete_backup_files", "gone"), std::unexpected(std::string("Job not found")));
  EXPECT_EQ(invoke("delete_backup_files", "many"),
            std::unexpected(std::string(kSeveralSourcesRefusal)));
  {
    // Lives until the end of the block, so the same call made after it finds the job free and gets
    // its report.
    runs::FolderClaim backup = hold(runs::ClaimKind::Backup, "none");
    auto busy = invoke("delete_backup_files", "none");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(),
              "busy: cannot delete \"Job none\" right now \u2014 it is already backing up.");
  }
  EXPECT_EQ(
      invoke("delete_backup_files", "none"),
      R"({"outcome":"noDestination","destination":null,"deleted":0,"alreadyGone":0,)"
      R"("rejected":0,"errors":0,"leftBehind":0,"leftBehindUncertain":false,)"
      R"("encryptionKeyFileLeft":false,"encryptionKeyRemoved":false,"sharedWith":null,)"
      R"("versionsRemoved":false,"storeRemoved":false,"storeLeft":false,"errorMessages":[]})");
  EXPECT_EQ(registered(), 0u);
}

TEST_F(DeleteBackupFilesCommand, AFolderAnotherJobUsesIsLeftAlone) {
  BackupFolder b;
  b.add("a.txt", "alpha");
  b.write_record();
  // The trailing slash makes the two saved texts differ, and the job is disabled below, yet the
  // folder still counts as shared.
  settings::BackupJob sharer = job("k", b.folder.string() + "/");
  sharer.enabled = false;
  save_jobs({job("j", b.folder.string()), sharer});

  auto reply = invoke("delete_backup_files", "j");
  ASSERT_TRUE(reply) << reply.error();
  const Json report = Json::parse(*reply);
  EXPECT_EQ(report["outcome"], "sharedDestination");
  EXPECT_EQ(report["destination"], b.folder.string());
  EXPECT_EQ(report["sharedWith"], "Job k");
  EXPECT_TRUE(fs::exists(b.folder / "a.txt"));

  // The other job's backup in that folder holds the deletion off before anything is decided.
  runs::FolderClaim backup = hold(runs::ClaimKind::Backup, "k", b.folder.string());
  auto busy = invoke("delete_backup_files", "j");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("busy: \"Other work\" is backing up into the same folder."))
      << busy.error();
  // The one left is this test's own hold; the refused call added none.
  EXPECT_EQ(registered(), 1u);
}

TEST_F(DeleteBackupFilesCommand, ARecordWithoutStoredNamesIsDeletedOnlyForAJobThatKeepsNames) {
  BackupFolder b;
  b.add("a.txt", "alpha");
  b.add("docs/b.txt", "beta");
  b.write_record();
  settings::BackupJob compressing = job("j", b.folder.string());
  compressing.compression = true;
  save_jobs({compressing});
  auto reply = invoke("delete_backup_files", "j");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(Json::parse(*reply)["outcome"], "storedUnderOtherNames");
  EXPECT_TRUE(fs::exists(b.folder / "a.txt"));

  // Same folder and record, now with a job whose compression is not switched on here: a.txt and
  // docs/b.txt make the count of 2, and the record goes too without being counted.
  save_jobs({job("j", b.folder.string())});
  reply = invoke("delete_backup_files", "j");
  ASSERT_TRUE(reply) << reply.error();
  const Json report = Json::parse(*reply);
  EXPECT_EQ(report["outcome"], "deleted");
  EXPECT_EQ(report["deleted"], 2);
  EXPECT_FALSE(fs::exists(b.folder / "a.txt"));
  EXPECT_FALSE(fs::exists(store::manifest_path(b.folder)));
  EXPECT_EQ(registered(), 0u);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
