// The blob store: file contents kept under ".tuckvault/blobs/<xx>/<hash>", where <hash> is the
// BLAKE3 hash of the blob's own bytes. Equal contents are stored once, and a blob's name proves
// which bytes it should hold. Every blob is written through a staged copy in the intake folder
// ".tuckvault/blobs/incoming" and committed into its bucket folder by one rename.
//
// Several writers may store the same content at once (two files of one run with equal bytes, or
// two jobs sharing a backup folder): each stages its own file under a name nobody else uses, and
// the rename that publishes it replaces the blob's path in one step with bytes equal to what
// stood there. A reader therefore only ever finds no blob or a whole one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "store/staging.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

struct StoredBlob {
  std::string hash;        // the blob's name: 64 lowercase hexadecimal digits
  std::uint64_t size = 0;  // bytes hashed, which is the blob's size
  bool written = false;    // this call put a file at the blob's path
  bool replaced = false;   // ... over a file of another size that was there
};

struct StoreSize {
  std::uint64_t blobs = 0;
  std::uint64_t bytes = 0;
};

// Copies `file` into the store, hashing it in the same pass. None when the file no longer exists
// (it vanished between listing and copying): nothing is stored and no folder is made. Any other
// failure to examine or read the file is an error that names it.
//
// A blob already present with the same length counts as the same content and is not read again;
// with `sync` it is flushed to disk all the same, since whoever published it may not have.
[[nodiscard]] std::expected<std::optional<StoredBlob>, util::Error> store_blob(
    const std::filesystem::path& file, const std::filesystem::path& backup_folder, bool sync);

// What a plain file of the same length already at a blob's address is taken for: the blob itself
// (trusted), or a copy a check found damaged, which the staged bytes replace (damaged).
enum class PresentBlob { trusted, damaged };

// Stores a staged copy that the caller wrote and closed in the intake folder (a compressed or
// encrypted form it produced itself), under the hash of its bytes.
[[nodiscard]] std::expected<StoredBlob, util::Error> store_staged_as_blob(
    StagedCopy staged, const std::filesystem::path& backup_folder, bool sync,
    PresentBlob present = PresentBlob::trusted);

// How keep_copy_as_blob took a copy into the store.
enum class KeptBy {
  present,  // a blob holding the copy's bytes was there already
  link,     // the blob is a second name of the copy's own file
  move,     // the copy was renamed to the blob (the filesystem has no hard links): it has left
            // its own name, and the move is on the drive
  written,  // the store lies on another filesystem: the bytes were written and flushed, file
            // and folder
};

struct KeptCopy {
  StoredBlob blob;
  KeptBy by = KeptBy::present;
};

// Takes the copy at `copy` (a file of the backup folder about to be replaced) into the store as
// the blob its bytes name, without writing those bytes again: a hard link to it, or where the
// filesystem has none a rename of it, flushed (the blob's folder, then the copy's) before this
// returns, so that the copy's replacement never reaches the drive before the move. Only a store on
// another filesystem than the copy has the bytes written, and flushed with their folder before
// this returns. A write that the drive fails to keep can then never leave
// the version's only copy empty: the bytes stay on the drive where they already were. The copy
// is read once to name it. A blob already at that name counts only when it holds those very
// bytes (it is the copy's own file, or it hashes to its name); anything else standing there is
// replaced.
[[nodiscard]] std::expected<KeptCopy, util::Error> keep_copy_as_blob(
    const std::filesystem::path& copy, const std::filesystem::path& backup_folder);

// Puts a copy that keep_copy_as_blob moved to `blob` back at its name `copy`, unless something
// stands there by now. Should that fail, the copy stays a version in the store.
void return_moved_copy(const std::filesystem::path& blob, const std::filesystem::path& copy);

// Removes staged copies in the intake folder that are at least a day old; returns how many.
std::uint64_t sweep_blob_intake(const std::filesystem::path& backup_folder, Clock::time_point now);

// How many blobs the store holds and their total size, from folder listings alone. It walks the
// whole store, so only a person asking for the size calls it, never a run.
StoreSize measure(const std::filesystem::path& backup_folder);

// Blob names (hashes) that something still names, for the sweep of unnamed blobs.
using BlobNames = std::unordered_set<std::string>;

// A blob the sweep may remove: named neither by a kept snapshot nor by an imported version.
bool is_unmarked_blob_name(const std::string& name, const BlobNames& named_by_snapshots,
                           const BlobNames& named_by_imports);

// The hash a stored name addresses when the name, relative to the backup folder with "/"
// separators, is a blob's path (".tuckvault/blobs/<first two>/<hash>"); otherwise none.
std::optional<std::string_view> blob_addressed_by(std::string_view stored);

// Whether the blob `hash` names is absent from the store: false for a text that is no blob name,
// otherwise true when the file at its path cannot be looked up (any failure counts as absent).
bool is_blob_missing(const std::filesystem::path& backup_folder, std::string_view hash);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::StoreSize> {
  static constexpr std::string_view name = "StoreSize";
  static constexpr auto fields = std::tuple{
      field("blobs", &store::StoreSize::blobs).required(),
      field("bytes", &store::StoreSize::bytes).required(),
  };
};

}  // namespace tuckvault::json
