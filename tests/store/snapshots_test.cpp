/*
 * These tests cover a snapshot from its making to its reading. A manifest and the previous
 * snapshot are combined into a record, the record becomes JSON with a fixed key order, the JSON is
 * packed with zstd and, when a key is given, sealed under its file name. Reading goes the other
 * way, and each stage has its own error text naming the file. A lighter path reads just the head,
 * and it has to agree with the full reading on intact files while still working on long files
 * whose end is missing.
 */
#include "store/snapshots.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "crypto/filecrypt.hpp"
#include "crypto/sealed.hpp"
#include "store/fixtures.hpp"
#include "store/packing.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::key_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;

Clock::time_point at(std::int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(seconds));
}

// 2024-05-01T10:00:00Z
constexpr std::int64_t kMay1 = 1'714'557'600;

// The two files differ on purpose: one fills in each optional member and the other leaves them
// empty. The sealed member is plain data in the record and does not decide whether the file is
// encrypted; that follows from the key given to record_snapshot.
Snapshot small_snapshot() {
  Snapshot s;
  s.run_id = "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  s.job_id = "job-1";
  s.started_at = "2024-05-01T09:59:00+00:00";
  s.taken_at = "2024-05-01T12:00:00+02:00";
  s.status = "success";
  s.source_path = "C:\\Users\\me";
  s.sealed = true;
  // The members are given by position: blob, stored name, size, stored size, mtime, key id, bound
  // flag and Unix metadata. The octal mode 0100644 appears in the JSON as decimal 33188.
  s.files["docs/a.txt"] = {std::string(64, 'a'),
                           "docs/a.txt.zst",
                           5,
                           40,
                           1700000000,
                           "00112233445566778899aabbccddeeff",
                           false,
                           UnixMeta{0100644, 1, 2}};
  s.files["b"] = {std::nullopt, "b", 0, std::nullopt, 0, std::nullopt, false, std::nullopt};
  return s;
}

TEST(SnapshotName, TakesEightHexCharactersOfTheRunId) {
  // Only digits and the letters a to f are kept, up to eight of them, and a short result is padded
  // with zeros on the left: "X1-Y2-Zc-Qd" leaves 12cd and becomes 000012cd. A run id with no
  // usable character still gives a valid name.
  const std::pair<const char*, const char*> cases[] = {
      {"0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", "0a1b2c3d"},
      {"X1-Y2-Zc-Qd", "000012cd"},  // uppercase letters and hyphens are passed over
      {"ABCDEF-GHIJ", "00000000"},
      {"", "00000000"},
      {"123456789abcdef", "12345678"},
  };
  for (const auto& [run_id, id] : cases) {
    std::string name = snapshot_file_name(at(kMay1 + 5), run_id);
    EXPECT_EQ(name, std::string("20240501T100005Z-") + id + ".json.zst") << run_id;
    EXPECT_TRUE(is_snapshot_file_name(name));
  }
}

TEST(SnapshotJson, WritesKeysInOrderWithNullsAndOmissions) {
  // Files are written in sorted order, so "b" precedes "docs/a.txt" although it was added second.
  // An absent blob, stored size or key id is written as null, whereas absent Unix metadata and an
  // absent tree are left out altogether.
  EXPECT_EQ(
      snapshot_json(small_snapshot()),
      R"({"format":1,"runId":"0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d","jobId":"job-1",)"
      R"("startedAt":"2024-05-01T09:59:00+00:00","takenAt":"2024-05-01T12:00:00+02:00",)"
      R"("status":"success","sourcePath":"C:\\Users\\me","sealed":true,"files":{)"
      R"("b":{"blob":null,"stored":"b","size":0,"storedSize":null,"mtime":0,"enc":null,)"
      R"("boundToStored":false},)"
      R"("docs/a.txt":{"blob":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("stored":"docs/a.txt.zst","size":5,"storedSize":40,"mtime":1700000000,)"
      R"("enc":"00112233445566778899aabbccddeeff","boundToStored":false,)"
      R"("unix":{"mode":33188,"uid":1,"gid":2}}}})");
  Snapshot with_tree = small_snapshot();
  // A tree that is present but empty is written, between sealed and files, so that reading it back
  // can tell it from no tree at all.
  with_tree.tree = TreeExtras{};
  std::string text = snapshot_json(with_tree);
  EXPECT_NE(text.find(R"("sealed":true,"tree":{"symlinks":{},"dirs":{}},"files":)"),
            std::string::npos);
  EXPECT_EQ(parse_snapshot(text).value(), with_tree);
}

TEST(SnapshotJson, ReadsByTheRecordRules) {
  const std::string head =
      R"("format":1,"runId":"r","jobId":"j","startedAt":"s","takenAt":"t","status":"success",)"
      R"("sourcePath":"p")";
  struct Case {
    std::string text;
    bool snapshot_ok;
    bool head_ok;
    const char* error_part = "";
  };
  // The same text goes through the full reader and the head reader. The head reader does not look
  // into the file entries, so a bad size or a missing mtime leaves it working, but it rejects a
  // repeated head field and text that breaks off. A null is accepted for the tree and refused for
  // sealed.
  const Case cases[] = {
      {"{" + head + R"(,"files":{}})", true, true},
      {"{" + head + R"(,"tree":null,"files":{},"extra":[1,{"x":2}]})", true, true},
      {"{" + head + "}", false, true, "missing field `files`"},
      {"{" + head + R"(,"sealed":null,"files":{}})", false, false, "expected a boolean"},
      {"{" + head + R"(,"runId":"again","files":{}})", false, false, "duplicate field `runId`"},
      {"{" + head + R"(,"files":{"a":{"stored":"a","size":1}}})", false, true,
       "missing field `mtime`"},
      {"{" + head + R"(,"files":{"a":{"stored":"a","size":-1,"mtime":0}}})", false, true,
       "expected u64"},
      {"{" + head + R"(,"files":{"a":{"stored":"a","size":1,"mtime":0}},)", false, false,
       "EOF while parsing"},  // damaged after the head: no head either
  };
  for (const Case& c : cases) {
    auto snapshot = parse_snapshot(c.text);
    EXPECT_EQ(snapshot.has_value(), c.snapshot_ok) << c.text;
    // Cases that are expected to succeed have an empty error part, and this check applies when
    // parsing failed.
    if (!snapshot) {
      EXPECT_NE(snapshot.error().find(c.error_part), std::string::npos) << snapshot.error();
    }
    auto parsed_head = json::read_text<SnapshotHead>(c.text);
    EXPECT_EQ(parsed_head.has_value(), c.head_ok) << c.text;
  }
  // Optional members missing or null read as absent; a path given twice keeps the later entry.
  auto read =
      parse_snapshot("{" + head +
                     R"(,"files":{"a":{"stored":"x","size":1,"mtime":2,"blob":null,"unix":null},)"
                     R"("a":{"stored":"a","size":3,"mtime":4,"boundToStored":true}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->sealed);
  EXPECT_FALSE(read->tree);
  // The later entry replaces the earlier one as a whole: stored name, size and mtime all come from
  // the second.
  EXPECT_EQ(read->files.at("a"),
            (SnapshotEntry{std::nullopt, "a", 3, std::nullopt, 4, std::nullopt, true, {}}));
}

TEST(LocalTimeText, WritesTheLocalReadingWithItsOffset) {
  // The offset is in minutes: -330 turns 10:00 into 04:30 and is written as -05:30. A fraction
  // appears only when there is one, and UTC is written as +00:00 rather than Z.
  const std::pair<LocalTime, const char*> cases[] = {
      {{{kMay1, 0}, 120}, "2024-05-01T12:00:00+02:00"},
      {{{kMay1, 500'000'000}, -330}, "2024-05-01T04:30:00.500-05:30"},
      {{{kMay1, 0}, 0}, "2024-05-01T10:00:00+00:00"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(rfc3339_local(time), text);
}

ManifestEntry manifest_entry(std::uint64_t size, std::uint64_t mtime,
                             std::optional<std::string> blake3 = std::nullopt,
                             std::optional<std::string> stored = std::nullopt) {
  ManifestEntry e;
  e.size = size;
  e.mtime = mtime;
  e.blake3 = std::move(blake3);
  e.stored = std::move(stored);
  return e;
}

TEST(SnapshotFromManifest, PicksEachBlobByTheFirstRuleThatApplies) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  Snapshot previous;
  // Each earlier entry has size 10, mtime 100 and hash h3, so wherever h3 turns up in the result
  // it was carried over from here.
  previous.files["same"] = {h3, "same", 10, std::nullopt, 100, {}, false, {}};
  previous.files["touched"] = {h3, "touched", 10, std::nullopt, 100, {}, false, {}};
  previous.files["clash"] = {h3, "clash", 10, std::nullopt, 100, {}, false, {}};
  previous.files["win/x"] = {h3, "win/x.zst", 10, std::nullopt, 100, {}, false, {}};

  ManifestEntries record;
  record["own"] = manifest_entry(1, 1, h1);
  // This entry matches the previous snapshot exactly and also has a computed hash, so an empty
  // blob shows that a clash rules out both sources.
  record["clash"] = manifest_entry(10, 100);
  record["computed"] = manifest_entry(10, 100);
  record["same"] = manifest_entry(10, 100);
  record["touched"] = manifest_entry(10, 101);
  record["win\\x"] = manifest_entry(10, 100, std::nullopt, "win\\x.zst");
  record["new"] = manifest_entry(10, 100);

  // The run starts at 10:00:00Z and the snapshot is taken 60 seconds later at an offset of 60
  // minutes, which reads 11:01:00+01:00. The start time has no offset of its own and is written as
  // +00:00.
  Snapshot run_snapshot = build_snapshot(
      SnapshotRun{"run",
                  "job",
                  "/src",
                  util::Instant{kMay1, 0},
                  {{kMay1 + 60, 0}, 60},
                  "success",
                  false,
                  std::nullopt},
      record, ClashingPaths{"clash"}, ComputedHashes{{"computed", h2}, {"clash", h2}}, &previous);
  const SnapshotFiles& files = run_snapshot.files;
  EXPECT_EQ(files.at("own").blob, h1);
  EXPECT_EQ(files.at("clash").blob, std::nullopt);  // even with a computed hash at hand
  EXPECT_EQ(files.at("computed").blob, h2);
  // Nothing was hashed for this file in the run; its old hash is reused because size and mtime
  // both equal those of the previous snapshot.
  EXPECT_EQ(files.at("same").blob, h3);
  EXPECT_EQ(files.at("touched").blob, std::nullopt);  // its mtime changed
  EXPECT_EQ(files.at("win/x").blob, h3);              // matched after "\" became "/"
  EXPECT_EQ(files.at("win/x").stored, "win/x.zst");
  // It has no hash of its own, no computed one and no earlier entry, so the blob stays empty
  // instead of failing the build.
  EXPECT_EQ(files.at("new").blob, std::nullopt);
  EXPECT_FALSE(files.contains("win\\x"));
  EXPECT_EQ(run_snapshot.started_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(run_snapshot.taken_at, "2024-05-01T11:01:00+01:00");
  EXPECT_FALSE(run_snapshot.tree);
  EXPECT_EQ(snapshot_json(run_snapshot).find("\"tree\""), std::string::npos);
}

// The unpacking writes zstd's output straight into the text: frames with their size in the header
// (as ours are written), frames without it, several one after the other, and cut-off or foreign
// bytes, which are refused.
TEST(Packing, UnpacksEveryFrameWhateverItsHeaderSays) {
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  auto streamed = [](std::string_view text) {  // no content size in the header
    std::vector<std::uint8_t> out(ZSTD_compressBound(text.size()) + 64);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // When all the input arrives in one finishing call, zstd knows the size and would put it in
    // the header, so it has to be told not to.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // A return of 0 means the frame is complete and fully flushed. The output buffer is as large
    // as the compression bound and more, so one call is enough.
    EXPECT_EQ(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
  };
  std::string big;
  // Three million characters run far past zstd's largest block of 128 KB, so unpacking must carry
  // on over many blocks and, without a size in the header, let its output grow.
  for (std::uint64_t i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i * 7919) + ",";
  const auto packed_big = pack_record(big).value();
  auto joined = pack_record("first ").value();
  const auto second = streamed(big);
  // The first frame holds just six characters. An unpacker that took the first header's size for
  // the total, or stopped after one frame, would lose the rest.
  joined.insert(joined.end(), second.begin(), second.end());
  // Checks the helper itself: if the header did carry a size, the cases below would no longer test
  // frames without one.
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed(big).data(), streamed(big).size()),
            ZSTD_CONTENTSIZE_UNKNOWN);

  // An empty text still packs into a frame and comes back empty, whereas zero bytes of input
  // contain no frame and are an error, as the last case shows.
  EXPECT_EQ(unpack_record(pack_record("").value()).value(), "");
  EXPECT_EQ(unpack_record(packed_big).value(), big);
  EXPECT_EQ(unpack_record(streamed(big)).value(), big);
  EXPECT_EQ(unpack_record(joined).value(), "first " + big);
  // Losing ten bytes at the end must give an error and not a shortened text, even though most of
  // the content could be unpacked.
  const std::vector<std::uint8_t> cut(packed_big.begin(), packed_big.end() - 10);
  EXPECT_EQ(unpack_record(cut).error(), "the zstd data ends inside a frame");
  EXPECT_EQ(unpack_record(bytes("not zstd at all")).error(), "Unknown frame descriptor");
  EXPECT_EQ(unpack_record(bytes("")).error(), "there is no zstd frame in it");
}

class SnapshotFile : public testing::TempDirTest {
 protected:
  fs::path snapshots() const { return dir() / ".tuckvault" / "snapshots"; }
};

TEST_F(SnapshotFile, PlainFileIsOneZstdFrameOfTheJson) {
  Snapshot s = small_snapshot();
  // The 250 milliseconds show where precision is kept: the file name stops at the second, while
  // createdAt in the store record has .250.
  auto path = record_snapshot(dir(), s, at(kMay1) + std::chrono::milliseconds(250),
                              StoreLayout::log, nullptr);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, snapshots() / "20240501T100000Z-0a1b2c3d.json.zst");
  std::string bytes = read_file(*path);
  EXPECT_EQ(unpack_record(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).value(),
            snapshot_json(s));
  EXPECT_EQ(open_snapshot(*path, nullptr).value(), s);
  // The store record came first, from the same moment, and with the layout given.
  EXPECT_EQ(read_file(dir() / ".tuckvault" / "store.json"),
            R"({"format":1,"createdAt":"2024-05-01T10:00:00.250+00:00","layout":"log"})");
  // A key given for reading does not matter for a plain file.
  crypto::Key32 key = key_of(1);
  EXPECT_EQ(open_snapshot_head(*path, &key).value().job_id, "job-1");
}

TEST_F(SnapshotFile, StoreRecordIsWrittenOnceAndKeptWhenTheSnapshotFails) {
  // The store record is left alone if it exists, whatever it holds. Recording a snapshot neither
  // parses nor replaces it, so broken text here does not stop the backup.
  write_file(dir() / ".tuckvault" / "store.json", "not even JSON");
  ASSERT_TRUE(record_snapshot(dir(), small_snapshot(), at(kMay1), StoreLayout::mirror, nullptr));
  EXPECT_EQ(read_file(dir() / ".tuckvault" / "store.json"), "not even JSON");

  fs::path other = dir() / "other";
  // A folder in the snapshot's place makes the final rename fail.
  fs::create_directories(other / ".tuckvault" / "snapshots" / "20240501T100000Z-0a1b2c3d.json.zst" /
                         "x");
  auto failed = record_snapshot(other, small_snapshot(), at(kMay1), StoreLayout::log, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Could not write " +
                                                (other / ".tuckvault" / "snapshots").string() +
                                                "/20240501T100000Z-0a1b2c3d.json.zst: "))
      << failed.error().text();
  // The store record is written before the snapshot, so it remains after the snapshot's own write
  // has failed.
  EXPECT_EQ(read_file(other / ".tuckvault" / "store.json"),
            R"({"format":1,"createdAt":"2024-05-01T10:00:00+00:00","layout":"log"})");
  // Nothing of the snapshot shape but the folder in the way; a temporary the rename left has a
  // name no listing takes for a snapshot.
  std::vector<std::string> shaped;
  for (const std::string& name : names_in(other / ".tuckvault" / "snapshots"))
    if (is_snapshot_file_name(name)) shaped.push_back(name);
  EXPECT_EQ(shaped, std::vector<std::string>{"20240501T100000Z-0a1b2c3d.json.zst"});
}

TEST_F(SnapshotFile, SealedFileIsBoundToItsOwnName) {
  crypto::Key32 key = key_of(7);
  Snapshot s = small_snapshot();
  fs::path path = record_snapshot(dir(), s, at(kMay1), StoreLayout::mirror, &key).value();
  // A sealed file starts with this four-byte mark, by which a reader tells it from a plain zstd
  // file.
  EXPECT_EQ(read_file(path).substr(0, 4), "TKVE");
  EXPECT_EQ(open_snapshot(path, &key).value(), s);

  EXPECT_EQ(open_snapshot(path, nullptr).error().text(),
            path.string() +
                " is encrypted and TuckVault is not holding the key for this backup folder in "
                "this session. Unlock this backup and try again.");
  crypto::Key32 other = key_of(8);
  EXPECT_TRUE(open_snapshot(path, &other)
                  .error()
                  .text()
                  .starts_with(path.string() + ": it did not open with this backup's key: "));

  // The file name takes part in the sealing, so the right key fails under another name, and the
  // head cannot be read either. Moving the file back makes it open again, since the bytes never
  // changed. Code that renames sealed snapshots would make them unreadable.
  fs::path renamed = snapshots() / "20240601T100000Z-0a1b2c3d.json.zst";
  fs::rename(path, renamed);
  auto moved = open_snapshot_head(renamed, &key);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().text().starts_with(renamed.string() + ": it did not open"));
  fs::rename(renamed, path);
  EXPECT_TRUE(open_snapshot_head(path, &key));
}

TEST_F(SnapshotFile, ReadFailuresNameTheFile) {
  crypto::Key32 key = key_of(3);
  // Sealed under the very name it is written to below, so that opening succeeds and the failure
  // comes from unpacking the three bytes inside.
  auto sealed_garbage = crypto::seal_bytes(std::vector<std::uint8_t>{1, 2, 3},
                                           "20240501T100000Z-00000003.json.zst", key);
  auto packed_not_json = pack_record(R"({"format":1})");
  struct Case {
    const char* name;
    std::string content;
    const char* after_path;
  };
  // The cases follow the stages of reading in turn: unpacking, unsealing and then unpacking, and
  // parsing. "TKV" is one byte short of the sealed mark, so it is treated as zstd data. The JSON
  // in the last case is 12 characters long, and the missing field is noticed at its closing brace,
  // hence column 12.
  const Case cases[] = {
      {"20240501T100000Z-00000001.json.zst", "TKV", " is not readable: "},  // short: plain
      {"20240501T100000Z-00000002.json.zst", "not zstd", " is not readable: "},
      {"20240501T100000Z-00000003.json.zst",
       std::string(sealed_garbage->begin(), sealed_garbage->end()),
       " opened and then was not readable: "},
      {"20240501T100000Z-00000004.json.zst",
       std::string(packed_not_json->begin(), packed_not_json->end()),
       " is not a snapshot: missing field `runId` at line 1 column 12"},
  };
  for (const Case& c : cases) {
    fs::path path = snapshots() / c.name;
    write_file(path, c.content);
    auto opened = open_snapshot(path, &key);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(opened.error().text().starts_with(path.string() + c.after_path))
        << opened.error().text();
  }
  // The file is missing and no key is given; the answer is the system's reason for the failed
  // read, not a request to unlock.
  auto gone = open_snapshot(snapshots() / "nothing", nullptr);
  EXPECT_EQ(gone.error().text(),
            "Could not read " + (snapshots() / "nothing").string() + ": No such file or directory");
}

// A point in time of many files, whose packed (and sealed) file runs past one sealed block.
Snapshot large_snapshot() {
  Snapshot s = small_snapshot();
  std::mt19937_64 random(42);  // hashes as random as real ones, which packing cannot shrink
  // Fifty files share a folder, so number 50 becomes d0001/f000050.dat. Each 64-digit hash carries
  // 32 random bytes, so the packed file cannot fall much below 40,000 times 32, about 1.28 million
  // bytes.
  for (int i = 0; i < 40'000; ++i) {
    std::string hash =
        fmt::format("{:016x}{:016x}{:016x}{:016x}", random(), random(), random(), random());
    s.files[fmt::format("d{:04}/f{:06}.dat", i / 50, i)] = {
        hash,
        fmt::format("d{:04}/f{:06}.dat.zst", i / 50, i),
        1000u + i,
        900u + i,
        1700000000u + i,
        std::nullopt,
        false,
        std::nullopt};
  }
  return s;
}

SnapshotHead head_of(const Snapshot& s) {
  // Members are given by position and must follow the order in SnapshotHead; most are strings, so
  // a swapped pair would still compile.
  return {s.format,   s.run_id, s.job_id,      s.started_at,
          s.taken_at, s.status, s.source_path, s.sealed};
}

// A listing reads each point's head from the blocks that hold it: a point of many files that
// was cut short after them still gives its head, plain or sealed, while opening it in full
// fails as before.
TEST_F(SnapshotFile, TheHeadComesFromTheFirstBlocksAlone) {
  const crypto::Key32 key = key_of(5);
  const Snapshot s = large_snapshot();
  // The cast gives both list elements one type; a bare nullptr beside &key would leave the loop's
  // list without a type to deduce.
  for (const crypto::Key32* sealed_with : {static_cast<const crypto::Key32*>(nullptr), &key}) {
    // Both rounds use the same time and run id and so the same file name, which is why each gets
    // its own folder.
    fs::path folder = dir() / (sealed_with ? "sealed" : "plain");
    fs::path path = record_snapshot(folder, s, at(kMay1), StoreLayout::mirror, sealed_with).value();
    const auto size = fs::file_size(path);
    // The cut below depends on this: resize_file lengthens a shorter file with zeros instead of
    // cutting it. A file that passes loses more than 3,072 bytes.
    ASSERT_GT(size, crypto::BLOCK_SIZE + 4096) << "the file must outgrow one sealed block";
    EXPECT_EQ(open_snapshot_head(path, sealed_with).value(), head_of(s));
    fs::resize_file(path, crypto::BLOCK_SIZE + 1024);
    auto head = open_snapshot_head(path, sealed_with);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(*head, head_of(s));
    // The full reading needs the end of the file, so the same cut that leaves the head intact must
    // make this fail.
    EXPECT_FALSE(open_snapshot(path, sealed_with));
  }
}

// Documents this writer never makes still give the head they hold, read as a whole: the
// tree and files before the head's fields, and nested objects that hold a "files" key.
TEST_F(SnapshotFile, AHeadAfterTheFilesIsReadFromTheWholeDocument) {
  const std::string head_fields =
      R"("format":1,"runId":"r","jobId":"j","startedAt":"2024-05-01T10:00:00+00:00",)"
      R"("takenAt":"2024-05-01T10:00:00+00:00","status":"success","sourcePath":"/s")";
  // In the first document a reader that stopped at "files" would have no head yet. In the second,
  // the nested key and the quoted text inside a string would mislead a search for the word
  // "files", which has to count only as a key of the outermost object.
  const std::string documents[] = {
      "{"
      R"("files":{"a":{"stored":"a","size":1,"mtime":2}},)" +
          head_fields + "}",
      "{"
      R"("x":{"files":[1,{"tree":"\"files\""}]},)" +
          head_fields + R"(,"files":{}})",
  };
  int n = 0;
  for (const std::string& text : documents) {
    // The counter sets both the last digit of the seconds and the id, giving
    // 20240501T100000Z-00000000 and then 20240501T100001Z-00000001.
    fs::path path = snapshots() / fmt::format("20240501T10000{}Z-0000000{}.json.zst", n, n);
    ++n;
    auto packed = pack_record(text).value();
    write_file(path, std::string(packed.begin(), packed.end()));
    auto head = open_snapshot_head(path, nullptr);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->job_id, "j");
    EXPECT_EQ(head->source_path, "/s");
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
