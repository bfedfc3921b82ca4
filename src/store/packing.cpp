#include "store/packing.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace tuckvault::store {

std::expected<std::vector<std::uint8_t>, std::string> pack_record(std::string_view text) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(text.size()));
  std::size_t n =
      ZSTD_compress(out.data(), out.size(), text.data(), text.size(), kRecordCompressionLevel);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, std::string> unpack_record(std::span<const std::uint8_t> packed) {
  if (packed.empty()) return std::unexpected(std::string("there is no zstd frame in it"));
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(std::string("out of memory for zstd"));
  std::string out;
  // The writer records the content size in the frame header, so the text is allocated once. A
  // damaged header could claim any size, so the reservation stays within what zstd can plausibly
  // have packed into these bytes; past it the text just grows.
  unsigned long long declared = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
    out.reserve(static_cast<std::size_t>(
        std::min<unsigned long long>(declared, 128ull * packed.size() + (1u << 20))));
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::size_t last = 0;
  // Runs until the input is used up and zstd holds no more output; frames that follow one
  // another are all decoded.
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    out.append(chunk.data(), o.pos);
    if (in.pos == in.size && o.pos < o.size && last != 0)
      return std::unexpected(std::string("the zstd data ends inside a frame"));
  }
  return out;
}

}  // namespace tuckvault::store
