/*
 * Checks how a backup folder's store describes itself: the small JSON record that gives its
 * layout, and the paths and file names built around it. The record is tested first as text, parsed
 * and written, and then through read_store_layout, which finds the file under the folder and keeps
 * an absent record apart from a broken one. The path and name tests work on strings alone and need
 * no files on disk.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "store/fixtures.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::write_file;

TEST(StoreRecord, ReadsByTheRecordRules) {
  struct Case {
    const char* text;
    std::optional<StoreLayout> layout;  // none: refused
    // Searched for inside the message, so an empty part matches whatever the error says.
    const char* error_part = "";
  };
  // A record without a layout reads as mirror, and unknown members are skipped. The format only
  // has to fit a u32: 4294967295 passes, 4294967296 is one too many. The array form takes its
  // values in the order format, createdAt, layout; the layout may be left out, but a fourth value
  // is refused.
  const Case cases[] = {
      {R"({"format":1,"createdAt":"2024-05-01T10:00:00+00:00","layout":"log"})", StoreLayout::log},
      {R"({"format":1,"createdAt":"t"})", StoreLayout::mirror},
      {R"({"format":2,"createdAt":"t","layout":"mirror"})", StoreLayout::mirror},
      {R"({"format":1,"createdAt":"t","comment":{"any":[1,2]}})", StoreLayout::mirror},
      {R"({"format":1,"createdAt":"t","layout":{"log":null}})", StoreLayout::log},
      {R"([1,"2024-05-01T10:00:00+00:00","log"])", StoreLayout::log},
      {R"([1,"t"])", StoreLayout::mirror},
      {R"( {"format":4294967295,"createdAt":"t"} )", StoreLayout::mirror},
      {"", std::nullopt, "EOF while parsing a value"},
      {R"({"format":1,"createdAt":"t","layout":"Log"})", std::nullopt,
       "unknown variant `Log`, expected `mirror` or `log`"},
      {R"({"format":1,"createdAt":"t"} {})", std::nullopt, "trailing characters"},
      {R"({"format":1})", std::nullopt, "missing field `createdAt`"},
      {R"({"format":1,"format":1,"createdAt":"t"})", std::nullopt, "duplicate field `format`"},
      {R"({"format":4294967296,"createdAt":"t"})", std::nullopt, "expected u32"},
      {R"({"format":-1,"createdAt":"t"})", std::nullopt, "expected u32"},
      {R"({"format":1,"createdAt":5})", std::nullopt, "expected a string"},
      {R"([1])", std::nullopt, "invalid length 1"},
      {R"([1,"t","log",4])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto record = parse_store_record(c.text);
    // An assertion, so that neither branch below reads a value or an error that is not there.
    ASSERT_EQ(record.has_value(), c.layout.has_value()) << c.text;
    if (record) {
      EXPECT_EQ(record->layout, *c.layout) << c.text;
    } else {
      EXPECT_NE(record.error().find(c.error_part), std::string::npos) << record.error();
      // Every refusal has to give a position, even the one for empty text.
      EXPECT_NE(record.error().find(" at line "), std::string::npos) << record.error();
    }
  }
}

TEST(StoreRecord, IsWrittenCompactInItsKeyOrder) {
  // The creation time is carried as text, so its fraction of a second comes out exactly as it went
  // in.
  StoreRecord record{1, "2024-05-01T10:00:00.5+00:00", StoreLayout::log};
  EXPECT_EQ(store_record_json(record),
            R"({"format":1,"createdAt":"2024-05-01T10:00:00.5+00:00","layout":"log"})");
}

class StoreLayoutFile : public testing::TempDirTest {};

TEST_F(StoreLayoutFile, MissingUnreadableAndInvalidRecordsAreToldApart) {
  fs::path record = dir() / ".tuckvault" / "store.json";
  auto none = read_store_layout(dir());
  // The result has two layers: the outer one tells whether reading worked, the inner one whether a
  // record exists. A missing file is a success with nothing inside.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  write_file(record, R"({"format":1,"createdAt":"t","layout":"log"})");
  EXPECT_EQ(read_store_layout(dir()).value(), StoreLayout::log);

  // Both required fields are missing and the first, `format`, is the one reported. Column 2 is the
  // closing brace, where the parser learns that it will not come.
  write_file(record, "{}");
  EXPECT_EQ(read_store_layout(dir()).error().text(),
            record.string() +
                " does not describe this backup folder: missing field `format` at line 1 column 2");

  fs::remove(record);
  // Something does exist at the path, so this has to be an error and must not pass for a folder
  // without a record.
  fs::create_directories(record);  // a folder in the record's place
  EXPECT_EQ(read_store_layout(dir()).error().text(),
            "Could not read " + record.string() + ": Is a directory");
  // Looking up the layout creates no blob folder as a side effect.
  EXPECT_FALSE(fs::exists(dir() / ".tuckvault" / "blobs"));
}

TEST(StorePaths, BlobPathsTakeOnlyBlobNames) {
  const std::string hash(64, 'a');
  // The first two characters of the hash name the subfolder, here "aa", and the file keeps the
  // full hash.
  EXPECT_EQ(blob_path("/b", hash), fs::path("/b/.tuckvault/blobs/aa") / hash);
  std::string upper = hash;
  upper[63] = 'A';
  // The value ending in "g0" has the right length of 64, so only the 'g', which is no hex digit,
  // can get it refused.
  for (const std::string& bad : {upper, std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(62, 'a') + "g0", std::string()})
    EXPECT_FALSE(blob_path("/b", bad).has_value()) << bad;
  EXPECT_EQ(blob_intake_dir("/b"), fs::path("/b/.tuckvault/blobs/incoming"));
  EXPECT_EQ(imported_versions_path("/b"), fs::path("/b/.tuckvault/imported-versions.json.zst"));
  EXPECT_EQ(migration_dir("/b"), fs::path("/b/.tuckvault/migration"));
}

TEST(StorePaths, NameShapesAreCheckedByteByByte) {
  // The form is eight digits, T, six digits, Z, a dash, eight lowercase hex digits and the suffix.
  // The sixth name has a letter l where a digit belongs.
  const std::pair<const char*, bool> snapshots[] = {
      {"20240501T100203Z-0123abcd.json.zst", true},
      {"99999999T999999Z-00000000.json.zst", true},  // digits, not a valid date
      {"20240501T100203Z-0123ABCD.json.zst", false},
      {"20240501T100203Z-0123abcd.json", false},
      {"20240501T100203Z-0123abc.json.zst", false},
      {"2024050lT100203Z-0123abcd.json.zst", false},
      {"20240501t100203Z-0123abcd.json.zst", false},
  };
  for (const auto& [name, ok] : snapshots) EXPECT_EQ(is_snapshot_file_name(name), ok) << name;

  const std::pair<const char*, bool> slices[] = {
      {"at-20240501T100203Z-0123abcd.json", true},
      {"at-20240501T100203Z-0123abcd.json.zst", false},
      {"at-20240501T100203Z-0123abcg.json", false},
      {"AT-20240501T100203Z-0123abcd.json", false},
  };
  for (const auto& [name, ok] : slices) EXPECT_EQ(is_migration_slice_name(name), ok) << name;
}

TEST(StorePaths, SliceNamesTakeEightCharactersOfTheId) {
  using namespace std::chrono;
  // The 999 ms are cut off, not rounded: the name says 235958, where rounding would give 235959.
  const Clock::time_point t =
      sys_days{year{2024} / 12 / 31} + hours{23} + minutes{59} + seconds{58} + milliseconds{999};
  std::string name = migration_slice_name(t, "0123abcd-ef45-6789");
  EXPECT_EQ(name, "at-20241231T235958Z-0123abcd.json");
  EXPECT_TRUE(is_migration_slice_name(name));
  // A short id is used as it is, without padding, and the name then fails the check. A name that
  // passes needs an id starting with eight lowercase hex digits.
  std::string short_id = migration_slice_name(t, "abc");
  EXPECT_EQ(short_id, "at-20241231T235958Z-abc.json");
  EXPECT_FALSE(is_migration_slice_name(short_id));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
