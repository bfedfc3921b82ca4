#include "crypto/keysessions.hpp"

#include "crypto/hex.hpp"

namespace tuckvault::crypto {

std::string key_id_hex(const KeyId& key_id) { return encode_hex(key_id); }

std::string short_key_id(const KeyId& key_id) { return key_id_hex(key_id).substr(0, 8); }

bool KeySessions::is_key_held(const KeyId& key_id) const {
  const std::string id = key_id_hex(key_id);
  std::lock_guard lock(mutex_);
  return keys_.contains(id);
}

std::optional<Key32> KeySessions::get_held_key(const KeyId& key_id) const {
  const std::string id = key_id_hex(key_id);
  std::lock_guard lock(mutex_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return Key32(it->second.bytes());
}

bool KeySessions::drop_held_key(const KeyId& key_id) {
  const std::string id = key_id_hex(key_id);
  std::lock_guard lock(mutex_);
  // The map node's Key32 wipes itself as it is destroyed.
  return keys_.erase(id) > 0;
}

void KeySessions::hold_key(const KeyId& key_id, Key32 key) {
  std::string id = key_id_hex(key_id);
  std::lock_guard lock(mutex_);
  // Move-assigning over a held key first copies the new bytes over the old ones, so the old key
  // is gone without a separate wipe.
  keys_.insert_or_assign(std::move(id), std::move(key));
}

std::size_t KeySessions::held_count() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

}  // namespace tuckvault::crypto
