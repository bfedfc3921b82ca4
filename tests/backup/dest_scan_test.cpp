/*
 * Checks, on real files in a fresh folder per test, the code that looks after the contents of a
 * backup folder. One group lists the folder and sweeps staged leftovers, with the clock passed in
 * and the previous record deciding what may go. A second works on records alone, comparing an old
 * with a new one for stored names no longer needed, or finding files that share one. The last
 * removes old copies and empty folders, where neither a link nor ".." may lead outside the backup
 * folder.
 */
#include "backup/dest_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "backup/fixtures.hpp"
#include "state/logging.hpp"
#include "store/staging.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDirTest;
using testing::write_file;
using namespace std::chrono_literals;

// A map makes the comparisons independent of the order in which the folder was walked.
std::map<std::string, std::uint64_t> sorted(const FolderListing& listing) {
  return {listing.begin(), listing.end()};
}

// An entry without a stored name means the copy lies under the file's own path; one without enc is
// a plain copy. Checksum and size are fillers, set so that the clash tests can see them dropped.
store::ManifestEntry entry(std::optional<std::string> stored = std::nullopt,
                           std::optional<std::string> enc = std::nullopt) {
  store::ManifestEntry e;
  e.stored = std::move(stored);
  e.enc = std::move(enc);
  e.blake3 = std::string(64, 'a');
  e.stored_size = 7;
  return e;
}

class DestinationScanTest : public TempDirTest {};

TEST_F(DestinationScanTest, ListsPlainFilesButNotTheProgramsOwn) {
  write_file(dir() / "a.txt", "aaa");
  write_file(dir() / "sub" / "b.txt", "bb");
  write_file(dir() / ".backup-manifest.json", "{}");
  write_file(dir() / "..backup-manifest.json.ab12cd", "{");
  write_file(dir() / "sub" / "..backup-manifest.json.ab12cd", "{");
  // The key file and its .bak are left out at the top, while the same key file name inside sub is
  // an ordinary file and must be listed.
  write_file(dir() / ".tuckvault-key.json", "{}");
  write_file(dir() / ".tuckvault-key.json.bak", "{}");
  write_file(dir() / "sub" / ".tuckvault-key.json", "{}");
  write_file(dir() / ".tuckvault" / "blobs" / "ab" / "cd", "blob");
  write_file(dir() / ".versions" / "old.txt", "old");
  write_file(dir() / "outside.txt", "x");
  // Links are neither listed nor followed: folder-link must not bring in sub/b.txt a second time
  // as folder-link/b.txt.
  fs::create_symlink(dir() / "outside.txt", dir() / "sub" / "link.txt");
  fs::create_symlink(dir() / "sub", dir() / "folder-link");

  const std::map<std::string, std::uint64_t> ordinary = {{"a.txt", 3},
                                                         {"sub/b.txt", 2},
                                                         {".backup-manifest.json", 2},
                                                         {"sub/.tuckvault-key.json", 2},
                                                         {"outside.txt", 1}};
  EXPECT_EQ(sorted(list_destination_files(dir(), false).present), ordinary);

  // An add-only folder keeps its copies in the store, so the store is listed too.
  auto add_only = sorted(list_destination_files(dir(), true).present);
  // erase returns 1 only if the blob was listed. The rest must then equal the ordinary list, so
  // .versions and the top key files stay out here too.
  EXPECT_EQ(add_only.erase(".tuckvault/blobs/ab/cd"), 1u);
  EXPECT_EQ(add_only, ordinary);

  EXPECT_TRUE(list_destination_files(dir() / "missing", false).present.empty());
}

TEST_F(DestinationScanTest, SweepsStagedLeftoversOnceTheyAreADayOld) {
  const std::string staged = store::staged_name_of(0x0123456789abcdef);
  write_file(dir() / staged, "half");
  write_file(dir() / "sub" / staged, "half");
  write_file(dir() / ".tkvtmp-0123456789ABCDEF", "ordinary");  // uppercase: not a staged name
  // No check letters: the earlier form of a staged name, a leftover once no record names it.
  write_file(dir() / ".tkvtmp-0123456789abcdef", "half, named as before");
  write_file(dir() / "kept.txt", "k");

  // The files were just written; an hour later they may still belong to a running copy.
  const auto now = std::chrono::system_clock::now();
  // The clock is a parameter, so moving it ahead ages the files without touching their times.
  // After one hour nothing is swept, yet the staged files are already missing from present: they
  // are held back from the listing before they are old enough to delete.
  auto young = scan_destination(dir(), {}, now + 1h, false);
  EXPECT_EQ(young.swept, 0u);
  EXPECT_EQ(sorted(young.present),
            (std::map<std::string, std::uint64_t>{{".tkvtmp-0123456789ABCDEF", 8},
                                                  {"kept.txt", 1}}));
  EXPECT_TRUE(fs::exists(dir() / staged));
  EXPECT_TRUE(fs::exists(dir() / ".tkvtmp-0123456789abcdef"));

  auto old = scan_destination(dir(), {}, now + 48h, false);
  // Three go: the staged name in both folders and the earlier form at the top. The uppercase name
  // stays at this age too.
  EXPECT_EQ(old.swept, 3u);
  EXPECT_FALSE(fs::exists(dir() / staged));
  EXPECT_FALSE(fs::exists(dir() / "sub" / staged));
  EXPECT_FALSE(fs::exists(dir() / ".tkvtmp-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(dir() / ".tkvtmp-0123456789ABCDEF"));
}

TEST_F(DestinationScanTest, KeepsAStagedLookingFileTheRecordNames) {
  const std::string staged = store::staged_name_of(0xff);
  write_file(dir() / staged, "user data");
  write_file(dir() / "d" / staged, "stored copy");
  // The record can name such a file in two ways: as a source file's own path, like the first
  // entry, or as the stored name of another file, like the second. Either must protect it, or the
  // sweep would delete backed-up data.
  const store::ManifestEntries previous = {{staged, entry()},
                                           {"d/original.txt", entry("d/" + staged)}};
  state::log::Capture capture;
  auto scan = scan_destination(dir(), previous, std::chrono::system_clock::now() + 48h, false);
  EXPECT_EQ(scan.swept, 0u);
  EXPECT_EQ(sorted(scan.present),
            (std::map<std::string, std::uint64_t>{{staged, 9}, {"d/" + staged, 11}}));
  EXPECT_EQ(capture
                .with_message("Left a file alone: it is named like a staged copy but the "
                              "manifest says it is a backed-up file")
                .size(),
            2u);
}

// old/p.jpg has no new entry, so its own path is returned. a and b vanished and shared one copy,
// hence a single shared.zst. c vanished too, but the new record stores c.zst under that very name,
// and returning it would give up a live copy.
TEST(CopiesTheRecordStopsNaming, NamesTheCopiesOfFilesTheNewRecordDropped) {
  // Renamed and deleted files leave their copies; two vanished files sharing a name give it once;
  // a name the new record stores a file under is its own.
  EXPECT_EQ(copies_the_record_stops_naming(
                {{"old/p.jpg", entry()},
                 {"kept", entry()},
                 {"a", entry("shared.zst")},
                 {"b", entry("shared.zst")},
                 {"c", entry("c.zst")}},
                {{"new/p.jpg", entry()}, {"kept", entry()}, {"c.zst", entry("c.zst")}}, false),
            (std::vector<std::string>{"old/p.jpg", "shared.zst"}));
  // An add-only folder's copies are named by its points in time.
  EXPECT_TRUE(copies_the_record_stops_naming({{"gone", entry()}}, {}, true).empty());
}

// Covers files present in both records whose stored name changed, where the test above covers
// vanished files. Each result pairs the name with the old entry's enc, which keeps a plain and an
// encrypted copy of one name apart.
TEST(StaleStoredNames, OffersOnlyNamesNothingUsesAnyMore) {
  // Compression switched on: the plain copy's name is stale.
  EXPECT_EQ(
      stale_stored_names({{"notes.txt", entry()}}, {{"notes.txt", entry("notes.txt.zst")}}, false),
      (std::vector<StaleName>{{"notes.txt", std::nullopt}}));
  EXPECT_TRUE(
      stale_stored_names({{"notes.txt", entry()}}, {{"notes.txt", entry("notes.txt.zst")}}, true)
          .empty());
  // Compression switched off: the compressed name is stale, unless a source file now named
  // like it is stored there.
  EXPECT_EQ(
      stale_stored_names({{"notes.txt", entry("notes.txt.zst")}}, {{"notes.txt", entry()}}, false),
      (std::vector<StaleName>{{"notes.txt.zst", std::nullopt}}));
  EXPECT_TRUE(stale_stored_names({{"notes.txt", entry("notes.txt.zst")}},
                                 {{"notes.txt", entry()}, {"notes.txt.zst", entry()}}, false)
                  .empty());
  // A name a vanished file still holds is not offered.
  EXPECT_TRUE(stale_stored_names({{"a", entry("shared")}, {"b", entry("shared")}},
                                 {{"a", entry("a.zst")}}, false)
                  .empty());
  // Ordered by name, a plain copy before an encrypted one; each pair once.
  const std::string key(32, 'e');
  // All four files move to their own paths, which frees w from a, and x from b, c and d. b and d
  // yield the same plain pair, so it appears once; c's pair differs by its enc.
  EXPECT_EQ(stale_stored_names(
                {{"b", entry("x")}, {"c", entry("x", key)}, {"d", entry("x")}, {"a", entry("w")}},
                {{"a", entry()}, {"b", entry()}, {"c", entry()}, {"d", entry()}}, false),
            (std::vector<StaleName>{{"w", std::nullopt}, {"x", std::nullopt}, {"x", key}}));
}

TEST(StoredNameClashes, ReportsEachNameOnceAndDropsTheChecksums) {
  store::ManifestEntries next = {{"notes.txt", entry("notes.txt.zst")},
                                 {"notes.txt.zst", entry()},
                                 {"a.txt", entry("b")},
                                 {"b", entry()},
                                 {"alone.txt", entry()}};
  // This changes next in place: besides returning the clashes it clears fields of the entries
  // involved, which the checks below read back.
  auto clashes = stored_name_clashes(next, false);
  ASSERT_EQ(clashes.size(), 2u);
  EXPECT_EQ(clashes[0].stored, "b");
  EXPECT_EQ(clashes[1].stored, "notes.txt.zst");
  EXPECT_EQ(clashes[1].paths, (std::vector<std::string>{"notes.txt", "notes.txt.zst"}));
  for (const char* path : {"notes.txt", "notes.txt.zst", "a.txt", "b"}) {
    EXPECT_EQ(next.at(path).blake3, std::nullopt) << path;
    EXPECT_EQ(next.at(path).stored_size, std::nullopt) << path;
  }
  // Only the checksum and size are cleared; the stored name stays, so the record still says where
  // the copy lies.
  EXPECT_EQ(next.at("notes.txt").stored, "notes.txt.zst");
  EXPECT_TRUE(next.at("alone.txt").blake3.has_value());

  EXPECT_EQ(describe_name_clash(clashes[1]),
            "notes.txt, notes.txt.zst are all stored as \"notes.txt.zst\" in the backup, so only "
            "one of them is there and nothing can tell which. Rename all but one of them in the "
            "source folder. Until then no checksum is kept for them, because one that might "
            "describe the other file would report a healthy backup as corrupt.");
}

// In an add-only folder the name is the blob's path, the hash of the bytes: files sharing it have
// equal content. Anything else shared there, or a blob's path shared in an ordinary folder, is
// still a clash.
TEST(StoredNameClashes, FilesSharingABlobInAnAddOnlyFolderDoNotClash) {
  // A blob's bucket is the first two characters of its hash, so cc fits this one and the cd used
  // in the third case does not.
  const std::string hash(64, 'c');
  const std::string blob = ".tuckvault/blobs/cc/" + hash;
  struct Case {
    const char* what;
    std::string shared;
    bool add_only;
    bool clash;
  } cases[] = {
      {"a blob in an add-only folder", blob, true, false},
      {"a blob's path in an ordinary folder", blob, false, true},
      {"a name in the wrong bucket", ".tuckvault/blobs/cd/" + hash, true, true},
      {"a name that is no blob's", "shared.txt", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, because stored_name_clashes changes the entries it is given.
    store::ManifestEntries next = {{"one", entry(c.shared)}, {"two", entry(c.shared)}};
    const std::size_t clashes = stored_name_clashes(next, c.add_only).size();
    EXPECT_EQ(clashes, c.clash ? 1u : 0u);
    // Checksums survive exactly when there is no clash: files sharing a blob have the same bytes,
    // so one checksum is true of both.
    for (const char* path : {"one", "two"})
      EXPECT_EQ(next.at(path).blake3.has_value(), !c.clash) << path;
  }
}

// Sets the backup folder beside a second one that must stay untouched, with a link to a file and a
// link to a folder leading across. The tests try to get out through these links and through "..".
class GuardedRemovalTest : public TempDirTest {
 protected:
  fs::path backup() const { return dir() / "backup"; }
  fs::path outside() const { return dir() / "outside"; }
  void SetUp() override {
    TempDirTest::SetUp();
    write_file(backup() / "plain.txt", "old copy");
    write_file(outside() / "secret.txt", "not the backup's");
    fs::create_symlink(outside() / "secret.txt", backup() / "file-link.txt");
    fs::create_symlink(outside(), backup() / "folder-link");
  }
};

TEST_F(GuardedRemovalTest, RemovesAnOldCopyInsideTheFolder) {
  auto copy = copy_at_old_name(backup(), "plain.txt");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_file(*copy), "old copy");
  EXPECT_EQ(remove_copy_at_old_name(backup(), *copy), Removal::removed);
  EXPECT_FALSE(fs::exists(backup() / "plain.txt"));
  // Repeating the removal is reported as already_gone, which tells it apart from a removal that
  // did something.
  EXPECT_EQ(remove_copy_at_old_name(backup(), *copy), Removal::already_gone);
  EXPECT_EQ(copy_at_old_name(backup(), "plain.txt"), std::nullopt);
  EXPECT_EQ(copy_at_old_name(backup(), "../outside/secret.txt"), std::nullopt);
}

TEST_F(GuardedRemovalTest, NeverReadsOrRemovesThroughALink) {
  state::log::Capture capture;
  // A link is turned down both as the last part of a path and, on the next line, as a folder on
  // the way to a real file. Each refusal logs one event.
  EXPECT_EQ(copy_at_old_name(backup(), "file-link.txt"), std::nullopt);
  EXPECT_EQ(copy_at_old_name(backup(), "folder-link/secret.txt"), std::nullopt);
  EXPECT_EQ(capture.events().size(), 2u);
  // A path handed in directly is checked again before anything is removed.
  EXPECT_FALSE(remove_copy_at_old_name(backup(), backup() / "folder-link" / "secret.txt"));
  EXPECT_FALSE(remove_copy_at_old_name(backup(), backup() / "file-link.txt"));
  EXPECT_EQ(read_file(outside() / "secret.txt"), "not the backup's");
  EXPECT_TRUE(fs::is_symlink(backup() / "file-link.txt"));
}

TEST_F(GuardedRemovalTest, RemovesOnlyEmptyRealFolders) {
  fs::create_directories(backup() / "tree" / "empty");
  write_file(backup() / "tree" / "full" / "f.txt", "f");
  // Empty on purpose: its contents cannot be what stops the calls below, only the link or the ".."
  // in the path.
  fs::create_directories(outside() / "empty");

  auto removed = remove_superseded_folder(backup(), "tree/empty");
  EXPECT_EQ(removed.outcome, FolderRemoval::Outcome::removed);
  EXPECT_EQ(removed.path, backup() / "tree" / "empty");
  EXPECT_FALSE(fs::exists(backup() / "tree" / "empty"));

  // The outcome left covers a folder with something in it, a link, and a path through a link;
  // climbing out with ".." is refused instead.
  EXPECT_EQ(remove_superseded_folder(backup(), "tree/full").outcome, FolderRemoval::Outcome::left);
  EXPECT_EQ(remove_superseded_folder(backup(), "folder-link/empty").outcome,
            FolderRemoval::Outcome::left);
  EXPECT_EQ(remove_superseded_folder(backup(), "folder-link").outcome,
            FolderRemoval::Outcome::left);
  EXPECT_EQ(remove_superseded_folder(backup(), "../outside/empty").outcome,
            FolderRemoval::Outcome::refused);
  EXPECT_TRUE(fs::exists(outside() / "empty"));
  EXPECT_TRUE(fs::exists(backup() / "tree" / "full" / "f.txt"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
