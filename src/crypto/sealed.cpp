/*
 * Encrypts one store record held in memory into a single container and turns such content back
 * into plaintext. Readers come in through open_store_content, which tells sealed from plain by the
 * leading magic bytes and calls open_sealed only when a key is there. No state is kept between
 * calls, so the binding given at sealing has to be given again at opening.
 */
#include "crypto/sealed.hpp"

#include <algorithm>
#include <utility>

#include "crypto/filecrypt.hpp"

namespace tuckvault::crypto {

std::expected<std::vector<std::uint8_t>, std::string> seal_bytes(
    std::span<const std::uint8_t> plaintext, std::string_view binding, const Key32& key) {
  std::vector<std::uint8_t> out;
  // Room for the header and the tags of up to 61 blocks, so the buffer never grows.
  out.reserve(plaintext.size() + 1024);
  auto written = encrypt_bytes(plaintext, out, key, derive_key_id(key), binding);
  if (!written) return std::unexpected("Could not seal it: " + written.error().text());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> open_sealed(
    std::span<const std::uint8_t> sealed, std::string_view binding, const Key32& key) {
  std::vector<std::uint8_t> out;
  auto read = decrypt_bytes(BLOCK_SIZE, sealed, out, key, binding);
  if (!read)
    return std::unexpected("it did not open with this backup's key: " + read.error().text());
  return out;
}

bool is_sealed_content(std::span<const std::uint8_t> content) {
  // The size test must come first: std::equal reads MAGIC.size() bytes from content without
  // looking for its end.
  return content.size() >= MAGIC.size() && std::equal(MAGIC.begin(), MAGIC.end(), content.begin());
}

std::string locked_store_file_message(const std::filesystem::path& path) {
  return path.string() +
         " is encrypted and TuckVault is not holding the key for this backup folder in this "
         "session. Unlock this backup and try again.";
}

std::expected<std::vector<std::uint8_t>, std::string> open_store_content(
    const std::filesystem::path& path, std::vector<std::uint8_t> content, std::string_view binding,
    const Key32* key) {
  // content is a by-value parameter, so returning it moves the buffer.
  if (!is_sealed_content(content)) return content;
  if (!key) return std::unexpected(locked_store_file_message(path));
  auto plain = open_sealed(content, binding, *key);
  if (!plain) return std::unexpected(path.string() + ": " + plain.error());
  return plain;
}

util::Error store_content_error(const Key32* key, std::string message) {
  // Pass the same key pointer that open_store_content got, since it alone picks the code.
  return util::make_error(key ? util::ErrorCode::corrupt : util::ErrorCode::permission,
                          std::move(message));
}

}  // namespace tuckvault::crypto
