// The record reader must stay linear in the size of a document: read documents of growing size
// (up to 64 MiB) and compare the time per byte. The backup record of 100,000 files is read and
// written on every run, so its reading and writing are measured on their own.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "store/manifest.hpp"
#include "util/json/record.hpp"

namespace {

struct Item {
  std::string id;
  std::string path;
  std::uint64_t size = 0;
  bool on = false;
  std::vector<std::string> tags;
};

}  // namespace

template <>
struct tuckvault::json::Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{
      field("id", &Item::id).required(), field("path", &Item::path), field("size", &Item::size),
      field("on", &Item::on), field("tags", &Item::tags)};
};

namespace {

std::string document(std::size_t bytes) {
  std::vector<Item> items;
  std::string probe;
  Item it{"0123456789abcdef0123456789abcdef", "photos/2024/holiday/img_0001.jpg", 123456789, true,
          {"a", "b\"c"}};
  std::size_t per = tuckvault::json::write_pretty(it).size() + 4;
  items.assign(bytes / per + 1, it);
  return tuckvault::json::write_pretty(items);
}

void BM_ReadRecords(benchmark::State& state) {
  std::string doc = document(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto r = tuckvault::json::read_text<std::vector<Item>>(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadRecords)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// A record shaped like the one a backup of 100,000 files leaves: 2,000 folders of 50 files,
// each with its hash, stored name and stored size. It is made once and kept, so that the
// reading below does not start in the litter that making it leaves in the heap.
const tuckvault::store::ManifestEntries& manifest() {
  static const tuckvault::store::ManifestEntries entries = [] {
    tuckvault::store::ManifestEntries out;
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (unsigned i = 0; i < 100000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%04u/f%06u.dat", i / 50, i);
      std::string hash;
      for (int k = 0; k < 4; ++k) {
        x = x * 6364136223846793005 + 1442695040888963407;
        char part[17];
        std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(x));
        hash += part;
      }
      tuckvault::store::ManifestEntry e;
      e.size = 1000 + (x >> 50);
      e.mtime = 1700000000 + i;
      e.blake3 = hash;
      e.stored = name;
      e.stored_size = e.size;
      out.emplace(name, std::move(e));
    }
    return out;
  }();
  return entries;
}

void BM_WriteManifest(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tuckvault::store::manifest_json(manifest());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

void BM_ReadManifest(benchmark::State& state) {
  const std::string text = tuckvault::store::manifest_json(manifest());
  for (auto _ : state) {
    auto entries = tuckvault::store::parse_manifest(text);
    if (!entries) state.SkipWithError(entries.error().c_str());
    benchmark::DoNotOptimize(entries);
    state.PauseTiming();  // freeing the entries is not reading them
    entries = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

}  // namespace
