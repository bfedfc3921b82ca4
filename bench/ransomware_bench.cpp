// What ransomware protection adds to a backup run: the same repeat run (nothing changed since the
// last backup) of 100,000 small files, with protection on and off. The scan walks the tree once,
// reads the canary and at most 20 samples, and counts changed files for the velocity rule; the
// run itself walks, stats and compares every file and rewrites the record. Target: protected at
// most 1.15 times the unprotected run.
//
//   build/tuckvault_bench --benchmark_filter=Ransomware
//
// The tree (seeded) and its first backup are made before any timing, in $TMPDIR (else /tmp), and
// are read from the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/run.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using namespace tuckvault::backup;

constexpr int kFiles = 100'000;
constexpr int kFolders = 200;

struct BenchTree {
  fs::path dir;
  BenchTree() {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") /
          ("tuckvault-ransomware-bench-" + std::to_string(::getpid()));
    std::mt19937 rng(42);
    const char* extensions[] = {".txt", ".dat", ".json", ".jpg", ".md"};
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = dir / "src" / ("d" + std::to_string(i % kFolders)) /
                            ("f" + std::to_string(i) + extensions[i % 5]);
      if (i < kFolders) fs::create_directories(file.parent_path());
      std::string text;
      const std::size_t size = 64 + rng() % 448;
      while (text.size() < size) text += "word" + std::to_string(rng() % 1000) + " ";
      std::ofstream(file, std::ios::binary) << text;
    }
    ::setenv("TUCKVAULT_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    set_protection(true);
    // The first backup, and a second that takes in the canary the first one's scan wrote.
    for (int i = 0; i < 2; ++i) (void)perform_backup(tuckvault::state::OperationContext{}, run());
  }
  ~BenchTree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  BackupRun run() const {
    BackupRun r;
    r.job_id = "bench";
    r.job_name = "Bench";
    r.source_path = (dir / "src").string();
    r.destination_path = (dir / "dst").string();
    r.backup_type = "manual";
    return r;
  }
  void set_protection(bool on) const {
    fs::create_directories(dir / "cfg" / "TuckVault");
    std::ofstream(dir / "cfg" / "TuckVault" / "config.json")
        << R"({"version": 3, "jobs": [], "ransomware_protection": )" << (on ? "true" : "false")
        << "}";
  }
};

const BenchTree& tree() {
  static BenchTree t;
  return t;
}

void BM_RansomwareRepeatRun(benchmark::State& state) {
  const bool protect = state.range(0) != 0;
  tree().set_protection(protect);
  const BackupRun run = tree().run();
  tuckvault::state::OperationContext ctx;
  RunServices services;
  for (auto _ : state) {
    auto result = perform_backup(ctx, run, services);
    if (!result || result->files_copied != 0 || result->files_skipped != kFiles + 1)
      state.SkipWithError("the repeat run did not find every file unchanged");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_RansomwareRepeatRun)
    ->ArgNames({"protected"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
