// The blob store's speed: BLAKE3 hashing of a file next to `b3sum --num-threads 1` on the same
// file (the goal is to stay within 10 % of it), and storing a 1 GiB blob. Each benchmark reports
// the process's peak resident memory, which must stay flat whatever the file's size.
//
//   build/tuckvault_bench --benchmark_filter=Blob
//
// The file is made once per run and read from the page cache, so the figures measure hashing and
// copying, not the disk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/blobs.hpp"
#include "store/hashing.hpp"
#include "store/store.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using namespace tuckvault::store;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFileSize = 1024 * kMiB;

// The bench's folder in $TMPDIR (else /tmp) with 1 GiB of pseudo-random bytes, written 1 MiB at a
// time so that making it costs no memory. Removed when the program ends.
struct BenchFiles {
  fs::path dir;
  fs::path source;

  BenchFiles() {
    const char* tmp = std::getenv("TMPDIR");
    dir = fs::path(tmp && *tmp ? tmp : "/tmp") /
          ("tuckvault-blobs-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    source = dir / "source.bin";
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> chunk(kMiB / sizeof(std::uint64_t));
    for (std::uint64_t written = 0; written < kFileSize; written += kMiB) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), kMiB);
    }
  }
  ~BenchFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const BenchFiles& bench_files() {
  static const BenchFiles files;
  return files;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_BlobHashFile(benchmark::State& state) {
  const fs::path& file = bench_files().source;
  for (auto _ : state) {
    auto hashed = hash_file(file);
    if (!hashed) state.SkipWithError(hashed.error().text().c_str());
    benchmark::DoNotOptimize(hashed);
  }
  report(state);
}
BENCHMARK(BM_BlobHashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same file through the reference tool, run as a child process with one thread.
void BM_BlobHashB3sumOneThread(benchmark::State& state) {
  const std::string file = bench_files().source.string();
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execlp("b3sum", "b3sum", "--num-threads", "1", "--no-names", file.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("b3sum failed");
  }
  report(state);
}
BENCHMARK(BM_BlobHashB3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Storing a 1 GiB file as a new blob: one read that feeds the hasher and the staged copy, and the
// commit's rename. The blob is removed between iterations so that every one writes.
void BM_BlobStore1GiB(benchmark::State& state) {
  const fs::path& file = bench_files().source;
  const fs::path backup = bench_files().dir / "backup";
  const bool sync = state.range(0) != 0;
  for (auto _ : state) {
    auto stored = store_blob(file, backup, sync);
    if (!stored || !*stored || !(*stored)->written) {
      state.SkipWithError(stored ? "the blob was not written" : stored.error().text().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(*blob_path(backup, (*stored)->hash));
    state.ResumeTiming();
  }
  report(state);
}
BENCHMARK(BM_BlobStore1GiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("sync")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
