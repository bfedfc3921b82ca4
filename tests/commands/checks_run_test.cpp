/*
 * Runs the full check of a backup and the check by restoring, both called by command name through
 * invoke, on small backup folders built file by file. A finished check has to answer with its
 * result and file the same result in the checks file, whereas a refused, failed or cancelled one
 * files nothing. The tests therefore compare the reply with the filed records and count the claims
 * left in the registry. Two tests hold a claim of their own to show what makes a check answer
 * busy, and how far each command gets before it does.
 */
#include "commands/checks_run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/folder_fixture.hpp"
#include "crypto/keysetup.hpp"
#include "restore/backup_folder.hpp"
#include "restore/checks.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using restore::testing::BackupFolder;
using restore::testing::write_bytes;

class CheckRunCommands : public testing::FolderCommandTest {
 protected:
  // Scratch folders of checks by restoring left in the temporary folder.
  long scratch_folders() {
    // Counts by name prefix, so other entries in the temporary folder do not disturb the result.
    return std::count_if(fs::directory_iterator(temp_folder()), fs::directory_iterator(),
                         [](const fs::directory_entry& e) {
                           return e.path().filename().string().starts_with("tuckvault-check-");
                         });
  }
  std::vector<restore::CheckRecord> records(const std::string& job_id) {
    // The limit of 100 is far above the four records a test here files at most, so nothing is cut
    // off.
    return restore::list_job_checks(restore::checks_file_path().value(), job_id, 100);
  }
};

TEST_F(CheckRunCommands, RefusalsComeBeforeAnyClaimAndFileNothing) {
  // No destination is set for either job. For "many" the refusal about its sources must still be
  // the one given, so that question is settled before the one about the folder.
  settings::BackupJob with_sources = job("many", std::nullopt);
  // A single entry in the list, with nothing but an id, is enough for both commands to refuse the
  // job.
  with_sources.sources.emplace_back().id = "s1";
  save_jobs({job("none", std::nullopt), with_sources});
  const struct {
    const char* job_id;
    const char* verify;
    const char* restore;
  } cases[] = {
      {"gone", "Job not found", "Job not found"},
      {"NONE", "Job not found", "Job not found"},  // ids are compared exactly
      {"many", kSeveralSourcesRefusal.data(), kSeveralSourcesRefusal.data()},
      {"none", "No local backup destination",
       "This job has no backup folder, so there is nothing to check."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke("verify_backup", c.job_id), std::unexpected(std::string(c.verify)))
        << c.job_id;
    EXPECT_EQ(invoke("check_by_restoring", c.job_id), std::unexpected(std::string(c.restore)))
        << c.job_id;
  }
  EXPECT_EQ(registered(), 0u);
  // Not even an empty checks file may appear after a refusal.
  EXPECT_FALSE(fs::exists(restore::checks_file_path().value()));
}

TEST_F(CheckRunCommands, VerifyAnswersTheFullCheckAndFilesIt) {
  BackupFolder b;
  b.add("a.txt", "alpha");
  b.add("docs/b.txt", "beta");
  b.write_record();
  save_jobs({job("j", b.folder.string())});

  auto reply = invoke("verify_backup", "j");
  // A finished check is a successful reply whatever it found; the changed file further down is
  // reported inside the result, not as an error.
  ASSERT_TRUE(reply) << reply.error();
  Json sound = Json::parse(*reply);
  EXPECT_EQ(sound["total"], 2);
  EXPECT_EQ(sound["verifiedOk"], 2);
  EXPECT_TRUE(sound["encryptionKeyProblem"].is_null());
  const auto names = events->event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "verification-progress"), names.end());
  EXPECT_EQ(registered(), 0u);

  // Same length as "alpha", with one letter changed, so a comparison of sizes alone would miss it.
  write_bytes(b.folder / "a.txt", "alphA");
  reply = invoke("verify_backup", "j");
  ASSERT_TRUE(reply) << reply.error();
  Json flipped = Json::parse(*reply);
  EXPECT_EQ(flipped["mismatched"], 1);
  EXPECT_EQ(flipped["mismatchedFiles"], Json::array({"a.txt"}));

  const auto filed = records("j");
  ASSERT_EQ(filed.size(), 2u);
  for (const auto& r : filed) {
    EXPECT_EQ(r.kind, "checksums");
    EXPECT_EQ(r.trigger, "manual");
    EXPECT_FALSE(r.restore);
    ASSERT_TRUE(r.checksums);
    // Ties the flag to the record's own count, so the loop need not know which of the two checks
    // is listed first.
    EXPECT_EQ(r.found_a_problem, r.checksums->mismatched == 1);
  }
  // Picks the reply that belongs to this record by its flag: the changed folder's reply if it
  // found a problem, the first reply if not. Parsing and dumping both sides leaves formatting out
  // of the comparison.
  EXPECT_EQ(Json::parse(json::write_compact(*filed[0].checksums)).dump(),
            filed[0].found_a_problem ? flipped.dump() : sound.dump());
}

TEST_F(CheckRunCommands, AFailedOrCancelledFullCheckFilesNothing) {
  BackupFolder b;
  // The folder has no record yet, since write_record has not been called, so the first check fails
  // on the missing file.
  save_jobs({job("j", b.folder.string())});
  auto missing = invoke("verify_backup", "j");
  EXPECT_EQ(missing, std::unexpected("Manifest file not found at " +
                                     (b.folder / ".backup-manifest.json").string()));

  // The window's cancel sets the flag the claim registered; the check stops at its next file.
  for (int i = 0; i < 3; ++i) b.add("f" + std::to_string(i), "x");
  b.write_record();
  // The hook runs while the check is sending its progress, which is a moment when its claim is
  // sure to be registered. Three files give the check further ones to stop at.
  events->on_event = [this](std::string_view event) {
    if (event != "verification-progress") return;
    auto registry = backups()->lock();
    for (auto& [id, entry] : registry->runs) entry.cancel.request_stop();
  };
  EXPECT_EQ(invoke("verify_backup", "j"), std::unexpected(std::string("Verification cancelled")));
  EXPECT_EQ(registered(), 0u);
  // Covers both attempts above, the one without a record and the cancelled one.
  EXPECT_TRUE(records("j").empty());
}

TEST_F(CheckRunCommands, ChecksStandOnlyInTheWayOfChecksAndDeletionsOfTheJob) {
  BackupFolder b;
  b.add("a.txt", "alpha");
  b.add_source("a.txt", "alpha");
  b.write_record();
  // Both jobs use the same folder, so a deletion for "k" differs from one for "j" in the job id
  // alone.
  save_jobs({job("j", b.folder.string(), b.source.string()),
             job("k", b.folder.string(), b.source.string())});
  for (runs::ClaimKind kind : {runs::ClaimKind::Verify, runs::ClaimKind::Delete}) {
    // Released at the end of each round, before the next kind is claimed.
    runs::FolderClaim other = hold(kind, "j", b.folder.string());
    for (const char* name : {"verify_backup", "check_by_restoring"}) {
      auto reply = invoke(name, "j");
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with("busy: ")) << reply.error();
    }
  }
  // Beside a backup of the job, and beside another job's deletion in the same folder.
  for (auto [kind, job_id] :
       {std::pair{runs::ClaimKind::Backup, "j"}, std::pair{runs::ClaimKind::Delete, "k"}}) {
    runs::FolderClaim other = hold(kind, job_id, b.folder.string());
    EXPECT_TRUE(invoke("verify_backup", "j"));
    EXPECT_TRUE(invoke("check_by_restoring", "j"));
    // The one claim left is the test's own; both commands have given theirs back.
    EXPECT_EQ(registered(), 1u);
  }
  // Two rounds with two successful checks in each make four; the busy answers in the first loop
  // filed none.
  EXPECT_EQ(records("j").size(), 4u);
}

TEST_F(CheckRunCommands, CheckByRestoringAnswersTheProofLeavesNoScratchFolderAndFilesIt) {
  BackupFolder b;
  b.add("a.txt", "alpha").mtime = 1'600'000'000;  // the oldest
  b.add_source("a.txt", "alpha");
  b.add("README", "no extension");
  b.add_source("README", "no extension");
  b.write_record();
  // The blanks around the stored path have to be trimmed before use, or the folder would not be
  // found.
  save_jobs({job("j", "  " + b.folder.string() + " ", b.source.string())});

  auto reply = invoke("check_by_restoring", "j");
  ASSERT_TRUE(reply) << reply.error();
  Json proof = Json::parse(*reply);
  ASSERT_EQ(proof["tried"].size(), 2u);
  // The verdict needs the source copies made by add_source above, since the restored file is
  // compared with its source.
  for (const auto& tried : proof["tried"]) EXPECT_EQ(tried["verdict"]["kind"], "matchedSource");
  EXPECT_TRUE(proof["scratchCleaned"]);
  EXPECT_EQ(scratch_folders(), 0);
  EXPECT_EQ(registered(), 0u);

  const auto filed = records("j");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].kind, "restore");
  EXPECT_EQ(filed[0].trigger, "manual");
  EXPECT_FALSE(filed[0].found_a_problem);
  // What is filed is the whole proof, equal to the reply.
  EXPECT_EQ(Json::parse(json::write_compact(*filed[0].restore)), proof);

  // A record that cannot be read is checked as an empty one, and that check is filed too.
  write_bytes(store::manifest_path(b.folder), "not json");
  reply = invoke("check_by_restoring", "j");
  ASSERT_TRUE(reply) << reply.error();
  // With no readable record there is no file to try, but the command still succeeds.
  proof = Json::parse(*reply);
  EXPECT_TRUE(proof["tried"].empty());
  EXPECT_EQ(proof["nothingToTry"].size(), 5u);
  EXPECT_EQ(records("j").size(), 2u);
  EXPECT_EQ(scratch_folders(), 0);
}

// The full check claims before it fetches a key, the check by restoring after: a busy answer
// to the first has asked nothing of the credential store, the second has kept the key it got.
TEST_F(CheckRunCommands, TheCheckByRestoringFetchesItsKeyBeforeItClaims) {
  state::testing::TempDir drive;
  auto made =
      crypto::create_repository(drive.path(), "correct horse battery staple", true, *credentials);
  ASSERT_TRUE(made) << made.error();
  save_jobs({job("j", drive.path().string())});
  // Taken before either command runs, so that both end in a busy answer and differ just in what
  // they did earlier.
  runs::FolderClaim other = hold(runs::ClaimKind::Verify, "j");

  // This command has to go first. The other one leaves the key held, after which the line below
  // could no longer show that this one fetched nothing.
  EXPECT_TRUE(invoke("verify_backup", "j").error().starts_with("busy: "));
  EXPECT_FALSE(keys->is_key_held(made->key_id));
  EXPECT_TRUE(invoke("check_by_restoring", "j").error().starts_with("busy: "));
  EXPECT_TRUE(keys->is_key_held(made->key_id));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
