// The readable and writable streams that the container operations run over: files through a
// small buffer, memory, a BLAKE3 hasher, and zstd compression in front of a reader or
// decompression behind a writer. One encrypting and one decrypting loop serve every kind of
// source and destination through these two interfaces.
#pragma once

#include <blake3.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/posix.hpp"

namespace tuckvault::crypto {

class Reader {
 public:
  virtual ~Reader() = default;
  // Places up to out.size() bytes; 0 means the end of the source.
  [[nodiscard]] virtual std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual std::expected<void, util::Error> write(std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual std::expected<void, util::Error> flush() = 0;
};

// Reads until `out` is full or the source ends, repeating interrupted reads (os_error EINTR); gives
// the number of bytes placed, which is short of out.size() only at the end of the source.
[[nodiscard]] std::expected<std::size_t, util::Error> read_full(Reader& source, std::span<std::uint8_t> out);

inline constexpr std::size_t kFileBufferSize = 8192;

// A file opened for reading, read through a buffer. Reads at least as large as the buffer go
// straight to the file, so a whole block is never copied through it.
class FileReader final : public Reader {
 public:
  [[nodiscard]] static std::expected<FileReader, util::Error> open(const std::filesystem::path& path,
                                                     std::size_t buffer_size = kFileBufferSize);
  // Takes over an open descriptor.
  explicit FileReader(int fd, std::size_t buffer_size = kFileBufferSize);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;

  [[nodiscard]] std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override;

 private:
  util::UniqueFd fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

// A file opened for writing, written through a buffer; writes at least as large as the buffer
// go straight to the file. Dropping it closes the file WITHOUT flushing: whatever was not
// flushed is lost, which is what a failed operation wants for its partial output.
class FileWriter final : public Writer {
 public:
  // Creates the file (mode 0600), or empties it when it exists.
  [[nodiscard]] static std::expected<FileWriter, util::Error> create(const std::filesystem::path& path,
                                                       std::size_t buffer_size = kFileBufferSize);
  // Takes over an open descriptor.
  explicit FileWriter(int fd, std::size_t buffer_size = kFileBufferSize);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;

  [[nodiscard]] std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override;
  // Hands buffered bytes to the OS; it does not force them to the disk.
  [[nodiscard]] std::expected<void, util::Error> flush() override;
  // Flushes and closes the file. A failure of the close itself is reported: some filesystems
  // (network ones, some FUSE ones) report a write they could not make only there.
  [[nodiscard]] std::expected<void, util::Error> close();
  // Gives the descriptor back without closing it; bytes not flushed are dropped.
  util::UniqueFd release() noexcept { return std::move(fd_); }

 private:
  util::UniqueFd fd_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buf_;
};

// Bytes in memory, read from start to end.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Appends to the caller's byte buffer.
class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  [[nodiscard]] std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::expected<void, util::Error> flush() override { return {}; }

 private:
  std::vector<std::uint8_t>& out_;
};

// Feeds the caller's BLAKE3 hasher; the caller finishes the hash.
class Blake3Writer final : public Writer {
 public:
  explicit Blake3Writer(blake3_hasher& hasher) : hasher_(hasher) {}
  [[nodiscard]] std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::expected<void, util::Error> flush() override { return {}; }

 private:
  blake3_hasher& hasher_;
};

// Reading from it gives the zstd compression (one frame, at the given level, ending with the
// frame's content checksum) of what it reads from `inner`. It streams: it never holds more than
// zstd's own window and one input chunk. With `pledged_size` the frame records the content size
// and zstd sizes its window to it, as one-shot compression of the same bytes with the same
// parameters does (same frame header, one frame); `inner` must then yield exactly that many
// bytes, or reading fails.
//
// With `workers` above 0, zstd compresses the input in jobs on that many threads of its own. The
// result is still one frame, the same whatever the number of workers, but not the bytes that
// compressing on the caller's thread gives; it is worth it only for large inputs.
//
// The zstd context and the input chunk are borrowed from a process-wide pool and handed back
// when the reader goes: a backup compresses many small files, and setting these up afresh for
// each one (zeroing a chunk, growing and trimming the heap) cost more than compressing them.
class ZstdCompressReader final : public Reader {
 public:
  ZstdCompressReader(std::unique_ptr<Reader> inner, int level,
                     std::optional<std::uint64_t> pledged_size = std::nullopt, int workers = 0);
  ZstdCompressReader(ZstdCompressReader&& other) noexcept;
  ZstdCompressReader& operator=(ZstdCompressReader&&) = delete;
  ~ZstdCompressReader() override;

  [[nodiscard]] std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override;

  // A pooled zstd context with its input chunk; defined where the pool is.
  struct Compressor;

 private:
  struct GiveBack {
    void operator()(Compressor* c) const;
  };

  std::unique_ptr<Reader> inner_;
  std::unique_ptr<Compressor, GiveBack> compressor_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  bool inner_done_ = false, frame_done_ = false;
};

inline constexpr std::size_t kDecompressBufferSize = 32768;

// Writing to it decompresses zstd and writes the result to `inner`. flush() passes on all it
// holds and fails when the stream stopped inside a frame, so a cut stream never passes for a
// shorter file.
//
// The zstd context is borrowed from a process-wide pool and handed back, reset, when the writer
// goes, as the compressor's is.
class ZstdDecompressWriter final : public Writer {
 public:
  // A decoder whose zstd context could not be made fails at its first write; `start` says so at
  // once instead, for callers that name that failure in a sentence of its own.
  [[nodiscard]] static std::expected<ZstdDecompressWriter, util::Error> start(
      std::unique_ptr<Writer> inner, std::size_t output_size = kDecompressBufferSize);
  explicit ZstdDecompressWriter(std::unique_ptr<Writer> inner,
                                std::size_t output_size = kDecompressBufferSize);
  ZstdDecompressWriter(ZstdDecompressWriter&& other) noexcept;
  ZstdDecompressWriter& operator=(ZstdDecompressWriter&&) = delete;
  ~ZstdDecompressWriter() override;

  [[nodiscard]] std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::expected<void, util::Error> flush() override;

 private:
  [[nodiscard]] std::expected<void, util::Error> pump(ZSTD_inBuffer& in);

  std::unique_ptr<Writer> inner_;
  ZSTD_DCtx* dctx_;
  std::vector<std::uint8_t> out_;
  // zstd's last answer: 0 once a frame is complete and all its output handed on.
  std::size_t pending_ = 0;
};

// Frees the compression and decompression contexts kept for the next reader or writer (a few
// MB each once they have worked on large files), when a run is over. Any thread.
void release_idle_zstd_contexts();

}  // namespace tuckvault::crypto
