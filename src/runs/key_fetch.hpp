// Fetching a job's key for a run or a maintenance command.
//
// An encrypted backup's repository key is found, in this order: the backup folder's key file
// (read on the blocking pool, at most 60 s for a run: a backup drive can stop answering), the keys
// already unlocked while the program runs (KeySessions), then this computer's own secret in the
// OS credential store (at most 20 s: a locked keyring waits for its unlock prompt). Every wait
// is bounded; a step that is given up keeps running on its pool thread, and a credential-store
// read that answers late with the key still puts it into KeySessions for the next run.
//
// Runs nobody is watching (queued runs) leave a silent credential store alone for a while: after
// an unattended time-out they do not ask it for 1,800 s, then 3,600 s, doubling up to 43,200 s,
// until it answers any request. A request a person made always asks, and its time-out neither
// starts nor lengthens that back-off. The back-off is measured on the monotonic clock and is
// never saved.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backup/backup_run.hpp"
#include "crypto/keyload.hpp"
#include "runs/app.hpp"
#include "runs/runtime.hpp"
#include "util/clock.hpp"

namespace tuckvault::runs {

inline constexpr std::chrono::seconds kFirstKeyStoreBackoff{1800};
inline constexpr std::chrono::seconds kLongestKeyStoreBackoff{43200};

// The record of the unattended back-off; absent when the store last answered (or never failed).
class KeyStoreBackoff {
 public:
  struct Refusing {
    std::chrono::steady_clock::time_point until;
    std::chrono::seconds period;
  };
  // True while unattended requests must not ask the store.
  bool refusing_at(std::chrono::steady_clock::time_point now) const;
  void clear();
  std::optional<Refusing> current() const;
  // lengthen_key_store_backoff: 1,800 s when absent, else twice the period, capped at 43,200 s;
  // refusing from now for that long. Gives the new period.
  std::chrono::seconds lengthen(std::chrono::steady_clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::optional<Refusing> record_;
};

// The one record of the process.
KeyStoreBackoff& key_store_backoff();

// label + " did not finish (" + reason + "). Nothing has been changed."
std::string unfinished_task_message(std::string_view label, std::string_view reason);

// Whether an encrypted run has a key file to open: none when encryption is off (nothing is
// read); the loaded key file; or the sentence why there is none. Blocking.
[[nodiscard]] std::expected<std::optional<crypto::LoadedKeyFile>, std::string> key_file_for_encrypted_run(
    bool encryption_enabled, const std::optional<std::string>& backup_folder);

// Holds the key in the handle's KeySessions (replacing one held before); zeroes it when the
// handle has no KeySessions.
void keep_unlocked_key(const AppHandle& app, const crypto::KeyId& key_id, crypto::Key32 key);

// What one read of this computer's key gave.
struct KeyFound {
  crypto::Key32 key;
};
struct NoKeyStored {};
struct StoreError {
  std::string text;
};
struct NoAnswer {};
using MachineKeyRead = std::variant<KeyFound, NoKeyStored, StoreError, NoAnswer>;

// What a run hands the engine: the key (none when the job does not encrypt, held, or the
// sentence why it could not be had) and the key file's notice about a fallback copy used.
struct FetchedKey {
  backup::RunKey key;
  std::optional<std::string> key_file_notice;
};

// The sentences of a refused fetch.
std::string key_file_timed_out_sentence(std::chrono::seconds waited);
std::string store_silent_for_run_sentence(std::chrono::seconds waited);
std::string store_silent_for_command_sentence(std::chrono::seconds waited);
inline constexpr std::string_view kNoMachineKeyForRun =
    "This backup is encrypted and this computer does not have its key, so nothing was copied. "
    "Open the backup's settings and unlock it with its passphrase or recovery key. To let "
    "backups run on their own, switch on \"keep this backup unlocked on this computer\" while "
    "you are there.";
inline constexpr std::string_view kNoMachineKeyForCommand =
    "This backup is encrypted and this computer does not have its key. Open the backup's "
    "settings, unlock it with its passphrase or recovery key, and start the restore again.";
inline constexpr std::string_view kNoKeyFileForCommand =
    "This backup folder has no TuckVault encryption key file, so there is nothing here that can "
    "open an encrypted file in it. If the key file was deleted from the drive, put it back from "
    "a copy, or run this restore on the computer the backup's encryption was set up on.";

// One read of this computer's key, bounded by the handle's credential-store wait, with the
// back-off for unattended requests. A read that times out goes on in a task of its own that
// keeps a late key.
Task<MachineKeyRead> read_machine_key(AppHandle app, crypto::KeyFile key_file, bool attended);

// The key for a backup run. Reads only the job's encryption switch and backup folder.
Task<FetchedKey> fetch_backup_key(AppHandle app, bool encryption_enabled,
                                  std::optional<std::string> backup_folder, bool attended);

// The key for a maintenance command on an encrypted backup folder: always attended, and the
// key file is waited for without a time-out.
Task<std::expected<crypto::Key32, std::string>> fetch_key_for_command(AppHandle app,
                                                                      std::string backup_folder);

}  // namespace tuckvault::runs
