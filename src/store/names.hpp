// Stored names: the path, relative to the backup folder, under which a copy of a source file
// lies. Ordinarily that is the file's relative path with ".zst" and ".enc" suffixes that say how
// the copy is stored. A job that hides names stores every copy under a hashed name instead,
// "xx/<64 hex digits>": the keyed BLAKE3 hash of the relative path under the backup's name key,
// which reveals nothing of the path. Only the sealed record of what the backup holds leads from
// a path to its hashed name.
#pragma once

#include <string>
#include <string_view>

#include "crypto/secret.hpp"

namespace tuckvault::store {

// The name key of a backup: HKDF-SHA-256 of the repository key, no salt, the name-key label as
// info. It follows from the repository key alone, so a backup gives the same hashed name for the
// same path on every run. Never written anywhere.
crypto::Key32 derive_name_key(const crypto::Key32& repository_key);

// Two hex digits, "/", and the 64 hex digits of the keyed hash of `relative_path` with every
// backslash turned into a slash (nothing else is changed: no case folding, no normalisation).
std::string hashed_name_in_backup(const crypto::Key32& name_key, std::string_view relative_path);

// The hashed name when a name key is given (with no suffixes); otherwise the relative path as it
// is, followed by ".zst" when compressed and then ".enc" when encrypted.
std::string stored_name_for(std::string_view relative_path, bool compressed, bool encrypted,
                            const crypto::Key32* name_key);

// A copy of `text` with every backslash replaced by a slash; nothing else changes.
std::string with_forward_slashes(std::string_view text);

}  // namespace tuckvault::store
