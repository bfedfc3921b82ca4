// Copying one source file into the backup folder, in the form the job asks for: plain,
// zstd-compressed (".zst"), encrypted (".enc"), compressed then encrypted, under its own name or
// a hidden one, over the previous copy or into the blob store of an add-only folder.
//
// Every copy is written to a staged file beside its final place, measured, compared with the
// source when the job verifies (an encrypted copy is decrypted back first), and only then put in
// place by a rename; the copy it replaces is kept as a blob first when the job keeps versions.
// Any failure deletes the staged file, so the folder never holds a partial copy under a final
// name and the previous copy stays as it was.
//
// Compression streams through zstd (level 5, one frame, the size pledged), so memory stays flat
// however large the file; the pledge gives the frame the header one-shot compression gives it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backup/backup_run.hpp"
#include "backup/file_clock.hpp"
#include "crypto/secret.hpp"
#include "store/blobs.hpp"
#include "store/hashing.hpp"
#include "store/manifest.hpp"
#include "store/staging.hpp"

namespace tuckvault::backup {

inline constexpr int kCopyCompressionLevel = 5;

// A file another program writes while it is read gives a copy of no moment of it: two saves
// mixed, or a start without its end. Each copy is made between two looks at the source's stamp
// (size, modification and change times to the nanosecond, the file's identity); when they
// differ the copy is thrown away and made again, up to this many reads in all. A file that
// changed during every one keeps the copy of its last read, which the run reports as one that
// may mix two moments and the next run copies again.
inline constexpr int kReadsOfAChangingFile = 3;

// The settings copying reads, built once per run and only read afterwards.
struct CopySettings {
  const HeldKey* key = nullptr;  // only when the job encrypts and the run holds its key
  bool hide_names = false;       // the job hides names and a key is held
  crypto::Key32 name_key;        // meaningful only with hide_names; wiped when dropped
  bool keep_replaced = false;    // the job keeps versions: a replaced copy becomes a blob
  bool compress = false;         // compression on and names not hidden
  bool encrypt = false;          // the job's encryption setting, key or not
  bool add_only = false;         // the layout in force is add-only
  // Also the sync flag of the blobs copying makes (a replaced copy kept, an add-only folder's
  // copy): such a blob is flushed to disk before it is put in place. A copy put over its
  // target is not: the run's one flush of the drive takes it there before the record.
  bool verify_after_backup = false;
  std::optional<std::string> key_id;  // 32 hex digits, when the key is used
  // Which of the sources' filesystems this computer stamps, as the run learns it (judge_read).
  std::unique_ptr<SourceClocks> source_clocks = std::make_unique<SourceClocks>();

  CopySettings() = default;
  CopySettings(CopySettings&&) = default;
  CopySettings& operator=(CopySettings&&) = default;
};

// The run's CopySettings. The name key is HKDF-SHA-256 of the repository key (no salt, the
// name-key label as info).
CopySettings derive_name_key(const BackupRun& run);

// A successful copy.
struct CopiedFile {
  std::optional<std::uint64_t> stored_size;  // the copy's length as written
  std::optional<std::string> blake3;         // hash of the copy's bytes as written
  std::optional<std::string> source_blake3;  // the source's hash, when the check read it
  std::optional<std::string> stored;         // where the copy lies, relative to the folder
  std::optional<std::string> enc;            // the key id, for an encrypted copy
  std::uint64_t bytes_read = 0;              // bytes taken from the source
  bool bound_to_stored = false;              // encrypted under a binding equal to `stored`
  bool verified = false;                     // the check compared source and copy: equal
  bool unverifiable = false;                 // verification asked, copy compressed unencrypted
  // The source's size and whole-second time while the copy was made, unchanged from the look
  // before reading to the look after: the facts the copy holds, which its record entry takes.
  // For a copy of a changing file, the source's time after its last read and the length read.
  std::optional<store::ManifestEntry> facts;
  bool changing = false;  // the source changed during every read; the copy is of the last one
  // The source's size and time cannot vouch for this copy at the next run, which copies the
  // file again: it was changing, or its time was not yet safely in the past of the clock that
  // stamps it (judge_read).
  bool recheck = false;
};

enum class CopyStage { Writing, Preserving, Checking, Placing };

struct CopyFailure {
  CopyStage stage = CopyStage::Writing;
  std::string message;
  // The source's error, when it was the source that failed (opening it, or a read of it after
  // it opened: a failing stick or share) rather than the backup folder.
  std::optional<std::error_code> source_error;
};

// Copies `source` to `target` (the backup folder joined with `relative`) in the run's form:
// stage_copy, then place_copy. When names are not hidden and the folder is not add-only, the
// caller has created the target's parent folder.
[[nodiscard]] std::expected<CopiedFile, CopyFailure> copy_file_to_backup(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const std::filesystem::path& backup_folder, std::string_view relative,
    const CopySettings& settings);

// A copy written, measured and checked beside its final place, not yet put there. Dropping it
// deletes the staged file.
struct StagedFile {
  store::StagedCopy staged;
  std::filesystem::path staged_target;  // where the copy will stand (the intake when add-only)
  std::string binding;                  // what an encrypted copy is bound to
  CopiedFile copied;
  // Set by the caller for a copy a check found damaged, whose blob is then replaced.
  store::PresentBlob present_blob = store::PresentBlob::trusted;
  // The folder held no copy when the run listed it: there is no earlier copy to keep as a
  // version, and placing the copy need not look for one.
  bool nothing_to_keep = false;
};

// The work of a copy that touches nothing but its own staged file: writing the stored form,
// measuring it and, when the job verifies, comparing it with the source. Copies of different
// files can be staged side by side.
[[nodiscard]] std::expected<StagedFile, CopyFailure> stage_copy(const std::filesystem::path& source,
                                                  const std::filesystem::path& target,
                                                  const std::filesystem::path& backup_folder,
                                                  std::string_view relative,
                                                  const CopySettings& settings);

// Keeps the copy about to be replaced as a blob (when the job keeps versions), then puts the
// staged copy in place: renamed over its target, or moved into the blob store.
[[nodiscard]] std::expected<CopiedFile, CopyFailure> place_copy(StagedFile file,
                                                  const std::filesystem::path& backup_folder,
                                                  const CopySettings& settings);

// The file's extension (lower-cased) is one of formats that are compressed already.
bool is_already_compressed(const std::filesystem::path& path);

// The file's size, modification time (whole seconds since 1970), mode and owner; none when its
// metadata cannot be read or it was last modified before 1970.
std::optional<store::ManifestEntry> source_facts(const std::filesystem::path& path);

// BLAKE3 of an encrypted copy's content (decompressed when `compressed`), read back without
// writing any plaintext to disk; or the sentence why it would not read back.
[[nodiscard]] std::expected<std::string, std::string> read_back_copy(const std::filesystem::path& written,
                                                       const HeldKey& key, std::string_view binding,
                                                       bool compressed);

struct CopyCheck {
  enum class Kind { Verified, Mismatch, NotChecked, ReadBackFailed };
  Kind kind = Kind::NotChecked;
  std::optional<std::string> source_hash;
  std::string read_back_error;  // ReadBackFailed
};

// Hashes the source again and compares it with the copy's hash, when the source is as it was
// before the copy (same size and modification time); NotChecked when `check` is off or the
// source changed.
CopyCheck verify_copy_against_source(const std::filesystem::path& source,
                                     const std::optional<store::ManifestEntry>& facts_before,
                                     const std::optional<std::string>& copy_hash, bool check);

struct CopyOutcome {
  enum class Kind { Copied, SkippedLocked, SkippedVanished, Failed };
  Kind kind = Kind::Copied;
  // Failed: the failure's sentence; SkippedLocked (the source could not be opened or read):
  // the system's words.
  std::string message;
};

struct RunTally;

// Whether the error number of opening a source for reading makes it a locked file, passed over
// rather than counted as an error: EACCES or EPERM.
bool refuses_as_locked(const std::error_code& reading_error);

// Sorts a copy's result and counts it: copied (and its bytes), or one error (whose message the
// caller records). A failure of the source itself (CopyFailure::source_error) is a file that
// could not be read, or a vanished one when the source is gone; another failure while writing
// is a locked file when the source now refuses to be opened as refuses_as_locked says, a
// vanished one when its metadata is gone. None of those is counted here, since the caller names
// them as files not backed up; a failure of the backup folder is an error.
CopyOutcome classify_copy_outcome(RunTally& tally,
                                  const std::expected<CopiedFile, CopyFailure>& result,
                                  const std::filesystem::path& source);

// The record entries of a file this run copied, did not need to copy, or read again. A copied
// file's size and time are those its copy was made from (CopiedFile::facts), never a later look
// at a source that may have moved on since.
store::ManifestEntry entry_for_copied_file(const std::optional<store::ManifestEntry>& facts_after,
                                           const CopiedFile& copied);
// The entry of a copy already in the folder that the run takes over: the file's facts as they
// are now, with `copy` (the hash and length of the copy as it lies) when it could be read. The
// previous entry has no part in it: it may describe another version, as when a run stopped
// between putting a new copy in place and writing the record. No facts, no entry.
std::optional<store::ManifestEntry> entry_for_unchanged_file(
    std::string_view stored_name, const std::optional<store::ManifestEntry>& facts,
    const std::optional<store::FileHash>& copy);
store::ManifestEntry entry_for_reread_file(const store::ManifestEntry* previous,
                                           const std::optional<store::ManifestEntry>& facts,
                                           const std::optional<std::string>& stored_name,
                                           const std::optional<std::string>& source_hash);
// True when entry_for_reread_file would give back `previous` as it stands.
bool reread_entry_is_previous(const store::ManifestEntry& previous,
                              const std::optional<store::ManifestEntry>& facts,
                              const std::optional<std::string>& stored_name,
                              const std::optional<std::string>& source_hash);

}  // namespace tuckvault::backup
