/*
 * Two bounded queues between a caller and a worker thread, one for reading and one for writing.
 * The reading worker fills chunks from the source and queues them for read() to copy out; on the
 * writing side write() fills chunks and the worker passes them to the sink. Each object has one
 * mutex for its queue, spare buffers and flags, and one condition variable that both threads wait
 * on. Emptied buffers go back through the spare list to be filled again.
 */
#include "crypto/streams_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tuckvault::crypto {

// Both sizes are at least 1: with depth 0 the thread would wait forever for room, and with chunk
// size 0 no read would count as short, so it would never end.
ReadAhead::ReadAhead(Reader& source, OnChunk on_chunk, std::size_t chunk_size, std::size_t depth)
    : source_(source),
      on_chunk_(std::move(on_chunk)),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)),
      depth_(std::max<std::size_t>(depth, 1)),
      thread_([this] { produce(); }) {}

ReadAhead::~ReadAhead() {
  {
    // Set under the lock, so the thread cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ReadAhead::produce() {
  for (;;) {
    std::vector<std::uint8_t> bytes;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ready_.size() < depth_; });
      if (stopping_) return;
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Buffers come back at full length, with the valid count kept beside them, so a reused one is
    // not zeroed again.
    bytes.resize(chunk_size_);
    auto n = read_full(source_, bytes);
    if (n && *n > 0 && on_chunk_) on_chunk_(std::span(bytes).first(*n));
    // A short chunk is the end of the source: read_full fills a chunk unless the source ended.
    const bool last = !n || *n < chunk_size_;
    {
      std::lock_guard lock(mutex_);
      if (!n) {
        error_ = std::move(n.error());
      } else {
        // A source of exactly two chunks takes a third read, which gives 0 bytes: nothing is
        // queued, only the end is marked.
        if (*n > 0) ready_.push_back({std::move(bytes), *n});
        ended_ = last;
      }
    }
    changed_.notify_all();
    if (last) return;
  }
}

std::expected<std::size_t, util::Error> ReadAhead::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ == current_.size) {
    std::unique_lock lock(mutex_);
    if (!current_.bytes.empty()) spare_.push_back(std::move(current_.bytes));
    current_ = {};
    pos_ = 0;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !ready_.empty() || ended_ || error_; });
    // Queued chunks go out before an error. Once they are gone, every later call gives the same
    // error or 0 again.
    if (ready_.empty()) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
  }
  const std::size_t n = std::min(out.size(), current_.size - pos_);
  std::memcpy(out.data(), current_.bytes.data() + pos_, n);
  pos_ += n;
  return n;
}

WriteBehind::WriteBehind(Writer& sink, std::size_t chunk_size, std::size_t depth)
    : sink_(sink),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)),
      depth_(std::max<std::size_t>(depth, 1)),
      thread_([this] { consume(); }) {}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::consume() {
  for (;;) {
    std::vector<std::uint8_t> chunk;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      // Tested before the queue, so chunks still waiting are dropped.
      if (stopping_) return;
      chunk = std::move(queued_.front());
      queued_.pop_front();
      writing_ = true;
    }
    auto written = sink_.write(chunk);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (!written) {
        error_ = std::move(written.error());
        // The error stays set and hand_over then queues nothing more, so the sink gets no chunk
        // after the failed one.
        queued_.clear();
      }
      chunk.clear();
      spare_.push_back(std::move(chunk));
    }
    changed_.notify_all();
  }
}

// The caller holds the mutex.
std::expected<void, util::Error> WriteBehind::failure() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

// Leaves the filling buffer empty whether the chunk was queued or dropped.
void WriteBehind::hand_over(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return queued_.size() < depth_ || error_; });
  if (error_) {
    filling_.clear();
    return;
  }
  queued_.push_back(std::move(filling_));
  filling_ = {};
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

std::expected<void, util::Error> WriteBehind::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (filling_.capacity() < chunk_size_) filling_.reserve(chunk_size_);
    // With chunks of 4 and 3 bytes held, 6 new bytes are taken as 1, 4 and 1; the last stays for
    // later.
    const std::size_t take = std::min(data.size(), chunk_size_ - filling_.size());
    filling_.insert(filling_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (filling_.size() == chunk_size_) {
      std::unique_lock lock(mutex_);
      hand_over(lock);
      if (error_) return failure();
    }
  }
  std::lock_guard lock(mutex_);
  return failure();
}

std::expected<void, util::Error> WriteBehind::flush() {
  {
    std::unique_lock lock(mutex_);
    if (!filling_.empty()) hand_over(lock);
    // An empty queue is not enough: the last chunk may still be on its way into the sink.
    changed_.wait(lock, [&] { return (queued_.empty() && !writing_) || error_; });
    if (error_) return failure();
  }
  // The thread is idle with nothing queued: the sink is ours until the next write.
  return sink_.flush();
}

}  // namespace tuckvault::crypto
