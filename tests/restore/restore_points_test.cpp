#include "restore/restore_points.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/paths.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

store::ManifestEntry stored_as(std::optional<std::string> stored) {
  store::ManifestEntry e;
  e.stored = std::move(stored);
  return e;
}

// The map built from entries given one at a time, in the record's order and with a path given
// twice now and then, answers as the record read whole would: the later entry of a path stands,
// and a stored name that two entries claim gives neither.
TEST(StoredNameMap, AnswersAsTheRecordReadWholeWould) {
  std::vector<std::pair<std::string, store::ManifestEntry>> given;
  for (int i = 0; i < 6000; ++i) {  // long enough for the names to fill several blocks
    const std::string path = "folder" + std::to_string(i % 40) + "/a fairly long file name " +
                             std::to_string(i) + ".txt";
    given.emplace_back(path, stored_as(path + ".zst.enc"));
  }
  given.emplace_back("plain.txt", stored_as(std::nullopt));                   // its own path
  given.emplace_back("hidden.txt", stored_as("ab/" + std::string(64, 'c')));  // no shared text
  given.emplace_back("one.txt", stored_as("shared.bin"));                     // claimed twice...
  given.emplace_back("two.txt", stored_as("shared.bin"));
  given.emplace_back("moved.txt", stored_as("old-name.bin"));  // ...and a path given twice, the
  given.emplace_back("earlier.txt", stored_as(std::nullopt));  // second time out of order
  given.emplace_back("moved.txt", stored_as("new-name.bin"));
  given.emplace_back("win\\style.txt", stored_as(std::nullopt));  // a key with a backslash...
  given.emplace_back("win/other.txt", stored_as(std::nullopt));   // ...beside one without

  StoredNameMap map;
  std::map<std::string, store::ManifestEntry> whole;
  for (const auto& [path, entry] : given) {
    map.add(path, entry);
    whole.insert_or_assign(path, entry);
  }
  map.finish();

  std::map<std::string, std::vector<std::string>> claims;  // stored name to the paths claiming it
  for (const auto& [path, entry] : whole)
    claims[store::to_record_form(store::entry_name(path, entry))].push_back(
        store::to_record_form(path));
  std::size_t kept = 0;
  map.for_each([&](StoredNameMap::Index) { ++kept; });
  std::size_t expected_kept = 0;
  for (const auto& [stored, paths] : claims) {
    auto found = map.find(stored);
    if (paths.size() != 1) {
      EXPECT_FALSE(found) << stored;
      continue;
    }
    ++expected_kept;
    ASSERT_TRUE(found) << stored;
    EXPECT_EQ(map.stored_name(*found), stored);
    EXPECT_EQ(map.target(*found).path, paths.front()) << stored;
    EXPECT_TRUE(map.reaches(paths.front())) << stored;
  }
  EXPECT_EQ(kept, expected_kept);
  EXPECT_FALSE(map.find("old-name.bin"));
  EXPECT_FALSE(map.reaches("one.txt"));
  EXPECT_FALSE(map.reaches("nowhere.txt"));
  EXPECT_FALSE(map.find("plain.txt.zst.enc"));
}

TEST(StoredNameMap, KeepsWhatTheEntrySaysOfItsCopy) {
  const std::string hash(64, 'e');
  store::ManifestEntry sealed = stored_as("a.txt.zst.enc");
  sealed.enc = std::string(32, '1');
  sealed.blake3 = hash;
  sealed.bound_to_stored = true;
  sealed.unix_ = store::UnixMeta{0640, 1000, 100};
  store::ManifestEntry odd = stored_as(std::nullopt);
  odd.blake3 = std::string(64, 'E');  // no hash a copy can have

  StoredNameMap map;
  map.add("a.txt", sealed);
  map.add("b.txt", odd);
  map.finish();

  const StoredNameMap::Target a = map.target(map.find("a.txt.zst.enc").value());
  EXPECT_EQ(a.path, "a.txt");
  EXPECT_TRUE(a.bound);
  EXPECT_EQ(a.form, (StoredForm{true, true, false}));
  ASSERT_TRUE(a.blake3);
  EXPECT_EQ(a.blake3->text(), hash);
  EXPECT_EQ(a.unix_, sealed.unix_);
  const StoredNameMap::Target b = map.target(map.find("b.txt").value());
  EXPECT_EQ(b.form, StoredForm{});
  EXPECT_FALSE(b.unix_);
  ASSERT_TRUE(b.blake3);
  EXPECT_FALSE(b.blake3->matchable);
  EXPECT_EQ(b.blake3->text(), "");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
