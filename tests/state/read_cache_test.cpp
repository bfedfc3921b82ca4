// The shared reads of the history: whatever wrote the file, and however soon, the next read
// answers what the file now holds.
#include "state/read_cache.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "state/history.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::TempDir;
using testing::write_file;

BackupRecord record(std::string id) {
  BackupRecord r;
  r.id = std::move(id);
  r.job_id = "j";
  r.job_name = "Photos";
  r.started_at = "2025-01-31T09:00:00+00:00";
  r.backup_type = "manual";
  r.status = "success";
  r.source_path = "/src";
  return r;
}

std::string ids(const std::filesystem::path& path) {
  std::string out;
  for (const BackupRecord& r : job_history(path, "j", 10)) out += r.id;
  return out;
}

std::string text_of(const HistoryFile& file) { return *serialize_history_file(file); }

// Rewrites the file where it stands and puts its modification time back: only the change time,
// which the kernel sets within the same coarse tick, can still tell the two contents apart.
void rewrite_in_place_keeping_mtime(const std::filesystem::path& path, const std::string& text) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  write_file(path, text);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SharedHistoryReads, AnswerWhatTheFileHoldsAfterAnyWrite) {
  // Each writer puts a document of the same size as the one before in place at once, so that
  // size and times can match those of the content the last read kept.
  using Writer = std::function<void(const std::filesystem::path&, const HistoryFile&)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"this program's save",
       [](const auto& path, const auto& file) { ASSERT_TRUE(save_history(path, file)); }},
      {"another program's rename",
       [](const auto& path, const auto& file) {
         write_file(path.string() + ".other", text_of(file));
         std::filesystem::rename(path.string() + ".other", path);
       }},
      {"a rewrite in place",
       [](const auto& path, const auto& file) { write_file(path, text_of(file)); }},
      {"a rewrite in place with the old modification time",
       [](const auto& path, const auto& file) {
         rewrite_in_place_keeping_mtime(path, text_of(file));
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir / "history.json";
    ASSERT_TRUE(save_history(path, HistoryFile{1, {record("a")}}));
    EXPECT_EQ(ids(path), "a");
    EXPECT_EQ(ids(path), "a");
    for (const char* next : {"b", "c", "d"}) {
      write(path, HistoryFile{1, {record(next)}});
      EXPECT_EQ(ids(path), next);
    }
  }
}

TEST(SharedHistoryReads, ReadersRunningBesideAWriterNeverSeeAnOlderFileAfterItsSave) {
  TempDir dir;
  const auto path = dir / "history.json";
  ASSERT_TRUE(save_history(path, HistoryFile{}));
  std::atomic<bool> stop = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) (void)job_history(path, "j", 500);
    });
  for (std::size_t n = 1; n <= 40; ++n) {
    ASSERT_TRUE(add_history_record(path, record("r" + std::to_string(n))));
    EXPECT_EQ(job_history(path, "j", 500).size(), n);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
}

TEST(SharedHistoryReads, ADamagedFileIsNotKeptInPlaceOfItsRepair) {
  TempDir dir;
  const auto path = dir / "history.json";
  write_file(path, "garbage");
  EXPECT_EQ(ids(path), "");
  write_file(path, text_of(HistoryFile{1, {record("a")}}));
  EXPECT_EQ(ids(path), "a");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
