/*
 * Checks how dated files under a backup's .versions folder are brought into the blob store and
 * listed in one import record. A step lists the old files in the order of their texts, takes up
 * after the `through` of the newest slice, stores contents as blobs and writes a slice of its own
 * to the migration folder. When no entry is left, the slices are merged into the record and the
 * migration folder goes. The tests drive this through real files in a temporary folder, and stop,
 * break or cut off the steps at different points to see what the next step or a reader then finds.
 */
#include "store/import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "fakes/faulty_storage.hpp"
#include "state/logging.hpp"
#include "store/fixtures.hpp"
#include "store/hashing.hpp"
#include "store/old_versions.hpp"
#include "store/packing.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/posix.hpp"
#include "util/utf8.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::key_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// This is 2024-05-01 10:00:00 UTC; the completion time of the record and the slice names expected
// below are derived from it.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'714'557'600));

// The stamp is 17 bytes, so with its full stop and at least one byte of base the shortest old
// version name has 19.
TEST(OldVersionName, NeedsAFullStopAndAStampAtTheEnd) {
  struct Case {
    const char* text;
    const char* base;  // null: not an old version
  };
  const Case cases[] = {
      {"docs/report.txt.2021-03-04_050607", "docs/report.txt"},
      {"a.2021-03-04_050607", "a"},
      {".2021-03-04_050607", nullptr},  // 18 bytes: nothing before the full stop
      {"a.9999-99-99_999999", "a"},     // only the shape counts
      {"a_2021-03-04_050607", nullptr},
      {"a.2021-03-04-050607", nullptr},
      {"a.2021-03-04_05060x", nullptr},
      {"a.2021-03-04_050607.bak", nullptr},
  };
  for (const Case& c : cases) {
    auto name = old_version_name(c.text);
    // An assertion that ends the test, because a name returned where none is expected would go on
    // to compare its base with a null pointer.
    ASSERT_EQ(name.has_value(), c.base != nullptr) << c.text;
    if (name) {
      EXPECT_EQ(name->base, c.base);
      EXPECT_EQ(name->stamp.size(), 17u);
    }
  }
}

// The import stops for a full drive or an exhausted quota, told by the failure's code: the
// store gives its failures the code of the system's error number.
TEST(OutOfRoom, IsToldByTheFailuresCode) {
  const std::pair<int, bool> cases[] = {
      {ENOSPC, true}, {EDQUOT, true}, {EIO, false}, {EACCES, false}, {ENOENT, false},
  };
  for (const auto& [err, full] : cases) {
    // The error is built from the number, as a failed write would build it. The text differs from
    // case to case but plays no part in the check.
    const auto e =
        util::Error::from_errno(err, "Could not write /b/x: " + util::os_error_text(err));
    EXPECT_EQ(e.is(util::ErrorCode::out_of_room), full) << err;
  }
}

TEST(MigrationPayload, IsWrittenCompactWithTheStopWordLast) {
  // The numbers 1 to 4 differ so that swapped fields would show: ingested, bytes, remaining,
  // problems. The later tests fill the payload by position in this same order.
  VersionHistoryMigrationPayload payload{"job", 1, 2, 3, 4, ImportStop::out_of_room};
  EXPECT_EQ(migration_payload_json(payload),
            R"({"jobId":"job","ingested":1,"bytes":2,"remaining":3,"problems":4,)"
            R"("stopped":"outOfRoom"})");
  json::Writer w;
  w.begin_object();
  w.key("a");
  w.number(std::uint64_t{1});
  // Called with the object still open and a field already in it: the function adds its own key and
  // value, the writer puts the comma before it, and closing the object stays with the caller.
  write_stopped_field(w, ImportStop::budget);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"stopped":"budget"})");
}

class Import : public testing::TempDirTest {
 protected:
  fs::path old_dir() const { return dir() / ".versions"; }
  // Holds one slice for each recorded step while the import is under way. After the merge it no
  // longer exists, which the tests take as a sign of a finished import.
  fs::path migration() const { return dir() / ".tuckvault" / "migration"; }
  void old_file(const std::string& rel, std::string_view content) {
    write_file(old_dir() / rel, content);
  }
  // Runs one step with a fixed run id. A slice name is made of the time to the second and the
  // first eight characters of that id, so a test whose steps leave slices behind must move `now`
  // on, or two steps would share a name.
  std::optional<VersionHistoryMigrationPayload> step(Clock::time_point now = kNow,
                                                     const crypto::Key32* key = nullptr,
                                                     CancelCheck cancel = {},
                                                     ImportBudget budget = {}) {
    return import_old_versions(dir(), "job", "0a1b2c3d-run", now, key, cancel, budget);
  }
  // Keeps the order of the listing, since the tests check positions as well as names.
  std::vector<std::string> listed() const {
    std::vector<std::string> texts;
    for (const OldVersionFile& f : list_old_version_files(dir())) texts.push_back(f.text);
    return texts;
  }
};

TEST_F(Import, NothingToImportWritesNothing) {
  EXPECT_FALSE(step());
  fs::create_directories(old_dir() / "empty" / "deeper");
  // A staged file is a write still in progress, not an old version, so it must not start an import
  // either.
  write_file(old_dir() / staged_name_of(0x0123456789abcdef), "staged");
  EXPECT_FALSE(step());
  // The store folder must not appear at all, not even empty, when there was nothing to do.
  EXPECT_FALSE(fs::exists(dir() / ".tuckvault"));
}

TEST_F(Import, ListingStaysInsideTheBackupAndSurvivesLinkCycles) {
  old_file("a/x.2021-01-01_000000", "1");
  old_file("b.2021-01-01_000000", "2");
  write_file(dir() / "elsewhere-in-backup" / "c.2021-01-01_000000", "3");
  // A sibling of the temporary folder, so it really lies outside the backup. It is therefore
  // removed by hand at the end of each part.
  fs::path outside = dir().parent_path() / (dir().filename().string() + "-outside");
  write_file(outside / "secret.2021-01-01_000000", "not ours");
  fs::create_directory_symlink(old_dir(), old_dir() / "a" / "loop");  // back up the tree
  // Gives the same folder two paths. Without a check on the folder itself, x would be listed
  // twice.
  fs::create_directory_symlink(old_dir() / "a", old_dir() / "again");
  fs::create_directory_symlink(dir() / "elsewhere-in-backup", old_dir() / "inside");
  fs::create_directory_symlink(outside, old_dir() / "out");
  // Has a well-formed stamp, as do the dangling link and the pipe below, so these three can be
  // turned down for their file type alone, not for their name.
  fs::create_symlink(outside / "secret.2021-01-01_000000", old_dir() / "f.2021-01-01_000000");
  fs::create_symlink(old_dir() / "nowhere", old_dir() / "dangling.2021-01-01_000000");
  ASSERT_EQ(::mkfifo((old_dir() / "pipe.2021-01-01_000000").c_str(), 0600), 0);

  std::vector<std::string> texts = listed();
  // "a" is walked once, whether reached as itself or through "again".
  ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
  // The first part may be `a` or `again`, depending on which is walked first. Both sort before
  // `b`, so the position is fixed although the full text is not.
  EXPECT_TRUE(texts[0].ends_with("/x.2021-01-01_000000")) << texts[0];
  EXPECT_EQ(texts[1], "b.2021-01-01_000000");
  // The text keeps the path through the link, not the path of the folder that the link leads to.
  EXPECT_EQ(texts[2], "inside/c.2021-01-01_000000");
  fs::remove_all(outside);

  // The same holds for an old folder that is itself a link out of the backup.
  fs::path other = dir() / "other";
  fs::create_directories(other);
  write_file(outside / "y.2021-01-01_000000", "not ours");
  fs::create_directory_symlink(outside, other / ".versions");
  EXPECT_TRUE(list_old_version_files(other).empty());
  fs::remove_all(outside);
}

// A name that is not UTF-8 is named by the record text the backup's records give it, so two such
// names never merge into one.
TEST_F(Import, NamesThatAreNotUtf8StillReachTheirFiles) {
  // Written in the opposite order to the one expected below, so the check also covers the sorting.
  old_file("caf\xe9.2021-01-01_000000", "content");  // Latin-1, not UTF-8
  old_file("caf\xe8.2021-01-01_000000", "other content");
  auto files = list_old_version_files(dir());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].text, util::to_reversible_text("caf\xe8.2021-01-01_000000"));
  EXPECT_EQ(files[1].text, util::to_reversible_text("caf\xe9.2021-01-01_000000"));
  auto payload = step();
  EXPECT_EQ(payload->ingested, 2u);
  const auto versions = read_imported_versions(dir(), nullptr)->versions;
  ASSERT_EQ(versions.size(), 2u);
  // The stored name is the same reversible text with the stamp cut off, so the two names still
  // differ in the record.
  EXPECT_EQ(versions[0].stored, util::to_reversible_text("caf\xe8"));
  EXPECT_EQ(versions[1].stored, util::to_reversible_text("caf\xe9"));
}

TEST_F(Import, AFreshImportFinishesInOneStep) {
  // Both stamped files hold the same four bytes: the payload counts 2 versions and 8 bytes, while
  // both record entries name one blob. The file without a stamp is counted nowhere.
  old_file("docs/report.txt.2021-03-04_050607", "same");
  old_file("other.2021-03-04_050607", "same");
  old_file("notes.txt", "no stamp");
  auto payload = step();
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, (VersionHistoryMigrationPayload{"job", 2, 8, 0, 0, ImportStop::finished}));
  EXPECT_FALSE(fs::exists(migration()));
  auto record = read_imported_versions(dir(), nullptr);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->completed_at, "2024-05-01T10:00:00+00:00");
  std::string hash = hash_file(old_dir() / "other.2021-03-04_050607")->hash;
  EXPECT_EQ(record->versions,
            (std::vector<Imported>{{"docs/report.txt", "2021-03-04_050607", hash, 4},
                                   {"other", "2021-03-04_050607", hash, 4}}));
  EXPECT_TRUE(blob_path(dir(), hash) && fs::exists(*blob_path(dir(), hash)));
  EXPECT_FALSE(step());  // complete: nothing more, even for files added later
  old_file("late.2022-01-01_000000", "late");
  EXPECT_FALSE(step());
}

TEST_F(Import, ResumesAcrossStepsWithinItsBudget) {
  for (int i = 0; i < 5; ++i) old_file("f" + std::to_string(i) + ".2021-01-01_000000", "12345");
  ImportBudget budget;
  budget.max_bytes = 10;  // two files a step: the check comes before each entry
  auto first = step(kNow, nullptr, {}, budget);
  EXPECT_EQ(*first, (VersionHistoryMigrationPayload{"job", 2, 10, 3, 0, ImportStop::budget}));
  // Starts after the last entry the first slice covers. With five files of 5 bytes, the steps take
  // 2, 2 and 1, leaving 3, 1 and 0.
  auto second = step(kNow + 1s, nullptr, {}, budget);
  EXPECT_EQ(*second, (VersionHistoryMigrationPayload{"job", 2, 10, 1, 0, ImportStop::budget}));
  // One slice for each of the two steps so far. There is no record until the last step has merged
  // them.
  EXPECT_EQ(names_in(migration()).size(), 2u);
  EXPECT_FALSE(import_is_complete(dir()));
  auto last = step(kNow + 2s, nullptr, {}, budget);
  EXPECT_EQ(*last, (VersionHistoryMigrationPayload{"job", 1, 5, 0, 0, ImportStop::finished}));
  EXPECT_EQ(read_imported_versions(dir(), nullptr)->versions.size(), 5u);
}

TEST_F(Import, ClockAndCancelStopBeforeAnEntry) {
  for (int i = 0; i < 3; ++i) old_file("f" + std::to_string(i) + ".2021-01-01_000000", "x");
  // Cancelled before the first entry: a slice with the previous `through` and zero counts.
  auto cancelled = step(kNow, nullptr, [] { return true; });
  // A step that did nothing still writes its slice. Its empty `through` makes the next step begin
  // at the first entry, so all three files are still to come.
  EXPECT_EQ(*cancelled, (VersionHistoryMigrationPayload{"job", 0, 0, 3, 0, ImportStop::cancelled}));
  auto slice_name = names_in(migration()).at(0);
  EXPECT_EQ(slice_name, "at-20240501T100000Z-0a1b2c3d.json");
  EXPECT_EQ(read_file(migration() / slice_name),
            R"({"through":"","ingested":0,"bytes":0,"problems":[],"imported":[]})");

  int calls = 0;
  ImportBudget budget;
  // The time is asked for before each entry: 59 s lets the first one through, and 60 s reaches the
  // default limit before the second. Hence 1 taken and 2 remaining.
  budget.elapsed = [&] { return calls++ == 0 ? 59s : 60s; };
  auto timed = step(kNow + 1s, nullptr, {}, budget);
  EXPECT_EQ(*timed, (VersionHistoryMigrationPayload{"job", 1, 1, 2, 0, ImportStop::budget}));
}

TEST_F(Import, AFailedVersionIsCountedAndNotTriedAgain) {
  old_file("a.2021-01-01_000000", "a");
  old_file("b.2021-01-01_000000", "b");
  // A file where the bucket folder of a's blob belongs: storing a fails, for want of no room.
  std::string hash = hash_file(old_dir() / "a.2021-01-01_000000")->hash;
  // Only the bucket named by the first two hash digits is blocked. The blob of b falls in another
  // one and is stored as usual.
  write_file(dir() / ".tuckvault" / "blobs" / hash.substr(0, 2), "in the way");
  auto payload = step();
  // The failure is not one of a full drive, so the step goes on to b. The failed version counts as
  // a problem and not as remaining, which lets the import finish without it.
  EXPECT_EQ(*payload, (VersionHistoryMigrationPayload{"job", 1, 1, 0, 1, ImportStop::finished}));
  auto record = read_imported_versions(dir(), nullptr).value();
  ASSERT_EQ(record.problems.size(), 1u);
  EXPECT_TRUE(record.problems[0].starts_with("a.2021-01-01_000000: Could not prepare "))
      << record.problems[0];
  EXPECT_EQ(record.versions.size(), 1u);
  EXPECT_EQ(record.versions[0].stored, "b");
}

TEST_F(Import, AStepWhoseSliceCannotBeWrittenLeavesTheImportOpen) {
  old_file("a.2021-01-01_000000", "a");
  old_file("b.2021-01-01_000000", "b");
  write_file(migration(), "a file where the migration folder belongs");
  state::log::Capture log;
  auto payload = step();
  // The payload tells what was stored, not what was recorded: it says finished with nothing
  // remaining although no slice or record exists. Whether the import is done must be asked of
  // import_is_complete.
  EXPECT_EQ(*payload, (VersionHistoryMigrationPayload{"job", 2, 2, 0, 0, ImportStop::finished}));
  // No record, so the two blobs are not left named by nothing: the next step stores and records
  // them again.
  EXPECT_FALSE(import_is_complete(dir()));
  EXPECT_EQ(log.with_message("Could not record how far the version import got").size(), 1u);
  fs::remove(migration());
  auto again = step(kNow + 1s);
  EXPECT_EQ(again->ingested, 2u);
  EXPECT_EQ(read_imported_versions(dir(), nullptr)->versions.size(), 2u);
}

// The blobs a step stored are on the drive before anything names them: a flush the drive fails
// records nothing, and after a power cut the record names only blobs that are there whole.
TEST_F(Import, AStepWhoseBlobsWouldNotFlushRecordsNothing) {
  old_file("a.2021-01-01_000000", "first version");
  tuckvault::testing::FaultyStorage storage;
  // EIO is not a lack of room, so it does not end the step early: the version is still counted as
  // ingested, and the failure shows in the log and in the missing record.
  storage.fail(util::StorageFaults::Op::sync_drive, EIO);
  state::log::Capture log;
  EXPECT_EQ(step()->ingested, 1u);
  EXPECT_FALSE(import_is_complete(dir()));
  EXPECT_EQ(log.with_message("Could not record how far the version import got").size(), 1u);
}

TEST_F(Import, TheRecordNamesOnlyBlobsThatLastAPowerCut) {
  old_file("a.2021-01-01_000000", "first version");
  old_file("b.2021-01-01_000000", "second version");
  // Set up after the old files are written, so that what the power cut puts to the test is the
  // import's own writes.
  tuckvault::testing::FaultyStorage storage;
  EXPECT_EQ(step()->stopped, ImportStop::finished);
  storage.power_cut();
  auto record = read_imported_versions(dir(), nullptr);
  ASSERT_TRUE(record) << record.error().text();
  ASSERT_EQ(record->versions.size(), 2u);
  for (const Imported& version : record->versions) {
    // A blob is named by the hash of its content, so hashing it again shows a lost, short or
    // altered blob.
    auto blob = hash_file(*blob_path(dir(), version.blob));
    ASSERT_TRUE(blob) << version.stored;
    EXPECT_EQ(blob->hash, version.blob);
  }
}

TEST_F(Import, TheMergeDropsRepeatsAndGathersProblemsOfEverySlice) {
  old_file("a.2021-01-01_000000", "a");
  write_file(migration() / "at-20240101T000000Z-00000001.json",
             R"({"through":"","ingested":1,"bytes":1,"problems":["x: failed"],)"
             R"("imported":[{"stored":"a","stamp":"2021-01-01_000000","blob":"b","bytes":1}]})");
  // The newest slice handled everything: the next step only merges.
  write_file(migration() / "at-20240102T000000Z-00000001.json",
             R"({"through":"a.2021-01-01_000000","ingested":1,"bytes":1,"problems":["y: failed"],)"
             R"("imported":[{"stored":"a","stamp":"2021-01-01_000000","blob":"b","bytes":1}],)"
             R"("note":"ignored"})");
  // Its content would not parse, but its name is not that of a slice, so it neither holds the
  // merge back nor keeps the folder from being removed.
  write_file(migration() / "not-a-slice.json", "{");
  auto payload = step();
  EXPECT_EQ(*payload, (VersionHistoryMigrationPayload{"job", 0, 0, 0, 0, ImportStop::finished}));
  auto record = read_imported_versions(dir(), nullptr).value();
  EXPECT_EQ(record.versions, (std::vector<Imported>{{"a", "2021-01-01_000000", "b", 1}}));
  // Problems follow the slices from oldest to newest. The version that both slices list in
  // identical form appears once.
  EXPECT_EQ(record.problems, (std::vector<std::string>{"x: failed", "y: failed"}));
  EXPECT_FALSE(fs::exists(migration()));
}

TEST_F(Import, AnUnreadableSliceHoldsTheMergeBack) {
  old_file("a.2021-01-01_000000", "a");
  fs::path broken = migration() / "at-20240101T000000Z-00000001.json";
  // Valid JSON, but without the bytes, problems and imported fields, so it does not count as a
  // slice.
  write_file(broken, R"({"through":"zzz","ingested":0})");
  EXPECT_EQ(write_imported_versions(dir(), kNow, nullptr).error().text(),
            broken.string() + " could not be read");
  // The newest slice gives no resume point, so the step starts from the first old version.
  write_file(migration() / "at-20240102T000000Z-00000001.json", "damaged");
  auto payload = step(kNow + 1s);
  // Shows that the step did not fall back to the older slice: a `through` of zzz sorts after the
  // one old file and would have left nothing to ingest.
  EXPECT_EQ(payload->ingested, 1u);
  EXPECT_FALSE(import_is_complete(dir()));
  // Two slices are unreadable by now; the error is the path of the older one.
  EXPECT_EQ(imported_version_blobs(dir(), nullptr).error(), broken);
}

TEST_F(Import, TheRecordIsSealedWithTheKeyAndReadPlainAlsoWithOne) {
  old_file("a.2021-01-01_000000", "a");
  crypto::Key32 key = key_of(2);
  ASSERT_TRUE(step(kNow, &key));
  fs::path path = imported_versions_path(dir());
  // A sealed file begins with these four bytes, so a reader can tell it from a plain one and ask
  // for a key only when it needs one.
  EXPECT_EQ(read_file(path).substr(0, 4), "TKVE");
  EXPECT_EQ(read_imported_versions(dir(), &key)->versions.size(), 1u);
  EXPECT_EQ(read_imported_versions(dir(), nullptr).error().text(),
            path.string() +
                " is encrypted and TuckVault is not holding the key for this backup folder in "
                "this session. Unlock this backup and try again.");
  crypto::Key32 other = key_of(3);
  EXPECT_TRUE(read_imported_versions(dir(), &other)
                  .error()
                  .text()
                  .starts_with(path.string() + ": it did not open with this backup's key: "));

  // A packed record that was never sealed opens even when a key is given. The format number 7 is
  // handed on as read, not turned down.
  auto plain = pack_record(R"({"format":7,"completedAt":"t","problems":[],"versions":[]})");
  write_file(path, std::string(plain->begin(), plain->end()));
  EXPECT_EQ(read_imported_versions(dir(), &key)->format, 7u);
  // An empty file is an error, not a record without versions. It fails at unpacking, which has a
  // different message from a wrong key.
  write_file(path, "");
  EXPECT_TRUE(read_imported_versions(dir(), &key)
                  .error()
                  .text()
                  .starts_with(path.string() + " is not readable: "));
  // Unpacks without trouble and fails only when its fields are read, so the message names the
  // first missing field instead of calling the file unreadable.
  auto incomplete = pack_record(R"({"format":1})").value();
  write_file(path, std::string(incomplete.begin(), incomplete.end()));
  EXPECT_TRUE(
      read_imported_versions(dir(), &key)
          .error()
          .text()
          .starts_with(path.string() + " is not an import record: missing field `completedAt`"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
