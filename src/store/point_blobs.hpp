// What each point in time names, kept beside it so that the blob sweep and the check of the
// points need not unpack every snapshot: for each file of the snapshot, hashes of its path and
// stored name, the blob it names and the copy's length, in one small binary file
// ".tuckvault/snapshot-blobs/<stamp>-<id>.blobs". Entries are in order of their path hash, so
// the lists of two points are walked side by side without a table of either.
//
// The list is only ever a faster way to what the snapshot itself says. It is written after its
// snapshot, through the atomic writer, and names the exact snapshot file it was made from (its
// size and modification time) and a checksum of its own bytes; a list that is missing, damaged,
// sealed under another key or made for an earlier file of the same name is not used, and the
// snapshot is read in full instead.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "store/snapshots.hpp"
#include "util/error.hpp"

namespace tuckvault::store {

// A blob's name as its 32 bytes, and a hash for sets of them: a content hash's first bytes
// serve as well as any.
using BlobBytes = std::array<std::uint8_t, 32>;
struct BlobBytesHash {
  std::size_t operator()(const BlobBytes& blob) const {
    std::size_t h;
    std::memcpy(&h, blob.data(), sizeof h);
    return h;
  }
};

// One file of a point in time: its path and its stored name, each by text_hash, the blob its
// entry names and the stored copy's recorded length.
struct NamedBlob {
  enum class Kind : std::uint8_t { none, blob, no_blob_name };
  std::uint64_t path_hash = 0;
  std::uint64_t stored_hash = 0;
  std::optional<std::uint64_t> stored_size;
  Kind kind = Kind::none;  // no_blob_name: a text that is no blob's name, so it names no file
  BlobBytes blob{};
  bool operator==(const NamedBlob&) const = default;
};
using PointBlobs = std::vector<NamedBlob>;

// The first 8 bytes of the text's BLAKE3, as the lists name paths and stored names by.
std::uint64_t text_hash(std::string_view text);

// In order of path hash (then stored-name hash), as every list is read.
PointBlobs point_blobs_of(const SnapshotFiles& files);

std::filesystem::path point_blobs_path(const std::filesystem::path& snapshot_file);

// Writes the list of the snapshot file as it now is on the drive, sealed when `key` is given.
[[nodiscard]] std::expected<void, util::Error> write_point_blobs(
    const std::filesystem::path& snapshot_file, const PointBlobs& blobs, const crypto::Key32* key);

// The list of the snapshot file, when it is there, whole, and made for this very file; in path
// hash order whatever order it was written in.
std::optional<PointBlobs> read_point_blobs(const std::filesystem::path& snapshot_file,
                                           const crypto::Key32* key);

// The list of a point in time, from its list when sound, else from the snapshot read in full
// (and the list then written again for the next time, as far as the drive lets it).
[[nodiscard]] std::expected<PointBlobs, util::Error> blobs_of_point(
    const std::filesystem::path& snapshot_file, const crypto::Key32* key);

// A point's list left in the bytes it was read as, for a reader that looks at each entry once
// and needs only its path, kind and blob: the sweep reads every kept point's list at every run,
// and unpacking each into a PointBlobs costs more than the look itself. In path-hash order.
class ListedBlobs {
 public:
  std::size_t size() const { return count_; }
  std::uint64_t path_hash(std::size_t i) const {
    std::uint64_t value = 0;  // little-endian
    for (int b = 7; b >= 0; --b) value = (value << 8) | at(i)[b];
    return value;
  }
  NamedBlob::Kind kind(std::size_t i) const {
    return static_cast<NamedBlob::Kind>(at(i)[kKindAt] & kKindBits);
  }
  const std::uint8_t* blob(std::size_t i) const { return at(i) + kKindAt + 1; }
  std::uint64_t stored_hash(std::size_t i) const { return u64_at(i, 8); }
  std::optional<std::uint64_t> stored_size(std::size_t i) const {
    if (!(at(i)[kKindAt] & ~kKindBits)) return std::nullopt;
    return u64_at(i, 16);
  }

  // Entry `i` has the path, kind and blob of entry `j` of `other`.
  bool same_entry(std::size_t i, const ListedBlobs& other, std::size_t j) const {
    return std::memcmp(at(i), other.at(j), 8) == 0 &&
           std::memcmp(at(i) + kKindAt, other.at(j) + kKindAt, 1 + 32) == 0;
  }
  // Entry `i` is entry `j` of `other` to the byte: path, stored name, length, kind and blob.
  bool same_bytes(std::size_t i, const ListedBlobs& other, std::size_t j) const {
    return std::memcmp(at(i), other.at(j), kEntrySize) == 0;
  }
  // The kind and blob of entry `i` are those of entry `j` of `other`.
  bool names_as(std::size_t i, const ListedBlobs& other, std::size_t j) const {
    return kind(i) == other.kind(j) && std::memcmp(blob(i), other.blob(j), 32) == 0;
  }

  // Its bytes, for the room of the next list read.
  std::string release() && { return std::move(bytes_); }

  // Entries as the list's file lays them out (path hash, stored-name hash, length, kind, blob).
  static constexpr std::size_t kEntrySize = 8 + 8 + 8 + 1 + 32;

 private:
  friend std::expected<ListedBlobs, util::Error> listed_blobs_of_point(const std::filesystem::path&,
                                                                       const crypto::Key32*,
                                                                       std::string);
  friend std::optional<ListedBlobs> read_listed_blobs(const std::filesystem::path&,
                                                      const crypto::Key32*, std::string);
  static constexpr std::size_t kKindAt = 24;
  static constexpr std::uint8_t kKindBits = 0x7f;
  const std::uint8_t* at(std::size_t i) const {
    return reinterpret_cast<const std::uint8_t*>(bytes_.data()) + first_ + i * kEntrySize;
  }
  std::uint64_t u64_at(std::size_t i, std::size_t offset) const {
    std::uint64_t value = 0;  // little-endian
    for (int b = 7; b >= 0; --b) value = (value << 8) | at(i)[offset + b];
    return value;
  }
  std::string bytes_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// What blobs_of_point gives, as a ListedBlobs; `room` is a buffer to read into (one a list
// released), so that reading one list after another needs no fresh memory for each.
[[nodiscard]] std::expected<ListedBlobs, util::Error> listed_blobs_of_point(
    const std::filesystem::path& snapshot_file, const crypto::Key32* key, std::string room = {});

// The list of the snapshot file as read_point_blobs finds it, left in its bytes: none when it is
// not there, not whole or not made for this very file. Never writes anything: a check of the
// folder leaves it as it found it.
std::optional<ListedBlobs> read_listed_blobs(const std::filesystem::path& snapshot_file,
                                             const crypto::Key32* key, std::string room = {});

// Removes the list of a snapshot file that was removed; a list that is not there is no fault.
void remove_point_blobs(const std::filesystem::path& snapshot_file);

// Removes the lists whose snapshot is no longer there (removed by hand, or by a pass stopped
// between the two removals).
void remove_lists_without_point(const std::filesystem::path& backup_folder);

}  // namespace tuckvault::store
