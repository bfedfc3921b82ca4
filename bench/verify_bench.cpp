// Full verification of a backup folder holding 2 GiB of copies (16 × 128 MiB) against b3sum
// hashing the same copies, the reference for how fast a file's BLAKE3 can be had on this machine.
// The target is a ratio of at most 1.2: verification adds a record lookup and one metadata read
// per copy to the hashing, and reads each copy once, front to back.
//
// The copies are written once per run of the benchmark program and read from the page cache by
// both sides, so the figures compare hashing and reading, not the disk. b3sum runs as it would
// for a person (memory-mapped and on every core) and, as a second reference, with --no-mmap
// (one thread reading through a buffer, as verification does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "restore/verification.hpp"
#include "state/persist.hpp"
#include "store/hashing.hpp"
#include "store/manifest.hpp"
#include "util/random.hpp"

extern char** environ;

namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
namespace restore = tuckvault::restore;
namespace store = tuckvault::store;
using Clock = std::chrono::steady_clock;

constexpr int kCopies = 16;
constexpr std::size_t kCopySize = std::size_t{128} << 20;
constexpr double kTotalBytes = double(kCopies) * double(kCopySize);

// The backup folder, made on first use and removed when the program ends.
class Copies {
 public:
  Copies() {
    std::string pattern = (fs::temp_directory_path() / "tkv-verify-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    std::vector<std::uint8_t> block(std::size_t{1} << 20);
    store::ManifestEntries record;
    for (int i = 0; i < kCopies; ++i) {
      const std::string name = "copy-" + std::to_string(i) + ".bin";
      const fs::path path = folder_ / name;
      std::ofstream out(path, std::ios::binary);
      for (std::size_t written = 0; written < kCopySize; written += block.size()) {
        tuckvault::util::random_bytes(block);
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
      }
      out.close();
      store::ManifestEntry& e = record[name];
      e.size = kCopySize;
      e.blake3 = store::hash_file(path).value().hash;
      paths_.push_back(path.string());
    }
    if (!tuckvault::state::write_file_atomically(store::manifest_path(folder_),
                                                 store::manifest_json(record)))
      std::abort();
  }
  ~Copies() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  const fs::path& folder() const { return folder_; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  fs::path folder_;
  std::vector<std::string> paths_;
};

const Copies& copies() {
  static const Copies made;
  return made;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_verification() {
  const auto start = Clock::now();
  auto r = restore::verify_backup_folder(tuckvault::state::OperationContext{}, "bench",
                                         copies().folder(), nullptr);
  const double took = seconds_since(start);
  if (!r || r->verified_ok != kCopies) std::abort();
  return took;
}

// b3sum over every copy, by argument list, its output thrown away.
double time_b3sum(bool no_mmap) {
  std::vector<std::string> args = {"b3sum"};
  if (no_mmap) args.push_back("--no-mmap");
  for (const auto& p : copies().paths()) args.push_back(p);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return took;
}

void report(benchmark::State& state, double ours, double b3sum, double b3sum_no_mmap) {
  const double n = double(state.iterations());
  state.counters["verify_GiBps"] = kTotalBytes * n / ours / double(1 << 30);
  state.counters["b3sum_GiBps"] = kTotalBytes * n / b3sum / double(1 << 30);
  state.counters["b3sum_no_mmap_GiBps"] = kTotalBytes * n / b3sum_no_mmap / double(1 << 30);
  state.counters["ratio"] = ours / b3sum;
  state.counters["ratio_no_mmap"] = ours / b3sum_no_mmap;
}

// The three runs take turns within each iteration, so a busy moment of the machine falls on all
// of them alike.
void BM_FullVerificationAgainstB3sum(benchmark::State& state) {
  copies();
  time_verification();  // brings the copies into the page cache
  double ours = 0, b3sum = 0, b3sum_no_mmap = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ours += time_verification();
    b3sum += time_b3sum(false);
    b3sum_no_mmap += time_b3sum(true);
    state.SetIterationTime(seconds_since(start));
  }
  report(state, ours, b3sum, b3sum_no_mmap);
}
BENCHMARK(BM_FullVerificationAgainstB3sum)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
