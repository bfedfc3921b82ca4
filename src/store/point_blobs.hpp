// What each point in time names, kept beside it so that the blob sweep need not unpack every
// snapshot at every run: for each file of the snapshot, a hash of its path and the blob it
// names, in one small binary file ".tuckvault/snapshot-blobs/<stamp>-<id>.blobs".
//
// The list is only ever a faster way to what the snapshot itself says. It is written after its
// snapshot, through the atomic writer, and names the exact snapshot file it was made from (its
// size and modification time) and a checksum of its own bytes; a list that is missing, damaged,
// sealed under another key or made for an earlier file of the same name is not used, and the
// snapshot is read in full instead.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "crypto/secret.hpp"
#include "store/snapshots.hpp"
#include "util/error.hpp"

namespace tuckvault::store {

// One file of a point in time: its path, by the first 8 bytes of the path's BLAKE3, and the blob
// its entry names.
struct NamedBlob {
  enum class Kind : std::uint8_t { none, blob, no_blob_name };
  std::uint64_t path_hash = 0;
  Kind kind = Kind::none;  // no_blob_name: a text that is no blob's name, so it names no file
  std::array<std::uint8_t, 32> blob{};
  bool operator==(const NamedBlob&) const = default;
};
using PointBlobs = std::vector<NamedBlob>;

PointBlobs point_blobs_of(const SnapshotFiles& files);

std::filesystem::path point_blobs_path(const std::filesystem::path& snapshot_file);

// Writes the list of the snapshot file as it now is on the drive, sealed when `key` is given.
[[nodiscard]] std::expected<void, util::Error> write_point_blobs(
    const std::filesystem::path& snapshot_file, const PointBlobs& blobs, const crypto::Key32* key);

// The list of the snapshot file, when it is there, whole, and made for this very file.
std::optional<PointBlobs> read_point_blobs(const std::filesystem::path& snapshot_file,
                                           const crypto::Key32* key);

// The list of a point in time, from its list when sound, else from the snapshot read in full
// (and the list then written again for the next time, as far as the drive lets it).
[[nodiscard]] std::expected<PointBlobs, util::Error> blobs_of_point(
    const std::filesystem::path& snapshot_file, const crypto::Key32* key);

// Removes the list of a snapshot file that was removed; a list that is not there is no fault.
void remove_point_blobs(const std::filesystem::path& snapshot_file);

}  // namespace tuckvault::store
