// The folder tree record: what copies of files leave out — every symbolic link of the backed-up
// folder with its target text, and every folder with its Unix mode and owner. It lives in
// ".tuckvault/tree.json.zst" and, in the same JSON form, as the `tree` member of a snapshot.
//
// File form: one zstd frame (level 3) of compact JSON, sealed whole under the backup's key (the
// tree label as binding) when the backup is encrypted. Readers tell the two forms apart by the
// first four bytes ("TKVE").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

struct UnixMeta {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const UnixMeta&) const = default;
};

// A file's mode (its type bits included), owner and group, as its metadata gives them.
inline UnixMeta unix_meta_of(const struct stat& st) {
  return {static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint32_t>(st.st_uid),
          static_cast<std::uint32_t>(st.st_gid)};
}

struct SymlinkEntry {
  std::string target;             // exactly as the link holds it
  std::optional<UnixMeta> unix_;  // the link's own metadata, when it was gathered
  bool operator==(const SymlinkEntry&) const = default;
};

// Keys are paths relative to the backed-up folder, joined by "/", in ascending byte order.
struct TreeExtras {
  std::map<std::string, SymlinkEntry> symlinks;
  std::map<std::string, UnixMeta> dirs;
  bool operator==(const TreeExtras&) const = default;
};

std::filesystem::path tree_record_path(const std::filesystem::path& backup_folder);

// Replaces the file as a whole; sealed when `key` is given. A failure leaves an earlier file
// as it was.
[[nodiscard]] std::expected<void, util::Error> write_tree_extras(const std::filesystem::path& backup_folder,
                                                   const TreeExtras& record,
                                                   const crypto::Key32* key);

// None when the backup folder has no tree record. `key` is the backup's key when it is held in
// this session; a sealed record read without one is reported as locked.
[[nodiscard]] std::expected<std::optional<TreeExtras>, util::Error> read_tree_extras(
    const std::filesystem::path& backup_folder, const crypto::Key32* key);

// The record's JSON text, as written inside the file and as a snapshot's `tree` member.
std::string tree_extras_json(const TreeExtras& record);
[[nodiscard]] std::expected<TreeExtras, std::string> parse_tree_extras(std::string_view text);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::UnixMeta> {
  static constexpr std::string_view name = "UnixMeta";
  static constexpr auto fields = std::tuple{
      field("mode", &store::UnixMeta::mode).required(),
      field("uid", &store::UnixMeta::uid).required(),
      field("gid", &store::UnixMeta::gid).required(),
  };
};

template <>
struct Record<store::SymlinkEntry> {
  static constexpr std::string_view name = "SymlinkEntry";
  static constexpr auto fields = std::tuple{
      field("target", &store::SymlinkEntry::target).required(),
      // Missing and null both mean no metadata; none is left out, never written as null.
      field("unix", &store::SymlinkEntry::unix_).if_present(),
  };
};

template <>
struct Record<store::TreeExtras> {
  static constexpr std::string_view name = "TreeExtras";
  static constexpr auto fields = std::tuple{
      field("symlinks", &store::TreeExtras::symlinks),
      field("dirs", &store::TreeExtras::dirs),
  };
};

}  // namespace tuckvault::json
