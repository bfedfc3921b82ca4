// The encrypted-file format ("TKVE" containers) and the operations that write and read it.
//
// A container is a 37-byte header (magic, version, key id, salt) followed by AES-256-GCM blocks
// of at most BLOCK_SIZE plaintext bytes, each sealed under a key derived for this container
// alone, a nonce made of the block's index and a last-block flag, and associated data made of
// the header and the container's binding. docs/encrypted-file-format.md describes the layout.
//
// Writers read plaintext from a source and write one container; readers check a container
// block by block and hand each block's plaintext on only after its tag verified. A reader that
// fails after block 0 has already handed earlier blocks on: its callers write into staged copies
// or buffers and throw them away on failure. Every operation streams with one block in memory.
#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "crypto/streams.hpp"

namespace tuckvault::crypto {

inline constexpr std::size_t ENCRYPTED_HEADER_LEN = 37;
inline constexpr std::size_t BLOCK_SIZE = 1'048'576;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t STORED_BLOCK_LEN = BLOCK_SIZE + TAG_LEN;
inline constexpr std::size_t KEY_ID_LEN = 16;
inline constexpr std::size_t SALT_LEN = 16;
inline constexpr std::uint8_t FORMAT_VERSION = 1;
inline constexpr std::array<std::uint8_t, 4> MAGIC = {'T', 'K', 'V', 'E'};
// The magic of an older format, refused because its files could not be reliably restored.
inline constexpr std::array<std::uint8_t, 4> REMOVED_MAGIC = {'T', 'K', 'V', 'T'};

using KeyId = std::array<std::uint8_t, KEY_ID_LEN>;
using Header = std::array<std::uint8_t, ENCRYPTED_HEADER_LEN>;

// Why a container cannot be written or read; text() is the sentence shown for it.
struct CryptError {
  enum class Kind {
    NotEncrypted,
    RemovedFormat,
    Version,
    TooShort,
    OtherKey,
    Integrity,
    EmptyBlock,
    TooLarge,
    Io,
  };
  Kind kind = Kind::NotEncrypted;
  std::uint8_t version_found = 0;  // Version
  std::uint64_t block = 0;         // Integrity, EmptyBlock
  std::string header_key_id;       // OtherKey: the key id the container names (32 hex digits)
  std::string offered_key_id;      // OtherKey: the key id of the key offered (32 hex digits)
  std::string io_text;             // Io
  bool writing = false;            // Io: the file being written failed, not the one being read

  static CryptError not_encrypted() { return of(Kind::NotEncrypted); }
  static CryptError removed_format() { return of(Kind::RemovedFormat); }
  static CryptError version(std::uint8_t found) {
    CryptError e = of(Kind::Version);
    e.version_found = found;
    return e;
  }
  static CryptError too_short() { return of(Kind::TooShort); }
  static CryptError other_key(std::string in_header, std::string offered) {
    CryptError e = of(Kind::OtherKey);
    e.header_key_id = std::move(in_header);
    e.offered_key_id = std::move(offered);
    return e;
  }
  static CryptError integrity(std::uint64_t block) { return at_block(Kind::Integrity, block); }
  static CryptError empty_block(std::uint64_t block) { return at_block(Kind::EmptyBlock, block); }
  static CryptError too_large() { return of(Kind::TooLarge); }
  static CryptError io(std::string text) {
    CryptError e = of(Kind::Io);
    e.io_text = std::move(text);
    return e;
  }

  std::string text() const;
  bool operator==(const CryptError&) const = default;

 private:
  static CryptError of(Kind kind) {
    CryptError e;
    e.kind = kind;
    return e;
  }
  static CryptError at_block(Kind kind, std::uint64_t block) {
    CryptError e = of(kind);
    e.block = block;
    return e;
  }
};

std::string crypt_error_text(const CryptError& error);
CryptError crypt_error_from_io(const util::Error& error);
// The same, for a failure of the file being written.
CryptError crypt_error_writing(const util::Error& error);

// The key id of a repository key: HKDF-SHA-256 without salt, the key-id label as info.
KeyId derive_key_id(const Key32& repository_key);

// The associated data of every block: the header as stored, then 01 + the binding's length
// (u32 big-endian) + the binding with every "\" turned into "/", or the single byte 00 when
// there is no binding.
std::vector<std::uint8_t> build_block_aad(
    std::span<const std::uint8_t, ENCRYPTED_HEADER_LEN> header,
    std::optional<std::string_view> binding);

// Frees the block buffers that container operations keep for the next one, once a run is over.
// Operations still running keep theirs and may make new ones afterwards. Any thread.
void release_spare_block_buffers();

// The key id that a file's header names, from its first 37 bytes alone; needs no key.
[[nodiscard]] std::expected<KeyId, CryptError> read_encrypted_header(const std::filesystem::path& path);

// ---- the two loops behind every operation
//
// Writers take: source, destination, repository key, that key's key id (written into the header
// as given), binding; they give the number of bytes written, the header included. Readers take:
// block size (callers pass BLOCK_SIZE), source, destination, repository key, binding; they give
// the number of plaintext bytes handed to the destination. The destination is flushed at the end.

[[nodiscard]] std::expected<std::uint64_t, CryptError> encrypt_stream(Reader& source, Writer& destination,
                                                        const Key32& key, const KeyId& key_id,
                                                        std::string_view binding);
[[nodiscard]] std::expected<std::uint64_t, CryptError> decrypt_stream(std::size_t block_size, Reader& source,
                                                        Writer& destination, const Key32& key,
                                                        std::string_view binding);

// ---- the operations the program uses. Streams handed over by value are closed on return.

// Source opened read-only; destination created, or emptied when it exists.
[[nodiscard]] std::expected<std::uint64_t, CryptError> encrypt_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination,
                                                      const Key32& key, const KeyId& key_id,
                                                      std::string_view binding);
// From any reader into a file: for a caller that reads the source through its own reader, to
// tell the source's failures from the destination's.
[[nodiscard]] std::expected<std::uint64_t, CryptError> encrypt_to_file(Reader& source,
                                                                       FileWriter destination,
                                                                       const Key32& key,
                                                                       const KeyId& key_id,
                                                                       std::string_view binding);
// The blocks hold the compressed bytes.
[[nodiscard]] std::expected<std::uint64_t, CryptError> encrypt_compressed_file(ZstdCompressReader source,
                                                                 FileWriter destination,
                                                                 const Key32& key,
                                                                 const KeyId& key_id,
                                                                 std::string_view binding);
// Appends the container after whatever `destination` holds; gives the appended length.
[[nodiscard]] std::expected<std::uint64_t, CryptError> encrypt_bytes(std::span<const std::uint8_t> source,
                                                       std::vector<std::uint8_t>& destination,
                                                       const Key32& key, const KeyId& key_id,
                                                       std::string_view binding);
[[nodiscard]] std::expected<std::uint64_t, CryptError> encrypt_bytes_to_file(std::span<const std::uint8_t> source,
                                                               FileWriter destination,
                                                               const Key32& key,
                                                               const KeyId& key_id,
                                                               std::string_view binding);

[[nodiscard]] std::expected<std::uint64_t, CryptError> decrypt_file(std::size_t block_size, FileReader source,
                                                      FileWriter destination, const Key32& key,
                                                      std::string_view binding);
// Gives the number of decrypted (compressed) bytes fed to the decompressor.
[[nodiscard]] std::expected<std::uint64_t, CryptError> decrypt_compressed_file(std::size_t block_size,
                                                                 FileReader source,
                                                                 ZstdDecompressWriter destination,
                                                                 const Key32& key,
                                                                 std::string_view binding);
// Appends the plaintext to `destination`.
[[nodiscard]] std::expected<std::uint64_t, CryptError> decrypt_file_to_bytes(
    std::size_t block_size, FileReader source, std::vector<std::uint8_t>& destination,
    const Key32& key, std::string_view binding);
[[nodiscard]] std::expected<std::uint64_t, CryptError> decrypt_bytes(std::size_t block_size,
                                                       std::span<const std::uint8_t> source,
                                                       std::vector<std::uint8_t>& destination,
                                                       const Key32& key, std::string_view binding);
// Feeds every non-empty plaintext block to the caller's hasher; the caller finishes the hash.
[[nodiscard]] std::expected<std::uint64_t, CryptError> hash_encrypted_file(std::size_t block_size,
                                                             FileReader source,
                                                             blake3_hasher& hasher,
                                                             const Key32& key,
                                                             std::string_view binding);
// `destination` decompresses into the hasher (a ZstdDecompressWriter over a Blake3Writer).
[[nodiscard]] std::expected<std::uint64_t, CryptError> hash_encrypted_compressed_file(
    std::size_t block_size, FileReader source, ZstdDecompressWriter destination, const Key32& key,
    std::string_view binding);

}  // namespace tuckvault::crypto
