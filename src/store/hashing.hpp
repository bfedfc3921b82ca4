// BLAKE3 content hashes, the names of the store's blobs and the checksums of its records.
// Files are hashed streaming, in reads of kHashReadSize bytes, so memory stays flat whatever a
// file's size.
#pragma once

#include <blake3.h>
#include <openssl/crypto.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "util/error.hpp"

namespace tuckvault::store {

// One read feeds the hasher (and, when storing, the staged copy). 1 MiB keeps the number of
// system calls per gigabyte small while the buffer still fits the processor's L2 cache.
inline constexpr std::size_t kHashReadSize = std::size_t{1} << 20;

// The read buffer for a file of `file_size` bytes: room for a small file in one read, never more
// than kHashReadSize, so hashing many small files does not map and fault in 1 MiB each time.
std::size_t read_buffer_size(std::uint64_t file_size);

class Blake3 {
 public:
  // The plain hash.
  Blake3() { blake3_hasher_init(&state_); }
  // The keyed hash (BLAKE3's keyed mode), as used for hidden names.
  explicit Blake3(std::span<const std::uint8_t, BLAKE3_KEY_LEN> key) {
    blake3_hasher_init_keyed(&state_, key.data());
  }
  // The state holds the key of a keyed hash (a backup's name key), so it is wiped like the key.
  ~Blake3() { OPENSSL_cleanse(&state_, sizeof state_); }
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  void update(std::span<const std::byte> bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
  }
  void update(std::string_view text) { blake3_hasher_update(&state_, text.data(), text.size()); }

  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest() const;
  // 64 lowercase hexadecimal digits.
  std::string hex() const;

 private:
  blake3_hasher state_;
};

struct FileHash {
  std::string hash;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
};

// Where hashing a file stopped, with the system's reason: callers word it their own way.
struct HashFailure {
  enum class Step { open, read };
  Step step = Step::open;
  std::error_code error;
};

// Files at least this large are hashed in pieces side by side when an executor is given.
inline constexpr std::uint64_t kPiecewiseHashMin = std::uint64_t{64} << 20;
// The pieces: a power of two of BLAKE3's 1 KiB chunks, so each is one whole subtree of the hash.
inline constexpr std::uint64_t kHashPieceSize = std::uint64_t{8} << 20;

// Hashes a whole file, which must be a regular one (a pipe or a device is refused at the open).
// With `side_by_side`, a file of kPiecewiseHashMin bytes or more is read and hashed in pieces of
// kHashPieceSize on that executor's threads (at most `width` at once), the pieces' subtree values
// joined as BLAKE3's tree joins them: the same hash as reading the file front to back. A file
// that is not as long as it was when opened is hashed again front to back, as it then stands.
[[nodiscard]] std::expected<FileHash, HashFailure> hash_file_content(
    const std::filesystem::path& path, const boost::asio::any_io_executor* side_by_side = nullptr,
    std::size_t width = 8);

// The BLAKE3 hash of `bytes`, its whole power-of-two pieces of `piece_size` (a power of two of
// 1 KiB chunks) hashed on `executor` and joined as the tree joins them; the plain hash of the
// bytes, whatever `piece_size`. For tests of the joining, with pieces small enough to list.
std::string hash_bytes_in_pieces(std::span<const std::byte> bytes, std::uint64_t piece_size,
                                 const boost::asio::any_io_executor& executor);

// hash_file_content with the store's sentence: "Could not read " + path + ": " + the OS error.
[[nodiscard]] std::expected<FileHash, util::Error> hash_file(const std::filesystem::path& path);

// The BLAKE3 hash of a file's bytes as they lie on disk, for re-reading sources, measuring a
// written copy, checking a copy against its source and verifying a backup: 64 lowercase
// hexadecimal digits, or "Failed to open file " / "Failed to read file " + the path + ": " + the
// system's words.
[[nodiscard]] std::expected<std::string, util::Error> hash_file_blake3(
    const std::filesystem::path& path, const boost::asio::any_io_executor* side_by_side = nullptr,
    std::size_t width = 8);

}  // namespace tuckvault::store
