// Encrypting and decrypting a 1 GiB file through the container format, file to file, the way a
// backup copies a file and a restore brings it back. The target is at least 1 GB/s per core on a
// machine with AES-NI; memory stays at one block whatever the file's size (run the binary under
// `/usr/bin/time -v` to see the peak).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "util/random.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace tuckvault::crypto;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{1} << 30;

// One folder of test files for the whole run, removed at exit.
struct Files {
  fs::path dir, plain, sealed, restored;
  Key32 key = Key32::random();
  KeyId id = derive_key_id(key);

  Files() {
    dir = fs::temp_directory_path() / ("tkv-filecrypt-bench-" + tuckvault::util::random_hex(8));
    fs::create_directories(dir);
    plain = dir / "plain";
    sealed = dir / "sealed";
    restored = dir / "restored";
    // Written block by block, so making the file costs no more memory than reading it.
    auto out = FileWriter::create(plain);
    std::vector<std::uint8_t> chunk(BLOCK_SIZE);
    for (std::size_t done = 0; done < kFileSize; done += chunk.size()) {
      tuckvault::util::random_bytes(std::span(chunk).first(64));
      if (!out || !out->write(chunk)) std::abort();
    }
    if (!out->flush()) std::abort();
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

// Takes whatever it is given and keeps nothing: the cost of the format without the cost of
// putting a second gigabyte into the page cache.
class NullWriter final : public Writer {
 public:
  std::expected<void, tuckvault::util::Error> write(std::span<const std::uint8_t>) override {
    return {};
  }
  std::expected<void, tuckvault::util::Error> flush() override { return {}; }
};

void sealed_file_ready(Files& f) {
  if (!fs::exists(f.sealed) && !encrypt_file(f.plain, f.sealed, f.key, f.id, "bench/plain"))
    std::abort();
}

void BM_EncryptFile1GiB(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(f.sealed);
    state.ResumeTiming();
    auto n = encrypt_file(f.plain, f.sealed, f.key, f.id, "bench/plain");
    if (!n) state.SkipWithError(n.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_DecryptFile1GiB(benchmark::State& state) {
  Files& f = files();
  sealed_file_ready(f);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(f.restored);
    state.ResumeTiming();
    auto in = FileReader::open(f.sealed);
    auto out = FileWriter::create(f.restored);
    if (!in || !out) std::abort();
    auto n = decrypt_file(BLOCK_SIZE, std::move(*in), std::move(*out), f.key, "bench/plain");
    if (!n) state.SkipWithError(n.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_EncryptFile1GiBToNull(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) {
    auto in = FileReader::open(f.plain);
    NullWriter out;
    if (!in || !encrypt_stream(*in, out, f.key, f.id, "bench/plain")) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_DecryptFile1GiBToNull(benchmark::State& state) {
  Files& f = files();
  sealed_file_ready(f);
  for (auto _ : state) {
    auto in = FileReader::open(f.sealed);
    NullWriter out;
    if (!in || !decrypt_stream(BLOCK_SIZE, *in, out, f.key, "bench/plain")) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_EncryptFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_DecryptFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_EncryptFile1GiBToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DecryptFile1GiBToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
