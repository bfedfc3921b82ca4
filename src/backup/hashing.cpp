/*
 * Wraps the store's file hasher for backup code and turns its failure into one message naming the
 * path.
 */
#include "backup/hashing.hpp"

#include "store/hashing.hpp"

namespace tuckvault::backup {

std::expected<std::string, store::StoreError> hash_file_blake3(const std::filesystem::path& path) {
  auto hashed = store::hash_file_content(path);
  if (!hashed) {
    const store::HashFailure& f = hashed.error();
    const char* what =
        f.step == store::HashFailure::Step::open ? "Failed to open file " : "Failed to read file ";
    return std::unexpected(
        store::store_error(what + path.string() + ": " + store::os_error_text(f.error)));
  }
  // Moved by hand, because a member of a local is otherwise copied on return.
  return std::move(hashed->hash);
}

}  // namespace tuckvault::backup
