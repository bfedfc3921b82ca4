/*
 * Checks how a backup's files are shown as of one point in time, first over file maps built in
 * memory and then over a real folder. The PointInTime tests mostly hand a map straight to
 * list_point_in_time and check the rows, their order, the cut and the search. The BrowseFolder
 * tests write a manifest or a snapshot to disk and go through list_snapshot_entries, which also
 * has to find the record and open it with the key held. Steps within those tests depend on their
 * order, because later ones rewrite or remove the file that earlier ones read.
 */
#include "store/browse.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "store/fixtures.hpp"
#include "store/packing.hpp"
#include "store/points.hpp"
#include "store/staging.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::key_of;
using testing::write_file;

// Giving `enc` is what makes the resulting row count as sealed; the mtime is fixed at 7, which the
// expected rows below rely on.
SnapshotEntry entry(std::uint64_t size = 1, std::string stored = "",
                    std::optional<std::string> enc = std::nullopt) {
  // Filled by position: blob hash, stored name, size, stored size, mtime, `enc`, the bound flag,
  // Unix metadata. A field added in the middle would shift the rest.
  return SnapshotEntry{std::nullopt, std::move(stored), size, std::nullopt, 7, std::move(enc),
                       false,        std::nullopt};
}

// A file map whose stored names are the paths themselves.
SnapshotFiles files_of(std::initializer_list<std::string> paths) {
  SnapshotFiles files;
  for (const std::string& p : paths) files[p] = entry(1, p);
  return files;
}

// Keeps the listing's order, so comparing the result checks the sorting as well as the names.
std::vector<std::string> row_names(const PointInTimeListing& listing) {
  std::vector<std::string> names;
  for (const PointInTimeRow& row : listing.rows) names.push_back(row.name);
  return names;
}

TEST(PointInTime, FolderRowsComeFirstThenFilesEachInByteOrder) {
  // "a/b/2" and "a/b/3" must fold into one row "b", and "a.b/1" must not be taken for something
  // inside "a" although it starts with the same letter.
  SnapshotFiles files =
      files_of({"top.txt", "a/x", "a/y/z", "a.b/1", "a/b/2", "a/Z", "a/B.txt", "a/b/3", "a/-/4"});
  PointInTimeListing listing = list_point_in_time(files, "a", "");
  // Byte order puts "B.txt" (0x42) before "Z" (0x5A) before "x" (0x78); a sort that ignored case
  // would put "x" ahead of "Z".
  EXPECT_EQ(row_names(listing), (std::vector<std::string>{"-", "b", "y", "B.txt", "Z", "x"}));
  // A folder row carries neither size nor mtime, while the file row after it shows the 1 and 7
  // that entry() gave it.
  EXPECT_EQ(listing.rows[1], (PointInTimeRow{"b", "a/b", true, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(listing.rows[4], (PointInTimeRow{"Z", "a/Z", false, 1, 7, false}));
  EXPECT_EQ(listing.dir, "a");
  // The total covers the whole map, not just the folder asked for: nine paths, of which seven lie
  // under "a".
  EXPECT_EQ(listing.total_files, 9u);
  // Whole paths sort the other way round, since '.' (0x2E) comes before '/' (0x2F) and so "a.b/1"
  // precedes "a/x". The rows have to be ordered by their own names to give "a" first.
  EXPECT_EQ(row_names(list_point_in_time(files, "", "")),
            (std::vector<std::string>{"a", "a.b", "top.txt"}));
}

TEST(PointInTime, AFolderNotHeldListsItsDeepestAncestor) {
  SnapshotFiles files = files_of({"a/b/c.txt", "a/d.txt", "e.txt"});
  struct Case {
    const char* asked;
    const char* requested;
    const char* listed;
  };
  // Backslashes become slashes and outer slashes are dropped before the lookup. `requested` keeps
  // that cleaned path even when the listing falls back: "a/b/gone/deeper" climbs to "a/b", a
  // file's path climbs to its folder, and "gone" ends at the top, written as "".
  const Case cases[] = {
      {"a/b", "a/b", "a/b"},
      {"\\a\\b\\", "a/b", "a/b"},
      {"/a/b/gone/deeper", "a/b/gone/deeper", "a/b"},
      {"a/gone", "a/gone", "a"},
      {"gone", "gone", ""},
      {"a/b/c.txt", "a/b/c.txt", "a/b"},
      {"///", "", ""},
  };
  for (const Case& c : cases) {
    // A search of nothing but spaces counts as no search, so the folder is still listed.
    PointInTimeListing listing = list_point_in_time(files, c.asked, "  ");
    EXPECT_EQ(listing.requested_dir, c.requested) << c.asked;
    EXPECT_EQ(listing.dir, c.listed) << c.asked;
  }
}

TEST(PointInTime, RowsAreCutAtFiveHundredAfterSorting) {
  // One count exactly at the limit and one just past it, so an off-by-one in the cut or in
  // `truncated` shows.
  for (std::size_t n : {500u, 501u}) {
    SnapshotFiles files;
    // Names that sort differently from how they were made, and folders that must survive the cut.
    for (std::size_t i = 0; i < n - 2; ++i) files["d/f" + std::to_string(n - i)] = entry();
    files["d/zz/x"] = entry();
    files["d/aa/x"] = entry();
    // With n = 501 there are 499 files, "f501" down to "f3", and two folders. All 501 are matched,
    // but only 500 rows come back.
    PointInTimeListing listing = list_point_in_time(files, "d", "");
    EXPECT_EQ(listing.rows.size(), 500u);
    EXPECT_EQ(listing.matched, n);
    EXPECT_EQ(listing.truncated, n == 501);
    EXPECT_EQ(listing.rows[0].name, "aa");
    // "zz" sorts after every "f" name, so it survives the cut only if folders are put first before
    // the rows are cut.
    EXPECT_EQ(listing.rows[1].name, "zz");
    // Skips the two folder rows. The order is that of text, not of numbers: "f10" comes before
    // "f3".
    EXPECT_TRUE(std::is_sorted(listing.rows.begin() + 2, listing.rows.end(),
                               [](auto& a, auto& b) { return a.name < b.name; }));
  }
}

TEST(PointInTime, SearchIsCaseInsensitiveOverWholePaths) {
  SnapshotFiles files = files_of(
      {"Fotos/ÄRGER.txt", "fotos/ärger2.TXT", "docs/report.pdf", "ΣΟΦΙΑ/x", "other/aerger"});
  struct Case {
    const char* search;
    std::vector<std::string> paths;
  };
  // The text may match anywhere in the path, so "t.pdf" finds "docs/report.pdf". Case folding has
  // to work beyond ASCII, for "Ä" and for Greek, but "ärger" does not match the spelling "aerger".
  const Case cases[] = {
      {"ärger", {"Fotos/ÄRGER.txt", "fotos/ärger2.TXT"}},
      {"\u3000 FOTOS/ \t", {"Fotos/ÄRGER.txt", "fotos/ärger2.TXT"}},  // trimmed, folder names too
      {"σοφ", {"ΣΟΦΙΑ/x"}},
      {"t.pdf", {"docs/report.pdf"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    // The folder passed in does not narrow a search: most of the expected paths lie outside
    // "docs".
    PointInTimeListing listing = list_point_in_time(files, "\\docs\\", c.search);
    std::vector<std::string> paths;
    for (const auto& row : listing.rows) {
      EXPECT_FALSE(row.is_dir);
      paths.push_back(row.path);
    }
    EXPECT_EQ(paths, c.paths) << c.search;
    EXPECT_EQ(listing.requested_dir, "\\docs\\");  // echoed, not normalised
    EXPECT_EQ(listing.dir, "\\docs\\");
    EXPECT_EQ(listing.matched, c.paths.size());
  }
}

// Judged by the path in the source, never by the stored name: an add-only folder stores every
// file among its blobs, and hidden names never look like the program's own.
TEST(PointInTime, OwnFilesAreNeitherListedNorCountedByTheirPath) {
  SnapshotFiles files;
  // Folders holding nothing but such files must vanish too: no row "a" or "x" is expected below,
  // and "sub" appears only because of the key file name added to it next.
  const std::string own[] = {".tuckvault/store.json",
                             "x/.versions/y",
                             ".backup-manifest.json",
                             "sub/..backup-manifest.json.Ab12Cd",
                             "a/" + staged_name_of(0x0123456789abcdef),
                             "a/.tuckvault_canary",
                             ".tuckvault-key.json.bak"};
  for (const std::string& path : own) files[path] = entry(1, path);
  files["sub/.tuckvault-key.json"] = entry(1);  // a key file name below the top
  // Neither entry's stored name resembles its path. "blob" is even stored inside .tuckvault, and
  // would be dropped if the stored name were judged.
  files["hidden"] = entry(1, "ab/" + std::string(64, 'b'), std::string(32, '0'));
  files["blob"] = entry(1, ".tuckvault/blobs/ab/" + std::string(64, 'a'));
  PointInTimeListing listing = list_point_in_time(files, "", "");
  EXPECT_EQ(listing.total_files, 3u);
  EXPECT_EQ(row_names(listing), (std::vector<std::string>{"sub", "blob", "hidden"}));
  EXPECT_TRUE(listing.rows[2].sealed);
}

TEST(PointInTime, OwnFileRule) {
  // The pairs mark where each name counts: ".tuckvault" and the key file only at the top,
  // ".versions" and the manifest at any depth. An empty path is not an own file.
  const std::pair<std::string, bool> cases[] = {
      {".tuckvault", true},
      {".tuckvault/blobs/aa/x", true},
      {"a/.tuckvault/x", false},
      {"a/b/.versions/c", true},
      {".backup-manifest.json", true},
      {"a/.backup-manifest.json", true},
      {"..backup-manifest.json.", false},  // 23 characters: no room for a temporary's suffix
      {"..backup-manifest.json.x", true},
      {"a/" + staged_name_of(0x0123456789abcdef), true},
      {"a/.tkvtmp-0123456789abcdef", false},  // a person's file of the staged shape but unchecked
      {"a/.tkvtmp-0123456789ABCDEF", false},
      {".tuckvault_canary", true},
      {".tuckvault-key.json", true},
      {".tuckvault-key.json.corrupt-20240101T000000Z", true},
      {"a/.tuckvault-key.json", false},
      {"docs/report.pdf", false},
      {"", false},
  };
  for (const auto& [path, own] : cases) EXPECT_EQ(is_own_file_path(path), own) << path;
}

TEST(PointInTime, ListingJsonHasItsKeyOrderAndNulls) {
  SnapshotFiles files;
  files["d/f"] = entry(3, "d/f.zst.enc", std::string(32, 'e'));
  files["d/s/x"] = entry();
  // Compared as one string, because key order is part of what is checked. "bytes" is the file's
  // size of 3, and "sealed" follows from `enc` being set; the folder row has null for both size
  // and mtime.
  EXPECT_EQ(serialize_point_in_time_listing(list_point_in_time(files, "d", "")),
            R"({"requestedDir":"d","dir":"d","rows":[)"
            R"({"name":"s","path":"d/s","isDir":true,"bytes":null,"mtime":null,"sealed":false},)"
            R"({"name":"f","path":"d/f","isDir":false,"bytes":3,"mtime":7,"sealed":true}],)"
            R"("matched":2,"truncated":false,"totalFiles":2,"record":"present"})");
}

TEST(PointInTime, IndexOfASnapshotHasTheRecordsEntries) {
  Snapshot s;
  // The size 4, stored size 9 and mtime 5 all differ, so two numbers swapped on the way into the
  // manifest entry, whose order is different, would fail the comparison.
  s.files["a/b"] = {std::string(64, 'c'), "a/b.zst", 4, 9, 5, std::string(32, 'f'), true,
                    UnixMeta{1, 2, 3}};
  auto index = index_snapshot_files(s);
  ASSERT_EQ(index.size(), 1u);
  // The blob hash lands in the first hash field, and the second stays empty.
  ManifestEntry expected{4,
                         5,
                         std::string(64, 'c'),
                         std::nullopt,
                         "a/b.zst",
                         9,
                         std::string(32, 'f'),
                         true,
                         UnixMeta{1, 2, 3}};
  EXPECT_EQ(index.at("a/b"), expected);
}

// The temporary folder stands in for the backup folder.
class BrowseFolder : public testing::TempDirTest {};

TEST_F(BrowseFolder, CurrentReadsTheRecordAndSaysHowItWasFound) {
  // The call to value() also checks that a missing, damaged or locked record comes back as a
  // listing with a state, not as an error.
  auto current = [&](const crypto::Key32* key) {
    return list_snapshot_entries(dir(), "current", "", "", key).value();
  };
  PointInTimeListing missing = current(nullptr);
  EXPECT_EQ(missing.record, RecordState::missing);
  EXPECT_TRUE(missing.rows.empty());

  // The JSON escape decodes to the path docs\a.txt, yet the row expected is the folder "docs": a
  // backslash in a recorded path separates folders as well.
  write_file(dir() / ".backup-manifest.json",
             R"({"docs\\a.txt":{"size":3,"mtime":4,"blake3":null,"source_blake3":null,)"
             R"("stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})");
  PointInTimeListing plain = current(nullptr);
  EXPECT_EQ(plain.record, RecordState::present);
  EXPECT_EQ(row_names(plain), std::vector<std::string>{"docs"});
  EXPECT_EQ(plain.total_files, 1u);

  write_file(dir() / ".backup-manifest.json", "{");
  EXPECT_EQ(current(nullptr).record, RecordState::damaged);

  crypto::Key32 key = key_of(4);
  ManifestEntries hidden;
  hidden["private/x"].stored = "ab/" + std::string(64, 'a');
  ASSERT_TRUE(write_sealed_record(dir(), hidden, key, crypto::derive_key_id(key)));
  // Without the key a sealed record is reported as locked, which keeps it distinct from the
  // damaged one just before.
  EXPECT_EQ(current(nullptr).record, RecordState::locked);
  PointInTimeListing opened = current(&key);
  EXPECT_EQ(opened.record, RecordState::present);
  EXPECT_EQ(row_names(opened), std::vector<std::string>{"private"});
  // Only the exact lower-case word selects the current record. "Current" is looked up as a
  // snapshot and not found.
  EXPECT_EQ(list_snapshot_entries(dir(), "Current", "", "", &key).error().text(),
            "That point in time is not in this backup folder any more. It may have been thinned "
            "out by the history settings since the list was drawn.");
}

TEST_F(BrowseFolder, ASnapshotIsListedOrItsOpeningSentencePassedOn) {
  Snapshot s;
  s.run_id = "1";
  s.job_id = "j";
  s.files["a/b.txt"] = entry(2, "a/b.txt");
  crypto::Key32 key = key_of(9);
  fs::path path = record_snapshot(dir(), s, Clock::time_point(std::chrono::seconds(1'714'557'600)),
                                  StoreLayout::mirror, &key)
                      .value();
  // A snapshot's id is its file name, so the name that record_snapshot chose is what gets asked
  // for.
  std::string id = path.filename().string();
  auto listed = list_snapshot_entries(dir(), id, "a", "", &key);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(row_names(*listed), std::vector<std::string>{"b.txt"});
  // Compared with what open_snapshot itself says, so the two cannot drift apart in wording.
  EXPECT_EQ(list_snapshot_entries(dir(), id, "a", "", nullptr).error().text(),
            open_snapshot(path, nullptr).error().text());
  fs::remove(path);
  EXPECT_TRUE(list_snapshot_entries(dir(), id, "", "", &key)
                  .error()
                  .text()
                  .starts_with("That point in time is not in this backup folder any more."));
}

// A listing reads a snapshot's files without building its map, yet takes and refuses the same
// texts: each is listed as the map open_snapshot reads from it would be, or refused with its
// sentence.
TEST_F(BrowseFolder, ASnapshotTextIsListedAsItsMapOrRefusedAsOpeningRefusesIt) {
  Snapshot s;
  s.run_id = "1";
  s.job_id = "j";
  // Recorded only to obtain a file name that is valid for a snapshot; its content is overwritten
  // by each text below.
  const fs::path path =
      record_snapshot(dir(), s, Clock::time_point(std::chrono::seconds(1'714'557'600)),
                      StoreLayout::mirror, nullptr)
          .value();
  const std::string head =
      R"("format":1,"runId":"1","jobId":"j","startedAt":"s","takenAt":"t","status":"success",)"
      R"("sourcePath":"/src",)";
  // The size is inserted as given, so a quoted "1" becomes a JSON string; `extra` is added after
  // the mtime and must bring its own comma.
  auto file = [](std::string_view size, std::string_view extra = "") {
    return fmt::format(R"({{"stored":"x","size":{},"mtime":7{}}})", size, extra);
  };
  const std::vector<std::string> texts = {
      // Out of order, a path given twice (its later entry counts), an own file and a sealed one.
      "{" + head + R"("files":{"b/c":)" + file("1") + R"(,"a":)" + file("2", R"(,"enc":"k")") +
          R"(,"b/c":)" + file("5") + R"(,".tuckvault/x":)" + file("3") + "}}",
      "{" + head + R"("files":{}})",
      "{" + head.substr(0, head.find("\"runId\"")) + R"("files":{}})",  // fields missing
      "{" + head + R"("files":{"a":{"size":1,"mtime":7}}})",          // no stored name
      "{" + head + R"("files":{"a":)" + file(R"("1")") + "}}",          // a size that is text
      "{" + head + R"("files":{"a":)" + file("1", R"(,"unix":7)") + "}}",
      "{" + head + R"("files":[]})",
      "{" + head + R"("files":{}}x)",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Packed the way a record is stored, so that a refusal comes from the text itself and not from
    // its wrapping.
    auto packed = pack_record(text).value();
    write_file(path, std::string(packed.begin(), packed.end()));
    auto opened = open_snapshot(path, nullptr);
    // For the first text the top gives folder "b" and file "a", two files in all. Folder "b" then
    // gives "c" with size 5, showing that the later of the two duplicates won.
    for (const char* folder : {"", "b"}) {
      auto listed = list_snapshot_entries(dir(), path.filename().string(), folder, "", nullptr);
      if (!opened) {
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().text(), opened.error().text());
        continue;
      }
      ASSERT_TRUE(listed) << listed.error().text();
      const PointInTimeListing expected = list_point_in_time(opened->files, folder, "");
      EXPECT_EQ(listed->rows, expected.rows);
      EXPECT_EQ(std::tie(listed->dir, listed->matched, listed->total_files),
                std::tie(expected.dir, expected.matched, expected.total_files));
    }
  }
  // As long as a valid packed record but all zero bytes, so it must fail at unpacking.
  write_file(path, std::string(pack_record(texts[0]).value().size(), '\0'));
  EXPECT_FALSE(list_snapshot_entries(dir(), path.filename().string(), "", "", nullptr));
}

// The point in time kept between calls never answers for files that changed, nor for a key that
// is no longer held. A clock an hour ahead makes the files written here count as settled.
TEST_F(BrowseFolder, AKeptPointInTimeFollowsItsFilesAndTheKeyHeld) {
  const util::ManualClock later(util::system_clock().now() + std::chrono::hours(1));
  // Gives the row names, or the error's sentence as the only element, so that success and refusal
  // can be compared the same way.
  auto names = [&](std::string_view id, const crypto::Key32* key, const util::Clock& clock) {
    auto listed = list_snapshot_entries(dir(), id, "", "", key, clock);
    return listed ? row_names(*listed) : std::vector<std::string>{listed.error().text()};
  };
  // The name is the manifest's only path, so the row tells which version was read, and its length
  // sets the length of the file.
  auto manifest_of = [](std::string_view name) {
    return fmt::format(R"({{"{}":{{"size":3,"mtime":4,"blake3":null,"source_blake3":null,)"
                       R"("stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}}}})",
                       name);
  };
  const fs::path manifest = dir() / ".backup-manifest.json";

  // Rewritten in place to another length, and replaced by rename to the same length.
  write_file(manifest, manifest_of("a"));
  EXPECT_EQ(names("current", nullptr, later), std::vector<std::string>{"a"});
  write_file(manifest, manifest_of("bb"));
  EXPECT_EQ(names("current", nullptr, later), std::vector<std::string>{"bb"});
  // "cc" makes the file as long as "bb" did, so length alone cannot reveal the change.
  write_file(dir() / "staged", manifest_of("cc"));
  fs::rename(dir() / "staged", manifest);
  EXPECT_EQ(names("current", nullptr, later), std::vector<std::string>{"cc"});
  // A file changed a moment ago may show its old stamps: it is read again, not kept.
  write_file(manifest, manifest_of("dd"));
  // Here the real clock is used: "dd" and "ee" are written in place moments apart at equal length,
  // so an answer kept from the first could pass for the second.
  EXPECT_EQ(names("current", nullptr, util::system_clock()), std::vector<std::string>{"dd"});
  write_file(manifest, manifest_of("ee"));
  EXPECT_EQ(names("current", nullptr, util::system_clock()), std::vector<std::string>{"ee"});
  // Once the file is gone, what was kept must not be served in its place.
  fs::remove(manifest);
  EXPECT_EQ(list_snapshot_entries(dir(), "current", "", "", nullptr, later)->record,
            RecordState::missing);

  // A sealed snapshot: read with its key, then asked for without it, then with another key.
  Snapshot s;
  s.run_id = "1";
  s.job_id = "j";
  s.files["x.txt"] = entry(2, "x.txt");
  crypto::Key32 key = key_of(9);
  crypto::Key32 other = key_of(8);
  fs::path path = record_snapshot(dir(), s, Clock::time_point(std::chrono::seconds(1'714'557'600)),
                                  StoreLayout::mirror, &key)
                      .value();
  std::string id = path.filename().string();
  EXPECT_EQ(names(id, &key, later), std::vector<std::string>{"x.txt"});
  // The listing just read with the key must not be handed to a caller without it; the answer has
  // to be the refusal that opening the file would give.
  EXPECT_EQ(names(id, nullptr, later),
            std::vector<std::string>{open_snapshot(path, nullptr).error().text()});
  EXPECT_EQ(names(id, &key, later), std::vector<std::string>{"x.txt"});
  // Asked straight after a successful read with the right key, so a kept result that ignored which
  // key is held would show up here.
  EXPECT_EQ(names(id, &other, later),
            std::vector<std::string>{open_snapshot(path, &other).error().text()});
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
