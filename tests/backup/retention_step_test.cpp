#include "backup/retention_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "backup/fixtures.hpp"
#include "backup/run.hpp"
#include "store/hashing.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::write_file;

// Runs of a versioned job whose one file changes before every run, so each run replaces the
// previous copy and keeps it as a blob.
class RetentionStepTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("TUCKVAULT_CONFIG_DIR", (dir() / "cfg").c_str(), 1);
    ctx.events = [this](std::string_view name, std::string_view payload) {
      if (name == "backup-warning") warnings.push_back(nlohmann::json::parse(payload));
    };
    services.copy_workers = 1;
    run.job_id = "job-1";
    run.job_name = "Job";
    run.source_path = (dir() / "src").string();
    run.destination_path = dst().string();
    run.backup_type = "manual";
    run.versioning.enabled = true;
  }
  void TearDown() override {
    ::unsetenv("TUCKVAULT_CONFIG_DIR");
    TempDirTest::TearDown();
  }
  fs::path dst() const { return dir() / "dst"; }

  // The blob name of a plain copy holding `content`.
  std::string blob_of(const std::string& content) {
    write_file(dir() / "probe", content);
    return *store::hash_file_blake3(dir() / "probe");
  }
  bool has_blob(const std::string& name) { return fs::exists(*store::blob_path(dst(), name)); }
  void back_up(const std::string& content) {
    if (!fs::exists(store::snapshots_dir(dst()))) run_order.clear();
    write_file(dir() / "src" / "a.txt", content);
    auto result = perform_backup(ctx, run, services);
    ASSERT_TRUE(result && result->kind == BackupResult::Kind::Completed);
    for (const auto& id : run_ids())
      if (std::find(run_order.begin(), run_order.end(), id) == run_order.end())
        run_order.push_back(id);
  }
  std::vector<std::string> run_ids() {
    std::vector<std::string> ids;
    for (const auto& path : store::list_snapshot_files(dst()))
      ids.push_back(store::open_snapshot(path, nullptr)->run_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  state::OperationContext ctx;
  RunServices services;
  BackupRun run;
  std::vector<nlohmann::json> warnings;
  std::vector<std::string> run_order;  // run ids of the snapshots, oldest first
};

TEST_F(RetentionStepTest, AnErrorFreeRunThinsByTheJobsKeepCounts) {
  run.versioning.keep_last = 1;
  run.versioning.keep_daily = run.versioning.keep_weekly = run.versioning.keep_monthly = 0;
  back_up("one");
  back_up("two!");
  back_up("three");
  EXPECT_EQ(store::list_snapshot_files(dst()).size(), 1u);
  auto latest = store::latest_snapshot_of_job(dst(), "job-1", nullptr);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->files.at("a.txt").blob, blob_of("three"));
  // The replaced copies nothing names any more are younger than a day: the sweep leaves them.
  EXPECT_TRUE(has_blob(blob_of("one")));
  EXPECT_TRUE(has_blob(blob_of("two!")));
  EXPECT_TRUE(warnings.empty());

  // A job that stopped keeping versions thins nothing.
  run.versioning.enabled = false;
  back_up("four!!");
  EXPECT_EQ(store::list_snapshot_files(dst()).size(), 1u);
}

TEST_F(RetentionStepTest, SweepsUnnamedBlobsAndWarnsOfMissingVersions) {
  back_up("one");
  back_up("two!");
  back_up("three");
  ASSERT_EQ(store::list_snapshot_files(dst()).size(), 3u);
  // The second run's version is named by a kept snapshot but lost from the drive.
  fs::remove(*store::blob_path(dst(), blob_of("two!")));

  run.versioning = {true, 5, 2, 0, 0, 0};
  auto report = thin_after_run(ctx, run, dst(), false, false, nullptr,
                               std::chrono::system_clock::now() + std::chrono::hours(48));
  EXPECT_EQ(report.snapshots_removed, 1u);
  EXPECT_EQ(report.blobs_removed, 1u);
  EXPECT_FALSE(has_blob(blob_of("one")));
  ASSERT_EQ(run_order.size(), 3u);
  auto kept = std::vector<std::string>{run_order[1], run_order[2]};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(run_ids(), kept);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["jobId"], "job-1");
  EXPECT_EQ(warnings[0]["message"],
            "1 older version recorded in this backup's history could not be found on the drive. "
            "Recent files are unaffected, but going back to some earlier points in time may not "
            "be possible.");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
