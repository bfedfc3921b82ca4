// Feeds arbitrary bytes to the record JSON reader. Whatever the input, reading must end in a
// value or an error (no crash, no hang, no unbounded recursion), and a value that was read must
// write and read back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = tuckvault::json::read_text<nlohmann::ordered_json>(text);
  if (!value) return 0;
  std::string compact = tuckvault::json::write_compact(*value);
  auto again = tuckvault::json::read_text<nlohmann::ordered_json>(compact);
  if (!again || *again != *value) std::abort();
  auto pretty = tuckvault::json::read_text<nlohmann::ordered_json>(
      tuckvault::json::write_pretty(*value));
  if (!pretty || *pretty != *value) std::abort();
  return 0;
}
