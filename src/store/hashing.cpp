#include "store/hashing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/hex.hpp"
#include "store/file_io.hpp"
#include "util/work.hpp"

// The BLAKE3 library's own compression functions (declared in its blake3_impl.h, which is C that
// a C++ compiler does not take): the ones its hasher builds subtrees with.
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN],
                              uint8_t block_len, uint64_t counter, uint8_t flags);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
}

namespace tuckvault::store {

std::array<std::uint8_t, BLAKE3_OUT_LEN> Blake3::digest() const {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string Blake3::hex() const { return crypto::encode_hex(digest()); }

std::size_t read_buffer_size(std::uint64_t file_size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(file_size + 1, kHashReadSize));
}

namespace {

// BLAKE3's tree, as its reference describes it: the input in chunks of 1 KiB, each chunk's
// chaining value from its blocks (flagged chunk start and end, counted by the chunk's index), and
// every parent node the compression of its two children's values (flagged parent). The tree is
// left-full, so a run of 2^k chunks starting at a multiple of 2^k that the input goes on past is
// one subtree, whose value can be had on its own and joined afterwards as the hasher joins it.
constexpr std::uint32_t kIv[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
                                  0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};
constexpr std::uint8_t kChunkStart = 1 << 0;
constexpr std::uint8_t kChunkEnd = 1 << 1;
constexpr std::uint8_t kParent = 1 << 2;

using Cv = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

// The value of a parent node over `pair` (the left child's value, then the right one's). The
// plain hash has no flags of its own to add, and its key words are the IV.
void parent_cv(const std::uint8_t* pair, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  blake3_compress_in_place(cv, pair, BLAKE3_BLOCK_LEN, 0, kParent);
  // The words go out least significant byte first, as the hasher stores them.
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(cv[i] >> (8 * b));
}

// Halves `cvs` (an even number of values, side by side) into their parents, until one is left.
void join_to_one(std::vector<std::uint8_t>& cvs) {
  std::size_t count = cvs.size() / BLAKE3_OUT_LEN;
  std::vector<const std::uint8_t*> inputs;
  std::vector<std::uint8_t> out;
  while (count > 1) {
    inputs.clear();
    for (std::size_t i = 0; i < count / 2; ++i) inputs.push_back(cvs.data() + i * BLAKE3_BLOCK_LEN);
    out.resize(inputs.size() * BLAKE3_OUT_LEN);
    blake3_hash_many(inputs.data(), inputs.size(), 1, kIv, 0, false, kParent, 0, 0, out.data());
    cvs.swap(out);
    count /= 2;
  }
}

// The value of the subtree over `bytes`, a power of two of whole chunks starting at chunk
// `first_chunk`, appended to `cvs`.
void subtree_cv(std::span<const std::byte> bytes, std::uint64_t first_chunk,
                std::vector<std::uint8_t>& cvs) {
  const std::size_t chunks = bytes.size() / BLAKE3_CHUNK_LEN;
  std::vector<const std::uint8_t*> inputs(chunks);
  for (std::size_t i = 0; i < chunks; ++i)
    inputs[i] = reinterpret_cast<const std::uint8_t*>(bytes.data()) + i * BLAKE3_CHUNK_LEN;
  std::vector<std::uint8_t> values(chunks * BLAKE3_OUT_LEN);
  blake3_hash_many(inputs.data(), chunks, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, kIv, first_chunk,
                   true, 0, kChunkStart, kChunkEnd, values.data());
  join_to_one(values);
  cvs.insert(cvs.end(), values.begin(), values.begin() + BLAKE3_OUT_LEN);
}

// The hasher as it stands once the subtrees `pieces` (their values in order, each of
// `piece_chunks` chunks) were fed to it: their values on its stack, merged as far as the count of
// chunks so far asks (one value for each bit set in it), and its chunk counter past them. What
// is fed to it from here on is hashed on as if it had read those bytes itself.
void start_after_pieces(blake3_hasher& hasher, const std::vector<Cv>& pieces,
                        std::uint64_t piece_chunks) {
  blake3_hasher_init(&hasher);
  std::uint64_t chunks = 0;
  auto merge_to = [&](std::uint64_t total) {
    const auto keep = static_cast<std::size_t>(std::popcount(total));
    while (hasher.cv_stack_len > keep) {
      std::uint8_t* pair = &hasher.cv_stack[(hasher.cv_stack_len - 2) * BLAKE3_OUT_LEN];
      parent_cv(pair, pair);
      --hasher.cv_stack_len;
    }
  };
  for (const Cv& cv : pieces) {
    merge_to(chunks);
    std::memcpy(&hasher.cv_stack[hasher.cv_stack_len * BLAKE3_OUT_LEN], cv.data(), cv.size());
    ++hasher.cv_stack_len;
    chunks += piece_chunks;
  }
  merge_to(chunks);
  hasher.chunk.chunk_counter = chunks;
}

std::string hex_of(const blake3_hasher& hasher) {
  Cv out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return crypto::encode_hex(out);
}

// Reads exactly `out.size()` bytes at `offset`; false when the file ends first.
std::expected<bool, std::error_code> read_at(int fd, std::span<std::byte> out,
                                             std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The value of the piece at `index`, read from the file in blocks of at most kHashReadSize.
std::expected<std::optional<Cv>, std::error_code> piece_cv(int fd, std::uint64_t index) {
  const std::uint64_t block = std::min<std::uint64_t>(kHashPieceSize, kHashReadSize);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(block);
  std::vector<std::uint8_t> blocks;
  const std::uint64_t start = index * kHashPieceSize;
  for (std::uint64_t at = 0; at < kHashPieceSize; at += block) {
    std::span<std::byte> buf(buffer.get(), block);
    auto read = read_at(fd, buf, start + at);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::nullopt;
    subtree_cv(buf, (start + at) / BLAKE3_CHUNK_LEN, blocks);
  }
  join_to_one(blocks);
  Cv cv;
  std::memcpy(cv.data(), blocks.data(), cv.size());
  return cv;
}

// The whole pieces before the last byte, hashed side by side; none when the file turned out
// shorter than `size`, so that the caller hashes it front to back instead.
std::expected<std::optional<FileHash>, HashFailure> hash_in_pieces(
    File& file, std::uint64_t size, const boost::asio::any_io_executor& executor,
    std::size_t width) {
  const std::uint64_t count = (size - 1) / kHashPieceSize;
  const int fd = file.fd();
  util::WorkQueue queue(executor, width);
  using PieceResult = std::expected<std::optional<Cv>, std::error_code>;
  std::deque<util::Task<PieceResult>> pending;
  std::vector<Cv> pieces;
  pieces.reserve(count);
  std::uint64_t next = 0;
  // A bounded number of pieces in flight keeps the read buffers to a few per thread.
  const std::uint64_t ahead = 2 * width;
  for (std::uint64_t i = 0; i < count; ++i) {
    for (; next < count && next < i + ahead; ++next)
      pending.push_back(queue.submit([fd, next] { return piece_cv(fd, next); }));
    PieceResult piece = pending.front().get();
    pending.pop_front();
    if (!piece) return std::unexpected(HashFailure{HashFailure::Step::read, piece.error()});
    if (!*piece) return std::nullopt;
    pieces.push_back(**piece);
  }

  blake3_hasher hasher;
  start_after_pieces(hasher, pieces, kHashPieceSize / BLAKE3_CHUNK_LEN);
  FileHash result;
  result.size = count * kHashPieceSize;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kHashReadSize);
  std::span<std::byte> buf(buffer.get(), kHashReadSize);
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(result.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          HashFailure{HashFailure::Step::read, std::error_code(errno, std::generic_category())});
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf.data(), static_cast<std::size_t>(n));
    result.size += static_cast<std::uint64_t>(n);
  }
  // The hasher's state is only right for a tail of at least one byte after the pieces.
  if (result.size == count * kHashPieceSize) return std::nullopt;
  result.hash = hex_of(hasher);
  return result;
}

}  // namespace

std::string hash_bytes_in_pieces(std::span<const std::byte> bytes, std::uint64_t piece_size,
                                 const boost::asio::any_io_executor& executor) {
  Blake3 plain;
  if (bytes.empty()) return plain.hex();
  const std::uint64_t count = (bytes.size() - 1) / piece_size;
  std::vector<util::Task<Cv>> tasks;
  for (std::uint64_t i = 0; i < count; ++i)
    tasks.push_back(util::Task<Cv>::post(executor, [&, i] {
      std::vector<std::uint8_t> cvs;
      subtree_cv(bytes.subspan(i * piece_size, piece_size), i * piece_size / BLAKE3_CHUNK_LEN, cvs);
      Cv cv;
      std::memcpy(cv.data(), cvs.data(), cv.size());
      return cv;
    }));
  std::vector<Cv> pieces;
  for (auto& task : tasks) pieces.push_back(task.get());
  blake3_hasher hasher;
  start_after_pieces(hasher, pieces, piece_size / BLAKE3_CHUNK_LEN);
  const auto tail = bytes.subspan(count * piece_size);
  blake3_hasher_update(&hasher, tail.data(), tail.size());
  return hex_of(hasher);
}

std::expected<FileHash, HashFailure> hash_file_content(
    const std::filesystem::path& path, const boost::asio::any_io_executor* side_by_side,
    std::size_t width) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(HashFailure{HashFailure::Step::open, file.error()});
  struct stat st;
  const bool sized = ::fstat(file->fd(), &st) == 0 && st.st_size > 0;
  if (sized && side_by_side && static_cast<std::uint64_t>(st.st_size) >= kPiecewiseHashMin) {
    auto pieces =
        hash_in_pieces(*file, static_cast<std::uint64_t>(st.st_size), *side_by_side, width);
    if (!pieces) return std::unexpected(std::move(pieces.error()));
    if (*pieces) return std::move(**pieces);
    // Shorter than when it was opened: hashed front to back below, as it stands.
    if (::lseek(file->fd(), 0, SEEK_SET) != 0)
      return std::unexpected(
          HashFailure{HashFailure::Step::read, std::error_code(errno, std::generic_category())});
  }
  std::uint64_t size_hint = sized ? static_cast<std::uint64_t>(st.st_size) : kHashReadSize;
  const std::size_t capacity = read_buffer_size(size_hint);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
  std::span<std::byte> buf(buffer.get(), capacity);
  Blake3 hasher;
  FileHash result;
  for (;;) {
    auto n = file->read(buf);
    if (!n) return std::unexpected(HashFailure{HashFailure::Step::read, n.error()});
    if (*n == 0) break;
    hasher.update(buf.first(*n));
    result.size += *n;
  }
  result.hash = hasher.hex();
  return result;
}

std::expected<FileHash, util::Error> hash_file(const std::filesystem::path& path) {
  auto hashed = hash_file_content(path);
  if (!hashed) {
    const std::error_code& ec = hashed.error().error;
    return std::unexpected(
        util::Error::from_error_code(ec, "Could not read " + path.string() + ": " + ec.message()));
  }
  return std::move(*hashed);
}

std::expected<std::string, util::Error> hash_file_blake3(
    const std::filesystem::path& path, const boost::asio::any_io_executor* side_by_side,
    std::size_t width) {
  auto hashed = hash_file_content(path, side_by_side, width);
  if (!hashed) {
    const HashFailure& f = hashed.error();
    const char* what =
        f.step == HashFailure::Step::open ? "Failed to open file " : "Failed to read file ";
    return std::unexpected(
        util::Error::from_error_code(f.error, what + path.string() + ": " + f.error.message()));
  }
  return std::move(hashed->hash);
}

}  // namespace tuckvault::store
