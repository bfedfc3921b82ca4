/*
 * Follows the record of a folder tree's symlinks and directory metadata from memory to disk and
 * back. Writing turns it into JSON, packs that into a zstd frame and, when a key is given, seals
 * it; reading undoes these steps. The key pointer decides the form only on writing, while a read
 * goes by what the file holds. Each step that can fail has its own message, and the tests tell the
 * steps apart by that wording.
 */
#include "store/tree.hpp"

#include <gtest/gtest.h>

#include "store/fixtures.hpp"
#include "store/packing.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Equal fills give equal keys and different fills different ones, which is all the sealing tests
// need.
crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::Key32(bytes);
}

TEST(TreeJson, IsWrittenCompactWithBothMapsAlwaysPresent) {
  EXPECT_EQ(tree_extras_json({}), R"({"symlinks":{},"dirs":{}})");
  TreeExtras record;
  // Without metadata the "unix" member is left out of the JSON altogether, not written as null.
  record.symlinks["l"] = {"../t", std::nullopt};
  // Modes are written in decimal with the file type bits included: octal 0120777 becomes 41471,
  // and 040755 below becomes 16877.
  record.symlinks["m"] = {"x", UnixMeta{0120777, 1000, 100}};
  // The group id is the largest u32, which would come out as -1 if it passed through a signed
  // 32-bit type.
  record.dirs["d"] = {040755, 0, 4294967295u};
  EXPECT_EQ(tree_extras_json(record),
            R"({"symlinks":{"l":{"target":"../t"},"m":{"target":"x","unix":{"mode":41471,)"
            R"("uid":1000,"gid":100}}},"dirs":{"d":{"mode":16877,"uid":0,"gid":4294967295}}})");
  EXPECT_EQ(parse_tree_extras(tree_extras_json(record)).value(), record);
}

TEST(TreeJson, KeysSortByTheirBytes) {
  TreeExtras record;
  // In byte order '-' (2D), '.' (2E), '/' (2F) and '0' (30) come before 'b' (62), and "a" precedes
  // every longer key it begins. Sorting path by path component would put "a/b" ahead of "a-b"
  // instead.
  for (const char* key : {"ab", "a/b", "a0", "a", "a.b", "a-b"}) record.dirs[key] = {};
  std::string json = tree_extras_json(record);
  std::vector<std::size_t> at;
  // The quotes belong to the search text; without them "a" would also be found inside the other
  // keys.
  for (const char* key : {"\"a\"", "\"a-b\"", "\"a.b\"", "\"a/b\"", "\"a0\"", "\"ab\""})
    at.push_back(json.find(key));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << json;
}

TEST(TreeJson, ReadsByTheRecordRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part = "";
  };
  // Absent maps read as empty, and arrays give their values by position: mode, uid, gid. Repeats
  // are treated in two ways: a repeated entry name inside a map is accepted, but a repeated field
  // such as `mode` or `dirs` is refused.
  const Case cases[] = {
      {R"({"symlinks":{"l":{"target":"t","unix":null}}})", true},  // no dirs, null metadata
      {R"({"dirs":{"d":[1,2,3]},"note":[{"x":1}]})", true},        // array form, unknown member
      {R"([{"l":["t",{"mode":1,"uid":2,"gid":3}]}])", true},       // arrays all the way
      {R"({"dirs":{"d":{"mode":1,"uid":2,"gid":3},"d":{"mode":4,"uid":5,"gid":6}}})", true},
      {R"({"dirs":{"d":{"mode":1,"uid":2}}})", false, "missing field `gid`"},
      {R"({"dirs":{"d":{"mode":4294967296,"uid":2,"gid":3}}})", false, "expected u32"},
      {R"({"dirs":{"d":{"mode":1,"mode":1,"uid":2,"gid":3}}})", false, "duplicate field `mode`"},
      {R"({"symlinks":{"l":{"unix":null}}})", false, "missing field `target`"},
      {R"({"dirs":{},"dirs":{}})", false, "duplicate field `dirs`"},
  };
  for (const Case& c : cases) {
    auto record = parse_tree_extras(c.text);
    EXPECT_EQ(record.has_value(), c.ok) << c.text;
    if (!record) {
      EXPECT_NE(record.error().find(c.error_part), std::string::npos) << record.error();
    }
  }
  // The later of two entries named "d" wins. These two lines pick cases by index, so a case added
  // near the top of the table shifts them.
  EXPECT_EQ(parse_tree_extras(cases[3].text)->dirs.at("d"), (UnixMeta{4, 5, 6}));
  EXPECT_FALSE(parse_tree_extras(cases[0].text)->symlinks.at("l").unix_.has_value());
}

class TreeFile : public testing::TempDirTest {
 protected:
  TreeExtras sample() {
    TreeExtras record;
    record.symlinks["docs/link"] = {"../target", UnixMeta{0120777, 1, 2}};
    record.dirs["docs"] = {040700, 1, 2};
    return record;
  }
  fs::path path() { return tree_record_path(dir()); }
  // For reads that have to fail. An unexpected success is recorded as a test failure and yields an
  // empty text, so the caller's comparison can still run.
  std::string read_error(const crypto::Key32* key) {
    auto r = read_tree_extras(dir(), key);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().text();
  }
};

TEST_F(TreeFile, PlainRecordsAreOneZstdFrameOfTheJson) {
  EXPECT_FALSE(read_tree_extras(dir(), nullptr).value().has_value());  // none yet, no error
  ASSERT_TRUE(write_tree_extras(dir(), sample(), nullptr));            // makes .tuckvault
  std::string bytes = read_file(path());
  ASSERT_GE(bytes.size(), 4u);
  // These four bytes are the magic number that opens a zstd frame, so the file has no header of
  // its own in front of it.
  EXPECT_EQ(bytes.substr(0, 4), "\x28\xb5\x2f\xfd");
  std::vector<std::uint8_t> packed(bytes.begin(), bytes.end());
  EXPECT_EQ(unpack_record(packed).value(), tree_extras_json(sample()));
  EXPECT_EQ(read_tree_extras(dir(), nullptr).value(), sample());
}

TEST_F(TreeFile, SealedRecordsOpenOnlyWithTheirKey) {
  crypto::Key32 key = key_of(9), other = key_of(8);
  ASSERT_TRUE(write_tree_extras(dir(), sample(), &key));
  // A sealed file starts with this marker where a plain one has the zstd magic number, so the two
  // forms differ from the first byte.
  EXPECT_EQ(read_file(path()).substr(0, 4), "TKVE");
  EXPECT_EQ(read_tree_extras(dir(), &key).value(), sample());
  EXPECT_EQ(read_error(nullptr),
            path().string() +
                " is encrypted and TuckVault is not holding the key for this backup folder in "
                "this session. Unlock this backup and try again.");
  // A wrong key has a message of its own, apart from the one for no key at all.
  EXPECT_TRUE(read_error(&other).starts_with(path().string() +
                                             ": it did not open with this backup's key: "));
  // A later plain write changes the form back.
  ASSERT_TRUE(write_tree_extras(dir(), {}, nullptr));
  // The file is plain now, and a key passed along does no harm. The empty record also replaces the
  // sample completely; nothing is merged.
  EXPECT_EQ(read_tree_extras(dir(), &key).value(), TreeExtras{});
}

TEST_F(TreeFile, DamagedFilesSayWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {"TKV", " is not readable: "},  // too short to be sealed, and no zstd frame
      {"not zstd at all", " is not readable: "},
      {std::string(), " is not readable: "},
  };
  for (const auto& [content, part] : cases) {
    write_file(path(), content);
    EXPECT_TRUE(read_error(nullptr).starts_with(path().string() + part)) << read_error(nullptr);
  }
  // A valid frame that lost its last three bytes must be refused, not read as far as it goes.
  auto cut = pack_record(tree_extras_json(sample())).value();
  cut.resize(cut.size() - 3);
  write_file(path(), std::string(cut.begin(), cut.end()));
  EXPECT_TRUE(read_error(nullptr).starts_with(path().string() + " is not readable: "));

  // Here the frame is sound and only the JSON inside is incomplete, so the message changes from
  // "not readable" to "does not describe a folder". Column 31 is the brace that closes the entry
  // for "d".
  auto packed = pack_record(R"({"dirs":{"d":{"mode":1,"uid":2}}})").value();
  write_file(path(), std::string(packed.begin(), packed.end()));
  EXPECT_EQ(
      read_error(nullptr),
      path().string() + " does not describe a folder: missing field `gid` at line 1 column 31");

  // The file has to go first, since a directory cannot be created while a file holds its name.
  fs::remove(path());
  fs::create_directories(path());
  EXPECT_EQ(read_error(nullptr), "Could not read " + path().string() + ": Is a directory");
}

TEST_F(TreeFile, AWriteThatCannotMakeItsFolderChangesNothing) {
  // This makes `backup` and puts a plain file where the store folder belongs, so the write fails
  // before there is a place for the record. The error names that folder, not the record.
  write_file(dir() / "backup" / ".tuckvault", "a file in the store folder's place");
  auto r = write_tree_extras(dir() / "backup", sample(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Could not prepare " +
                                           (dir() / "backup" / ".tuckvault").string() + ": "));
  EXPECT_EQ(read_file(dir() / "backup" / ".tuckvault"), "a file in the store folder's place");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
