#include "backup/hashing.hpp"

#include "store/hashing.hpp"

namespace tuckvault::backup {

std::expected<std::string, store::StoreError> hash_file_blake3(const std::filesystem::path& path) {
  auto hashed = store::hash_file(path);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return std::move(hashed->hash);
}

}  // namespace tuckvault::backup
