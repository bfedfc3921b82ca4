#include "store/hashing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "crypto/hex.hpp"
#include "store/file_io.hpp"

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

std::expected<FileHash, HashFailure> hash_file_content(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(HashFailure{HashFailure::Step::open, file.error()});
  struct stat st;
  std::uint64_t size_hint = ::fstat(file->fd(), &st) == 0 && st.st_size > 0
                                ? static_cast<std::uint64_t>(st.st_size)
                                : kHashReadSize;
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

std::expected<std::string, util::Error> hash_file_blake3(const std::filesystem::path& path) {
  auto hashed = hash_file_content(path);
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
