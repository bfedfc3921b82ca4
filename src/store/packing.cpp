#include "store/packing.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "util/big_buffer.hpp"

namespace tuckvault::store {

std::expected<std::vector<std::uint8_t>, std::string> pack_record(std::string_view text) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return std::unexpected(std::string("out of memory for zstd"));
  // The frame carries the checksum of its content, which every zstd reader checks: a record
  // damaged on the drive then fails to unpack instead of reading as other text.
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kRecordCompressionLevel);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  std::vector<std::uint8_t> out(ZSTD_compressBound(text.size()));
  std::size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), text.data(), text.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

bool frame_carries_checksum(std::span<const std::uint8_t> packed) {
  ZSTD_frameHeader header{};
  return ZSTD_getFrameHeader(&header, packed.data(), packed.size()) == 0 &&
         header.frameType == ZSTD_frame && header.checksumFlag != 0;
}

std::expected<std::string, std::string> unpack_record(std::span<const std::uint8_t> packed) {
  if (packed.empty()) return std::unexpected(std::string("there is no zstd frame in it"));
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(std::string("out of memory for zstd"));
  std::string out;
  // The writer records the content size in the frame header, so the text is allocated once, in
  // huge pages where it is large (a point in time of a million files is some 200 MB of text),
  // and one byte over, so that the frame's end is read without the text growing. A damaged
  // header could claim any size, so the reservation stays within what zstd can plausibly have
  // packed into these bytes; past it the text just grows.
  unsigned long long declared = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
    util::reserve_big(out, static_cast<std::size_t>(std::min<unsigned long long>(
                               declared + 1, 128ull * packed.size() + (1u << 20))));
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::size_t last = 0;
  // Runs until the input is used up and zstd holds no more output; frames that follow one
  // another are all decoded. zstd writes straight into the text, which grows only when the
  // header said less than there is, or nothing.
  while (in.pos < in.size || last != 0) {
    const std::size_t filled = out.size();
    if (filled == out.capacity() &&
        !util::reserve_big(out, std::max(2 * filled, ZSTD_DStreamOutSize())))
      return std::unexpected(std::string("out of memory for the unpacked text"));
    bool cut_short = false;
    out.resize_and_overwrite(out.capacity(), [&](char* text, std::size_t room) {
      ZSTD_outBuffer o{text + filled, room - filled, 0};
      last = ZSTD_decompressStream(ctx.get(), &o, &in);
      if (ZSTD_isError(last)) return filled;
      cut_short = in.pos == in.size && o.pos < o.size && last != 0;
      return filled + o.pos;
    });
    if (ZSTD_isError(last)) return std::unexpected(std::string(ZSTD_getErrorName(last)));
    if (cut_short) return std::unexpected(std::string("the zstd data ends inside a frame"));
  }
  return out;
}

}  // namespace tuckvault::store
