// Deciding, file by file, whether a run copies a source file.
//
// A file is `Unchanged` when the previous record's entry still describes it (same size,
// modification time, encryption key and stored name) and, when a folder listing is at hand, its
// copy is really there. Otherwise it `NeedsCopy`, and check_existing_copy decides whether a copy
// already lying in the backup folder under the file's own name can be taken over
// (`KeepExistingCopy`) or a new one is written (`Copy`).
//
// Size and time can lie, so a job may re-read recorded files in full: mode "always" every run,
// mode "sampled" a share per run, carrying on where the previous run stopped through the cursor
// in ".tuckvault/rehash.json" ({"after": path}, compact; sealed under the rehash label when the
// run holds the backup's key). A re-read whose hash differs from the recorded content hash
// means the content changed behind unchanged stamps: that file is always copied, never matched
// with the copy already in the folder, which holds the old content.
//
// Mode "stamps" reads no file content: a file costs its one metadata read (the run's) and a few
// lookups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "backup/dest_scan.hpp"
#include "crypto/secret.hpp"
#include "settings/options.hpp"
#include "store/hashing.hpp"
#include "store/manifest.hpp"

namespace tuckvault::backup {

inline constexpr std::string_view kRehashCursorName = "rehash.json";

struct CopyDecision {
  enum class Kind : std::uint8_t {
    Unchanged,         // the previous entry goes into the new record
    NeedsCopy,         // only between compare_with_record and check_existing_copy
    KeepExistingCopy,  // the copy in the folder under the file's own name is current
    Copy,
  };
  Kind kind = Kind::NeedsCopy;
  // Unchanged: the name the copy was found under in the folder listing, in the record's form;
  // none when no listing was consulted.
  std::optional<std::string> stored;
  // NeedsCopy: a fresh read of the source disagreed with the recorded content hash.
  bool content_changed = false;

  bool operator==(const CopyDecision&) const = default;
};

using PathSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct RereadChoice {
  PathSet paths;       // record paths whose sources the run hashes in full
  std::string cursor;  // where the next sampled run starts; empty: from the first path
  // Record paths whose copies a check found damaged: copied again whatever their stamps say.
  PathSet copy_again;
};

// The record paths to re-read this run. "stamps": none. "always": all. "sampled": in byte order
// of the paths, up to ceil(n * share / 100) of them (share read as 1..100, at least one path)
// from the first path after `cursor` (from the first path when none is after it), never
// wrapping round; the new cursor is the last path taken, or empty when the end was reached.
RereadChoice choose_files_to_reread(settings::ChangeDetectionMode mode, std::uint32_t share_percent,
                                    const store::ManifestEntries& previous,
                                    std::string_view cursor);

// The cursor saved in the backup folder; the empty text when it is missing, unreadable, sealed
// while no key is held, does not open with `key`, or is not {"after": text}. Logs nothing.
std::string read_rehash_cursor(const std::filesystem::path& backup_folder,
                               const crypto::Key32* key);

// Saves the cursor atomically, sealed when `key` is given. A failure is logged ("Could not
// remember which files were read again") and otherwise ignored: the next sampled run re-reads
// from the old cursor.
void write_rehash_cursor(const std::filesystem::path& backup_folder, const crypto::Key32* key,
                         std::string_view cursor);

// Unchanged or NeedsCopy for a file whose current state (size and mtime) is known. `key_id` is
// the run's key id when it encrypts, `expected_stored` the name this run would store the file
// under, `fresh_hash` the source's BLAKE3 when the file was re-read. Without a listing the copy
// is not looked for.
CopyDecision compare_with_record(const std::string& relative_path,
                                 const store::ManifestEntry& current,
                                 const store::ManifestEntries& previous,
                                 const FolderListing* listing,
                                 std::optional<std::string_view> key_id,
                                 std::string_view expected_stored,
                                 std::optional<std::string_view> fresh_hash);
// The same decision against the file's previous entry, already looked up (none: the previous
// record does not name the file).
CopyDecision compare_with_entry(const std::string& relative_path,
                                const store::ManifestEntry& current,
                                const store::ManifestEntry* previous, const FolderListing* listing,
                                std::optional<std::string_view> key_id,
                                std::string_view expected_stored,
                                std::optional<std::string_view> fresh_hash);

// The name the copy `entry` describes is listed under, when the listing holds it at the length
// the entry gives (a copy under the file's own path at the file's recorded size): the copy is
// there as the record says.
std::optional<std::string> listed_as_recorded(const std::string& relative_path,
                                              const store::ManifestEntry& entry,
                                              const FolderListing& listing);

// Turns NeedsCopy into KeepExistingCopy when the stored target is a plain file lying at the
// plain target, of the source's size, not older than the source and not stamped 1981-01-01
// (the mark of copies whose time was never set); into Copy otherwise, and always when the
// content was found changed. Other decisions pass through.
CopyDecision check_existing_copy(CopyDecision decision, const std::filesystem::path& source,
                                 const std::filesystem::path& plain_target,
                                 const std::filesystem::path& stored_target);

// The hash and length of the copy standing at a file's own name, when it holds the source's
// bytes; none when it holds others or either cannot be read. A copy is only taken over through
// this, never on its size and time alone: a copy the record does not describe is what a run
// leaves whose record could not be saved, and such a run may have written copies that never
// reached the disk whole (after a write error, or a power cut, a file can keep its length and
// hold zeros). The record's own state is thus the mark of a lost record, with no file of its own.
std::optional<store::FileHash> copy_holding_source(const std::filesystem::path& copy,
                                                   const std::filesystem::path& source);

// The record paths of the job whose copies a check found damaged and that still lie as the check
// found them: the mismatched and missing files of a checksum check, and the files a check by
// restoring could not restore or restored as something other than their source. A copy put in
// place since the check began (its change time is later) is a new one, and no longer counts; in
// an add-only folder the copy is the blob the newest snapshot names.
PathSet copies_found_damaged(std::string_view job_id, const std::filesystem::path& backup_folder,
                             const store::ManifestEntries& previous);

// The quick test the ransomware scan counts with: no entry, or another size or mtime.
bool changed_since_record(const std::string& relative_path, const store::ManifestEntry& current,
                          const store::ManifestEntries& previous);

}  // namespace tuckvault::backup
