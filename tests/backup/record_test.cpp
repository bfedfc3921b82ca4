#include "backup/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "backup/fixtures.hpp"
#include "crypto/filecrypt.hpp"
#include "state/logging.hpp"
#include "store/manifest.hpp"
#include "store/store.hpp"
#include "util/work.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::read_file;
using testing::set_mtime;
using testing::write_file;

HeldKey test_key() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(3);
  HeldKey k{crypto::Key32(bytes), {}};
  k.id = crypto::derive_key_id(k.key);
  return k;
}

store::ManifestEntries one_entry() {
  store::ManifestEntry e;
  e.size = 3;
  e.mtime = 1700000000;
  e.blake3 = std::string(64, 'a');
  e.stored = "a.txt";
  e.stored_size = 3;
  return {{"a.txt", e}};
}

class RecordTest : public testing::TempDirTest {};

TEST_F(RecordTest, ReadableRecordIsOneCompactLine) {
  CopySettings plain;
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), plain));
  EXPECT_EQ(read_file(dir() / ".backup-manifest.json"),
            R"({"a.txt":{"size":3,"mtime":1700000000,"blake3":")" + std::string(64, 'a') +
                R"(","source_blake3":null,"stored":"a.txt","stored_size":3,"enc":null,)"
                R"("bound_to_stored":false}})");
  ASSERT_TRUE(write_backup_manifest(dir(), {}, plain));
  EXPECT_EQ(read_file(dir() / ".backup-manifest.json"), "{}");
}

// A record equal to the one in the folder leaves that file in place (the same inode, so it was
// not written again); a record that differs in one byte replaces it. A long record written in
// pieces side by side is compared and written piece after piece.
TEST_F(RecordTest, AnUnchangedRecordIsKeptAndAChangedOneReplacesIt) {
  boost::asio::thread_pool pool(4);
  util::WorkQueue lanes(pool.get_executor(), 4);
  store::ManifestEntries long_record;
  for (int i = 0; i < 20000; ++i) {
    store::ManifestEntry e = one_entry().begin()->second;
    e.stored = "d/f" + std::to_string(i);
    long_record[*e.stored] = e;
  }
  struct Case {
    store::ManifestEntries record;
    util::WorkQueue* lanes;
  };
  for (const Case& c : {Case{one_entry(), nullptr}, Case{long_record, &lanes}}) {
    CopySettings plain;
    const fs::path path = dir() / ".backup-manifest.json";
    ASSERT_TRUE(write_backup_manifest(dir(), c.record, plain, c.lanes));
    const std::string first = read_file(path);
    EXPECT_EQ(first, store::manifest_json(c.record));
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(write_backup_manifest(dir(), c.record, plain, c.lanes));
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), first);

    store::ManifestEntries changed = c.record;
    changed.rbegin()->second.mtime += 1;  // in the last piece
    ASSERT_TRUE(write_backup_manifest(dir(), changed, plain, c.lanes));
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), store::manifest_json(changed));
  }
}

// A run whose record is the one it read says so with the stamp of the file it read: that file is
// left as it is while it is still the one read, and the record is written in full once the file
// was replaced since, or when the sealed form is due instead.
TEST_F(RecordTest, ARecordReadUnchangedIsLeftOnlyWhileItsFileIsTheOneRead) {
  const fs::path path = dir() / ".backup-manifest.json";
  EXPECT_EQ(stamp_readable_record(dir()), std::nullopt);
  CopySettings plain;
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), plain));
  const auto read = stamp_readable_record(dir());
  ASSERT_TRUE(read);
  const std::string as_read = read_file(path);

  // The run's word is taken: nothing is written, not even a record that differs.
  ASSERT_TRUE(write_backup_manifest(dir(), {}, plain, nullptr, &*read));
  EXPECT_EQ(read_file(path), as_read);
  EXPECT_EQ(stamp_readable_record(dir()), read);

  // Replaced since it was read (the next write is a new file): written in full.
  store::ManifestEntries other = one_entry();
  other.begin()->second.size = 4;
  ASSERT_TRUE(write_backup_manifest(dir(), other, plain));
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), plain, nullptr, &*read));
  EXPECT_EQ(read_file(path), as_read);

  // The sealed form due: sealed, and the readable one removed, whatever the stamp says.
  const auto again = stamp_readable_record(dir());
  const HeldKey key = test_key();
  CopySettings hidden;
  hidden.key = &key;
  hidden.hide_names = true;
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), hidden, nullptr, &*again));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(store::sealed_record_path(dir())));
}

// Whichever form a run writes is afterwards the only one in the folder, and it is what the next
// run reads.
TEST_F(RecordTest, OnlyTheFormLastWrittenRemains) {
  const HeldKey key = test_key();
  CopySettings hidden;
  hidden.key = &key;
  hidden.hide_names = true;
  CopySettings visible;
  visible.key = &key;

  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), visible));
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), hidden));
  EXPECT_FALSE(fs::exists(dir() / ".backup-manifest.json"));
  EXPECT_TRUE(fs::exists(store::sealed_record_path(dir())));
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), hidden));  // nothing left to remove
  EXPECT_TRUE(std::holds_alternative<store::SealedRecord>(store::look_up_record(dir(), &key.key)));

  store::ManifestEntries later = one_entry();
  later["b.txt"] = later["a.txt"];
  ASSERT_TRUE(write_backup_manifest(dir(), later, visible));
  EXPECT_FALSE(fs::exists(store::sealed_record_path(dir())));
  auto lookup = store::look_up_record(dir(), &key.key);
  ASSERT_TRUE(std::holds_alternative<store::PlainRecord>(lookup));
  EXPECT_EQ(std::get<store::PlainRecord>(lookup).entries, later);
}

TEST_F(RecordTest, AddOnlyFolderGetsNoRecordFile) {
  const HeldKey key = test_key();
  CopySettings add_only;
  add_only.add_only = true;
  add_only.key = &key;
  add_only.hide_names = true;
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), add_only));
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(RecordTest, SweepsOnlyTemporariesOlderThanAMinute) {
  const auto now = std::time(nullptr);
  const fs::path old_temp = dir() / "..backup-manifest.json.Ab3dEf";
  const fs::path fresh_temp = dir() / "..backup-manifest.json.Zz9yXw";
  const fs::path lookalike = dir() / ".backup-manifest.json.Ab3dEf";
  for (const auto& p : {old_temp, fresh_temp, lookalike}) write_file(p, "{");
  set_mtime(old_temp, now - 120);
  set_mtime(fresh_temp, now - 30);
  set_mtime(lookalike, now - 120);
  ASSERT_TRUE(write_backup_manifest(dir(), one_entry(), CopySettings{}));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(fresh_temp));
  EXPECT_TRUE(fs::exists(lookalike));
}

TEST_F(RecordTest, ARefusedWriteIsTriedThreeTimesAndLeavesNothingHalfWritten) {
  // A folder standing where the record goes makes every rename fail.
  fs::create_directories(dir() / ".backup-manifest.json" / "in-the-way");
  state::log::Capture capture;
  auto written = write_backup_manifest(dir(), one_entry(), CopySettings{});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("could not write " +
                                          (dir() / ".backup-manifest.json").string() + ": "));
  auto tries = capture.with_message("manifest could not be written; retrying");
  ASSERT_EQ(tries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tries[i].field("attempt"), std::to_string(i + 1));
  EXPECT_TRUE(fs::is_directory(dir() / ".backup-manifest.json"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
