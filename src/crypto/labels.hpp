// The fixed texts that TuckVault mixes into its key derivations and container bindings.
//
// NEVER CHANGE ANY OF THESE TEXTS. Every encrypted backup that exists depends on them: the key id
// and file keys of every container, the name key that hides stored names, the slots of every key
// file and the bindings of the store's sealed records are all computed from them. A backup
// written with one set of labels opens only with exactly the same set. A new scheme gets new
// labels with a new version number next to these, never an edit of these.
//
// Each label is plain ASCII, names the product, its one purpose and a version, and differs from
// every other label, so that no derivation or sealed record can stand in for another. None of
// them is ever written into a file.
#pragma once

#include <array>
#include <string_view>

namespace tuckvault::crypto::labels {

// HKDF-SHA-256 info of the key id of a repository key (`derive_key_id`).
inline constexpr std::string_view KEY_ID = "TuckVault key id v1";
// HKDF-SHA-256 info of the per-container file key, salted with the container's own salt.
inline constexpr std::string_view FILE_KEY = "TuckVault file key v1";
// HKDF-SHA-256 info of a backup's name key, which hides stored names (21 bytes).
inline constexpr std::string_view NAME_KEY = "TuckVault name key v1";

// Key slots of the key file: HKDF-SHA-256 infos and the slot label that opens every slot's
// associated data (21 bytes).
inline constexpr std::string_view SLOT_KEK = "TuckVault slot KEK v1";
inline constexpr std::string_view SLOT_COMMIT = "TuckVault slot commitment v1";
inline constexpr std::string_view SLOT_WRAP = "TuckVault slot wrap key v1";
inline constexpr std::string_view SLOT = "TuckVault key slot v1";

// Bindings of the store's own sealed records.
inline constexpr std::string_view RECORD = "TuckVault sealed index v1";
inline constexpr std::string_view TREE = "TuckVault folder tree record v1";
inline constexpr std::string_view IMPORTED_VERSIONS = "TuckVault imported versions record v1";
inline constexpr std::string_view VERIFY_CURSOR = "TuckVault verify cursor v1";  // 26 bytes
inline constexpr std::string_view REHASH_CURSOR = "TuckVault rehash cursor v1";

// Bindings of the encryption self-test: the probe is sealed under the first and must fail to
// open under the second.
inline constexpr std::string_view SELF_TEST_PROBE = "TuckVault self-test probe v1";
inline constexpr std::string_view SELF_TEST_OTHER = "TuckVault self-test other binding v1";

inline constexpr std::array ALL = {
    KEY_ID,        FILE_KEY,      NAME_KEY,        SLOT_KEK,       SLOT_COMMIT,
    SLOT_WRAP,     SLOT,          RECORD,          TREE,           IMPORTED_VERSIONS,
    VERIFY_CURSOR, REHASH_CURSOR, SELF_TEST_PROBE, SELF_TEST_OTHER};

namespace detail {
consteval bool all_distinct() {
  for (std::size_t i = 0; i < ALL.size(); ++i)
    for (std::size_t j = i + 1; j < ALL.size(); ++j)
      if (ALL[i] == ALL[j]) return false;
  return true;
}
consteval bool all_ascii() {
  for (std::string_view label : ALL)
    for (char c : label)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
        return false;
  return true;
}
}  // namespace detail

static_assert(detail::all_distinct(), "every label must differ from every other");
static_assert(detail::all_ascii(), "labels are printable ASCII");
// Lengths that other records fix.
static_assert(NAME_KEY.size() == 21);
static_assert(SLOT.size() == 21);
static_assert(VERIFY_CURSOR.size() == 26);

}  // namespace tuckvault::crypto::labels
