/*
 * Checks how a run decides whether a file is copied again. First a share of the recorded paths is
 * chosen for re-reading, with a cursor saved between runs so that the next share starts where the
 * last one ended. Then a file is compared with its record and, where given, the folder listing and
 * a fresh hash. A decision of NeedsCopy goes on to a look at the copy already in place, and the
 * content_changed mark it carries keeps a stale copy from being taken over.
 */
#include "backup/change_detection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backup/fixtures.hpp"
#include "crypto/secret.hpp"
#include "state/logging.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using Kind = CopyDecision::Kind;
using Mode = settings::ChangeDetectionMode;
using testing::read_file;
using testing::set_mtime;
using testing::TempDirTest;
using testing::write_file;

// "p01", "p02", ...
std::string fmt_path(int i) { return (i < 10 ? "p0" : "p") + std::to_string(i); }

// The entries are left empty, as the choice is made from the paths. Two-digit padding keeps byte
// order equal to number order up to p99; p100 sorts right after p10, so the larger records are
// used for their counts alone.
store::ManifestEntries record_of(int n) {
  store::ManifestEntries record;
  for (int i = 1; i <= n; ++i) record[fmt_path(i)] = store::ManifestEntry{};
  return record;
}

std::set<std::string> sorted(const PathSet& paths) { return {paths.begin(), paths.end()}; }

TEST(ChooseFilesToReread, TakesAShareOfTheRecordAtLeastOnePath) {
  struct Case {
    int paths;
    std::uint32_t share;
    std::size_t reads;
  };
  // The share is rounded up, then held between one path and the whole record: 1% of 101 is 1.01
  // and reads 2, 20% of 3 is 0.6 and reads 1, and 250% of 7 stops at 7. A share of 0 still reads
  // one path, but an empty record has none to give.
  for (auto [paths, share, reads] : {Case{7, 0, 1}, Case{7, 250, 7}, Case{3, 20, 1},
                                     Case{200, 20, 40}, Case{101, 1, 2}, Case{0, 20, 0}}) {
    auto choice = choose_files_to_reread(Mode::Sampled, share, record_of(paths), "");
    EXPECT_EQ(choice.paths.size(), reads) << paths << " paths at " << share << "%";
  }
  EXPECT_TRUE(choose_files_to_reread(Mode::Stamps, 100, record_of(5), "").paths.empty());
  // Always ignores both the share and the cursor, and hands back an empty cursor, so a sampled run
  // after it would begin at the first path.
  auto always = choose_files_to_reread(Mode::Always, 1, record_of(5), "p03");
  EXPECT_EQ(always.paths.size(), 5u);
  EXPECT_EQ(always.cursor, "");
}

TEST(ChooseFilesToReread, WalksThroughTheRecordOneShareARun) {
  const auto record = record_of(10);  // p01 .. p10
  std::string cursor;
  // 30% of ten paths is three a run. The fourth run finds p10 alone after p09 and does not wrap
  // round to fill its share; its empty cursor is what sends the fifth run back to p01.
  const std::vector<std::pair<std::set<std::string>, std::string>> runs = {
      {{"p01", "p02", "p03"}, "p03"}, {{"p04", "p05", "p06"}, "p06"},
      {{"p07", "p08", "p09"}, "p09"}, {{"p10"}, ""},
      {{"p01", "p02", "p03"}, "p03"},
  };
  for (const auto& [reads, next_cursor] : runs) {
    auto choice = choose_files_to_reread(Mode::Sampled, 30, record, cursor);
    EXPECT_EQ(sorted(choice.paths), reads) << "after " << cursor;
    EXPECT_EQ(choice.cursor, next_cursor);
    cursor = choice.cursor;
  }
  // A cursor past every path starts over; one equal to a path starts after it; paths sort by
  // their bytes, so a prefix comes first.
  EXPECT_EQ(sorted(choose_files_to_reread(Mode::Sampled, 10, record, "zzz").paths),
            std::set<std::string>{"p01"});
  EXPECT_EQ(sorted(choose_files_to_reread(Mode::Sampled, 10, record, "p05").paths),
            std::set<std::string>{"p06"});
  // In byte order these are B (0x42), a (0x61), a/b, and the name starting with 0xC3. 25% of four
  // is one path a run. Comparing the bytes as signed values would put 0xC3 first, and the walk
  // would not reach it after a/b.
  const store::ManifestEntries bytes = {{"a", {}}, {"a/b", {}}, {"\xC3\xA9", {}}, {"B", {}}};
  EXPECT_EQ(sorted(choose_files_to_reread(Mode::Sampled, 25, bytes, "a").paths),
            std::set<std::string>{"a/b"});
  EXPECT_EQ(sorted(choose_files_to_reread(Mode::Sampled, 25, bytes, "a/b").paths),
            std::set<std::string>{"\xC3\xA9"});
}

class RehashCursorTest : public TempDirTest {};

TEST_F(RehashCursorTest, RoundTripsPlainAndSealed) {
  // Before the first save there is no file, which reads as the start of the record and not as an
  // error.
  EXPECT_EQ(read_rehash_cursor(dir(), nullptr), "");
  write_rehash_cursor(dir(), nullptr, "photos/2024/b.jpg");
  EXPECT_EQ(read_file(dir() / ".tuckvault" / "rehash.json"), R"({"after":"photos/2024/b.jpg"})");
  EXPECT_EQ(read_rehash_cursor(dir(), nullptr), "photos/2024/b.jpg");

  const crypto::Key32 key = crypto::Key32::random();
  const crypto::Key32 other = crypto::Key32::random();
  write_rehash_cursor(dir(), &key, "sealed/path");
  EXPECT_TRUE(read_file(dir() / ".tuckvault" / "rehash.json").starts_with("TKVE"));
  EXPECT_EQ(read_rehash_cursor(dir(), &key), "sealed/path");
  // A sealed cursor read with no key or with another key also gives the start, so a changed key
  // costs the place in the walk and nothing else.
  EXPECT_EQ(read_rehash_cursor(dir(), nullptr), "");
  EXPECT_EQ(read_rehash_cursor(dir(), &other), "");
}

TEST_F(RehashCursorTest, AnythingButAnAfterTextReadsAsTheStart) {
  // The contents go from no text at all, through valid JSON of the wrong shape or type, to the
  // marker of a sealed file with nothing after it.
  for (const char* content :
       {"", "not json", "[]", R"("a")", R"({"after":3})", R"({})", R"({"before":"x"})", "TKVE"}) {
    write_file(dir() / ".tuckvault" / "rehash.json", content);
    EXPECT_EQ(read_rehash_cursor(dir(), nullptr), "") << content;
  }
  write_file(dir() / ".tuckvault" / "rehash.json", R"({"other":1,"after":"kept"})");
  EXPECT_EQ(read_rehash_cursor(dir(), nullptr), "kept");
}

TEST_F(RehashCursorTest, AFailedSaveIsLoggedAndLeavesNoCursor) {
  // A plain file under this name keeps the folder from being created, so the save must fail. The
  // write returns nothing, which leaves the log as the sign of the failure.
  write_file(dir() / ".tuckvault", "a file where the store folder belongs");
  state::log::Capture capture;
  write_rehash_cursor(dir(), nullptr, "x");
  EXPECT_EQ(capture.with_message("Could not remember which files were read again").size(), 1u);
  EXPECT_EQ(read_rehash_cursor(dir(), nullptr), "");
}

// ---- compare_with_record ---------------------------------------------------------------------

const std::string kHashA(64, 'a');
// Stands for content that differs from kHashA. Both have 64 characters, the length of a 32-byte
// BLAKE3 hash in hex.
const std::string kHashB(64, 'b');
const std::string kKey(32, '1');

// The fields not set here keep their defaults, which describe a plain copy under its own name with
// no content hash to compare with.
store::ManifestEntry state_of(std::uint64_t size, std::uint64_t mtime) {
  store::ManifestEntry e;
  e.size = size;
  e.mtime = mtime;
  return e;
}

TEST(CompareWithRecord, NeedsACopyWhenTheEntryNoLongerDescribesTheFile) {
  const store::ManifestEntry now = state_of(10, 1000);
  store::ManifestEntry recorded = now;
  recorded.source_blake3 = kHashA;
  const store::ManifestEntries previous = {{"f.txt", recorded}};
  auto decide = [&](const store::ManifestEntries& record, const store::ManifestEntry& current,
                    std::optional<std::string_view> key_id, std::string_view stored,
                    std::optional<std::string_view> fresh) {
    // The null listing leaves out the search for the copy in the folder, so these cases turn on
    // the record, the key, the stored name and the fresh hash.
    return compare_with_record("f.txt", current, record, nullptr, key_id, stored, fresh);
  };
  store::ManifestEntries encrypted = previous;
  encrypted["f.txt"].enc = kKey;

  // Each case departs from the matching record in one way: no entry, another size, another time,
  // encryption turned on, encryption turned off, another key, and another stored name.
  EXPECT_EQ(decide({}, now, {}, "f.txt", {}).kind, Kind::NeedsCopy);
  EXPECT_EQ(decide(previous, state_of(11, 1000), {}, "f.txt", {}).kind, Kind::NeedsCopy);
  EXPECT_EQ(decide(previous, state_of(10, 1001), {}, "f.txt", {}).kind, Kind::NeedsCopy);
  EXPECT_EQ(decide(previous, now, kKey, "f.txt", {}).kind, Kind::NeedsCopy);
  EXPECT_EQ(decide(encrypted, now, {}, "f.txt", {}).kind, Kind::NeedsCopy);
  EXPECT_EQ(decide(encrypted, now, std::string(32, '2'), "f.txt", {}).kind, Kind::NeedsCopy);
  EXPECT_EQ(decide(previous, now, {}, "f.txt.zst", {}).kind, Kind::NeedsCopy);

  EXPECT_EQ(decide(previous, now, {}, "f.txt", {}).kind, Kind::Unchanged);
  EXPECT_EQ(decide(encrypted, now, kKey, "f.txt", {}).kind, Kind::Unchanged);
  EXPECT_EQ(decide(previous, now, {}, "f.txt", kHashA).kind, Kind::Unchanged);

  // A re-read that disagrees with the recorded content is marked, whatever else changed too.
  EXPECT_EQ(decide(previous, now, {}, "f.txt", kHashB),
            (CopyDecision{Kind::NeedsCopy, std::nullopt, true}));
  // The time differs too, 5 against 1000, and would be reason enough to copy. The mark must still
  // be set, because the later check of the existing copy relies on it.
  EXPECT_TRUE(decide(previous, state_of(10, 5), {}, "f.txt", kHashB).content_changed);
  // A first re-read has nothing to compare with: it becomes the baseline.
  store::ManifestEntries no_baseline = {{"f.txt", now}};
  EXPECT_EQ(decide(no_baseline, now, {}, "f.txt", kHashB).kind, Kind::Unchanged);
}

TEST(CompareWithRecord, LooksForTheCopyInTheFolderListing) {
  const store::ManifestEntry now = state_of(10, 1000);
  store::ManifestEntry compressed = now;
  compressed.stored = "docs/f.txt.zst";
  // The listing is matched against this size, not the source's 10 bytes: 4 is accepted and 5 means
  // a new copy. Where no stored size was recorded, finding the name is enough, even at 99 bytes.
  compressed.stored_size = 4;
  store::ManifestEntry compressed_unmeasured = compressed;
  compressed_unmeasured.stored_size.reset();
  store::ManifestEntry from_windows = now;
  // The record holds a backslash where the listing has a slash. The two are matched as one path,
  // and the decision returns the recorded spelling.
  from_windows.stored = "win\\f.txt";
  const store::ManifestEntries previous = {{"docs/f.txt", now}};

  struct Case {
    store::ManifestEntry entry;
    std::string relative;
    FolderListing listing;
    CopyDecision expected;
  };
  const Case cases[] = {
      {now, "docs/f.txt", {{"docs/f.txt", 10}}, {Kind::Unchanged, "docs/f.txt", false}},
      {now, "docs/f.txt", {{"docs/f.txt", 9}}, {Kind::NeedsCopy, std::nullopt, false}},
      {now, "docs/f.txt", {{"other", 10}}, {Kind::NeedsCopy, std::nullopt, false}},
      {compressed,
       "docs/f.txt",
       {{"docs/f.txt.zst", 4}},
       {Kind::Unchanged, "docs/f.txt.zst", false}},
      {compressed, "docs/f.txt", {{"docs/f.txt.zst", 5}}, {Kind::NeedsCopy, std::nullopt, false}},
      {compressed_unmeasured,
       "docs/f.txt",
       {{"docs/f.txt.zst", 99}},
       {Kind::Unchanged, "docs/f.txt.zst", false}},
      {from_windows, "win\\f.txt", {{"win/f.txt", 10}}, {Kind::Unchanged, "win\\f.txt", false}},
  };
  for (const Case& c : cases) {
    const store::ManifestEntries record = {{c.relative, c.entry}};
    // Expecting the recorded name makes the name check pass, which leaves the listing to decide
    // each case.
    const std::string expected_stored = c.entry.stored.value_or(c.relative);
    EXPECT_EQ(compare_with_record(c.relative, now, record, &c.listing, {}, expected_stored, {}),
              c.expected)
        << c.relative << " stored " << expected_stored;
  }
  EXPECT_FALSE(changed_since_record("docs/f.txt", now, previous));
  // A time of 999 is older than the recorded 1000: a difference in either direction counts as a
  // change.
  EXPECT_TRUE(changed_since_record("docs/f.txt", state_of(10, 999), previous));
  EXPECT_TRUE(changed_since_record("new.txt", now, previous));
}

// ---- check_existing_copy ---------------------------------------------------------------------

class CheckExistingCopyTest : public TempDirTest {
 protected:
  // Source and copy start with the same ten bytes and the same time to the nanosecond, so the copy
  // is good enough to keep and each test spoils one thing. The times are set last because writing
  // a file moves its time.
  void SetUp() override {
    TempDirTest::SetUp();
    source_ = dir() / "src" / "f.txt";
    target_ = dir() / "dst" / "f.txt";
    write_file(source_, "0123456789");
    write_file(target_, "0123456789");
    set_mtime(source_, 1'700'000'000, 500);
    set_mtime(target_, 1'700'000'000, 500);
  }

  // Passing the target twice says that the copy is stored under its plain name, the one
  // arrangement in which it may be kept.
  Kind check(CopyDecision decision = {Kind::NeedsCopy, std::nullopt, false}) {
    return check_existing_copy(decision, source_, target_, target_).kind;
  }

  fs::path source_, target_;
};

TEST_F(CheckExistingCopyTest, TakesOverAPlainCopyThatIsCurrent) {
  // Equal times are enough; the copy need not be newer than the source.
  EXPECT_EQ(check(), Kind::KeepExistingCopy);
  set_mtime(target_, 1'700'000'100);
  EXPECT_EQ(check(), Kind::KeepExistingCopy);
  // Every other decision passes through untouched.
  const CopyDecision unchanged{Kind::Unchanged, "f.txt", false};
  EXPECT_EQ(check_existing_copy(unchanged, source_, target_, target_), unchanged);
}

TEST_F(CheckExistingCopyTest, CopiesWhenTheCopyCannotBeTrusted) {
  set_mtime(target_, 1'700'000'000, 499);  // older than the source by a nanosecond
  EXPECT_EQ(check(), Kind::Copy);
  set_mtime(target_, 347'155'200);  // 1981-01-01T00:00:00Z: never set
  EXPECT_EQ(check(), Kind::Copy);
  set_mtime(target_, 1'800'000'000);
  write_file(target_, "012345678");
  // Writing gave the copy the current time. Setting it later than the source again leaves the
  // size, nine bytes against ten, as the reason to copy.
  set_mtime(target_, 1'800'000'000);
  EXPECT_EQ(check(), Kind::Copy);
  // Stored under another name than the plain target (compressed here).
  write_file(dir() / "dst" / "f.txt.zst", "0123456789");
  EXPECT_EQ(check_existing_copy({Kind::NeedsCopy, std::nullopt, false}, source_, target_,
                                dir() / "dst" / "f.txt.zst")
                .kind,
            Kind::Copy);
  // No copy at all.
  fs::remove(target_);
  EXPECT_EQ(check(), Kind::Copy);
}

TEST_F(CheckExistingCopyTest, NeverTakesOverStaleContentOrALink) {
  // Same size, not older: only the content differs, as a re-read found.
  EXPECT_EQ(check({Kind::NeedsCopy, std::nullopt, true}), Kind::Copy);

  // The file behind the link has the right size and a later time, so it would pass as a current
  // copy if the link were followed.
  write_file(dir() / "elsewhere.txt", "0123456789");
  set_mtime(dir() / "elsewhere.txt", 1'800'000'000);
  fs::remove(target_);
  fs::create_symlink(dir() / "elsewhere.txt", target_);
  EXPECT_EQ(check(), Kind::Copy);
}

TEST_F(CheckExistingCopyTest, AnUnreadableSourceIsCopiedWithAWarning) {
  fs::remove(source_);
  // The capture has to exist before the check runs, or the warning would be logged with nothing
  // collecting it.
  state::log::Capture capture;
  EXPECT_EQ(check(), Kind::Copy);
  auto warned = capture.with_message("Failed to read source metadata, assuming copy needed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("path"), source_.string());
}

// The whole decision for a file edited behind unchanged stamps: the copy is replaced, where
// taking over the same-size, not-older copy would keep the old content for good.
TEST_F(CheckExistingCopyTest, AContentChangeBehindUnchangedStampsIsCopied) {
  store::ManifestEntry recorded = state_of(10, 1'700'000'000);
  recorded.source_blake3 = kHashA;
  const store::ManifestEntries previous = {{"f.txt", recorded}};
  const FolderListing listing = {{"f.txt", 10}};
  // Size, time and listing agree with the record, so the fresh hash is the one difference. It
  // gives NeedsCopy with content_changed set; without that mark the next step would see ten bytes
  // and equal times and answer KeepExistingCopy.
  auto decision = compare_with_record("f.txt", state_of(10, 1'700'000'000), previous, &listing, {},
                                      "f.txt", kHashB);
  EXPECT_EQ(check_existing_copy(decision, source_, target_, target_).kind, Kind::Copy);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
