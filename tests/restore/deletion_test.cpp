/*
 * Checks what may be deleted from a backup destination and what must survive. Path verdicts, job
 * comparison and stored names are tested as separate questions. The deletion tests then write a
 * record into a temporary backup folder, run the deletion, and compare the counters of its report
 * with what is left on disk. The record has to be written before the run, because the run takes
 * its list from it and removes it. A sibling folder holding one file shows whether anything
 * outside was reached.
 */
#include "restore/deletion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../store/fixtures.hpp"
#include "backup/copy.hpp"
#include "backup/record.hpp"
#include "state/persist.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

TEST(UnsafeDestinationVerdict, RefusesRootsSystemFoldersAndHomes) {
  using V = DestinationVerdict;
  // An unusual home, reserved only because it is passed in. No /home rule covers it.
  const std::optional<std::filesystem::path> profile = "/srv/people/ann";
  // The verdict goes by the text, so none of these paths has to exist. Dot segments are refused
  // without being resolved: "/mnt/drive/../../etc" is Unnormalized and not Reserved. A trailing
  // slash adds no depth, so "/home/ann/" is judged like "/home/ann", while one real level below it
  // is Ok.
  const std::pair<const char*, V> cases[] = {
      {"", V::NotAbsolute},
      {"backups/x", V::NotAbsolute},
      {"/", V::TooShallow},
      {"//", V::TooShallow},
      {"/etc/backup", V::Reserved},
      {"/usr/local/share/b", V::Reserved},
      {"/lib64/x", V::Reserved},
      {"/var/backups", V::Reserved},
      {"/home", V::Reserved},
      {"/home/ann", V::Reserved},
      {"/home/ann/", V::Reserved},
      {"/home/ann/Backups", V::Ok},
      {"/srv/people/ann", V::Reserved},  // the user's own home, wherever it lies
      {"/srv/people/ann/", V::Reserved},
      {"/srv/people/ann/b", V::Ok},
      {"/mnt/drive/../../etc", V::Unnormalized},
      {"/mnt/drive/./b", V::Unnormalized},
      {"/mnt/drive/..", V::Unnormalized},  // even where it would resolve somewhere harmless
      {"/mnt/drive/b", V::Ok},
      {"/library/b", V::Reserved},  // "lib*" is matched as the system's folders are
  };
  for (const auto& [path, verdict] : cases)
    EXPECT_EQ(unsafe_destination_verdict(path, profile), verdict) << path;
}

TEST(SamePathText, IgnoresSeparatorsCaseAndTrailingSlashes) {
  // Backslashes count as slashes, letters are compared without case and the last separator is
  // dropped, which turns both texts into "d:/backup". The second pair shows that a common
  // beginning is not enough.
  EXPECT_TRUE(same_path_text("D:\\Backup\\", "d:/backup"));
  EXPECT_FALSE(same_path_text("/mnt/a", "/mnt/ab"));
}

class SharingTest : public store::testing::TempDirTest {};

TEST_F(SharingTest, FindsAnotherJobByCanonicalFolderOrText) {
  auto folder = dir() / "backup";
  std::filesystem::create_directories(folder);
  // The link gives the same folder a second path whose text differs, so the match has to come from
  // resolving it.
  std::filesystem::create_directory_symlink(folder, dir() / "link");
  settings::BackupJob self, blank, linked;
  self.id = "1";
  self.destination_path = folder.string();
  blank.id = "2";
  blank.name = "blank";
  blank.destination_path = "  ";
  linked.id = "3";
  linked.name = "through a link";
  linked.destination_path = (dir() / "link").string() + "/";
  std::vector<settings::BackupJob> jobs{self, blank, linked};
  // The id "1" keeps the asking job from matching itself, and a destination of blanks matches
  // nothing. The answer is the other job's name, not its id.
  EXPECT_EQ(find_job_sharing_destination(jobs, "1", folder), "through a link");
  // Without the linked job just the asking job and the blank one remain, and neither may be
  // reported.
  jobs.pop_back();
  EXPECT_EQ(find_job_sharing_destination(jobs, "1", folder), std::nullopt);
}

TEST(StoredUnderOtherNames, OnlyForTransformedCopiesWithoutStoredNames) {
  store::ManifestEntries entries;
  entries["a"].stored = "a.zst";
  // Indexing alone creates the entry, here without a stored name. That one entry is enough for a
  // true answer when either flag is set.
  entries["b"];
  EXPECT_TRUE(stored_under_other_names(entries, true, false));
  EXPECT_TRUE(stored_under_other_names(entries, false, true));
  EXPECT_FALSE(stored_under_other_names(entries, false, false));
  // What remains has its stored name on record, so even both flags together give false.
  entries.erase("b");
  EXPECT_FALSE(stored_under_other_names(entries, true, true));
}

// A backup folder inside the test's folder, beside an "outside" folder that must never be
// touched.
class DeletionTest : public store::testing::TempDirTest {
 protected:
  std::filesystem::path backup() const { return dir() / "backup"; }
  std::filesystem::path outside() const { return dir() / "outside"; }

  void SetUp() override {
    TempDirTest::SetUp();
    store::testing::write_file(outside() / "precious.txt", "keep me");
    // Present in every deletion test, so that each can tell whether the key file was removed or
    // kept.
    store::testing::write_file(backup() / ".tuckvault-key.json", "{}");
  }
  // Files of the record, each written into the backup folder under its name.
  void record(const std::vector<std::string>& names, bool write_files = true) {
    store::ManifestEntries entries;
    for (const auto& name : names) {
      entries[name].size = 1;
      if (write_files) store::testing::write_file(backup() / name, "copy");
    }
    ASSERT_TRUE(backup::write_backup_manifest(backup(), entries, backup::CopySettings{}));
  }
  DeletionReport run() { return delete_backup_files_in_destination(backup(), nullptr); }
  // Reads the content and does not merely look for the name, so an emptied file is noticed as
  // well.
  bool outside_intact() const {
    return store::testing::read_file(outside() / "precious.txt") == "keep me";
  }
};

TEST_F(DeletionTest, RemovesWhatTheRecordNamesAndTheKeyFileLast) {
  record({"a.txt", "docs/deep/b.txt"});
  // Neither this blob nor the old version is named in the record. They go with the folders that
  // hold them and are reported by their own flags, which is why the deleted count stays at 2.
  store::testing::write_file(backup() / ".tuckvault" / "blobs" / "ab" / std::string(64, 'a'), "x");
  store::testing::write_file(backup() / ".versions" / "old.txt", "x");
  DeletionReport report = run();
  EXPECT_EQ(report.outcome, DeletionOutcome::deleted);
  EXPECT_EQ(report.deleted, 2u);
  EXPECT_TRUE(report.store_removed);
  EXPECT_TRUE(report.versions_removed);
  EXPECT_TRUE(report.encryption_key_removed);
  EXPECT_FALSE(report.encryption_key_file_left);
  EXPECT_TRUE(std::filesystem::is_empty(backup()));  // emptied folders went too
  EXPECT_TRUE(outside_intact());

  // A second call finds no record.
  EXPECT_EQ(run().outcome, DeletionOutcome::no_manifest);
}

TEST_F(DeletionTest, EntriesThatLeadOutsideAreRefusedAndTheKeyFileStays) {
  // A record entry that climbs out, one through a link planted in place of a folder, and one
  // naming a folder.
  std::filesystem::create_directories(backup() / "d");
  // The text "linked/precious.txt" looks harmless. It leads outside only once the link is
  // followed.
  std::filesystem::create_directory_symlink(outside(), backup() / "linked");
  store::ManifestEntries entries;
  for (const char* name : {"../outside/precious.txt", "linked/precious.txt", "gone.txt", "d"})
    entries[name].size = 1;
  ASSERT_TRUE(backup::write_backup_manifest(backup(), entries, backup::CopySettings{}));

  DeletionReport report = run();
  EXPECT_EQ(report.outcome, DeletionOutcome::deleted);
  // The four entries split into three refused (the climbing one, the one through the link, the
  // folder) and one whose file is gone. A missing file is not an error.
  EXPECT_EQ(report.rejected, 3u);
  EXPECT_EQ(report.already_gone, 1u);
  EXPECT_EQ(report.deleted, 0u);
  EXPECT_TRUE(outside_intact());
  EXPECT_TRUE(std::filesystem::is_symlink(backup() / "linked"));
  // The empty folder "d" is not counted.
  EXPECT_EQ(report.left_behind, 1u);  // the link is counted, never followed
  EXPECT_TRUE(report.encryption_key_file_left);
  EXPECT_FALSE(report.encryption_key_removed);
  EXPECT_TRUE(std::filesystem::exists(backup() / ".tuckvault-key.json"));
}

TEST_F(DeletionTest, AFileTheRecordDoesNotNameKeepsTheKeyFile) {
  record({"a.txt"});
  // A single unrecorded file is enough to keep the key file, even though everything in the record
  // was deleted. Its folder stays with it.
  store::testing::write_file(backup() / "mine" / "notes.txt", "not a backup copy");
  DeletionReport report = run();
  EXPECT_EQ(report.deleted, 1u);
  EXPECT_EQ(report.left_behind, 1u);
  EXPECT_TRUE(report.encryption_key_file_left);
  EXPECT_TRUE(std::filesystem::exists(backup() / "mine" / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(backup() / ".tuckvault-key.json"));
}

TEST_F(DeletionTest, RefusalsDeleteNothing) {
  record({"a.txt"});
  // The path itself lies in the test's folder, so the refusal depends on resolving the link before
  // judging.
  std::filesystem::create_directory_symlink("/etc", dir() / "to-etc");
  EXPECT_EQ(delete_backup_files_in_destination(dir() / "to-etc", nullptr).outcome,
            DeletionOutcome::unsafe_destination);
  EXPECT_EQ(delete_backup_files_in_destination(dir() / "none", nullptr).outcome,
            DeletionOutcome::destination_missing);
  // An empty path has its own outcome and is not reported as a missing folder.
  EXPECT_EQ(delete_backup_files_in_destination({}, nullptr).outcome,
            DeletionOutcome::no_destination);
  // Marks the folder as add-only while the record written above is still there. The refusal has to
  // come before that record is used, or "a.txt" would be deleted.
  store::testing::write_file(backup() / ".tuckvault" / "store.json",
                             R"({"format":1,"createdAt":"2025-01-01T00:00:00Z","layout":"log"})");
  EXPECT_EQ(run().outcome, DeletionOutcome::add_only_folder);
  EXPECT_TRUE(std::filesystem::exists(backup() / "a.txt"));
}

TEST(SerializeDeletionReport, WritesEveryFieldInOrder) {
  DeletionReport report;
  // Two fields are set and the rest keep their defaults, yet all fifteen keys must appear. An
  // unset destination is written as null and not left out.
  report.outcome = DeletionOutcome::shared_destination;
  report.shared_with = "Photos";
  auto text = serialize_deletion_report(report);
  // The ordered variant keeps the keys as they stand in the text. The default json type would sort
  // them and hide a changed order.
  auto value = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "destination", "deleted", "alreadyGone",
                                            "rejected", "errors", "leftBehind",
                                            "leftBehindUncertain", "encryptionKeyFileLeft",
                                            "encryptionKeyRemoved", "sharedWith", "versionsRemoved",
                                            "storeRemoved", "storeLeft", "errorMessages"}));
  EXPECT_EQ(value["outcome"], "sharedDestination");
  EXPECT_TRUE(value["destination"].is_null());
  EXPECT_EQ(value["sharedWith"], "Photos");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
