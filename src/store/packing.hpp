// zstd packing of the store's records ("tree.json.zst", snapshot files, the imported-versions
// record): one frame at level 3 with the checksum of its content, written and read whole in
// memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuckvault::store {

inline constexpr int kRecordCompressionLevel = 3;

// One zstd frame holding `text`; the error is zstd's own reason.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> pack_record(std::string_view text);

// Whether the zstd data opens with a frame that carries the checksum of its content (records
// written before frames carried one do not).
bool frame_carries_checksum(std::span<const std::uint8_t> packed);

// Everything the zstd data holds, with no size limit (a record is trusted to stay small next to
// the data it describes). Data that holds no complete frame is refused, so a cut file never
// passes for a shorter record.
[[nodiscard]] std::expected<std::string, std::string> unpack_record(std::span<const std::uint8_t> packed);

}  // namespace tuckvault::store
