// Copying a stored file out of a backup folder: a copy as it lies on the drive or in the version
// store (plain, zstd-compressed, in the encrypted-file format, or compressed and then encrypted)
// turned back into the user's file at a destination path.
//
//   StoredForm form = stored_form_of(path, entry);  // what the names say about the copy
//   auto done = form.encrypted || form.compressed
//       ? restore_stored_file(copy, dest, key, binding, form.encrypted, form.compressed)
//       : copy_plain_file(copy, dest);
//
// Every copy-out writes through a staged copy beside the destination (store/staging.hpp), so the
// destination either keeps what it had or is replaced whole by the finished file, and every
// failure deletes the staged file. Everything streams: one 1 MiB block of an encrypted copy and
// its plaintext, the 8 KiB read and write buffers and the decoder's 32 KiB buffer are all that is
// held in memory, whatever the size of the file.
//
// The sentences returned are the user's: they name the copy or the staged file and end with the
// operating system's or the decoder's own words. All of it blocks on file access and touches no
// shared state; call it where blocking is allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "restore/restore_records.hpp"
#include "store/manifest.hpp"

namespace tuckvault::restore {

// Who may read a file a copy-out writes. A restore writes the user's files as any program writes
// a new file (the mode the umask leaves). A check writes decrypted copies into the system's
// shared temporary folder, so those are kept to their owner (0600) from the moment they exist.
enum class FileAccess { usual, owner_only };

// Called with the finished staged file just before it is renamed into place, so that what it
// does (giving the file its recorded mode and owner) is there the moment the file appears.
using BeforeCommit = std::function<void(const std::filesystem::path& staged)>;

// How a recorded copy is stored, as its names tell it.
struct StoredForm {
  bool encrypted = false;   // the copy is in the encrypted-file format
  bool compressed = false;  // the copy, or its plaintext when encrypted, is a zstd stream

  bool operator==(const StoredForm&) const = default;
};

// The suffix rule. With P the recorded path and S the stored name (P when there is none), R is
// what S holds after P when S begins with P, else nothing: encrypted when the entry names a key
// or R ends in ".enc"; compressed when R, less one final ".enc", ends in ".zst". A hidden name
// never begins with its path, so it is encrypted exactly when a key is named, and never
// compressed.
StoredForm stored_form_of(std::string_view path, const store::ManifestEntry& entry);

// The text an entry's encrypted copy is bound to: its stored name with "/" separators when the
// copy was bound to its stored name, else its recorded path.
std::string binding_of(std::string_view path, const store::ManifestEntry& entry);

// Decrypts and/or decodes `source` into `destination` (at least one of `encrypted` and
// `compressed` is set). Creates the destination's missing folders first ("Failed to create
// directory: "). An encrypted copy needs `key`; without one nothing is read or written. A
// decryption that fails is "Could not restore <source>: " and the encrypted-file format's own
// sentence, which also covers a wrong binding, a cut or altered block and a copy written under
// another key. A compressed-only copy fails with "Failed to read compressed file: ",
// "Decompression failed: " or "Failed to write decompressed file: ". The last step is the commit
// (without a sync to disk) and its sentence.
std::expected<void, std::string> restore_stored_file(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    const crypto::Key32* key, std::string_view binding, bool encrypted, bool compressed,
    FileAccess access = FileAccess::usual, const BeforeCommit& before_commit = {});

// Copies a copy that is neither encrypted nor compressed onto a staged copy committed without a
// sync, creating the destination's missing folders first as above: with the platform's
// whole-file copy (the copy's permission bits and times come along), or for owner_only its bytes
// alone into a file made 0600. Failure: "Failed to restore <source>: " + the error, or the
// commit's sentence.
std::expected<void, std::string> copy_plain_file(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination,
                                                 FileAccess access = FileAccess::usual,
                                                 const BeforeCommit& before_commit = {});

// The current copy of one file of the backup as it stands, written at `destination`: the copy
// the record names for `path` (taken by that name when the record does not know it or cannot be
// read), decrypted with `key` and decoded as its names say. Refuses, with nothing written, a
// missing backup folder, a stored name that does not stay inside the folder, one of the backup's
// own record files and a copy that is not there; the reply carries the size written and how the
// copy was stored.
//
// The check by restoring puts its samples back with it. It does not judge the destination: the
// caller passes a place of its own outside the backup folder.
std::expected<SingleFileRestore, std::string> copy_out_latest_file(
    const std::filesystem::path& backup_folder, std::string_view path,
    const std::filesystem::path& destination, const crypto::Key32* key,
    FileAccess access = FileAccess::usual);

}  // namespace tuckvault::restore
