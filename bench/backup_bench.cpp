// A whole first backup of a tree of compressible files, with its copies compressed (and, in the
// second pair, encrypted too), prepared on the caller's thread alone and on four copy workers.
// The backup folder and the history are emptied before each iteration, so every iteration
// copies every file.
//
//   build/tuckvault_bench --benchmark_filter=Backup
//
// The tree lives in $TMPDIR (else /tmp) and is read from the page cache, so the figures measure
// hashing, compressing and encrypting, not the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "backup/run.hpp"
#include "crypto/filecrypt.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using namespace tuckvault::backup;

constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 512 * 1024;

struct BenchTree {
  fs::path dir;
  BenchTree() {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") /
          ("tuckvault-backup-bench-" + std::to_string(::getpid()));
    std::mt19937 rng(7);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file =
          dir / "src" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i));
      fs::create_directories(file.parent_path());
      std::ofstream out(file, std::ios::binary);
      std::string line;
      while (line.size() < kFileSize) line += "row " + std::to_string(rng() % 5000) + ";";
      out << line;
    }
  }
  ~BenchTree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const BenchTree& tree() {
  static BenchTree t;
  return t;
}

void BM_BackupTree(benchmark::State& state) {
  const std::size_t workers = static_cast<std::size_t>(state.range(0));
  const bool encrypt = state.range(1) != 0;
  const fs::path dst = tree().dir / "dst";
  ::setenv("TUCKVAULT_CONFIG_DIR", (tree().dir / "cfg").c_str(), 1);
  tuckvault::state::OperationContext ctx;
  RunServices services;
  services.copy_workers = workers;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh history too: a backup folder gone after backups into it counts as a drive that
    // is not connected.
    fs::remove_all(dst);
    fs::remove_all(tree().dir / "cfg");
    BackupRun run;
    run.job_id = "bench";
    run.job_name = "Bench";
    run.source_path = (tree().dir / "src").string();
    run.destination_path = dst.string();
    run.backup_type = "manual";
    run.compression = true;
    if (encrypt) {
      run.encryption_enabled = true;
      HeldKey key{tuckvault::crypto::Key32::random(), {}};
      key.id = tuckvault::crypto::derive_key_id(key.key);
      run.key = std::move(key);
    }
    state.ResumeTiming();
    auto result = perform_backup(ctx, run, services);
    if (!result) {
      state.SkipWithError(("the backup was refused: " + result.error()).c_str());
    } else if (result->files_copied < kFiles) {
      // At least the tree: from the second run on, the canary file the ransomware scan left in
      // the source is backed up with it.
      state.SkipWithError(("the backup copied " + std::to_string(result->files_copied) + " of " +
                           std::to_string(kFiles) + " files")
                              .c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

BENCHMARK(BM_BackupTree)
    ->ArgNames({"workers", "encrypt"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
