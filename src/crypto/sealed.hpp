// Sealed store files: each of the store's own records, in an encrypted backup, is one whole
// container of the encrypted-file format, bound to the record's role (its label from
// crypto/labels.hpp, or a snapshot file's own name). Sealing and opening work in memory; the
// callers read and write the files themselves, as their records' rules say.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "util/error.hpp"

namespace tuckvault::crypto {

// One container of `plaintext` under `key` (its key id derived here) bound to `binding`; a
// failure is "Could not seal it: " and the reason.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_bytes(
    std::span<const std::uint8_t> plaintext, std::string_view binding, const Key32& key);

// The plaintext of a sealed container; a failure is "it did not open with this backup's key: "
// and the reason. Nothing of a failed opening is kept.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> open_sealed(
    std::span<const std::uint8_t> sealed, std::string_view binding, const Key32& key);

// A store file's content is sealed when it has at least 4 bytes and begins with "TKVE"; anything
// else is plain content, in an encrypted backup too.
bool is_sealed_content(std::span<const std::uint8_t> content);

// "<path> is encrypted and TuckVault is not holding the key ..." for a sealed file that cannot
// be opened because no key is held.
std::string locked_store_file_message(const std::filesystem::path& path);

// The content a store file's reader goes on with, given the whole file as read from `path`:
// plain content as it is; sealed content opened under `binding` with `key` (null when no key is
// held). Failures name the file: the locked message, or the path, ": " and open_sealed's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> open_store_content(
    const std::filesystem::path& path, std::vector<std::uint8_t> content, std::string_view binding,
    const Key32* key);

// open_store_content's failure as an error value. Without a key only a sealed file fails, and
// it is locked (permission) until the backup is unlocked; with one, the file did not open under
// it and is corrupt.
util::Error store_content_error(const Key32* key, std::string message);

}  // namespace tuckvault::crypto
