#include "store/blobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "fakes/faulty_storage.hpp"
#include "store/fixtures.hpp"
#include "store/hashing.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// BLAKE3 of no input and of "abc", from the algorithm's published test vectors.
constexpr const char* kEmptyHash =
    "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
constexpr const char* kAbcHash = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

class Blobs : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    backup = dir() / "backup";
    fs::create_directories(backup);
  }
  fs::path source(std::string_view name, std::string_view content) {
    write_file(dir() / "src" / name, content);
    return dir() / "src" / name;
  }
  StoredBlob stored(const fs::path& file) {
    auto r = store_blob(file, backup, false);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r.value().value();
  }
  fs::path backup;
};

TEST_F(Blobs, StoresAFileUnderTheHashOfItsBytes) {
  for (auto [content, hash] : {std::pair{"abc", kAbcHash}, std::pair{"", kEmptyHash}}) {
    StoredBlob blob = stored(source("f", content));
    EXPECT_EQ(blob.hash, hash);
    EXPECT_EQ(blob.size, std::string_view(content).size());
    EXPECT_TRUE(blob.written);
    EXPECT_FALSE(blob.replaced);
    EXPECT_EQ(read_file(*blob_path(backup, hash)), content);
  }
  EXPECT_TRUE(names_in(blob_intake_dir(backup)).empty());
}

TEST_F(Blobs, LargeFilesHashTheSameAsInOneCall) {
  std::string content(3 * kHashReadSize + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  Blake3 whole;
  whole.update(content);
  StoredBlob blob = stored(source("big", content));
  EXPECT_EQ(blob.hash, whole.hex());
  EXPECT_EQ(blob.size, content.size());
  EXPECT_EQ(read_file(*blob_path(backup, blob.hash)), content);
}

TEST_F(Blobs, AVanishedFileStoresNothingAndMakesNoFolder) {
  auto r = store_blob(dir() / "src" / "gone", backup, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(backup / ".tuckvault"));
}

// Only "not found" means the file went away. Everything else that keeps its content from being
// read is an error that names the file, never a silent "nothing stored".
TEST_F(Blobs, AFileThatCannotBeReadIsAnErrorThatNamesIt) {
  fs::create_directories(dir() / "src" / "folder");
  fs::create_symlink("loop", dir() / "src" / "loop");
  write_file(dir() / "src" / "plain", "x");
  const fs::path cases[] = {
      dir() / "src" / "folder",            // a folder in the file's place
      dir() / "src" / "loop",              // a link to itself
      dir() / "src" / "plain" / "inside",  // a file where a folder should be
  };
  for (const fs::path& file : cases) {
    auto r = store_blob(file, backup, false);
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_TRUE(r.error().text().starts_with("Could not read " + file.string() + ": "))
        << r.error().text();
  }
  EXPECT_TRUE(names_in(blob_intake_dir(backup)).empty());
}

// A blob the drive would not take (a write refused, or a flush that failed) is an error of the
// store, and nothing stands at the blob's path for a record to name.
TEST_F(Blobs, AWriteOrFlushTheDriveRefusesIsAnErrorAndPlacesNoBlob) {
  using Op = util::StorageFaults::Op;
  const fs::path file = source("f", "abc");
  for (auto [op, err] : {std::pair{Op::write, ENOSPC}, {Op::sync, EIO}}) {
    tuckvault::testing::FaultyStorage storage;
    storage.fail(op, err);
    auto r = store_blob(file, backup, /*sync=*/true);
    ASSERT_FALSE(r) << err;
    EXPECT_NE(r.error().text().find(util::os_error_text(err)), std::string::npos)
        << r.error().text();
    EXPECT_FALSE(fs::exists(*blob_path(backup, kAbcHash))) << err;
  }
}

// A copy is kept as a blob without its bytes being written again: by a second name, or where the
// filesystem has no hard links by its own name moved. What already stands at the blob's name
// counts only when it holds the bytes that name says; a file of that length holding other bytes
// (what a drive that lost a write leaves) makes way for the copy. A link or rename carried out
// and still answered with an error (as network and FUSE filesystems may) is one made. Only a
// store on another filesystem has the bytes written, and they last once the call returns.
TEST_F(Blobs, ACopyIsKeptUnderItsHashWithoutItsBytesBeingWrittenAgain) {
  using Op = util::StorageFaults::Op;
  struct Case {
    const char* name;
    std::optional<std::string> standing;  // at the blob's name beforehand
    bool hard_links;
    int made_yet_failed;  // the error a link or rename answers with once made
    int refused;          // the error a link answers with, unmade
    KeptBy by;
    bool replaced;
  };
  const Case cases[] = {
      {"nothing there", std::nullopt, true, 0, 0, KeptBy::link, false},
      {"the same bytes", "abc", true, 0, 0, KeptBy::present, false},
      {"bytes of that length lost", std::string(3, '\0'), true, 0, 0, KeptBy::link, true},
      {"no hard links", std::nullopt, false, 0, EPERM, KeptBy::move, false},
      {"a link made yet failed", std::nullopt, true, EIO, 0, KeptBy::link, false},
      {"a rename made yet failed", std::nullopt, false, EIO, EPERM, KeptBy::move, false},
      {"another filesystem", std::nullopt, true, 0, EXDEV, KeptBy::written, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(backup);
    const fs::path copy = backup / "a.txt";
    write_file(copy, "abc");
    const fs::path blob = *blob_path(backup, kAbcHash);
    if (c.standing) write_file(blob, *c.standing);
    tuckvault::testing::FaultyStorage storage;
    if (c.by != KeptBy::written) storage.fail(Op::write, EIO, 1000);
    if (c.refused) storage.fail(Op::link, c.refused);
    if (c.made_yet_failed)
      storage.fail_after_making(c.hard_links ? Op::link : Op::rename, c.made_yet_failed);
    auto kept = keep_copy_as_blob(copy, backup);
    ASSERT_TRUE(kept) << c.name << ": " << kept.error().text();
    EXPECT_EQ(kept->by, c.by) << c.name;
    EXPECT_EQ(kept->blob.hash, kAbcHash) << c.name;
    EXPECT_EQ(kept->blob.replaced, c.replaced) << c.name;
    EXPECT_EQ(read_file(blob), "abc") << c.name;
    if (c.by == KeptBy::written) EXPECT_EQ(storage.lasting(blob), "abc") << c.name;
    EXPECT_EQ(fs::exists(copy), c.by != KeptBy::move) << c.name;
  }
}

TEST_F(Blobs, AnEqualBlobIsRecognisedByNameAndLengthAndLeftAlone) {
  fs::path file = source("f", "same bytes");
  StoredBlob first = stored(file);
  fs::path blob = *blob_path(backup, first.hash);
  struct stat before, after;
  ASSERT_EQ(::stat(blob.c_str(), &before), 0);
  StoredBlob second = stored(file);
  ASSERT_EQ(::stat(blob.c_str(), &after), 0);
  EXPECT_EQ(second.hash, first.hash);
  EXPECT_FALSE(second.written);
  EXPECT_FALSE(second.replaced);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(names_in(blob_intake_dir(backup)).empty());
}

TEST_F(Blobs, ABlobOfAnotherLengthIsReplaced) {
  fs::path file = source("f", "the whole content");
  fs::path blob = *blob_path(backup, hash_file(file)->hash);
  write_file(blob, "the wh");  // cut short by a crash
  StoredBlob again = stored(file);
  EXPECT_TRUE(again.written);
  EXPECT_TRUE(again.replaced);
  EXPECT_EQ(read_file(blob), "the whole content");
}

// A folder at the blob's path is no blob, even when its reported size equals the content's.
TEST_F(Blobs, AFolderInTheBlobsPlaceIsNotTakenForTheBlob) {
  fs::create_directories(dir() / "probe");
  struct stat dir_stat;
  ASSERT_EQ(::stat((dir() / "probe").c_str(), &dir_stat), 0);
  fs::path file = source("f", std::string(static_cast<std::size_t>(dir_stat.st_size), 'd'));
  fs::path blob = *blob_path(backup, hash_file(file)->hash);
  fs::create_directories(blob / "in-the-way");
  auto r = store_blob(file, backup, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("could not move the finished copy into place at " +
                                           blob.string()));
}

TEST_F(Blobs, StagedCopiesAreStoredOnlyFromInsideTheBlobFolder) {
  fs::create_directories(blob_intake_dir(backup));
  auto inside = create_staged_copy(blob_intake_dir(backup) / "pending");
  write_file(inside->temp(), "abc");
  auto blob = store_staged_as_blob(std::move(*inside), backup, true);
  ASSERT_TRUE(blob.has_value()) << blob.error().text();
  EXPECT_EQ(blob->hash, kAbcHash);
  EXPECT_EQ(read_file(*blob_path(backup, kAbcHash)), "abc");
  EXPECT_TRUE(names_in(blob_intake_dir(backup)).empty());

  auto outside = create_staged_copy(backup / "pending");
  fs::path temp = outside->temp();
  write_file(temp, "another");
  auto refused = store_staged_as_blob(std::move(*outside), backup, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find(" cannot be committed to "), std::string::npos);
  EXPECT_NE(refused.error().text().find(": both have to be inside " + blobs_dir(backup).string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Blobs, IntakeSweepRemovesDayOldStagedCopiesOnly) {
  fs::path intake = blob_intake_dir(backup);
  write_file(intake / staged_name_of(0xaa), "left by a crash");
  write_file(intake / "notes.txt", "not ours");
  EXPECT_EQ(sweep_blob_intake(backup, Clock::now()), 0u);  // still young
  EXPECT_EQ(sweep_blob_intake(backup, Clock::now() + std::chrono::hours(25)), 1u);
  EXPECT_EQ(names_in(intake), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(sweep_blob_intake(dir() / "no-backup-here", Clock::now()), 0u);
}

TEST_F(Blobs, MeasureCountsOnlyBlobShapedPlainFiles) {
  StoredBlob a = stored(source("a", "first"));
  StoredBlob b = stored(source("b", "second!"));
  std::string upper = a.hash;
  upper[10] = 'A';
  fs::path blobs = blobs_dir(backup);
  write_file(blob_intake_dir(backup) / std::string(64, 'c'), "1234");  // counted
  write_file(blobs / a.hash.substr(0, 2) / upper, "not counted");      // upper case
  fs::create_directories(blobs / "ee" / std::string(64, 'e'));         // a folder
  write_file(blob_intake_dir(backup) / staged_name_of(1), "staged");
  write_file(blobs / std::string(64, 'd'), "directly in the blob folder");
  fs::create_symlink(*blob_path(backup, a.hash), blobs / "ee" / std::string(64, 'f'));
  StoreSize size = measure(backup);
  EXPECT_EQ(size.blobs, 3u);
  EXPECT_EQ(size.bytes, a.size + b.size + 4);
  EXPECT_EQ(measure(dir() / "nothing").blobs, 0u);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
