// The BLAKE3 hash of a file's bytes as they lie on disk, for re-reading sources, measuring a
// written copy, checking a copy against its source and verifying a backup. Streaming, so memory
// stays flat whatever the file's size; the store's hasher does the reading.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "store/error.hpp"

namespace tuckvault::backup {

// 64 lowercase hexadecimal digits, or "Failed to open file " / "Failed to read file " + the path
// + ": " + the system's words.
std::expected<std::string, store::StoreError> hash_file_blake3(const std::filesystem::path& path);

}  // namespace tuckvault::backup
