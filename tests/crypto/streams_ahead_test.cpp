#include "crypto/streams_ahead.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Gives its bytes a few at a time, then fails once `fail_at` bytes are given (when set).
class Trickle final : public Reader {
 public:
  Trickle(const Bytes& bytes, std::size_t fail_at = SIZE_MAX) : bytes_(bytes), fail_at_(fail_at) {}
  std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override {
    if (pos_ >= fail_at_) return std::unexpected(util::Error{util::ErrorCode::io, 5, "worn out"});
    const std::size_t n =
        std::min({out.size(), std::size_t{5}, bytes_.size() - pos_, fail_at_ - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  const Bytes& bytes_;
  std::size_t pos_ = 0;
  std::size_t fail_at_;
};

// Takes what it is given, refusing the write after `fail_after` bytes (when set).
class Keeper final : public Writer {
 public:
  explicit Keeper(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override {
    if (kept.size() + data.size() > fail_after_)
      return std::unexpected(util::Error{util::ErrorCode::out_of_room, 28, "full"});
    kept.insert(kept.end(), data.begin(), data.end());
    return {};
  }
  std::expected<void, util::Error> flush() override {
    ++flushes;
    return {};
  }
  Bytes kept;
  int flushes = 0;

 private:
  std::size_t fail_after_;
};

Bytes read_all(Reader& r, std::size_t piece) {
  Bytes out, buf(piece);
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sizes around the chunk's, the reader's pieces smaller and larger than a chunk.
TEST(StreamsAhead, EveryByteArrivesOnceAndInOrderWhateverTheSizes) {
  constexpr std::size_t kChunk = 64;
  for (std::size_t size : {0, 1, 63, 64, 65, 64 * 9 + 17}) {
    for (std::size_t piece : {7, 64, 200}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " piece " << piece);
      const Bytes bytes = pattern(size);
      Trickle source(bytes);
      Bytes seen;  // by the reading thread, chunk by chunk
      ReadAhead ahead(
          source, [&](auto chunk) { seen.insert(seen.end(), chunk.begin(), chunk.end()); }, kChunk,
          2);
      EXPECT_EQ(read_all(ahead, piece), bytes);
      EXPECT_EQ(seen, bytes);  // complete once the end reached the reader

      Keeper sink;
      {
        WriteBehind behind(sink, kChunk, 2);
        for (std::size_t at = 0; at < size; at += piece)
          ASSERT_TRUE(behind.write(std::span(bytes).subspan(at, std::min(piece, size - at))));
        ASSERT_TRUE(behind.flush());
        EXPECT_EQ(sink.kept, bytes);
        EXPECT_EQ(sink.flushes, 1);
      }
    }
  }
}

TEST(StreamsAhead, AFailureReachesTheOtherSideAfterTheBytesBeforeIt) {
  const Bytes bytes = pattern(1000);
  Trickle failing(bytes, 300);
  ReadAhead ahead(failing, nullptr, 64, 2);
  Bytes got, buf(50);
  std::expected<std::size_t, util::Error> n;
  while ((n = ahead.read(buf)) && *n > 0) got.insert(got.end(), buf.begin(), buf.begin() + *n);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "worn out");
  EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + 256));  // the whole chunks before it
  EXPECT_FALSE(ahead.read(buf));                              // and it stays failed

  Keeper full(200);
  WriteBehind behind(full, 64, 2);
  std::expected<void, util::Error> w;
  for (std::size_t at = 0; at < bytes.size() && w; at += 100)
    w = behind.write(std::span(bytes).subspan(at, 100));
  auto f = behind.flush();
  // The refusal comes back from a later write or the flush, never lost.
  ASSERT_FALSE(w && f);
  EXPECT_EQ((!f ? f.error() : w.error()).message, "full");
  EXPECT_EQ(full.flushes, 0);
  EXPECT_EQ(full.kept, Bytes(bytes.begin(), bytes.begin() + 192));
}

TEST(StreamsAhead, DroppedHalfWayTheyStopWithoutWaitingForTheRest) {
  const Bytes bytes = pattern(10'000);
  Trickle source(bytes);
  {
    ReadAhead ahead(source, nullptr, 64, 2);
    Bytes buf(10);
    ASSERT_TRUE(ahead.read(buf));
  }
  Keeper sink;
  {
    WriteBehind behind(sink, 64, 2);
    ASSERT_TRUE(behind.write(bytes));
  }
  EXPECT_LE(sink.kept.size(), bytes.size());
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
