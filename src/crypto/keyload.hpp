// Finding, reading, saving and forgetting a backup folder's key file.
//
// Losing the key file makes every encrypted file in the folder unreadable, so three copies are
// read, in this order, and every fallback comes with a notice for the user:
//   1. ".tuckvault-key.json" at the top of the backup folder (the drive's copy);
//   2. its last-known-good ".bak" beside it, kept by the state-file loader;
//   3. this computer's copy in the configuration folder's "keys" folder, named after the
//      backup folder's path.
// Loading never writes the drive's key file and never copies this computer's copy back onto
// the drive; only save_key_file writes it. A key file opened from this computer's copy can
// unlock but not be changed (refuse_changes_from_local_copy): a change writes a new key file to
// the drive, and the file that could not be read there might be another backup's key.
//
// Every operation blocks on file access; call it where blocking is allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keyfile.hpp"
#include "crypto/keysessions.hpp"

namespace tuckvault::crypto {

// How a load may touch the disk. Writing: the state-file loader may rewrite ".bak" and keep
// ".corrupt-" copies, and this computer's stale copy is brought up to date. Reading: nothing on
// disk changes (the key-state reply, locking, look-ups, the check before a run, verification).
enum class LoadMode { reading, writing };

struct LoadedKeyFile {
  KeyFile key_file;
  // Why a fallback was used or what is stale, as sentences joined by one space; none when the
  // drive's key file was read and everything agrees.
  std::optional<std::string> notice;
  bool from_local_copy = false;  // the document came from this computer's copy
  bool has_local_copy = false;   // this computer holds a readable copy for this folder
};

// The folder's key file with its fallbacks. Nothing (no optional value) when no key file exists
// anywhere: the folder is not encrypted. An error sentence when none of the copies can be used,
// or when only companions of a lost key file remain.
[[nodiscard]] std::expected<std::optional<LoadedKeyFile>, std::string> load_key_file(
    const std::filesystem::path& folder, LoadMode mode);

// Holds the one lock of a backup folder's key file for as long as it lives. Whatever reads a key
// file in order to write it, or a copy of it, back holds this from the read to the write, so two
// set-ups, or a set-up and a change, never write over each other: without it both could read
// the same file, and the second write would drop the first's way in, or its whole key while
// that key is already held and in use.
class KeyFileLock {
 public:
  explicit KeyFileLock(std::shared_ptr<std::mutex> mutex);

 private:
  std::shared_ptr<std::mutex> mutex_;  // declared first: it outlives the lock on it
  std::unique_lock<std::mutex> lock_;
};

// Waits for and takes the lock of `folder`'s key file. The folder is known by its canonical path
// (links resolved, "." and ".." and a trailing "/" dropped; a missing tail taken as written), so
// every spelling of one folder shares one lock. Blocking.
KeyFileLock lock_key_file(const std::filesystem::path& folder);

// Writes the drive's key file atomically, then its ".bak" with the same text (or, when that
// cannot be written, removes it: a ".bak" a step behind would reopen ways in the change just
// removed), then this computer's copy. A failure to write the drive's file is the error (and
// nothing else is touched); a failure with the ".bak" or this computer's copy is only logged.
[[nodiscard]] std::expected<void, std::string> save_key_file(const std::filesystem::path& folder,
                                                             const KeyFile& key_file);

// The path of this computer's copy: keys_dir / (first 8 bytes of SHA-256 of the folder's path
// text, "\" turned into "/", as 16 hex digits) + ".json". The path is taken as written: another
// spelling of the same folder (a trailing "/", other letter case) has another copy.
std::filesystem::path local_key_copy_path(const std::filesystem::path& folder);

// This computer's copy as a key file, or none on any failure. No fallbacks, no side effects.
std::optional<KeyFile> read_local_key_copy(const std::filesystem::path& copy);

// Writes this computer's copy, unless a copy of another key id is there: that one may be the
// only copy of the key that opens files written under it, so it is left alone. Failures are
// logged, never returned; the answer says whether the copy now holds `text`.
bool write_local_key_copy(const std::filesystem::path& copy, const KeyId& key_id,
                          std::string_view text);

// Settles what interrupted writes left of the folder's key file: its temporaries and those of its
// ".bak", and those of this computer's copy. One that does not decode as a key file is removed;
// one of this folder's key is taken as its file when that is missing or damaged, and removed
// otherwise; one of another key is left alone. A writing-mode load does this first; so does the
// start of the program. Callers hold the folder's key-file lock.
void settle_key_file_temporaries(const std::filesystem::path& folder);

// Where the drive's document came from: the key file itself, or the ".bak" beside it.
enum class DriveCopy { own_file, fallback };

struct LocalCopyRefresh {
  std::optional<std::string> notice;
  bool has_local_copy = false;
};

// Compares this computer's copy with the drive's document and, in writing mode and from the
// drive's own file, brings a stale copy of the same key up to date, or makes a missing one. A
// fallback document is never written over this computer's copy.
LocalCopyRefresh refresh_local_key_copy(const std::filesystem::path& copy, const KeyFile& drive,
                                        LoadMode mode, DriveCopy source);

// This computer's copy through the state-file loader, carrying `notice`; none when it is
// missing, damaged or unreadable.
std::optional<LoadedKeyFile> load_local_key_copy(const std::filesystem::path& copy, LoadMode mode,
                                                 std::string notice);

// The key file, or the refusal when it came from this computer's copy. The notice is dropped.
[[nodiscard]] std::expected<KeyFile, std::string> refuse_changes_from_local_copy(
    LoadedKeyFile loaded);

enum class ForgetOutcome { removed, none_there, could_not_remove };

// Deletes this computer's copy of a deleted backup's key file (not its companions).
ForgetOutcome forget_local_key_copy(const std::filesystem::path& folder);

// The repository key held for the folder's key id, from a reading-mode load; none when the
// folder has no readable key file or its key is not held. It never asks for a secret and never
// reads the credential store.
std::optional<Key32> held_key_for_folder(const std::filesystem::path& folder,
                                         const KeySessions& sessions);

}  // namespace tuckvault::crypto
