// Snapshot listings at scale: the window's list of points in time over 50 snapshots, and over
// 27 of a million files each, which reads each snapshot's head alone and so should not grow with
// the entries (target: under 1 s for the 27); one folder or one search of a point in time, at
// several sizes so that the growth shows (they read the snapshot file whole, so time and memory
// grow in step with the entries).
//
//   tuckvault_bench --benchmark_filter='ListSnapshots|ListLargePoints|BrowseFolder|SearchPointInTime|SearchKeystroke'
//
// The backup folders are written once per process (see bench_root for keeping them between runs).
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "store/browse.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace tuckvault;
namespace fs = std::filesystem;

constexpr int kSnapshots = 50;

// A file map shaped like a real backup: 100 files per folder, 10 folders per parent folder.
store::SnapshotFiles files_of(std::int64_t entries) {
  store::SnapshotFiles files;
  for (std::int64_t i = 0; i < entries; ++i) {
    std::string path =
        fmt::format("projects/p{:03}/src{:02}/module_{:07}.cpp", i / 1000, i / 100 % 10, i);
    std::string blob = fmt::format("{:064x}", static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15u);
    std::uint64_t size = 1000 + static_cast<std::uint64_t>(i % 5000);
    files.emplace_hint(files.end(), path,
                       store::SnapshotEntry{blob,
                                            path + ".zst",
                                            size,
                                            size / 2,
                                            1'700'000'000 + static_cast<std::uint64_t>(i),
                                            {},
                                            false,
                                            store::UnixMeta{0100644, 1000, 1000}});
  }
  return files;
}

store::Snapshot snapshot_of(std::int64_t entries, int n) {
  store::Snapshot s;
  s.run_id = fmt::format("{:08x}-0000-4000-8000-000000000000", n);
  s.job_id = "job";
  s.started_at = "2024-05-01T10:00:00+00:00";
  s.taken_at = "2024-05-01T12:00:00+02:00";
  s.status = "success";
  s.source_path = "/home/me";
  s.files = files_of(entries);
  return s;
}

// The folder the backup folders are made in: TUCKVAULT_BENCH_DIR when set, kept afterwards so a
// second run reuses them (its peak memory is then the listing's alone), else a fresh temporary
// folder removed at exit.
const fs::path& bench_root() {
  static const fs::path root = [] {
    if (const char* given = std::getenv("TUCKVAULT_BENCH_DIR"); given && *given) {
      fs::create_directories(given);
      return fs::path(given);
    }
    std::string pattern = (fs::temp_directory_path() / "tkv-snapshots-bench-XXXXXX").string();
    static const fs::path made = ::mkdtemp(pattern.data());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return made;
  }();
  return root;
}

// One backup folder per (snapshot count, entries), made on first use.
const fs::path& backup_with(int snapshots, std::int64_t entries) {
  static std::map<std::pair<int, std::int64_t>, fs::path> made;
  auto [it, fresh] = made.try_emplace({snapshots, entries});
  if (!fresh) return it->second;
  it->second = bench_root() / fmt::format("s{}-e{}", snapshots, entries);
  if (store::list_snapshot_files(it->second).size() == static_cast<std::size_t>(snapshots))
    return it->second;
  store::Snapshot s = snapshot_of(entries, 0);
  for (int n = 0; n < snapshots; ++n) {
    s.run_id = fmt::format("{:08x}-0000-4000-8000-000000000000", n);
    auto at = store::Clock::time_point(std::chrono::seconds(1'714'557'600 + 60 * n));
    if (!store::record_snapshot(it->second, s, at, store::StoreLayout::mirror, nullptr))
      std::abort();
  }
  return it->second;
}

void BM_ListSnapshots(benchmark::State& state) {
  const fs::path& backup = backup_with(kSnapshots, state.range(0));
  for (auto _ : state) {
    store::PointsInTime points = store::list_snapshots_newest_first(backup, "job", nullptr);
    if (points.rows.size() != kSnapshots) state.SkipWithError("a snapshot was not listed");
    benchmark::DoNotOptimize(points);
  }
  state.SetComplexityN(state.range(0));
  state.counters["entries"] = static_cast<double>(state.range(0) * kSnapshots);
}
BENCHMARK(BM_ListSnapshots)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_ListLargePoints(benchmark::State& state) {
  constexpr int kLargePoints = 27;
  const fs::path& backup = backup_with(kLargePoints, state.range(0));
  for (auto _ : state) {
    store::PointsInTime points = store::list_snapshots_newest_first(backup, "job", nullptr);
    if (points.rows.size() != kLargePoints) state.SkipWithError("a snapshot was not listed");
    benchmark::DoNotOptimize(points);
  }
  state.counters["entries"] = static_cast<double>(state.range(0) * kLargePoints);
}
BENCHMARK(BM_ListLargePoints)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void browse(benchmark::State& state, std::string_view dir, std::string_view search) {
  const fs::path& backup = backup_with(1, state.range(0));
  std::string id = store::list_snapshot_files(backup).at(0).filename().string();
  for (auto _ : state) {
    auto listing = store::list_snapshot_entries(backup, id, dir, search, nullptr);
    if (!listing || listing->rows.empty()) state.SkipWithError("nothing listed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetComplexityN(state.range(0));
}

// One folder of a point in time.
void BM_BrowseFolder(benchmark::State& state) { browse(state, "projects/p005/src03", ""); }
BENCHMARK(BM_BrowseFolder)
    ->Arg(250'000)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A search over the whole point in time (every path case-folded and searched).
void BM_SearchPointInTime(benchmark::State& state) { browse(state, "", "MODULE_00004"); }
BENCHMARK(BM_SearchPointInTime)
    ->Arg(250'000)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The search box's keystrokes: the point in time was read by the listing before, so each search
// after it goes over the point kept in memory (the window needs its answer well under 40 ms).
// The folder was written a moment ago: a clock an hour ahead lets its files count as settled.
void BM_SearchKeystroke(benchmark::State& state) {
  const fs::path& backup = backup_with(1, state.range(0));
  std::string id = store::list_snapshot_files(backup).at(0).filename().string();
  const util::ManualClock later(util::system_clock().now() + std::chrono::hours(1));
  if (!store::list_snapshot_entries(backup, id, "", "", nullptr, later))
    state.SkipWithError("no listing");
  for (auto _ : state) {
    auto listing = store::list_snapshot_entries(backup, id, "", "MODULE_00004", nullptr, later);
    if (!listing || listing->rows.empty()) state.SkipWithError("nothing listed");
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_SearchKeystroke)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
