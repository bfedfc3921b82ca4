// Streams that move their reading or writing onto a thread of their own, so that a large file's
// reading (and what is computed over the bytes read), its decoding and its writing overlap
// instead of taking turns. Each hands chunks across a short bounded queue: what is held is a few
// chunks, whatever the file's size. Worth a thread only for large files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "crypto/streams.hpp"
#include "util/error.hpp"

namespace tuckvault::crypto {

inline constexpr std::size_t kAheadChunkSize = std::size_t{1} << 20;
inline constexpr std::size_t kAheadDepth = 4;

// Reads `source` on a thread of its own, up to `depth` chunks ahead of its reader. Every chunk
// is handed to `on_chunk` on that thread, in order, before it is queued: a hash of everything
// read costs the reader nothing. A read error reaches the reader after the bytes read before it.
// The source must not be used by anyone else while this exists.
class ReadAhead final : public Reader {
 public:
  using OnChunk = std::function<void(std::span<const std::uint8_t>)>;
  ReadAhead(Reader& source, OnChunk on_chunk, std::size_t chunk_size = kAheadChunkSize,
            std::size_t depth = kAheadDepth);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the reading thread and waits for it.
  ~ReadAhead() override;

  [[nodiscard]] std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override;

 private:
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
  };
  void produce();

  Reader& source_;
  OnChunk on_chunk_;
  const std::size_t chunk_size_, depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> ready_;                       // read, not yet taken
  std::vector<std::vector<std::uint8_t>> spare_;  // taken, for the thread to fill again
  std::optional<util::Error> error_;
  bool ended_ = false;
  bool stopping_ = false;
  Chunk current_;  // the reader's
  std::size_t pos_ = 0;
  std::thread thread_;  // last: it starts once everything above is made
};

// Writes to `sink` on a thread of its own, up to `depth` chunks behind its writer. A write error
// of the sink is returned by the next write or flush; the bytes after it are dropped. flush()
// waits until the sink has everything, then flushes the sink. The sink must not be used by anyone
// else while this exists; dropping it without a flush drops what was not yet written.
class WriteBehind final : public Writer {
 public:
  explicit WriteBehind(Writer& sink, std::size_t chunk_size = kAheadChunkSize,
                       std::size_t depth = kAheadDepth);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() override;

  [[nodiscard]] std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::expected<void, util::Error> flush() override;

 private:
  void consume();
  // Queues the chunk being filled, waiting while `depth` chunks are queued.
  void hand_over(std::unique_lock<std::mutex>& lock);
  [[nodiscard]] std::expected<void, util::Error> failure() const;

  Writer& sink_;
  const std::size_t chunk_size_, depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> queued_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::optional<util::Error> error_;
  bool writing_ = false;  // the thread holds a chunk it took
  bool stopping_ = false;
  std::vector<std::uint8_t> filling_;  // the writer's
  std::thread thread_;                 // last: it starts once everything above is made
};

}  // namespace tuckvault::crypto
