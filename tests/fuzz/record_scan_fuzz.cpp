// Feeds arbitrary bytes as a record's plain text to the scan that reads it in pieces, and holds it
// to the whole reading: the first byte sets where the pieces break, the rest is the text. The scan
// must hand over every member once, in the text's order, and make the record the whole reading
// makes, or fail with the whole reading's error; a text that reads must never send the scan back
// to the whole reading, which would hold the record whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/manifest.hpp"
#include "util/json/record.hpp"

using tuckvault::store::ManifestEntries;
using tuckvault::store::ManifestEntry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t breaks = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> paths;
  ManifestEntries entries;
  const tuckvault::store::RecordEntrySink take = [&](std::string path, ManifestEntry e) {
    paths.push_back(path);
    entries.insert_or_assign(std::move(path), std::move(e));
  };
  tuckvault::store::RecordTextScan scan(take);
  // 0: the text in one piece; otherwise pieces of 1 to `breaks` bytes, varying.
  std::uint32_t x = breaks;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t piece = text.size();
    if (breaks != 0) {
      x = x * 1103515245 + 12345;
      piece = 1 + (x >> 16) % breaks;
    }
    if (!scan.feed(text.substr(at, piece))) break;
    at += piece;
  }
  const bool streamed = scan.finish();
  const auto read = streamed ? std::expected<void, std::string>() : scan.read_whole(text);

  const auto whole = tuckvault::store::parse_manifest(text);
  if (!whole) {
    if (streamed || read || read.error() != whole.error()) std::abort();
    return 0;
  }
  if (!streamed || !read || entries != *whole) std::abort();
  std::vector<std::string> members;
  if (!tuckvault::json::read_text_each<ManifestEntry>(
          text, [&](std::string&& path, ManifestEntry&&) { members.push_back(path); }))
    std::abort();
  if (paths != members) std::abort();
  return 0;
}
