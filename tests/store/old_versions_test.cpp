/*
 * These tests follow an old version folder through its life: files are imported into the new
 * store, a survey reports what removal would free, and the removal either deletes the folder or
 * refuses with a reason. Survey and removal read the same record of imported versions, so each
 * test checks that they agree. Removal goes ahead after a completed import whose record can be
 * read, whose blobs are present and which covers the files in the folder. The refusal tests also
 * check that the old files are still there.
 */
#include "store/old_versions.hpp"

#include <gtest/gtest.h>

#include "store/fixtures.hpp"
#include "store/hashing.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::key_of;
using testing::write_file;

// The moment handed to each import, 2024-05-01T10:00:00Z, fixed so that results do not depend on
// the clock.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'714'557'600));
constexpr std::string_view kNotYet =
    "This backup's older version history has not been brought into the new store yet, so "
    "removing the old folder would lose it. It is imported a little at a time by each backup; "
    "try again once that has finished.";

class OldVersions : public testing::TempDirTest {
 protected:
  fs::path old_dir() const { return dir() / ".versions"; }
  void old_file(const std::string& rel, std::string_view content) {
    write_file(old_dir() / rel, content);
  }
  // A failed ASSERT in this helper returns from the helper alone; the calling test is marked as
  // failed but carries on.
  void import_all(const crypto::Key32* key = nullptr) {
    ASSERT_TRUE(import_old_versions(dir(), "job", "run", kNow, key, {}));
    ASSERT_TRUE(import_is_complete(dir()));
  }
};

TEST_F(OldVersions, NothingThereIsNothingToOffer) {
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{false, 0, 0, 0, 0, 0}));
  EXPECT_EQ(remove_old_versions_folder(dir(), nullptr).error().text(), kNotYet);
  EXPECT_TRUE(imported_version_blobs(dir(), nullptr).value().empty());
}

TEST_F(OldVersions, AnImportInProgressIsNotOfferedNorRemoved) {
  old_file("a.2021-01-01_000000", "aa");
  old_file("b.2021-01-01_000000", "bb");
  ImportBudget budget;
  // One byte is less than the first file's two, yet that file is still taken in: the budget stops
  // the import after a file has gone over it, so even a tiny budget makes progress.
  budget.max_bytes = 1;
  ASSERT_EQ(import_old_versions(dir(), "job", "run", kNow, nullptr, {}, budget)->stopped,
            ImportStop::budget);
  // Two files of two bytes give 2 and 4. The last figure counts files not known to be covered, and
  // it stays at 2 while the import is unfinished, although one version is already recorded.
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{false, 2, 4, 0, 0, 2}));
  EXPECT_EQ(remove_old_versions_folder(dir(), nullptr).error().text(), kNotYet);
  // The slice's versions are named already, so the sweep keeps their blobs.
  EXPECT_EQ(imported_version_blobs(dir(), nullptr).value(),
            BlobNames{hash_file(old_dir() / "a.2021-01-01_000000")->hash});
  EXPECT_TRUE(fs::exists(old_dir()));
}

TEST_F(OldVersions, ACompleteImportIsOfferedAndRemovedOnce) {
  old_file("docs/a.txt.2021-01-01_000000", "one");
  old_file("docs/b.txt.2021-01-01_000000", "one");  // same content: one blob, two versions
  old_file("no-stamp.txt", "four");
  // The import completes even though no-stamp.txt has no time stamp in its name and is left out,
  // so completeness alone does not permit removal.
  import_all();
  write_file(old_dir() / staged_name_of(0x0123456789abcdef), "staged!");  // counted, needs no cover
  fs::create_symlink("docs", old_dir() / "link");                 // a link is not a file
  // A file the import never took in lives in the old folder only, so it holds the removal back.
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{false, 4, 17, 0, 0, 1}));
  EXPECT_EQ(remove_old_versions_folder(dir(), nullptr).error().text(),
            "1 of the files in the old version folder were never brought into the new store, so "
            "removing the old folder would lose them for good. Nothing was removed.");
  EXPECT_TRUE(fs::exists(old_dir() / "no-stamp.txt"));
  fs::remove(old_dir() / "no-stamp.txt");
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{true, 3, 13, 0, 0, 0}));

  auto removed = remove_old_versions_folder(dir(), nullptr);
  ASSERT_TRUE(removed) << removed.error().text();
  // The figures describe the old folder and not the blobs: the two copies of "one" count
  // separately, so 3 + 3 + 7 gives 13 bytes.
  EXPECT_EQ(*removed, (ReclaimedVersions{3, 13}));
  EXPECT_FALSE(fs::exists(old_dir()));
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{false, 0, 0, 0, 0, 0}));
  // The import is still recorded as complete, so the answer is now that the folder is gone, not
  // that the import is unfinished.
  EXPECT_EQ(remove_old_versions_folder(dir(), nullptr).error().text(),
            "There is no old version folder in this backup to remove.");
  // The record and its blobs stay, and stay named.
  EXPECT_EQ(imported_version_blobs(dir(), nullptr).value().size(), 1u);
}

TEST_F(OldVersions, AMissingBlobHoldsTheRemovalBack) {
  old_file("a.2021-01-01_000000", "same");
  old_file("b.2021-01-01_000000", "same");
  old_file("c.2021-01-01_000000", "other");
  import_all();
  std::string hash = hash_file(old_dir() / "a.2021-01-01_000000")->hash;
  // The files a and b share this blob, so its loss leaves two recorded versions without content,
  // but the survey below counts it once. The sizes are 4 + 4 + 5 = 13.
  fs::remove(*blob_path(dir(), hash));
  EXPECT_TRUE(is_blob_missing(dir(), hash));
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{false, 3, 13, 1, 0, 0}));
  EXPECT_EQ(remove_old_versions_folder(dir(), nullptr).error().text(),
            "1 of the imported versions are recorded but are not in this backup folder any more, "
            "so removing the old folder would lose them for good. Nothing was removed.");
  EXPECT_TRUE(fs::exists(old_dir() / "a.2021-01-01_000000"));
}

TEST_F(OldVersions, ARecordThatDoesNotReadHoldsTheRemovalBack) {
  old_file("a.2021-01-01_000000", "a");
  crypto::Key32 key = key_of(6);
  import_all(&key);
  EXPECT_TRUE(survey_old_versions(dir(), &key).available);
  // Sealed and no key: locked.
  EXPECT_EQ(survey_old_versions(dir(), nullptr), (ReclaimOffer{false, 1, 1, 0, 0, 1}));
  EXPECT_EQ(imported_version_blobs(dir(), nullptr).error(), imported_versions_path(dir()));
  auto locked = remove_old_versions_folder(dir(), nullptr);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(),
            "The record of the versions brought in from the old folder could not be read, so "
            "TuckVault cannot tell whether removing the old folder would lose any of them. " +
                imported_versions_path(dir()).string() +
                " is encrypted and TuckVault is not holding the key for this backup folder in "
                "this session. Unlock this backup and try again. Nothing was removed.");
  // Damaged.
  write_file(imported_versions_path(dir()), "not zstd");
  auto damaged = remove_old_versions_folder(dir(), &key);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find(" is not readable: "), std::string::npos);
  EXPECT_TRUE(damaged.error().text().ends_with(" Nothing was removed."));
  EXPECT_TRUE(fs::exists(old_dir() / "a.2021-01-01_000000"));
}

TEST(BlobSelections, MarkedAndMissingBlobs) {
  BlobNames snapshots{"a"}, imports{"b"};
  EXPECT_FALSE(is_unmarked_blob_name("a", snapshots, imports));
  EXPECT_FALSE(is_unmarked_blob_name("b", snapshots, imports));
  EXPECT_TRUE(is_unmarked_blob_name("c", snapshots, imports));
  // With nothing on disk in either case, a 63-character name is not a blob name and so is not
  // reported missing, while a 64-character one is.
  EXPECT_FALSE(is_blob_missing("/nonexistent", std::string(63, 'a')));
  EXPECT_TRUE(is_blob_missing("/nonexistent", std::string(64, 'a')));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
