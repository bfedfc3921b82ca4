// Copying a stored file out of a backup folder: a copy as it lies on the drive or in the version
// store (plain, zstd-compressed, in the encrypted-file format, or compressed and then encrypted)
// turned back into the user's file at a destination path.
//
//   StoredCopy copy{path, stored_form_of(record_path, entry), binding_of(record_path, entry),
//                   entry.blake3, entry.size};
//   auto decoded = restore_stored_file(copy, destination, key);
//
// Every copy-out writes through a staged copy beside the destination (store/staging.hpp), so the
// destination either keeps what it had or is replaced whole by the finished file, and every
// failure deletes the staged file. The copy is read once: the same reads feed the hash of the
// stored bytes, the decryption and the decoder, and the hash is compared with the recorded one
// before the staged file is put in place, so a copy damaged on the drive never replaces anything.
// Everything streams: one 1 MiB block of an encrypted copy and its plaintext, the read and write
// buffers and the decoder's 32 KiB buffer are all that is held in memory, whatever the size of
// the file.
//
// The sentences returned are the user's: they name the copy or the staged file and end with the
// operating system's or the decoder's own words. All of it blocks on file access and touches no
// shared state; call it where blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "store/manifest.hpp"
#include "store/staging.hpp"
#include "util/posix.hpp"

namespace tuckvault::restore {

// Who may read a file a copy-out writes. A restore writes the user's files with the mode (and
// owner) the record gives them; without one, as any program writes a new file (the mode the
// umask leaves; a plain copy keeps the stored copy's permission bits). A check writes decrypted
// copies into the system's shared temporary folder, so those are kept to their owner (0600) from
// the moment they exist.
enum class FileAccess { usual, owner_only };

// How a recorded copy is stored, as its names tell it.
struct StoredForm {
  bool encrypted = false;   // the copy is in the encrypted-file format
  bool compressed = false;  // the copy, or its plaintext when encrypted, is a zstd stream
  // The copy is a blob under its own hash, a name that says nothing of how it was packed, so
  // whether it is a zstd stream is read from the copy itself against the file's recorded size
  // (see restore_stored_file).
  bool packing_unnamed = false;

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

// One stored copy to turn back into a user's file.
struct StoredCopy {
  std::filesystem::path path;
  StoredForm form;
  std::string binding;                // what an encrypted copy is bound to
  std::optional<std::string> blake3;  // the recorded hash of the copy's bytes as stored
  std::optional<std::uint64_t> size;  // the file's recorded size (needed when packing_unnamed)
};

struct CopyOutOptions {
  FileAccess access = FileAccess::usual;
  // The restored file's modification time in whole seconds since 1970; none: the stored copy's
  // own time.
  std::optional<std::uint64_t> mtime;
  // `mtime` is the record's time of the file the copy was made from: it is given only when the
  // file comes out exactly as long as the copy's recorded `size`. A file of another length is not
  // the one the record describes, and keeps the stored copy's own time.
  bool mtime_if_recorded_size = false;
  // The file's recorded mode and owner, given to it (FileAccess::usual only) once it is complete
  // and before it is put in place. Until then it is its owner's alone, so it is never more open
  // while it is written than it will be.
  std::optional<store::UnixMeta> meta;
  // The caller has made the destination's folder already (a run writing many files into one).
  bool folder_made = false;
  // From this size of the stored copy on, it is read and written on threads of its own while it
  // is decoded: two extra threads cost less than a millisecond, a tiny share of such a copy's time.
  std::uint64_t overlapped_from = std::uint64_t{16} << 20;
};

struct CopyOutError {
  std::string text;
  // The copy was being copied as it lies, neither decrypted nor decoded: `text` is then the
  // system's words alone, which each caller puts into its own sentence.
  bool plain_copy = false;
};

// Writes `copy` at `destination`, decrypted with `key` and decoded as its form says, creating the
// destination's missing folders first ("Failed to create directory: "). Gives whether the copy
// was decoded as a zstd stream.
//
// An encrypted copy needs `key`; without one nothing is read or written. A decryption that fails
// is "Could not restore <source>: " and the encrypted-file format's own sentence, which also
// covers a wrong binding, a cut or altered block and a copy written under another key. A
// compressed-only copy fails with "Failed to read compressed file: ", "Decompression failed: " or
// "Failed to write decompressed file: ". A copy that is anything but a plain file (a pipe, a
// device, a link) is refused unread. A copy whose bytes do not hash to the recorded `blake3` is
// refused after reading. The last step is the commit (without a sync to disk) and its sentence.
//
// A blob whose packing is unnamed is taken as a zstd stream when it opens with a zstd frame and
// is not the file's own bytes: the frame declares the recorded size as its content (the backup
// pledges the size when it compresses), or the copy is not as long as a copy of that size would
// be. So a user's own ".zst" file stored as it was comes back unchanged.
[[nodiscard]] std::expected<bool, CopyOutError> restore_stored_file(
    const StoredCopy& copy, const std::filesystem::path& destination, const crypto::Key32* key,
    const CopyOutOptions& options = {});

// restore_stored_file in two steps, for a caller that writes many copies side by side and puts
// them in place one after another in its own order: prepare_stored_file does everything up to the
// commit (the destination's folders, the staged file written, checked, stamped, and given its
// recorded mode and owner), commit_prepared_copy renames it into place. Dropping a prepared copy
// deletes its staged file and leaves the destination as it was.
//
// A staged file is locked from the moment it exists until it is put in place or deleted, so a
// restore sweeping leftovers beside its own files leaves those of a copy-out still at work alone
// (sweep_abandoned_staged_copies).
class PreparedCopy {
 public:
  PreparedCopy(PreparedCopy&&) noexcept = default;
  PreparedCopy& operator=(PreparedCopy&&) noexcept = default;
  // Whether the copy was decoded as a zstd stream.
  bool decoded() const { return decoded_; }
  // False when the file has a recorded owner that it could not be given (only root may give a
  // file to someone else).
  bool owner_given() const { return owner_given_; }

 private:
  friend std::expected<PreparedCopy, CopyOutError> prepare_stored_file(const StoredCopy&,
                                                                       const std::filesystem::path&,
                                                                       const crypto::Key32*,
                                                                       const CopyOutOptions&);
  friend std::expected<bool, CopyOutError> commit_prepared_copy(PreparedCopy prepared);
  PreparedCopy(store::StagedCopy staged, util::UniqueFd lock, bool decoded, bool owner_given)
      : lock_(std::move(lock)),
        staged_(std::move(staged)),
        decoded_(decoded),
        owner_given_(owner_given) {}

  util::UniqueFd lock_;  // before the staged copy: let go of only once the file is deleted
  store::StagedCopy staged_;
  bool decoded_ = false;
  bool owner_given_ = true;
};

[[nodiscard]] std::expected<PreparedCopy, CopyOutError> prepare_stored_file(
    const StoredCopy& copy, const std::filesystem::path& destination, const crypto::Key32* key,
    const CopyOutOptions& options = {});

// The commit (without a sync to disk, as restore_stored_file's) and its sentence; gives whether
// the copy was decoded.
[[nodiscard]] std::expected<bool, CopyOutError> commit_prepared_copy(PreparedCopy prepared);

// Deletes the staged copies in `folder` that no copy-out is writing any more: those a restore
// that stopped part way (killed, or the computer went down) left beside the files it was putting
// in place. The lock of a staged file goes with the process that held it, so a leftover of a
// restore that ended goes at once, while one that another restore is still writing stays. Where
// the filesystem keeps no locks, a leftover goes once it is as old as the store's own leftovers
// must be before they are swept. Gives how many went.
std::uint64_t sweep_abandoned_staged_copies(const std::filesystem::path& folder,
                                            store::Clock::time_point now);

}  // namespace tuckvault::restore
