#include "backup/estimate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "backup/fixtures.hpp"
#include "backup/run.hpp"
#include "store/manifest.hpp"
#include "store/store.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::write_file;

crypto::Key32 key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::Key32(bytes);
}

class EstimateTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("TUCKVAULT_CONFIG_DIR", (dir() / "cfg").c_str(), 1);
    write_file(src() / "a.txt", "alpha");          // 5 bytes
    write_file(src() / "sub/b.csv", "1,2,3,4");    // 7
    write_file(src() / "photo.jpg", "jpegjpeg!");  // 9, already compressed
    write_file(src() / "skip.tmp", "xxxxxxxxxxx");
  }
  void TearDown() override {
    ::unsetenv("TUCKVAULT_CONFIG_DIR");
    TempDirTest::TearDown();
  }
  fs::path src() const { return dir() / "src"; }
  fs::path dst() const { return dir() / "dst"; }

  EstimateInputs inputs(bool with_folder = true) const {
    EstimateInputs in;
    in.source = src();
    if (with_folder) in.backup_folder = dst();
    in.exclusion_patterns = patterns;
    return in;
  }
  BackupEstimate estimate(const EstimateInputs& in) const {
    auto got = estimate_backup_work(in);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    return got.value_or(BackupEstimate{});
  }
  // Backs the source up, then once more so that the canary the first run's scan left is in too.
  void back_up(bool compression = false, bool append_only = false) {
    BackupRun run;
    run.job_id = "job-1";
    run.job_name = "Job";
    run.source_path = src().string();
    run.destination_path = dst().string();
    run.backup_type = "manual";
    run.exclusion_patterns = patterns;
    run.compression = compression;
    run.append_only = append_only;
    run.versioning.enabled = append_only;
    state::OperationContext ctx;
    RunServices services;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(perform_backup(ctx, run, services).has_value());
  }

  std::vector<std::string> patterns{"*.tmp"};
};

TEST_F(EstimateTest, EverythingIsToCopyWithoutARecordToCompareWith) {
  // No backup folder at all, and a first backup into an empty one.
  for (bool with_folder : {false, true}) {
    const BackupEstimate got = estimate(inputs(with_folder));
    EXPECT_EQ(got, (BackupEstimate{3, 21, 3, 21})) << with_folder;
  }
  EXPECT_FALSE(fs::exists(dst()));  // nothing is written
}

TEST_F(EstimateTest, AnUnchangedSourceAfterARunHasNothingToCopy) {
  back_up();
  const auto manifest_before = testing::read_file(store::manifest_path(dst()));
  BackupEstimate got = estimate(inputs());
  EXPECT_EQ(got.total_files, 3u);  // the canary the run left in the source is not counted
  EXPECT_EQ(got.files_to_copy, 0u);
  EXPECT_EQ(got.bytes_to_copy, 0u);

  write_file(src() / "sub/b.csv", "1,2,3,4,5");  // another size
  fs::remove(dst() / "a.txt");                   // the record still names it, the copy is gone
  got = estimate(inputs());
  EXPECT_EQ(got.files_to_copy, 2u);
  EXPECT_EQ(got.bytes_to_copy, 5u + 9u);
  EXPECT_EQ(testing::read_file(store::manifest_path(dst())), manifest_before);
}

TEST_F(EstimateTest, ExpectedStoredNamesFollowTheSettingsHandedOver) {
  back_up();
  // Compression switched on: every copy not already compressed moves to a ".zst" name (the
  // canary's too, which the estimate does not count among the person's files).
  EstimateInputs compressed = inputs();
  compressed.compression = true;
  EXPECT_EQ(estimate(compressed).files_to_copy, 2u);
  EXPECT_EQ(estimate(compressed).bytes_to_copy, 5u + 7u);

  // Hidden names or a key the plain copies were not made with: all of them.
  const crypto::Key32 name_key = key_of(3);
  EstimateInputs hidden = inputs();
  hidden.name_key = &name_key;
  hidden.key_id = std::string(32, 'a');
  EXPECT_EQ(estimate(hidden).files_to_copy, 3u);
}

TEST_F(EstimateTest, RecordsTheEstimateCannotUseCountAsEmpty) {
  // A sealed record without the key that opens it.
  const crypto::Key32 key = key_of(7);
  store::ManifestEntries entries;
  entries["a.txt"].size = 5;
  ASSERT_TRUE(store::write_sealed_record(dst(), entries, key, crypto::derive_key_id(key)));
  EXPECT_EQ(estimate(inputs()).files_to_copy, 3u);

  // An add-only folder keeps only snapshots, which the estimate does not read.
  fs::remove_all(dst());
  back_up(false, true);
  EXPECT_EQ(estimate(inputs()).files_to_copy, 3u);
}

TEST_F(EstimateTest, OnlyABadPatternFails) {
  patterns = {"*.tmp", "[abc"};
  auto got = estimate_backup_work(inputs());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("Invalid exclusion pattern '[abc': "))
      << got.error().text();

  patterns.clear();
  for (const fs::path& source : {dir() / "nowhere", dir() / "empty"}) {
    fs::create_directories(dir() / "empty");
    EstimateInputs in = inputs();
    in.source = source;
    EXPECT_EQ(estimate(in), BackupEstimate{});
  }
}

TEST_F(EstimateTest, RepliesWithItsFourNumbersInOrder) {
  EXPECT_EQ(json::write_compact(BackupEstimate{1, 2, 3, 4}),
            R"({"totalFiles":1,"totalBytes":2,"filesToCopy":3,"bytesToCopy":4})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
