#include "restore/restore_one.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "restore/backup_folder.hpp"
#include "restore/restore_points.hpp"
#include "store/store.hpp"

namespace tuckvault::restore {
namespace {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::blake3_of;
using testing::read_file;
using testing::write_bytes;

const RestoreKey kNoKey{nullptr, "The key is not unlocked."};

TEST(RestoreLatestFile, PlainFileReportsSizeAgainstTheRecord) {
  BackupFolder b;
  b.add("docs/a.txt", "hello");
  b.entries["docs/a.txt"].size = 99;  // the record disagrees: still written, flagged false
  b.add("docs/b.txt", "right size");
  b.write_record();
  const fs::path out = b.root / "out" / "deep" / "a.txt";
  auto a = restore_latest_file(b.folder, "docs/a.txt", out, kNoKey);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(read_file(out), "hello");
  EXPECT_EQ(a->bytes, 5u);
  EXPECT_EQ(a->matches_recorded_size, false);
  auto ok = restore_latest_file(b.folder, "docs/b.txt", b.root / "out" / "b.txt", kNoKey);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->matches_recorded_size, true);

  // A name the record does not know is taken as the name on the drive.
  write_bytes(b.folder / "typed.txt", "typed");
  auto typed = restore_latest_file(b.folder, "typed.txt", b.root / "out" / "t.txt", kNoKey);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->matches_recorded_size, std::nullopt);
}

TEST(RestoreLatestFile, RefusalsWriteNothing) {
  BackupFolder b;
  b.add("a.txt", "content");
  b.add("locked.txt", "TKVE-not-really", "locked.txt.enc");
  b.entries["locked.txt"].enc = std::string(32, 'a');
  b.write_record();
  const fs::path out = b.root / "out" / "x.txt";
  const struct {
    std::string path;
    fs::path dest;
    std::string starts;
  } cases[] = {
      {"a.txt", b.folder / "a.txt", "That is the backup's own copy"},
      {"a.txt", b.folder / "sub" / "x.txt", "That is inside this backup"},
      {".backup-manifest.json", out, "That file is one of TuckVault's own record files"},
      {".tuckvault/store.json", out, "That file is one of TuckVault's own record files"},
      {"../escape.txt", out, "TuckVault will not follow \"../escape.txt\""},
      {"gone.txt", out, "This backup does not hold a copy of that file any more."},
      {"locked.txt", out,
       "This backup holds 1 encrypted file, and TuckVault could not get the key that opens it. "
       "Nothing was restored, so nothing in your folder has been changed. The key is not "
       "unlocked."},
  };
  for (const auto& c : cases) {
    auto r = restore_latest_file(b.folder, c.path, c.dest, kNoKey);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.path << ": " << r.error();
  }
  EXPECT_FALSE(fs::exists(b.root / "out"));
  EXPECT_EQ(read_file(b.folder / "a.txt"), "content");
  auto missing = restore_latest_file(b.root / "nowhere", "a.txt", out, kNoKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Backup folder not found: " + (b.root / "nowhere").string() +
                                 "\n\nMake sure the backup drive is connected.");
}

store::SnapshotEntry entry_for(std::string_view content, std::string stored) {
  store::SnapshotEntry e;
  e.blob = blake3_of(content);
  e.stored = std::move(stored);
  e.size = content.size();
  return e;
}

TEST(RestoreFileAtPoint, FindsTheBlobOrAnUnchangedCopyElseRefuses) {
  BackupFolder b;
  store::Snapshot snap;
  snap.taken_at = "2024-01-31T14:25:01+01:00";
  // In the store as a blob; the copy at its name has moved on.
  snap.files["old.txt"] = entry_for("old content", "old.txt");
  write_bytes(*store::blob_path(b.folder, *snap.files["old.txt"].blob), "old content");
  write_bytes(b.folder / "old.txt", "newer content");
  // Never moved into the store: the copy still has the recorded hash.
  snap.files["same.txt"] = entry_for("unchanged", "same.txt");
  write_bytes(b.folder / "same.txt", "unchanged");
  // Neither: the copy changed and no blob was kept.
  snap.files["lost.txt"] = entry_for("was this", "lost.txt");
  write_bytes(b.folder / "lost.txt", "is now that");
  snap.files["twice.txt"] = entry_for("x", "twice.txt");
  snap.files["twice.txt"].blob.reset();

  auto old = restore_file_at_point(b.folder, snap, "old.txt", b.root / "out" / "old.txt", kNoKey);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(read_file(b.root / "out" / "old.txt"), "old content");
  EXPECT_EQ(old->matches_recorded_size, true);
  auto same =
      restore_file_at_point(b.folder, snap, "same.txt", b.root / "out" / "same.txt", kNoKey);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(read_file(b.root / "out" / "same.txt"), "unchanged");

  const fs::path kept = b.root / "out" / "lost.txt";
  write_bytes(kept, "the user's own");
  auto lost = restore_file_at_point(b.folder, snap, "lost.txt", kept, kNoKey);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("This version of the file is not on the drive any more."));
  EXPECT_EQ(read_file(kept), "the user's own");
  auto twice = restore_file_at_point(b.folder, snap, "twice.txt", kept, kNoKey);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("This backup's record cannot say which copy"));
  auto none = restore_file_at_point(b.folder, snap, "nope.txt", kept, kNoKey);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "This point in time has no record of \"nope.txt\". Nothing was written.");
}

TEST(IsOwnRecordName, OwnNamesAtTheirDepths) {
  for (auto own :
       {".backup-manifest.json", "a/.backup-manifest.json", ".tuckvault_canary",
        "x/.versions/a.txt", ".tuckvault/index", ".tuckvault-key.json", "a\\.backup-manifest.json"})
    EXPECT_TRUE(is_own_record_name(own)) << own;
  for (auto user : {"sub/.tuckvault-key.json", "sub/.tuckvault/x", "notes.txt"})
    EXPECT_FALSE(is_own_record_name(user)) << user;
}

}  // namespace
}  // namespace tuckvault::restore
