// The record reader must stay linear in the size of a document: read documents of growing size
// (up to 64 MiB) and compare the time per byte.
#include <benchmark/benchmark.h>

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

}  // namespace
