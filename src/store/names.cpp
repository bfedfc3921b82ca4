/*
 * Maps a source file's relative path to its copy's name, either by a keyed hash under a key
 * derived from the repository key or by suffixes.
 */
#include "store/names.hpp"

#include <algorithm>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "store/hashing.hpp"

namespace tuckvault::store {

crypto::Key32 derive_name_key(const crypto::Key32& repository_key) {
  crypto::Key32 name_key;
  crypto::hkdf_sha256(repository_key.bytes(), {}, crypto::labels::NAME_KEY,
                      name_key.mutable_bytes());
  return name_key;
}

std::string hashed_name_in_backup(const crypto::Key32& name_key, std::string_view relative_path) {
  Blake3 hasher(name_key.bytes());
  // Separators are unified first, so "a\b" and "a/b" hash to the same name.
  hasher.update(with_forward_slashes(relative_path));
  std::string hex = hasher.hex();
  // A hash starting "3f" gives "3f/3f...", which spreads copies over at most 256 folders.
  return hex.substr(0, 2) + "/" + hex;
}

std::string stored_name_for(std::string_view relative_path, bool compressed, bool encrypted,
                            const crypto::Key32* name_key) {
  // Both flags are ignored here, so the hashed name cannot tell how the copy is stored.
  if (name_key) return hashed_name_in_backup(*name_key, relative_path);
  std::string name(relative_path);
  // With both flags "a.txt" becomes "a.txt.zst.enc"; backslashes in the path stay.
  if (compressed) name += ".zst";
  if (encrypted) name += ".enc";
  return name;
}

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace tuckvault::store
