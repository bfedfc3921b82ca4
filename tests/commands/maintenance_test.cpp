/*
 * Calls the prune, old-version and store-statistics commands by name through invoke and compares
 * their replies, mostly as exact JSON text, or their refusal sentences. A test saves its job list
 * first, because the commands find the backup folder through the job id. The add-only tests build
 * a folder with three points in time and then check both the reply and what is left on disk.
 * registered() is read after the calls to show that they leave no claim of their own on the
 * folder.
 */
#include "commands/maintenance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/folder_fixture.hpp"
#include "crypto/keysetup.hpp"
#include "restore/backup_folder.hpp"
#include "store/import.hpp"
#include "store/store.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using restore::testing::AddOnlyBackup;
using restore::testing::BackupFolder;
using restore::testing::write_bytes;

class MaintenanceCommands : public testing::FolderCommandTest {
 protected:
  // Three moments of job-1, each naming a blob of its own.
  void three_moments(AddOnlyBackup& b, const crypto::Key32* key = nullptr) {
    // The blob is stored first because the file entry has to point at it. The contents differ, so
    // no two moments share a blob, and removing the two oldest moments leaves "first" (5 bytes)
    // and "second" (6 bytes) named by nobody.
    for (const char* content : {"first", "second", "third"}) {
      store::SnapshotFiles files;
      files[std::string(content) + ".txt"] = AddOnlyBackup::at_blob(b.blob(content));
      b.snapshot("job-1", files, key);
    }
  }
  // Counts the names on disk and not the rows of a reply, so a command that reports a prune it did
  // not do is caught.
  std::size_t moments(const AddOnlyBackup& b) {
    return state::testing::names_in(store::snapshots_dir(b.folder)).size();
  }
};

// The five commands share one order of refusals: unknown job, then a job with several sources,
// then a job without a backup folder.
TEST_F(MaintenanceCommands, EachFindsTheJobsOneBackupFolderFirst) {
  // This job has no backup folder either, yet the refusal expected below is the one about several
  // sources, which fixes that check as the earlier one.
  settings::BackupJob with_sources = job("many", std::nullopt);
  with_sources.sources.emplace_back().id = "s1";
  // A destination of a single blank counts as no backup folder, the same as one that is not set.
  save_jobs({job("none", " "), with_sources});
  for (const char* name : {"plan_add_only_prune", "carry_out_add_only_prune",
                           "reclaim_old_versions", "old_versions_offer", "version_store_stats"}) {
    auto call = [&](const char* job_id) {
      return invoke(name, nlohmann::json{{"jobId", job_id}, {"keep", 1}});
    };
    EXPECT_EQ(call("gone"), std::unexpected(std::string("Job not found"))) << name;
    EXPECT_EQ(call("many"), std::unexpected(std::string(kSeveralSourcesRefusal))) << name;
    EXPECT_EQ(call("none"),
              std::unexpected(
                  std::string("This job has no backup folder, so there is no history to look at.")))
        << name;
  }
  // A refusal at this stage must not leave a claim behind, or later work in a folder would be told
  // it is busy.
  EXPECT_EQ(registered(), 0u);
}

TEST_F(MaintenanceCommands, APlanChangesNothingAndTheCarryOutPrunes) {
  AddOnlyBackup b;
  three_moments(b);
  save_jobs({job("job-1", b.folder.string())});

  auto plan = invoke("plan_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}});
  ASSERT_TRUE(plan) << plan.error();
  const Json planned = Json::parse(*plan);
  // Keeping 1 of 3 moments puts the two older ones in the plan.
  EXPECT_EQ(planned["snapshots"].size(), 2u);
  EXPECT_EQ(planned["blobs"], 2);
  EXPECT_EQ(planned["bytes"], 11);  // "first" and "second"
  EXPECT_EQ(moments(b), 3u);
  // Keeping nothing is answered as a refused, empty plan and not as an error, so a caller has to
  // look at the refused field.
  EXPECT_EQ(invoke("plan_add_only_prune", {{"jobId", "job-1"}, {"keep", 0}}),
            R"({"snapshots":[],"blobs":0,"bytes":0,"notAddOnly":false,"refused":true})");

  // The carry-out repeats the numbers of the plan: two moments, two blobs and 5 + 6 = 11 bytes.
  EXPECT_EQ(invoke("carry_out_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}}),
            R"({"snapshotsRemoved":2,"blobsRemoved":2,"bytesFreed":11,"refused":false,)"
            R"("notAddOnly":false})");
  EXPECT_EQ(moments(b), 1u);
  EXPECT_EQ(registered(), 0u);

  // The job now points at a folder that is not add-only. Both commands still answer successfully
  // and report it in notAddOnly, so success alone does not mean that anything was pruned.
  BackupFolder mirror;
  save_jobs({job("job-1", mirror.folder.string())});
  EXPECT_EQ(
      Json::parse(*invoke("plan_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}}))["notAddOnly"],
      true);
  EXPECT_EQ(Json::parse(*invoke("carry_out_add_only_prune",
                                {{"jobId", "job-1"}, {"keep", 1}}))["notAddOnly"],
            true);
}

// The sweep removes every blob no remaining moment names, and a backup writing into the folder
// has blobs out that no moment names yet: while anything else works in the folder the prune is
// declined, and the plan, which removes nothing, still answers.
TEST_F(MaintenanceCommands, APruneIsDeclinedWhileOtherWorkHoldsTheFolder) {
  AddOnlyBackup b;
  three_moments(b);
  // Stands for a backup in progress: the blob is stored but no snapshot names it, so a sweep that
  // ran now would delete it.
  const std::string written_now = b.blob("a backup's blob, named by no moment yet");
  save_jobs({job("job-1", b.folder.string()), job("job-2", b.folder.string())});
  // The job-2 case shows that the folder counts and not the job, since the prune is asked for
  // job-1. The Verify case shows that work other than a backup blocks it too.
  for (auto [kind, job_id] :
       {std::pair{runs::ClaimKind::Backup, "job-1"}, std::pair{runs::ClaimKind::Backup, "job-2"},
        std::pair{runs::ClaimKind::Verify, "job-1"}}) {
    // The claim lasts for one turn of the loop. The count of 1 further down is therefore this
    // claim alone, with nothing added by the declined prune and nothing left from the turn before.
    runs::FolderClaim other = hold(kind, job_id, b.folder.string());
    auto pruned = invoke("carry_out_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}});
    ASSERT_FALSE(pruned);
    EXPECT_TRUE(pruned.error().starts_with("busy: ")) << pruned.error();
    EXPECT_TRUE(invoke("plan_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}}));
    EXPECT_EQ(registered(), 1u);
  }
  EXPECT_EQ(moments(b), 3u);
  // The three moments being intact is not enough: the unnamed blob is the one a sweep would have
  // taken.
  EXPECT_TRUE(fs::exists(*store::blob_path(b.folder, written_now)));
}

// A plan reads sealed moments only with a key already held; the prune also takes this
// computer's key from the credential store, and keeps it for what follows.
TEST_F(MaintenanceCommands, AnEncryptedFolderIsPlannedWithAHeldKeyAndPrunedWithAFetchedOne) {
  AddOnlyBackup b;
  auto made =
      crypto::create_repository(b.folder, "correct horse battery staple", true, *credentials);
  ASSERT_TRUE(made) << made.error();
  // Snapshots are sealed with the repository key here, so reading them needs that key and not just
  // access to the folder.
  three_moments(b, &made->repository_key);
  save_jobs({job("job-1", b.folder.string())});

  // Without a held key the plan cannot read the moments. It says so through refused, and the next
  // check shows that it did not fetch the key on the way.
  EXPECT_EQ(
      Json::parse(*invoke("plan_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}}))["refused"],
      true);
  EXPECT_FALSE(keys->is_key_held(made->key_id));
  EXPECT_EQ(Json::parse(*invoke("carry_out_add_only_prune",
                                {{"jobId", "job-1"}, {"keep", 1}}))["snapshotsRemoved"],
            2);
  EXPECT_TRUE(keys->is_key_held(made->key_id));
  // Now the key is held, so the same plan is answered. One moment is left and one is to be kept,
  // hence an empty list with refused false, unlike the locked answer above.
  EXPECT_EQ(invoke("plan_add_only_prune", {{"jobId", "job-1"}, {"keep", 1}}),
            R"({"snapshots":[],"blobs":0,"bytes":0,"notAddOnly":false,"refused":false})");
}

TEST_F(MaintenanceCommands, TheOldVersionFolderGoesOnlyOnceItsImportIsComplete) {
  BackupFolder b;
  write_bytes(b.folder / ".versions" / "docs" / "a.txt.2021-01-01_000000", "old a");
  save_jobs({job("j", b.folder.string())});
  // The one old file of 5 bytes is counted, but notInStore is 1, and that keeps available at
  // false.
  EXPECT_EQ(invoke("old_versions_offer", "j"),
            R"({"available":false,"files":1,"bytes":5,"missing":0,"problems":0,"notInStore":1})");
  EXPECT_EQ(invoke("reclaim_old_versions", "j"),
            std::unexpected(std::string(
                "This backup's older version history has not been brought into the new store "
                "yet, so removing the old folder would lose it. It is imported a little at a time "
                "by each backup; try again once that has finished.")));
  EXPECT_EQ(invoke("version_store_stats", "j"), R"({"blobs":0,"bytes":0})");

  // Imports directly, in place of the backups that would do it bit by bit. Afterwards notInStore
  // drops to 0 and the offer becomes available.
  ASSERT_TRUE(store::import_old_versions(
      b.folder, "j", "run", store::Clock::time_point(std::chrono::seconds(1'714'557'600)), nullptr,
      {}));
  EXPECT_EQ(invoke("old_versions_offer", "j"),
            R"({"available":true,"files":1,"bytes":5,"missing":0,"problems":0,"notInStore":0})");
  EXPECT_EQ(invoke("version_store_stats", "j"), R"({"blobs":1,"bytes":5})");
  EXPECT_EQ(invoke("reclaim_old_versions", "j"), R"({"files":1,"bytes":5})");
  EXPECT_FALSE(fs::exists(b.folder / ".versions"));
  // A second removal is refused with its own sentence and does not succeed with zero files.
  EXPECT_EQ(
      invoke("reclaim_old_versions", "j"),
      std::unexpected(std::string("There is no old version folder in this backup to remove.")));
  // The imported blob outlives the old folder, so the history is still in the store.
  EXPECT_EQ(invoke("version_store_stats", "j"), R"({"blobs":1,"bytes":5})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
