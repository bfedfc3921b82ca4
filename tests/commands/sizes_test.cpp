/*
 * Checks what backup_size and estimate_backup answer for a job in the saved settings, using real
 * folders on disk. The tests put a record in the backup folder, by hand or by running backups,
 * then compare the command's JSON reply or its refusal. The size comes from the record alone,
 * while the estimate weighs the source against it. Both commands look the job up by id in the
 * settings, so a changed job must go through save_jobs before the next call. For an encrypted
 * record the answer also turns on whether its key is held in keys or can be fetched from
 * credentials.
 */
#include "commands/sizes.hpp"

#include <gtest/gtest.h>

#include "backup/run.hpp"
#include "commands/fixture.hpp"
#include "crypto/keysetup.hpp"
#include "restore/backup_folder.hpp"
#include "runs/key_fetch.hpp"
#include "store/fixtures.hpp"
#include "store/manifest.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::reply_value;
using json = nlohmann::json;

constexpr std::string_view kPassphrase = "correct horse battery staple";

class SizeCommands : public testing::CommandTest {
 protected:
  // The one job of the settings, backing `source` up into `folder`.
  settings::BackupJob save_job(const fs::path& source, std::optional<fs::path> folder) {
    auto job = settings::BackupJob::make("Photos", source.string(),
                                         folder ? std::optional(folder->string()) : std::nullopt);
    // Pinned because size() and estimate() ask for this id.
    job.id = "job-1";
    // Emptied so that no pattern can drop a file from the expected counts.
    job.exclusion_patterns = {};
    save_jobs({job});
    return job;
  }
  json size() { return reply_value(run(backup_size(cx, "job-1"))); }
  json estimate() { return reply_value(run(estimate_backup(cx, "job-1"))); }

  // Backs the job up as a run would, twice, so that the first run's canary is in the record too.
  void back_up(const settings::BackupJob& job, backup::RunKey key = {}) {
    for (int i = 0; i < 2; ++i) {
      // The run takes its key over by move, so each of the two passes builds its own from the held
      // key's bytes. Without a held key the default RunKey goes in.
      backup::RunKey this_run;
      if (auto* held = std::get_if<backup::HeldKey>(&key))
        this_run = backup::HeldKey{crypto::Key32(held->key.bytes()), held->id};
      const auto run = backup::backup_run_for_job(job, "manual", std::move(this_run), true);
      state::OperationContext ctx;
      const auto done = backup::perform_backup(ctx, run);
      // A fatal assertion can only stand in a function returning void, and it leaves this helper,
      // not the test that called it.
      ASSERT_TRUE(done) << done.error();
    }
  }

  // Entries added here stay in memory until write_record or write_sealed_record puts them on disk,
  // which lets a test set stored sizes first.
  restore::testing::BackupFolder backup;
};

// The reply as parsed JSON, so a comparison with it ignores the order of the fields.
json size_of(std::uint64_t files, std::uint64_t bytes, std::uint64_t source_bytes, bool partial,
             const char* record) {
  return {{"files", files},
          {"bytes", bytes},
          {"sourceBytes", source_bytes},
          {"bytesPartial", partial},
          {"record", record}};
}

// Stored sizes give 5 + 7 = 12 and source sizes 10 + 20 + 30 = 60. The third file has no stored
// size set: it still counts as a file, adds nothing to bytes and turns bytesPartial on. The raw
// text is compared here, so the order of the fields is checked too.
TEST_F(SizeCommands, SumsThePlainRecord) {
  save_job(backup.source, backup.folder);
  backup.add("a", std::string(10, 'a')).stored_size = 5;
  backup.add("b", std::string(20, 'b')).stored_size = 7;
  backup.add("c", std::string(30, 'c'));
  backup.write_record();
  EXPECT_EQ(run(backup_size(cx, "job-1")),
            R"({"files":3,"bytes":12,"sourceBytes":60,"bytesPartial":true,"record":"present"})");
}

TEST_F(SizeCommands, ARecordThatCannotBeSummedGivesZerosAndWhy) {
  const auto job = save_job(backup.source, backup.folder);
  EXPECT_EQ(size(), size_of(0, 0, 0, false, "missing"));
  // An unreadable record must be told apart from an absent one, though both sum to zero.
  store::testing::write_file(store::manifest_path(backup.folder), "{not json");
  EXPECT_EQ(size(), size_of(0, 0, 0, false, "damaged"));

  // A folder that is not there at all.
  fs::remove_all(backup.folder);
  EXPECT_EQ(size(), size_of(0, 0, 0, false, "missing"));
}

// The repository is made without keeping its key on this computer, so at first the command can
// find it nowhere and answers "locked" with zeros. Once the key is held under the record's key id,
// the same file gives 38 stored and 10 source bytes.
TEST_F(SizeCommands, ASealedRecordIsLockedUntilItsKeyIsHeld) {
  save_job(backup.source, backup.folder);
  auto made = crypto::create_repository(backup.folder, kPassphrase, false, *credentials);
  ASSERT_TRUE(made) << made.error();
  backup.entries["a"].size = 10;
  backup.entries["a"].stored_size = 38;
  ASSERT_TRUE(store::write_sealed_record(backup.folder, backup.entries, made->repository_key,
                                         made->key_id));
  EXPECT_EQ(size(), size_of(0, 0, 0, false, "locked"));
  keys->hold_key(made->key_id, crypto::Key32(made->repository_key.bytes()));
  EXPECT_EQ(size(), size_of(1, 38, 10, false, "present"));
}

TEST_F(SizeCommands, AnAddOnlyFolderIsSummedByTheJobsNewestPointInTime) {
  restore::testing::AddOnlyBackup add_only;
  save_job(add_only.source, add_only.folder);
  auto entry = [](std::uint64_t size, std::optional<std::uint64_t> stored) {
    store::SnapshotEntry e = restore::testing::AddOnlyBackup::at_blob(std::string(64, 'a'));
    e.size = size;
    e.stored_size = stored;
    return e;
  };
  // A snapshot of another job in the same folder must not pass for this job's history.
  add_only.snapshot("other-job", {{"x", entry(100, 100)}});
  EXPECT_EQ(size(), size_of(0, 0, 0, false, "missing"));

  add_only.snapshot("job-1", {{"a", entry(10, 4)}});
  // Only this snapshot may count: 4 + 6 = 10 stored and 10 + 20 = 30 source bytes over two files.
  // Adding the earlier one would give 14 stored bytes, and taking the folder's newest, which
  // belongs to the other job, would give 100.
  add_only.snapshot("job-1", {{"a", entry(10, 4)}, {"b", entry(20, 6)}});
  add_only.snapshot("other-job", {{"x", entry(100, 100)}});
  EXPECT_EQ(size(), size_of(2, 10, 30, false, "present"));
}

TEST_F(SizeCommands, JobsThatHaveNoOneFolderAreRefused) {
  EXPECT_EQ(run(backup_size(cx, "job-1")), std::unexpected(std::string("Job not found")));
  EXPECT_EQ(run(estimate_backup(cx, "job-1")), std::unexpected(std::string("Job not found")));

  auto job = save_job(backup.source, std::nullopt);
  EXPECT_EQ(run(backup_size(cx, "job-1")),
            std::unexpected(
                std::string("This job has no backup folder, so there is no history to look at.")));

  // One entry in the sources list is enough for this refusal. The job still has no backup folder,
  // so backup_size must look at the sources before it looks for the folder.
  settings::Source source;
  source.id = "s1";
  source.name = "Documents";
  source.kind = settings::Folder{backup.source.string()};
  job.sources = {source};
  save_jobs({job});
  for (auto reply : {run(backup_size(cx, "job-1")), run(estimate_backup(cx, "job-1"))})
    EXPECT_EQ(reply, std::unexpected(std::string(kSeveralSourcesRefusal)));
}

// Before any backup everything is to be copied: "alpha" and "bravo!" make 5 + 6 = 11 bytes. After
// the backups the total stays at two files and nothing is left to copy.
TEST_F(SizeCommands, EstimatesAgainstTheRecordOfThePlainBackup) {
  store::testing::write_file(backup.source / "a.txt", "alpha");
  store::testing::write_file(backup.source / "sub/b.txt", "bravo!");
  auto job = save_job(backup.source, backup.folder);
  EXPECT_EQ(estimate(), json::parse(R"({"totalFiles":2,"totalBytes":11,"filesToCopy":2,)"
                                    R"("bytesToCopy":11})"));
  back_up(job);
  const json after = estimate();
  EXPECT_EQ(after.at("totalFiles"), 2);  // the canary the run left in the source is not counted
  EXPECT_EQ(after.at("filesToCopy"), 0);
  EXPECT_EQ(after.at("bytesToCopy"), 0);

  // A job that copies only to the cloud has nothing to compare with; a disabled one is
  // estimated all the same.
  job.destination_path = std::nullopt;
  job.enabled = false;
  save_jobs({job});
  EXPECT_EQ(estimate().at("filesToCopy"), 2);

  // The bracket is never closed, so the estimate must fail with the pattern named instead of
  // counting files.
  job.exclusion_patterns = {"[abc"};
  save_jobs({job});
  const Reply bad = run(estimate_backup(cx, "job-1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid exclusion pattern '[abc': ")) << bad.error();
}

TEST_F(SizeCommands, EstimatesAnEncryptedBackupWithTheKeyItCanHaveAndWithoutOtherwise) {
  store::testing::write_file(backup.source / "a.txt", "alpha");
  auto job = save_job(backup.source, backup.folder);
  job.encryption_enabled = true;
  job.name_encryption = true;
  job.compression = false;
  save_jobs({job});
  // This computer keeps the key: a person's estimate asks the credential store for it even
  // while unattended runs leave the store alone.
  auto made = crypto::create_repository(backup.folder, kPassphrase, true, *credentials);
  ASSERT_TRUE(made) << made.error();
  back_up(job, backup::HeldKey{crypto::Key32(made->repository_key.bytes()), made->key_id});
  // Puts the credential store into its back-off, so the zero below can only come from an estimate
  // that asks the store regardless. The key went to back_up directly and was never put into keys.
  runs::key_store_backoff().lengthen(std::chrono::steady_clock::now());
  EXPECT_EQ(estimate().at("filesToCopy"), 0);
  // The back-off is reached through a free function and not the fixture, so it is cleared here to
  // keep it out of later tests.
  runs::key_store_backoff().clear();
  // The key it fetched stays held.
  EXPECT_TRUE(keys->is_key_held(made->key_id));

  // Neither held nor kept on this computer: an estimate without the key, everything to copy.
  keys->drop_held_key(made->key_id);
  // Dropping the held key is not enough, as the estimate would fetch it from the store again.
  for (const std::string& account : credentials->accounts())
    ASSERT_TRUE(credentials->delete_secret(account));
  const json keyless = estimate();
  EXPECT_EQ(keyless.at("filesToCopy"), keyless.at("totalFiles"));
  EXPECT_FALSE(keys->is_key_held(made->key_id));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
