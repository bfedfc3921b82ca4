#include "store/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include "crypto/labels.hpp"
#include "store/fixtures.hpp"
#include "util/work.hpp"

namespace tuckvault::store {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::write_file;

ManifestEntry entry(std::uint64_t size, std::uint64_t mtime) {
  ManifestEntry e;
  e.size = size;
  e.mtime = mtime;
  return e;
}

crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::Key32(bytes);
}

TEST(ManifestJson, WritesEveryKeyButAbsentUnixMetadata) {
  ManifestEntries entries;
  entries["a\\b.txt"] = entry(5, 1700000000);
  EXPECT_EQ(manifest_json(entries),
            R"({"a\\b.txt":{"size":5,"mtime":1700000000,"blake3":null,"source_blake3":null,)"
            R"("stored":null,"stored_size":null,"enc":null,"bound_to_stored":false}})");
  ManifestEntry full{7,
                     8,
                     std::string(64, 'a'),
                     std::string(64, 'b'),
                     "ab/" + std::string(64, 'c'),
                     99,
                     std::string(32, 'd'),
                     true,
                     UnixMeta{0100644, 1000, 1000}};
  entries["full"] = full;
  EXPECT_EQ(parse_manifest(manifest_json(entries)).value(), entries);
}

TEST(ManifestJson, ALongRecordWrittenInPiecesSideBySideHasTheSameBytes) {
  boost::asio::thread_pool pool(4);
  util::WorkQueue lanes(pool.get_executor(), 4);
  // Pieces and their joins at every size around a piece's length, and a record too short to split.
  for (std::size_t n : {3u, 16383u, 16384u, 16385u, 40000u}) {
    ManifestEntries entries;
    for (std::size_t i = 0; i < n; ++i) {
      ManifestEntry e = entry(i, 1700000000 + i);
      if (i % 3 == 0) e.blake3 = std::string(64, 'a' + static_cast<char>(i % 6));
      if (i % 5 == 0) e.unix_ = UnixMeta{0100600, 1000, 1000};
      entries["d" + std::to_string(i % 97) + "/f\"" + std::to_string(i)] = e;
    }
    std::string text;
    for (const std::string& piece : manifest_json_pieces(entries, &lanes)) text += piece;
    EXPECT_EQ(text, manifest_json(entries)) << n << " entries";
    EXPECT_EQ(parse_manifest(text).value(), entries) << n << " entries";
  }
}

TEST(ManifestJson, ReadsByTheRecordRules) {
  struct Case {
    const char* text;
    bool ok;
  };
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
  ManifestEntry later = parse_manifest(cases[3].text)->at("f");
  EXPECT_EQ(later.size, 3u);
  EXPECT_FALSE(later.bound_to_stored);
  EXPECT_FALSE(parse_manifest(cases[2].text)->at("f").unix_.has_value());
}

class Record : public testing::TempDirTest {
 protected:
  ManifestEntries sample() {
    ManifestEntries entries;
    entries["docs/a.txt"] = entry(3, 4);
    entries["docs/a.txt"].stored = "ab/" + std::string(64, 'a');
    return entries;
  }
  void seal(const crypto::Key32& k) {
    ASSERT_TRUE(write_sealed_record(dir(), sample(), k, crypto::derive_key_id(k)));
  }
  crypto::Key32 key = key_of(1);
};

TEST_F(Record, PlainFormsAreFoundAndJudged) {
  EXPECT_TRUE(std::holds_alternative<MissingRecord>(look_up_record(dir(), &key)));
  EXPECT_EQ(record_entries(look_up_record(dir(), &key)), nullptr);
  EXPECT_EQ(record_problem_text(look_up_record(dir(), &key)), std::nullopt);

  write_file(manifest_path(dir()), "{}");
  RecordLookup empty = look_up_record(dir(), nullptr);
  ASSERT_TRUE(std::holds_alternative<PlainRecord>(empty));
  EXPECT_TRUE(record_entries(empty)->empty());

  fs::create_directories(sealed_record_path(dir()));  // a folder named "index" is no record
  write_file(manifest_path(dir()), manifest_json(sample()));
  EXPECT_EQ(*record_entries(look_up_record(dir(), nullptr)), sample());

  write_file(manifest_path(dir()), R"({"f":{"size":1}})");
  RecordLookup damaged = look_up_record(dir(), nullptr);
  ASSERT_TRUE(std::holds_alternative<DamagedRecord>(damaged));
  EXPECT_EQ(std::get<DamagedRecord>(damaged).sentence, "The record is there and does not parse.");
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
  ASSERT_EQ(::mkfifo(manifest_path(dir()).c_str(), 0600), 0);  // refused, never waited on
  EXPECT_EQ(std::get<DamagedRecord>(look_up_record(dir(), nullptr)).sentence,
            manifest_path(dir()).string() + " could not be read: Not a regular file.");
}

TEST_F(Record, TheSealedFormOpensOnlyWithItsKeyAndHidesThePlainOne) {
  seal(key);
  EXPECT_EQ(read_file(sealed_record_path(dir())).substr(0, 4), "TKVE");
  EXPECT_TRUE(names_in(dir() / ".tuckvault") == std::vector<std::string>{"index"});
  RecordLookup sealed = look_up_record(dir(), &key);
  ASSERT_TRUE(std::holds_alternative<SealedRecord>(sealed));
  EXPECT_EQ(*record_entries(sealed), sample());

  write_file(manifest_path(dir()), manifest_json({}));  // readable, and never consulted
  RecordLookup locked = look_up_record(dir(), nullptr);
  ASSERT_TRUE(std::holds_alternative<LockedRecord>(locked));
  EXPECT_EQ(record_problem_text(locked),
            "This backup's record of itself is encrypted and TuckVault is not holding the key for "
            "it, so it cannot tell what the backup contains. The key for this backup folder is "
            "not open in this session. Unlock this backup and try again. Nothing was changed.");

  crypto::Key32 other = key_of(2);
  RecordLookup foreign = look_up_record(dir(), &other);
  ASSERT_TRUE(std::holds_alternative<LockedRecord>(foreign));
  crypto::CryptError expected =
      crypto::CryptError::other_key(crypto::encode_hex(crypto::derive_key_id(key)),
                                    crypto::encode_hex(crypto::derive_key_id(other)));
  EXPECT_EQ(std::get<LockedRecord>(foreign).sentence, crypto::crypt_error_text(expected));
}

TEST_F(Record, ASealedRecordThatOpensButDoesNotParseIsDamaged) {
  std::string junk = "not a record";
  std::vector<std::uint8_t> container;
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
  EXPECT_TRUE(std::holds_alternative<LockedRecord>(look_up_record(dir(), &key)));
}

TEST_F(Record, AFailedSealedWriteLeavesTheTargetAndNoStagedFile) {
  // A folder in place of the record: the staged file is written, then the rename fails.
  fs::remove(sealed_record_path(dir()));
  fs::create_directories(sealed_record_path(dir()) / "x");
  auto r = write_sealed_record(dir(), sample(), key, crypto::derive_key_id(key));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("could not move the finished copy into place at "));
  EXPECT_EQ(names_in(dir() / ".tuckvault"), std::vector<std::string>{"index"});
  EXPECT_TRUE(fs::is_directory(sealed_record_path(dir())));

  write_file(dir() / "other" / ".tuckvault", "a file in the store folder's place");
  auto no_room = write_sealed_record(dir() / "other", sample(), key, crypto::derive_key_id(key));
  ASSERT_FALSE(no_room.has_value());
  EXPECT_TRUE(no_room.error().text().starts_with("Could not make room for the record: "));
}

}  // namespace
}  // namespace tuckvault::store
