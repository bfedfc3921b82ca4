/*
 * Checks how a backup's record is written as JSON, read back, sealed under a key and looked up on
 * disk. The first tests work on text alone, through manifest_json and parse_manifest. The fixture
 * tests then put plain, sealed or broken records in a temporary folder and ask look_up_record what
 * it finds. The later ones hold the streaming readers, scan_record and RecordTextScan, to that
 * same lookup and parser: same entries, same order, same wording of errors. Most expected values
 * there are therefore computed by the whole-text reader and not spelled out.
 */
#include "store/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>

#include "crypto/labels.hpp"
#include "store/fixtures.hpp"
#include "util/json/record.hpp"
#include "util/work.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Sets only the two fields a record must give; the rest keep their defaults, which the first JSON
// test shows written as null, false or not at all.
ManifestEntry entry(std::uint64_t size, std::uint64_t mtime) {
  ManifestEntry e;
  e.size = size;
  e.mtime = mtime;
  return e;
}

// The same byte 32 times over, so a different fill gives a different key: the tests use 1 for the
// record's own key and 2 for a foreign one.
crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::Key32(bytes);
}

TEST(ManifestJson, WritesEveryKeyButAbsentUnixMetadata) {
  ManifestEntries entries;
  entries["a\\b.txt"] = entry(5, 1700000000);
  // The path holds one backslash, which JSON doubles. An absent unix or recheck leaves no key
  // behind, while the other absent fields are written as null.
  EXPECT_EQ(manifest_json(entries),
            R"({"a\\b.txt":{"size":5,"mtime":1700000000,"blake3":null,"source_blake3":null,)"
            R"("stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})");
  // Positional, in the order of the struct's fields, so a field added or moved there must be
  // followed here. Every field differs from its default, so that the round trip below would show
  // one that got lost.
  ManifestEntry full{7,
                     8,
                     std::string(64, 'a'),
                     std::string(64, 'b'),
                     "ab/" + std::string(64, 'c'),
                     99,
                     std::string(32, 'd'),
                     true,
                     UnixMeta{0100644, 1000, 1000},
                     true};
  entries["full"] = full;
  // The mark that the next run copies the file again is written only when set.
  EXPECT_TRUE(manifest_json(entries).ends_with(R"("gid":1000},"recheck":true}})"));
  // Covers both extremes at once: an entry with nothing optional and one with everything set.
  EXPECT_EQ(parse_manifest(manifest_json(entries)).value(), entries);
}

TEST(ManifestJson, ALongRecordWrittenInPiecesSideBySideHasTheSameBytes) {
  boost::asio::thread_pool pool(4);
  // Declared after the pool and so destroyed before it, which keeps the pool alive for as long as
  // the queue refers to its executor.
  util::WorkQueue lanes(pool.get_executor(), 4);
  // Pieces and their joins at every size around a piece's length, and a record too short to split.
  for (std::size_t n : {3u, 16383u, 16384u, 16385u, 40000u}) {
    ManifestEntries entries;
    for (std::size_t i = 0; i < n; ++i) {
      ManifestEntry e = entry(i, 1700000000 + i);
      // Here i is a multiple of 3, so i % 6 is 0 or 3 and the digest is all 'a' or all 'd': 'd'
      // for i = 3, 'a' for i = 6. Together with the unix field on every fifth entry, this makes
      // the records differ in length.
      if (i % 3 == 0) e.blake3 = std::string(64, 'a' + static_cast<char>(i % 6));
      if (i % 5 == 0) e.unix_ = UnixMeta{0100600, 1000, 1000};
      // The number at the end keeps the paths distinct, and the quotation mark forces an escape in
      // each key. For i = 100 the path is d3/f"100.
      entries["d" + std::to_string(i % 97) + "/f\"" + std::to_string(i)] = e;
    }
    std::string text;
    // The pieces must be joined in the order returned, with nothing put between them; any comma at
    // a join has to be in the pieces themselves.
    for (const std::string& piece : manifest_json_pieces(entries, &lanes)) text += piece;
    EXPECT_EQ(text, manifest_json(entries)) << n << " entries";
    EXPECT_EQ(parse_manifest(text).value(), entries) << n << " entries";
  }
}

// Pins what the reader tolerates. Unknown keys are skipped with whatever is nested in them, and a
// path may come twice in the record. A field may not come twice in one entry, and null is good for
// unix but not for bound_to_stored.
TEST(ManifestJson, ReadsByTheRecordRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The checks after the loop pick cases 2 and 3 by index, so new cases belong after those two.
  const Case cases[] = {
      {R"({})", true},
      {R"({"f":{"size":1,"mtime":2}})", true},  // every optional key missing
      {R"({"f":{"size":1,"mtime":2,"unix":null,"future_key":[1,{"a":2}]}})", true},
      {R"({"f":{"size":1,"mtime":2},"f":{"size":3,"mtime":4}})", true},  // the later wins
      {R"({"f":{"size":1}})", false},
      {R"({"f":{"size":-1,"mtime":2}})", false},
      {R"({"f":{"size":1.5,"mtime":2}})", false},
      {R"({"f":{"size":1,"mtime":2,"mtime":2}})", false},
      {R"({"f":{"size":1,"mtime":2,"enc":5}})", false},
      {R"({"f":{"size":1,"mtime":2,"bound_to_stored":null}})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.ok) << c.text;
  // A copy, since the parsed record it comes from is a temporary that is gone after this
  // statement.
  ManifestEntry later = parse_manifest(cases[3].text)->at("f");
  EXPECT_EQ(later.size, 3u);
  EXPECT_FALSE(later.bound_to_stored);
  EXPECT_FALSE(parse_manifest(cases[2].text)->at("f").unix_.has_value());
}

// Shared by the tests that need a record on disk: a one-entry sample, a key, and a way to seal the
// one with the other. The folder starts without a record, and each test puts there what it needs.
class Record : public testing::TempDirTest {
 protected:
  ManifestEntries sample() {
    ManifestEntries entries;
    entries["docs/a.txt"] = entry(3, 4);
    entries["docs/a.txt"].stored = "ab/" + std::string(64, 'a');
    return entries;
  }
  // Goes through the program's own writer, so it can only produce a record that parses. A failed
  // assertion here leaves this helper and not the test that called it.
  void seal(const crypto::Key32& k) {
    ASSERT_TRUE(write_sealed_record(dir(), sample(), k, crypto::derive_key_id(k)));
  }
  crypto::Key32 key = key_of(1);
};

TEST_F(Record, PlainFormsAreFoundAndJudged) {
  EXPECT_TRUE(std::holds_alternative<MissingRecord>(look_up_record(dir(), &key)));
  // A missing record is neither entries nor a problem: both helpers answer with nothing, and a
  // caller has to tell this case from an empty record, which gives a pointer to an empty map.
  EXPECT_EQ(record_entries(look_up_record(dir(), &key)), nullptr);
  EXPECT_EQ(record_problem_text(look_up_record(dir(), &key)), std::nullopt);

  write_file(manifest_path(dir()), "{}");
  RecordLookup empty = look_up_record(dir(), nullptr);
  ASSERT_TRUE(std::holds_alternative<PlainRecord>(empty));
  EXPECT_TRUE(record_entries(empty)->empty());

  fs::create_directories(sealed_record_path(dir()));  // a folder named "index" is no record
  write_file(manifest_path(dir()), manifest_json(sample()));
  EXPECT_EQ(*record_entries(look_up_record(dir(), nullptr)), sample());

  // The entry lacks mtime, which is required, so the text is valid JSON and still no record.
  write_file(manifest_path(dir()), R"({"f":{"size":1}})");
  RecordLookup damaged = look_up_record(dir(), nullptr);
  ASSERT_TRUE(std::holds_alternative<DamagedRecord>(damaged));
  EXPECT_EQ(std::get<DamagedRecord>(damaged).sentence, "The record is there and does not parse.");
  // The lookup's own sentence stands in the middle of the longer message, so it must read as a
  // complete sentence by itself.
  EXPECT_EQ(record_problem_text(damaged),
            "This backup's record of itself is there and could not be read, so TuckVault cannot "
            "tell what the backup contains. The record is there and does not parse. Nothing was "
            "changed — running a backup now would copy everything again and lose the record of "
            "what is already there.");

  fs::remove(manifest_path(dir()));
  fs::create_directories(manifest_path(dir()));
  EXPECT_EQ(std::get<DamagedRecord>(look_up_record(dir(), nullptr)).sentence,
            manifest_path(dir()).string() + " could not be read: Is a directory.");
  fs::remove(manifest_path(dir()));
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here; a
  // lookup that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(manifest_path(dir()).c_str(), 0600), 0);  // refused, never waited on
  EXPECT_EQ(std::get<DamagedRecord>(look_up_record(dir(), nullptr)).sentence,
            manifest_path(dir()).string() + " could not be read: Not a regular file.");
}

TEST_F(Record, TheSealedFormOpensOnlyWithItsKeyAndHidesThePlainOne) {
  seal(key);
  EXPECT_EQ(read_file(sealed_record_path(dir())).substr(0, 4), "TKVE");
  // Only the finished record may be in the folder: a staged file left over after the rename would
  // show up as a second name.
  EXPECT_TRUE(names_in(dir() / ".tuckvault") == std::vector<std::string>{"index"});
  RecordLookup sealed = look_up_record(dir(), &key);
  ASSERT_TRUE(std::holds_alternative<SealedRecord>(sealed));
  EXPECT_EQ(*record_entries(sealed), sample());

  write_file(manifest_path(dir()), manifest_json({}));  // readable, and never consulted
  // Without a key the answer is locked, even though an empty plain record lies beside the sealed
  // one. Falling back to it would report a backup with no files in it.
  RecordLookup locked = look_up_record(dir(), nullptr);
  ASSERT_TRUE(std::holds_alternative<LockedRecord>(locked));
  EXPECT_EQ(record_problem_text(locked),
            "This backup's record of itself is encrypted and TuckVault is not holding the key for "
            "it, so it cannot tell what the backup contains. The key for this backup folder is "
            "not open in this session. Unlock this backup and try again. Nothing was changed.");

  crypto::Key32 other = key_of(2);
  RecordLookup foreign = look_up_record(dir(), &other);
  ASSERT_TRUE(std::holds_alternative<LockedRecord>(foreign));
  // The record's key id comes first, the id of the key in hand second. The lookup was given only
  // the second key, so it must learn the first id from the sealed file without opening it.
  crypto::CryptError expected =
      crypto::CryptError::other_key(crypto::encode_hex(crypto::derive_key_id(key)),
                                    crypto::encode_hex(crypto::derive_key_id(other)));
  EXPECT_EQ(std::get<LockedRecord>(foreign).sentence, crypto::crypt_error_text(expected));
}

// Separates the two ways a sealed record can fail: contents that open and make no sense are
// damaged, while a file that cannot be opened as a container is locked.
TEST_F(Record, ASealedRecordThatOpensButDoesNotParseIsDamaged) {
  std::string junk = "not a record";
  std::vector<std::uint8_t> container;
  // Sealed directly and not with write_sealed_record, which takes entries and could not write such
  // text. Key, key id and label are those of a real record, so only the parse can fail.
  ASSERT_TRUE(crypto::encrypt_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), container, key,
      crypto::derive_key_id(key), crypto::labels::RECORD));
  write_file(sealed_record_path(dir()), std::string(container.begin(), container.end()));
  RecordLookup r = look_up_record(dir(), &key);
  ASSERT_TRUE(std::holds_alternative<DamagedRecord>(r));
  EXPECT_TRUE(std::get<DamagedRecord>(r).sentence.starts_with(
      "The record opened with this backup's key and then did not parse: expected ident at line 1"))
      << std::get<DamagedRecord>(r).sentence;

  write_file(sealed_record_path(dir()), "{}");  // plain text where the sealed record lies
  // The right key does not help, and the text is not tried as a plain record although "{}" would
  // parse as one.
  EXPECT_TRUE(std::holds_alternative<LockedRecord>(look_up_record(dir(), &key)));
}

TEST_F(Record, AFailedSealedWriteLeavesTheTargetAndNoStagedFile) {
  // A folder in place of the record: the staged file is written, then the rename fails.
  fs::remove(sealed_record_path(dir()));
  // The folder inside makes the target a non-empty directory, which a rename cannot replace with a
  // file.
  fs::create_directories(sealed_record_path(dir()) / "x");
  auto r = write_sealed_record(dir(), sample(), key, crypto::derive_key_id(key));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("could not move the finished copy into place at "));
  // The staged file lies in this same folder until the rename, so finding only "index" shows that
  // the failed write cleared it away.
  EXPECT_EQ(names_in(dir() / ".tuckvault"), std::vector<std::string>{"index"});
  EXPECT_TRUE(fs::is_directory(sealed_record_path(dir())));

  // The store folder cannot be created where a file already has its name, so this write fails
  // earlier than the one above, before there is anything to move into place.
  write_file(dir() / "other" / ".tuckvault", "a file in the store folder's place");
  auto no_room = write_sealed_record(dir() / "other", sample(), key, crypto::derive_key_id(key));
  ASSERT_FALSE(no_room.has_value());
  EXPECT_TRUE(no_room.error().text().starts_with("Could not make room for the record: "));
}

// A lookup's outcome in words, and a scan's in the same words, so that the two compare whole.
std::string verdict(const RecordLookup& lookup) {
  if (std::holds_alternative<PlainRecord>(lookup)) return "plain";
  if (std::holds_alternative<SealedRecord>(lookup)) return "sealed";
  if (std::holds_alternative<MissingRecord>(lookup)) return "missing";
  if (auto* locked = std::get_if<LockedRecord>(&lookup)) return "locked: " + locked->sentence;
  // Whatever is left must be damaged; std::get would throw on any further alternative added to the
  // variant, so a new outcome needs its own line above.
  return "damaged: " + std::get<DamagedRecord>(lookup).sentence;
}

std::string verdict(const RecordScan& scan) {
  // A scan reports success as one type with a flag, where a lookup has two types. Both come out as
  // the same two words.
  if (auto* scanned = std::get_if<RecordScanned>(&scan))
    return scanned->sealed ? "sealed" : "plain";
  if (std::holds_alternative<MissingRecord>(scan)) return "missing";
  if (auto* locked = std::get_if<LockedRecord>(&scan)) return "locked: " + locked->sentence;
  return "damaged: " + std::get<DamagedRecord>(scan).sentence;
}

// What a scan handed over: every entry in its order, and the record they make, the later of a
// path given twice standing.
struct Scanned {
  std::string verdict;
  std::vector<std::string> paths;
  ManifestEntries entries;
};

Scanned scan(const fs::path& folder, const crypto::Key32* key) {
  Scanned s;
  // The path is copied into the list before it is moved into the map. Entries arrive while the
  // record is still being read, so after a locked or damaged verdict the lists may hold part of
  // it.
  s.verdict = verdict(scan_record(folder, key, [&s](std::string path, ManifestEntry e) {
    s.paths.push_back(path);
    s.entries.insert_or_assign(std::move(path), std::move(e));
  }));
  return s;
}

// A record of several blocks, of entries as a backup writes them, some with their permissions.
ManifestEntries long_record(std::size_t count) {
  ManifestEntries entries;
  for (std::size_t i = 0; i < count; ++i) {
    char name[40];
    // Fifty files to a folder, zero-padded: i = 3 gives dir0000/file00003.txt and i = 15999 gives
    // dir0319/file15999.txt. That is 21 characters, well within the buffer.
    std::snprintf(name, sizeof name, "dir%04zu/file%05zu.txt", i / 50, i);
    ManifestEntry e = entry(1000 + i, 1700000000 + i);
    e.blake3 = std::string(64, "0123456789abcdef"[i % 16]);
    e.source_blake3 = std::string(64, "fedcba9876543210"[i % 16]);
    e.stored = std::string(name) + ".zst.enc";
    e.stored_size = 900 + i;
    e.enc = std::string(32, 'e');
    if (i % 7 == 0) e.unix_ = UnixMeta{0100644, 1000, 1000};
    entries[name] = e;
  }
  return entries;
}

// The paths of a record's members in the order its text gives them.
std::vector<std::string> member_paths(std::string_view text) {
  std::vector<std::string> paths;
  // Reads member by member and not into a map, so a path given twice is listed twice, in the
  // places where the text has it.
  EXPECT_TRUE(json::read_text_each<ManifestEntry>(
      text, [&](std::string&& path, ManifestEntry&&) { paths.push_back(path); }));
  return paths;
}

// Adds to the fixture the means to store any text, valid or not, in either form, so that one set
// of texts can be run through both the plain and the sealed path.
class RecordScanTest : public Record {
 protected:
  void put_plain(std::string_view text) { write_file(manifest_path(dir()), text); }
  void put_sealed(std::string_view text, const crypto::Key32& k) {
    std::vector<std::uint8_t> container;
    ASSERT_TRUE(crypto::encrypt_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), container, k,
        crypto::derive_key_id(k), crypto::labels::RECORD));
    write_file(sealed_record_path(dir()), std::string(container.begin(), container.end()));
  }
  void put(std::string_view text, bool sealed) {
    // Both forms are cleared first, because a sealed record left from the round before would hide
    // the plain one about to be written. Removing a file that is not there is no error.
    fs::remove(sealed_record_path(dir()));
    fs::remove(manifest_path(dir()));
    if (sealed)
      put_sealed(text, key);
    else
      put_plain(text);
  }
  // The text of long_record with a path given again at its end and keys that need escapes.
  static std::string long_text() {
    ManifestEntries entries = long_record(16000);
    // Quotation marks, commas and braces inside a key must not be taken for the end of a member.
    // The next key ends in a backslash, which is written doubled, so the quotation mark after it
    // does close the string.
    entries["say \"hi\",}{.txt"] = entry(1, 2);
    entries["back\\slash\\"] = entry(3, 4);
    entries["caf\u00e9/tab\there"] = entry(5, 6);
    std::string text = manifest_json(entries);
    // The refusal test cuts this text after three blocks and needs it to go on beyond that, so a
    // smaller record or a larger block size must fail here first.
    EXPECT_GT(text.size(), 4 * crypto::BLOCK_SIZE);
    // Takes off the closing brace so that members can be added by hand; the added text brings its
    // own. It repeats dir0000/file00003.txt and writes a path with an escaped slash and the
    // surrogate pair for U+1F600.
    text.pop_back();
    text +=
        R"(,"dir0000/file00003.txt":{"size":9,"mtime":9,"unix":{"mode":33188,"uid":0,"gid":0}},)"
        R"("caf\u00e9\/\ud83d\ude00":{"size":7,"mtime":8}})";
    return text;
  }
};

TEST_F(RecordScanTest, HandsOverTheEntriesTheLookUpFindsInTheTextsOrder) {
  const std::string texts[] = {
      long_text(),
      json::write_pretty(long_record(40)),  // white space and new lines between every token
      "{}",
      " \n{ }\t\n",
  };
  for (bool sealed : {false, true}) {
    for (const std::string& text : texts) {
      put(text, sealed);
      const RecordLookup lookup = look_up_record(dir(), &key);
      const Scanned scanned = scan(dir(), &key);
      ASSERT_EQ(scanned.verdict, sealed ? "sealed" : "plain") << text.substr(0, 40);
      EXPECT_EQ(scanned.verdict, verdict(lookup));
      EXPECT_EQ(scanned.entries, *record_entries(lookup));
      // The repeated path counts twice here, while in the entries compared above it stands once
      // with its later value.
      EXPECT_EQ(scanned.paths, member_paths(text)) << "each member once, in the text's order";
    }
  }
  put(texts[0], false);
  const Scanned later = scan(dir(), nullptr);
  // The first entry for this path had size 1000 + 3 = 1003 and no unix data, as 3 is not a
  // multiple of 7. Both values seen here come from the repetition; mode 33188 is octal 0100644.
  EXPECT_EQ(later.entries.at("dir0000/file00003.txt").size, 9u);
  EXPECT_EQ(later.entries.at("dir0000/file00003.txt").unix_, (UnixMeta{33188, 0, 0}));
  EXPECT_EQ(later.entries.at("say \"hi\",}{.txt").mtime, 2u);
  EXPECT_TRUE(later.entries.contains("caf\u00e9/\U0001F600"));
}

TEST_F(RecordScanTest, RefusesWhatTheLookUpRefusesInTheSameWords) {
  const std::string whole = long_text();
  const std::string damaged[] = {
      "",
      "not a record",
      R"([{"f":{"size":1,"mtime":2}}])",
      R"({"f":{"size":1,"mtime":2},})",
      R"({,"f":{"size":1,"mtime":2}})",
      R"({"f":{"size":1,"mtime":2}}{})",
      R"({"f":{"size":1}})",
      whole.substr(0, whole.size() / 2 + 7),           // cut off after several blocks were read
      whole + "\n x",                                  // junk after the record
      whole.substr(0, 3 * crypto::BLOCK_SIZE) + "]}",  // an unmatched bracket far in
  };
  for (bool sealed : {false, true}) {
    for (const std::string& text : damaged) {
      put(text, sealed);
      const std::string expected = verdict(look_up_record(dir(), &key));
      // Without this, a text that both readers accept would pass the comparison and test nothing.
      ASSERT_TRUE(expected.starts_with("damaged: ")) << text.substr(0, 40);
      EXPECT_EQ(scan(dir(), &key).verdict, expected) << text.substr(0, 40);
    }
  }
  // The place the sentence names is the place in the whole text, past the blocks already read.
  put(whole + "\n x", true);
  EXPECT_EQ(scan(dir(), &key).verdict,
            "damaged: The record opened with this backup's key and then did not parse: trailing "
            "characters at line 2 column 2");
  put(whole + " x", true);
  // The record itself is one line, so the space is at column size + 1 and the x at size + 2,
  // counted in bytes.
  EXPECT_EQ(scan(dir(), &key).verdict,
            "damaged: The record opened with this backup's key and then did not parse: trailing "
            "characters at line 1 column " +
                std::to_string(whole.size() + 2));
}

TEST_F(RecordScanTest, FindsTheSameRecordMissingOrLockedOrUnreadable) {
  // Checks that scan and lookup agree, then returns the verdict so that each caller can also check
  // it is the one expected.
  const auto same = [&](const crypto::Key32* k) {
    const std::string expected = verdict(look_up_record(dir(), k));
    EXPECT_EQ(scan(dir(), k).verdict, expected);
    return expected;
  };
  EXPECT_EQ(same(&key), "missing");
  fs::create_directories(manifest_path(dir()));
  EXPECT_TRUE(same(nullptr).ends_with(" could not be read: Is a directory."));
  fs::remove(manifest_path(dir()));
  ASSERT_EQ(::mkfifo(manifest_path(dir()).c_str(), 0600), 0);  // refused, never waited on
  EXPECT_TRUE(same(nullptr).ends_with(" could not be read: Not a regular file."));
  fs::remove(manifest_path(dir()));

  put(long_text(), true);
  // Uses put_plain and not put, which would remove the sealed record that has to stay beside it.
  put_plain(manifest_json(sample()));  // readable, and never consulted
  EXPECT_EQ(same(nullptr), "locked: The key for this backup folder is not open in this session.");
  const crypto::Key32 other = key_of(2);
  EXPECT_TRUE(same(&other).starts_with("locked: "));
  // A block that fails to open after the first ones were read and handed over still locks it.
  std::string container = read_file(sealed_record_path(dir()));
  // One flipped bit near the end leaves the first blocks readable, so the scan has already handed
  // over entries when it fails. Whoever takes entries from a scan must not rely on them until its
  // verdict is in.
  container[container.size() - 100] ^= 1;
  write_file(sealed_record_path(dir()), container);
  EXPECT_TRUE(same(&key).starts_with("locked: "));
  write_file(sealed_record_path(dir()), "{}");  // plain text where the sealed record lies
  EXPECT_TRUE(same(&key).starts_with("locked: "));
}

TEST(RecordTextScan, ReadsTheSameWhereverThePiecesBreak) {
  // Escapes, a backslash just before a quotation mark, separators and braces inside strings,
  // a nested object, UTF-8 in the text, and white space among the members.
  const std::string good =
      "\n{ \"a\\\\\":{\"size\":1,\"mtime\":2,\"unix\":{\"mode\":1,\"uid\":2,\"gid\":3}} ,"
      "\"b\\\",}{[\":{\"size\":3,\"mtime\":4,\"stored\":\"x\\u00e9\\\\\"},\n"
      "\"caf\xc3\xa9\":{\"size\":5,\"mtime\":6,\"future\":[[{}],\"]\"]},"
      "\"a\\\\\":{\"size\":7,\"mtime\":8}}\n";
  // In turn: both closing braces cut off, a comma after the record, an empty member, a bracket
  // closing a brace, and a key whose closing quotation mark is escaped, so that the string runs on
  // to the one before size.
  const std::string bad[] = {
      good.substr(0, good.size() - 3),
      good + ",",
      "{\"a\":{\"size\":1,\"mtime\":2},,\"b\":{\"size\":1,\"mtime\":2}}",
      "{\"a\":{\"size\":1,\"mtime\":2}]",
      "{\"a\\\":{\"size\":1,\"mtime\":2}}",
  };
  // Whether the text read in pieces alone, and the entries handed over.
  using Entries = std::vector<std::pair<std::string, ManifestEntry>>;
  const auto read_in_pieces = [](std::string_view text, std::size_t piece, Entries& out,
                                 bool& streamed) {
    const RecordEntrySink take = [&out](std::string path, ManifestEntry e) {
      out.emplace_back(std::move(path), std::move(e));
    };
    // The order of calls a scan needs: feed until it refuses or the text ends, then finish, and
    // only if that says no, read_whole on the complete text, which also gives the error in the
    // parser's words.
    RecordTextScan scan(take);
    for (std::size_t at = 0; at < text.size(); at += piece)
      if (!scan.feed(text.substr(at, piece))) break;
    streamed = scan.finish();
    if (streamed) return std::expected<void, std::string>();
    return scan.read_whole(text);
  };
  Entries whole;
  ASSERT_TRUE(json::read_text_each<ManifestEntry>(good, [&](std::string&& p, ManifestEntry&& e) {
    whole.emplace_back(std::move(p), std::move(e));
  }));
  ASSERT_EQ(whole.size(), 4u);
  // Tries each piece length from single bytes to the whole text, so that a break falls inside
  // escapes, between the two bytes of a UTF-8 character and on both sides of the separators.
  for (std::size_t piece = 1; piece <= good.size(); ++piece) {
    Entries got;
    bool streamed = false;
    ASSERT_TRUE(read_in_pieces(good, piece, got, streamed)) << piece;
    EXPECT_TRUE(streamed) << "pieces of " << piece;
    EXPECT_EQ(got, whole) << "pieces of " << piece;
  }
  for (const std::string& text : bad) {
    const std::string expected = parse_manifest(text).error();
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
      Entries got;
      // Starts as the opposite of what is expected, so the check below fails if the scan never
      // sets it.
      bool streamed = true;
      auto read = read_in_pieces(text, piece, got, streamed);
      ASSERT_FALSE(read) << text;
      EXPECT_FALSE(streamed);
      // Only the error is compared for the bad texts; the entries handed over before it was found
      // are left out of account.
      EXPECT_EQ(read.error(), expected) << text << " in pieces of " << piece;
    }
  }

  // A member is handed over as soon as the comma after it is in, before the rest of the text.
  Entries early;
  const RecordEntrySink take = [&early](std::string path, ManifestEntry e) {
    early.emplace_back(std::move(path), std::move(e));
  };
  RecordTextScan scan(take);
  // One past the comma, despite the name: the match starts at the brace, and brace, space and
  // comma make three. The first feed stops just before the comma and the second is the comma
  // alone.
  const std::size_t first_comma = good.find("} ,") + 3;
  ASSERT_TRUE(scan.feed(std::string_view(good).substr(0, first_comma - 1)));
  EXPECT_TRUE(early.empty());
  ASSERT_TRUE(scan.feed(std::string_view(good).substr(first_comma - 1, 1)));
  EXPECT_EQ(early, Entries(whole.begin(), whole.begin() + 1));
}

// The scan reads the entries the program writes straight from the text, and any other member with
// the record's own reader: both ways give what parse_manifest gives, entry for entry and error for
// error, in whatever pieces the text comes.
TEST(RecordTextScan, ReadsWrittenEntriesAsTheRecordsReaderDoes) {
  ManifestEntry full = entry(12298, 1'700'000'000);
  full.blake3 = std::string(64, 'a');
  full.source_blake3 = std::string(64, 'b');
  full.stored = "d/f.dat.zst";
  // A stored size of zero is a value and is written as 0; it must not come back as the null of an
  // absent one.
  full.stored_size = 0;
  full.enc = std::string(32, 'c');
  full.bound_to_stored = true;
  // The largest number that 32 bits hold; one of the texts below gives a mode one higher,
  // 4294967296.
  full.unix_ = UnixMeta{0100644, 1000, 4294967295u};
  full.recheck = true;
  ManifestEntry bare = entry(0, 0);
  // The largest 64-bit size, 18446744073709551615; a text below has the next number up.
  ManifestEntry odd = entry(UINT64_MAX, 7);
  odd.stored = "caf\xc3\xa9 \"quoted\" \\ tab\t";  // UTF-8 and escapes: the reader's to read
  // The entry under "e" repeats the first one after the one with escapes, so the scan must also
  // read a plainly written entry correctly once it has passed one of the other kind.
  const ManifestEntries written = {{"a", full}, {"b", bare}, {"c\\d", odd}, {"e", full}};
  const std::string text = manifest_json(written);
  // Near what the writer writes, each for the record's own reader to judge.
  const std::string others[] = {
      R"({"f":{"size":01,"mtime":2,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})",
      R"({"f":{"size":1,"mtime":2.5,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})",
      R"({"f":{"size":18446744073709551616,"mtime":2,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})",
      R"({"f":{"size":1,"mtime":2,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false,"unix":{"mode":4294967296,"uid":0,"gid":0}}})",
      R"({"f":{"size":1,"mtime":2,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false,"unix":null,"recheck":false}})",
      R"({"f":{"size":1,"mtime":2,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false,"recheck":true,"recheck":true}})",
      R"({"f":{"size":1,"mtime":2,"blake3":null,"source_blake3":null,"stored":"A","stored_size":null,"enc":null,"bound_to_stored":false,"extra":1}})",
      R"({"f":{"mtime":2,"size":1,"blake3":null,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})",
      R"({"f":{"size":1,"mtime":2,"blake3":nul,"source_blake3":null,"stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})",
  };
  using Entries = std::vector<std::pair<std::string, ManifestEntry>>;
  // The entries the scan gives; `streamed`: it read them as the pieces came, never whole.
  const auto scanned = [](std::string_view record, std::size_t piece, bool* streamed = nullptr) {
    Entries got;
    const RecordEntrySink take = [&got](std::string path, ManifestEntry e) {
      got.emplace_back(std::move(path), std::move(e));
    };
    RecordTextScan scan(take);
    for (std::size_t at = 0; at < record.size(); at += piece)
      if (!scan.feed(record.substr(at, piece))) break;
    std::expected<ManifestEntries, std::string> out = ManifestEntries{};
    // Called even when feed has stopped early, since its answer decides whether the whole text has
    // to be read.
    const bool whole_in_pieces = scan.finish();
    if (streamed) *streamed = whole_in_pieces;
    if (!whole_in_pieces) {
      if (auto whole = scan.read_whole(record); !whole) out = std::unexpected(whole.error());
    }
    // Folds the entries in the order they came, the later of a path winning as in parse_manifest,
    // so that the result can be compared with the parser's directly.
    if (out)
      for (auto& [path, e] : got) out->insert_or_assign(std::move(path), std::move(e));
    return out;
  };
  ASSERT_EQ(parse_manifest(text).value(), written);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, text.size()}) {
    bool streamed = false;
    // Compares the expected objects whole, so a scan that failed would differ from the parsed
    // record as much as one with wrong entries.
    EXPECT_EQ(scanned(text, piece, &streamed), parse_manifest(text)) << "pieces of " << piece;
    EXPECT_TRUE(streamed) << "pieces of " << piece;
  }
  // No verdict is listed for these texts: whatever parse_manifest says, entries or error, is what
  // the scan has to say, both in pieces of three bytes and in one go.
  for (const std::string& other : others)
    for (std::size_t piece : {std::size_t{3}, other.size()})
      EXPECT_EQ(scanned(other, piece), parse_manifest(other)) << other << " in pieces of " << piece;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
