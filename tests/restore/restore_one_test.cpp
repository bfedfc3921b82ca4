/*
 * Checks restoring a single file, either from the backup as it stands or from a point in time. A
 * test lays out a folder with a record or with snapshots, optionally damages it or plants links,
 * and asks for one path at one destination. The answer is a result with size and form, or a
 * sentence saying why nothing was written. In an ordinary folder the record leads to the copy; in
 * an add-only one the job's newest snapshot leads to a blob. Records and snapshots must be filled
 * in before they are written, since the restore reads them from disk.
 */
#include "restore/restore_one.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "restore/backup_folder.hpp"
#include "restore/restore_points.hpp"
#include "store/store.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::blake3_of;
using testing::read_file;
using testing::write_bytes;
using testing::zstd_of;

// No key, with the reason in words. Refusals for encrypted files end with that sentence, which the
// expected texts below include.
const RestoreKey kNoKey{nullptr, "The key is not unlocked."};
constexpr std::string_view kJob = "job-1";

TEST(RestoreLatestFile, PlainFileReportsSizeAgainstTheRecord) {
  BackupFolder b;
  b.add("docs/a.txt", "hello");
  // Changed before write_record puts the entries on disk. A later change would not reach the
  // restore.
  b.entries["docs/a.txt"].size = 99;  // the record disagrees: still written, flagged false
  b.add("docs/b.txt", "right size");
  b.write_record();
  // Neither folder exists yet, so the restore has to create both.
  const fs::path out = b.root / "out" / "deep" / "a.txt";
  auto a = restore_latest_file(b.folder, kJob, "docs/a.txt", out, kNoKey);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(read_file(out), "hello");
  EXPECT_EQ(a->bytes, 5u);
  // The field has three states: true, false, and empty when there is no recorded size. Comparing
  // with false tells "differs" from "unknown", which a plain truth check on an optional would not
  // do.
  EXPECT_EQ(a->matches_recorded_size, false);
  auto ok = restore_latest_file(b.folder, kJob, "docs/b.txt", b.root / "out" / "b.txt", kNoKey);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->matches_recorded_size, true);

  // A name the record does not know is taken as the name on the drive.
  write_bytes(b.folder / "typed.txt", "typed");
  auto typed = restore_latest_file(b.folder, kJob, "typed.txt", b.root / "out" / "t.txt", kNoKey);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->matches_recorded_size, std::nullopt);
}

TEST(RestoreLatestFile, RefusalsWriteNothing) {
  BackupFolder b;
  b.add("a.txt", "content");
  // The bytes are not a real sealed file. The refusal must come from the missing key before
  // anything tries to open them.
  b.add("locked.txt", "TKVE-not-really", "locked.txt.enc");
  b.entries["locked.txt"].enc = std::string(32, 'a');
  b.write_record();
  const fs::path out = b.root / "out" / "x.txt";
  // The first two cases name destinations within the backup: the copy itself and a new file beside
  // it. The others use an outside destination and fail because of the requested name or the
  // missing key.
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
    auto r = restore_latest_file(b.folder, kJob, c.path, c.dest, kNoKey);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.path << ": " << r.error();
  }
  // Not even the destination's folder was made, so these refusals come before any folder is
  // created.
  EXPECT_FALSE(fs::exists(b.root / "out"));
  EXPECT_EQ(read_file(b.folder / "a.txt"), "content");
  auto missing = restore_latest_file(b.root / "nowhere", kJob, "a.txt", out, kNoKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Backup folder not found: " + (b.root / "nowhere").string() +
                                 "\n\nMake sure the backup drive is connected.");
}

// Fits copies stored as they are, where the hash of the stored bytes and the hash of the content
// are the same.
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
  // The blob's place is derived from the recorded hash, so the file has to be written at the path
  // computed from that same hash.
  write_bytes(*store::blob_path(b.folder, *snap.files["old.txt"].blob), "old content");
  write_bytes(b.folder / "old.txt", "newer content");
  // Never moved into the store: the copy still has the recorded hash.
  snap.files["same.txt"] = entry_for("unchanged", "same.txt");
  // No blob is written for this one. The copy under its name is accepted because its hash equals
  // the recorded one.
  write_bytes(b.folder / "same.txt", "unchanged");
  // Neither: the copy changed and no blob was kept.
  snap.files["lost.txt"] = entry_for("was this", "lost.txt");
  write_bytes(b.folder / "lost.txt", "is now that");
  snap.files["twice.txt"] = entry_for("x", "twice.txt");
  // Without a hash there is neither a blob to look up nor a way to check the named copy, so the
  // restore cannot choose.
  snap.files["twice.txt"].blob.reset();

  // The blob wins over the file of the same name, which by now holds "newer content". The 11 bytes
  // of "old content" also agree with the recorded size.
  auto old = restore_file_at_point(b.folder, snap, "old.txt", b.root / "out" / "old.txt", kNoKey);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(read_file(b.root / "out" / "old.txt"), "old content");
  EXPECT_EQ(old->matches_recorded_size, true);
  auto same =
      restore_file_at_point(b.folder, snap, "same.txt", b.root / "out" / "same.txt", kNoKey);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(read_file(b.root / "out" / "same.txt"), "unchanged");

  const fs::path kept = b.root / "out" / "lost.txt";
  // The destination exists already and is used for all three refusals, so its text must outlast
  // each of them.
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

// Whole seconds, which is enough for the recorded times used here. A failed stat is reported and
// answers 0 from the zeroed struct.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

// An add-only folder: each copy is a blob named by its hash, and the point in time names it so.
TEST(RestoreFileAtPoint, AnAddOnlyBlobComesBackAsTheFileWithItsRecordedTime) {
  BackupFolder b;
  const crypto::Key32 key = crypto::Key32::random();
  const RestoreKey held{&key, ""};
  // Comes to 5012 bytes and packs into far fewer. That gap between recorded size and blob length
  // is what marks the blob as compressed. The archive on the next line is recorded with the length
  // of its own stream and so must come back untouched.
  const std::string text = std::string(5000, 'a') + "compressible";
  const std::string users_zst = zstd_of("the user's own .zst file");
  const fs::path body = b.root / "body";
  write_bytes(body, zstd_of(text));
  const fs::path sealed = b.root / "sealed";
  // Sealed for the same path under which the snapshot will list it, since the copy opens only with
  // the binding it was sealed with.
  ASSERT_TRUE(crypto::encrypt_file(body, sealed, key, crypto::derive_key_id(key), "docs/b.txt"));
  store::Snapshot snap;
  // The hash is taken from the stored bytes and names the blob, while the size is that of the
  // user's file. The lambda answers a pointer because its deduced return type would otherwise copy
  // the entry, and the enc value set by a caller below would be lost.
  auto add_blob = [&](const std::string& path, const std::string& bytes, std::uint64_t size) {
    store::SnapshotEntry e;
    e.blob = blake3_of(bytes);
    const fs::path blob = *store::blob_path(b.folder, *e.blob);
    write_bytes(blob, bytes);
    e.stored = blob.lexically_relative(b.folder).generic_string();
    e.size = size;
    // Differs from the blob file's own time, which is the moment of the test run, so the check
    // below shows which of the two was used.
    e.mtime = 1'650'000'000;
    return &(snap.files[path] = e);
  };
  add_blob("docs/a.txt", zstd_of(text), text.size());
  // The key's id in hex marks this blob as encrypted. Nothing in a blob's name could say so.
  add_blob("docs/b.txt", read_file(sealed), text.size())->enc =
      crypto::encode_hex(crypto::derive_key_id(key));
  add_blob("archive.zst", users_zst, users_zst.size());

  const struct {
    std::string path;
    std::string content;
    bool encrypted, compressed;
  } cases[] = {{"docs/a.txt", text, false, true},
               {"docs/b.txt", text, true, true},
               {"archive.zst", users_zst, false, false}};
  // The same key goes to all three, though one of them is sealed. The path doubles as the
  // destination below "out", so "docs" has to be created on the way.
  for (const auto& c : cases) {
    const fs::path out = b.root / "out" / c.path;
    auto r = restore_file_at_point(b.folder, snap, c.path, out, held);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_TRUE(read_file(out) == c.content) << c.path;
    EXPECT_EQ(r->was_encrypted, c.encrypted) << c.path;
    EXPECT_EQ(r->was_compressed, c.compressed) << c.path;
    EXPECT_EQ(r->matches_recorded_size, true) << c.path;
    EXPECT_EQ(mtime_of(out), 1'650'000'000) << c.path;
  }
}

// An add-only folder as it stands: the files the job's newest snapshot names, each restored from
// its blob as a point-in-time restore restores it.
class AddOnlyLatest : public ::testing::Test {
 protected:
  // Records `path` in `files` as the blob holding `stored_bytes`, for a file of `size` bytes.
  store::SnapshotEntry& add(store::SnapshotFiles& files, const std::string& path,
                            std::string_view stored_bytes, std::uint64_t size) {
    // Stores the bytes as a blob and points the entry at it. The size passed in is the user's
    // file's and not the blob's, so for a compressed blob the two differ. The reference lets a
    // caller add the enc value before the snapshot is written.
    store::SnapshotEntry& e = files[path] = testing::AddOnlyBackup::at_blob(b.blob(stored_bytes));
    e.size = size;
    e.mtime = 1'650'000'000;
    return e;
  }
  // Runs without a key unless one is given, so a test that restores sealed files has to pass its
  // own.
  std::expected<SingleFileRestore, std::string> restore(const std::string& path,
                                                        const fs::path& out,
                                                        const RestoreKey& k = kNoKey) {
    return restore_latest_file(b.folder, kJob, path, out, k);
  }

  testing::AddOnlyBackup b;
  const crypto::Key32 key = crypto::Key32::random();
};

TEST_F(AddOnlyLatest, RestoresTheFileAsTheJobsNewestSnapshotNamesIt) {
  const std::string text = std::string(5000, 'a') + "compressible";
  const std::string users_zst = zstd_of("the user's own .zst file");
  const fs::path body = b.root / "body";
  write_bytes(body, zstd_of(text));
  const fs::path sealed = b.root / "sealed";
  ASSERT_TRUE(crypto::encrypt_file(body, sealed, key, crypto::derive_key_id(key), "docs/b.txt"));

  // The order of the snapshot calls matters, as each later one is the newer. All three hold
  // "docs/a.txt" with different content, so a wrong choice shows in the restored bytes.
  store::SnapshotFiles older;
  add(older, "docs/a.txt", zstd_of("an older version"), 16);
  b.snapshot(kJob, older);
  store::SnapshotFiles newest;
  add(newest, "docs/a.txt", zstd_of(text), text.size());
  // The enc value goes into the entry before the snapshot is recorded, otherwise the blob would be
  // taken for an unsealed one.
  add(newest, "docs/b.txt", read_file(sealed), text.size()).enc =
      crypto::encode_hex(crypto::derive_key_id(key));
  add(newest, "archive.zst", users_zst, users_zst.size());
  add(newest, "plain.txt", "stored as it is", 15);
  b.snapshot(kJob, newest);
  store::SnapshotFiles theirs;  // newer still, but another job's
  add(theirs, "docs/a.txt", zstd_of("another job's"), 13);
  b.snapshot("job-2", theirs);
  // There is no ordinary record here, so names, sizes and times can only have come from the
  // snapshots.
  ASSERT_FALSE(fs::exists(store::manifest_path(b.folder)));

  const struct {
    std::string path;
    std::string content;
    bool encrypted, compressed;
  } cases[] = {{"docs/a.txt", text, false, true},
               {"docs/b.txt", text, true, true},
               {"archive.zst", users_zst, false, false},
               {"plain.txt", "stored as it is", false, false}};
  for (const auto& c : cases) {
    const fs::path out = b.root / "out" / c.path;
    // One key serves all four cases and must make no difference to the three unsealed blobs.
    auto r = restore(c.path, out, {&key, ""});
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_TRUE(read_file(out) == c.content) << c.path;
    EXPECT_EQ(r->written_to, out.string());
    EXPECT_EQ(r->bytes, c.content.size()) << c.path;
    EXPECT_EQ(r->was_encrypted, c.encrypted) << c.path;
    EXPECT_EQ(r->was_compressed, c.compressed) << c.path;
    // The size compared is that of the restored file. For "docs/a.txt" it is 5012 on both sides,
    // however short the blob is.
    EXPECT_EQ(r->matches_recorded_size, true) << c.path;
    EXPECT_EQ(mtime_of(out), 1'650'000'000) << c.path;
  }
  // The check's way in, owner-only, goes the same road.
  auto copied = copy_out_latest_file(b.folder, kJob, "docs/a.txt", b.root / "private", {&key, ""},
                                     FileAccess::owner_only);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(read_file(b.root / "private") == text);
}

TEST_F(AddOnlyLatest, RefusesWithNothingWritten) {
  store::SnapshotFiles files;
  add(files, "a.txt", "a's bytes", 9);
  add(files, "flipped.txt", "the bytes as stored", 19);
  add(files, "linked.txt", "linked", 6);
  // Marked as encrypted without being a real sealed file, so the missing key has to be noticed
  // first.
  add(files, "locked.txt", "TKVE-not-really", 15).enc = std::string(32, 'a');
  b.snapshot(kJob, files);
  // The length stays at 19 bytes and one letter changes case. A size check would pass, and only
  // the hash differs.
  write_bytes(*store::blob_path(b.folder, *files["flipped.txt"].blob), "the bytes as storeD");
  // A blob swapped for a link to a file outside with the same bytes is not the backup's.
  const fs::path linked = *store::blob_path(b.folder, *files["linked.txt"].blob);
  // The same bytes as the blob, so a hash check would pass. The refusal must rest on the link.
  write_bytes(b.root / "outside", "linked");
  // The blob has to go first, because a link cannot be created under a name that exists.
  fs::remove(linked);
  fs::create_symlink(b.root / "outside", linked);
  // Recorded for "job-2" and after the snapshot of kJob. Its file must not be offered to kJob,
  // although it lies in the same folder and in a newer snapshot.
  store::SnapshotFiles older;
  add(older, "only-before.txt", "x", 1);
  b.snapshot("job-2", older);

  const fs::path out = b.root / "out" / "x.txt";
  const fs::path blob_a = *store::blob_path(b.folder, *files["a.txt"].blob);
  // In an add-only folder the backup's own copy is the blob, so the first case aims at the blob's
  // path and not at "a.txt".
  const struct {
    std::string path;
    fs::path dest;
    std::string starts;
  } cases[] = {
      {"a.txt", blob_a, "That is the backup's own copy"},
      {"a.txt", b.folder / "sub" / "x.txt", "That is inside this backup"},
      {"only-before.txt", out,
       "The newest point in time of this add-only backup has no record of \"only-before.txt\", "
       "so the backup as it stands holds no copy of it. Nothing was written."},
      {".tuckvault/store.json", out, "That file is one of TuckVault's own record files"},
      {"flipped.txt", out,
       "The copy at " + store::blob_path(b.folder, *files["flipped.txt"].blob)->string()},
      {"linked.txt", out, "This version of the file is not on the drive any more."},
      {"locked.txt", out,
       "This backup holds 1 encrypted file, and TuckVault could not get the key that opens it. "
       "Nothing was restored, so nothing in your folder has been changed. The key is not "
       "unlocked."},
  };
  for (const auto& c : cases) {
    auto r = restore(c.path, c.dest);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.path << ": " << r.error();
  }
  // The damaged blob was read into a staged copy, which is gone again.
  EXPECT_TRUE(fs::is_empty(b.root / "out"));
  // This blob was itself a destination above and must still hold its own bytes.
  EXPECT_EQ(read_file(blob_a), "a's bytes");

  // The folder has snapshots, but none of this job. That is told apart from a snapshot that lacks
  // the file.
  auto none = restore_latest_file(b.folder, "job-3", "a.txt", out, kNoKey);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "This add-only backup folder keeps the names of its files in its points in time, and "
            "it holds none of this backup yet, so there is no copy of that file to restore. "
            "Nothing was written.");
  // A sealed newest snapshot without the key: it may be the job's, so no older one stands in.
  b.snapshot(kJob, files, &key);
  // The earlier readable snapshot of kJob lists the very same "a.txt", and it still must not be
  // used.
  auto locked = restore("a.txt", out);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with(
      "This add-only backup's newest point in time could not be read, so TuckVault cannot tell "
      "which copy holds that file as it stands. "))
      << locked.error();
  // Beginning and end are checked apart, because the reason in between is worded elsewhere.
  EXPECT_TRUE(locked.error().ends_with(" Nothing was written.")) << locked.error();
  EXPECT_FALSE(fs::exists(out));
  // The same request succeeds once the key is there, so the key was all that was missing.
  auto opened = restore("a.txt", out, {&key, ""});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_file(out), "a's bytes");
}

TEST(RestoreOneFile, NeverReadsThroughALinkPlantedInTheBackupFolder) {
  BackupFolder b;
  write_bytes(b.root / "outside" / "a.txt", "not the backup's");
  b.add("docs/a.txt", "backup copy");
  b.add("b.txt", "backup b");
  b.write_record();
  // The folder is exchanged after the record was written. The record stays correct and the disk no
  // longer agrees with it.
  fs::remove_all(b.folder / "docs");
  fs::create_directory_symlink(b.root / "outside", b.folder / "docs");
  fs::remove(b.folder / "b.txt");
  fs::create_symlink(b.root / "outside" / "a.txt", b.folder / "b.txt");
  const fs::path out = b.root / "out" / "x.txt";
  // The link is a folder on the way in the first case and the file itself in the second. Both get
  // the same sentence, and the outside text must not be restored.
  for (const char* path : {"docs/a.txt", "b.txt"}) {
    auto r = restore_latest_file(b.folder, kJob, path, out, kNoKey);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "TuckVault will not follow \"" + std::string(path) +
                             "\" as a name inside this backup, so it cannot restore that file. "
                             "Nothing was written.");
  }
  // A point in time whose store folder has been swapped for a link.
  store::Snapshot snap;
  snap.files["c.txt"] = entry_for("not the backup's", "c.txt");
  // Computed below the outside folder, so once the link is in place the backup's own blob path
  // leads to a file with exactly the right hash. Checking the hash alone would accept it. No copy
  // named "c.txt" exists either, so there is nothing else to fall back on.
  const fs::path blob = *store::blob_path(b.root / "outside", *snap.files["c.txt"].blob);
  write_bytes(blob, "not the backup's");
  fs::create_directory_symlink(b.root / "outside" / ".tuckvault", b.folder / ".tuckvault");
  auto r = restore_file_at_point(b.folder, snap, "c.txt", out, kNoKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("This version of the file is not on the drive any more."));
  EXPECT_FALSE(fs::exists(out));
}

TEST(RestoreOneFile, ACopyThatNoLongerHasItsRecordedHashIsNotRestored) {
  BackupFolder b;
  b.add("a.txt", "backup copy");
  b.write_record();
  // Both texts have 11 bytes, so the size still agrees with the record and the hash has to catch
  // the change.
  write_bytes(b.folder / "a.txt", "backup cop!");  // one byte changed on the drive
  const fs::path out = b.root / "out" / "a.txt";
  // An existing file at the destination must survive the refusal, so the check has to finish
  // before anything is replaced.
  write_bytes(out, "the user's own");
  auto r = restore_latest_file(b.folder, kJob, "a.txt", out, kNoKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The copy at " + (b.folder / "a.txt").string() +
                                    " is not what was stored there"))
      << r.error();
  EXPECT_EQ(read_file(out), "the user's own");
}

class LatestFile : public ::testing::Test {
 protected:
  // Always passes the key and always writes to the same place. A second call within a test
  // therefore replaces the first result, and reading "x" shows the latest one.
  std::expected<SingleFileRestore, std::string> copy_out(const std::string& path) {
    return copy_out_latest_file(b.folder, kJob, path, b.root / "out" / "x", {&key, ""});
  }

  BackupFolder b;
  const crypto::Key32 key = crypto::Key32::random();
};

TEST_F(LatestFile, FollowsTheRecordToTheCopyAndItsBinding) {
  const std::string content = "hello, stored under a hashed name";
  // Stands for a hashed name in a subfolder, which tells nothing of the real path. The record is
  // the only link between the two.
  const std::string hidden = "0f/" + std::string(64, 'e');
  const fs::path body = b.root / "body";
  write_bytes(body, content);
  fs::create_directories((b.folder / hidden).parent_path());
  // Sealed for the stored name and not for "docs/x.txt". The bound_to_stored flag below says so.
  // Without it the restore would have no sign that the user's path is the wrong binding.
  ASSERT_TRUE(
      crypto::encrypt_file(body, b.folder / hidden, key, crypto::derive_key_id(key), hidden));
  auto& e = b.entries["docs/x.txt"];
  e.size = content.size();
  e.stored = hidden;
  e.enc = crypto::encode_hex(crypto::derive_key_id(key));
  e.bound_to_stored = true;
  // The text has 11 bytes against a recorded 99, so this entry tests the disagreement on a plain
  // copy.
  b.add("plain.txt", "just a copy").size = 99;
  b.write_record();

  auto done = copy_out("docs/x.txt");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(b.root / "out" / "x"), content);
  EXPECT_EQ(done->bytes, content.size());
  EXPECT_TRUE(done->was_encrypted);
  EXPECT_FALSE(done->was_compressed);
  EXPECT_EQ(done->matches_recorded_size, true);

  done = copy_out("plain.txt");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(b.root / "out" / "x"), "just a copy");
  EXPECT_FALSE(done->was_encrypted);
  EXPECT_EQ(done->matches_recorded_size, false);  // a size that disagrees is said, not refused
}

TEST_F(LatestFile, TakesANameTheRecordDoesNotKnowAsTheNameOnTheDrive) {
  const fs::path body = b.root / "body.zst";
  write_bytes(body, zstd_of("typed by hand"));
  // No entry is added for this file, so its form must come from the name: ".enc" means sealed and
  // ".zst" means compressed. The binding is what remains when both endings are taken off,
  // "notes.txt", and the copy is sealed for exactly that.
  ASSERT_TRUE(crypto::encrypt_file(body, b.folder / "notes.txt.zst.enc", key,
                                   crypto::derive_key_id(key), "notes.txt"));
  auto done = copy_out("notes.txt.zst.enc");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(b.root / "out" / "x"), "typed by hand");
  EXPECT_TRUE(done->was_encrypted && done->was_compressed);
  EXPECT_EQ(done->matches_recorded_size, std::nullopt);
}

TEST_F(LatestFile, RefusesWithNothingWritten) {
  // The user's path is harmless and the stored name climbs out. The refusal quotes the stored
  // name, so that is the one being judged.
  b.add("escape", "x", "../outside");
  // A file really lies there, so the refusal cannot be put down to a missing copy.
  write_bytes(b.root / "outside", "not the backup's");
  // An entry without a stored name is looked for under its own path, which is the place the
  // message gives.
  b.entries["gone.txt"] = store::ManifestEntry{};
  b.write_record();
  const struct {
    std::string path;
    std::string sentence;
  } cases[] = {
      {"escape",
       "TuckVault will not follow \"../outside\" as a name inside this backup, so it cannot "
       "restore that file. Nothing was written."},
      {".backup-manifest.json",
       "That file is one of TuckVault's own record files rather than one of yours, so there is "
       "nothing to restore from it. Nothing was written."},
      {"gone.txt",
       "This backup does not hold a copy of that file any more. TuckVault looked for "
       "it at " +
           (b.folder / "gone.txt").string() + ". Nothing was written."},
  };
  for (const auto& c : cases) {
    auto done = copy_out(c.path);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error(), c.sentence);
  }
  // None of the three refusals got as far as creating the destination's folder.
  EXPECT_FALSE(fs::exists(b.root / "out"));
  auto done = copy_out_latest_file(b.root / "no-such-folder", kJob, "a", b.root / "out" / "x", {});
  EXPECT_EQ(done.error(), "Backup folder not found: " + (b.root / "no-such-folder").string() +
                              "\n\nMake sure the backup drive is connected.");
}

TEST(IsOwnRecordName, OwnNamesAtTheirDepths) {
  // The manifest name and a ".versions" folder are recognised below other folders too, and a
  // backslash separates folders like a slash.
  for (auto own :
       {".backup-manifest.json", "a/.backup-manifest.json", ".tuckvault_canary",
        "x/.versions/a.txt", ".tuckvault/index", ".tuckvault-key.json", "a\\.backup-manifest.json"})
    EXPECT_TRUE(is_own_record_name(own)) << own;
  // The key file and the ".tuckvault" folder belong to the backup at the top level only. One
  // folder down, the same names are the user's files and must stay restorable.
  for (auto user : {"sub/.tuckvault-key.json", "sub/.tuckvault/x", "notes.txt"})
    EXPECT_FALSE(is_own_record_name(user)) << user;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
