// KeySessions: the repository keys unlocked while the program runs, by key id.
//
// A key enters when an unlock or a set-up succeeds (the caller's step: the operations that
// unlock keys only return them) and stays until the user locks the backup again or the program
// ends. Nothing here is ever written anywhere. Each operation takes the lock for one map
// operation and touches no file, credential store or other lock while holding it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/filecrypt.hpp"
#include "crypto/secret.hpp"

namespace tuckvault::crypto {

// The key id as the table's key: 32 lowercase hex characters.
std::string key_id_hex(const KeyId& key_id);
// What the window shows: the first 8 characters of key_id_hex.
std::string short_key_id(const KeyId& key_id);

class KeySessions {
 public:
  KeySessions() = default;
  KeySessions(const KeySessions&) = delete;
  KeySessions& operator=(const KeySessions&) = delete;

  bool is_key_held(const KeyId& key_id) const;
  // A copy of the held key; the caller's copy wipes itself when dropped.
  std::optional<Key32> get_held_key(const KeyId& key_id) const;
  // Removes the entry (its bytes are zeroed); false when no key was held.
  bool drop_held_key(const KeyId& key_id);
  // Holds `key` under `key_id`, replacing (and zeroing) a key held there before. The key is
  // taken by value: should storing it fail, it is zeroed on the way out like any other.
  void hold_key(const KeyId& key_id, Key32 key);
  // How many keys are held, of any backup.
  std::size_t held_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Key32, std::less<>> keys_;
};

}  // namespace tuckvault::crypto
