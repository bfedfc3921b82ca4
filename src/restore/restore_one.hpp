// Handing one file back to a place the user chose, from the backup as it stands or from one
// point in time. Blocking; writes only the one destination (and its missing folders), through a
// staged copy, so a failure leaves whatever was at the destination as it was. Nothing outside
// the backup folder is ever read: a stored name that leaves it, or a link planted inside it on
// the way to the copy or at the copy itself, is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "restore/copy_out.hpp"
#include "restore/restore_records.hpp"
#include "store/snapshots.hpp"

namespace tuckvault::restore {

// The repository key held for a backup, or the sentence saying why there is none. Borrowed: the
// key stays owned (and wiped) by whoever holds it.
struct RestoreKey {
  const crypto::Key32* key = nullptr;
  std::string unavailable;  // why there is no key; used only when `key` is null
};

// "This backup holds N encrypted file(s), and TuckVault could not get the key that opens
// it/them. ..." followed by the key's own sentence.
std::string no_key_for_encrypted_text(std::uint64_t count, const RestoreKey& key);

// The file as the backup holds it now. In an ordinary folder that is the copy the record points
// to, or the copy under the name given when the record does not know it; in an add-only folder,
// which keeps no record file, it is the file as `job_id`'s newest point in time names it, restored
// as restore_file_at_point restores it (its blob, with its recorded time).
[[nodiscard]] std::expected<SingleFileRestore, std::string> restore_latest_file(
    const std::filesystem::path& backup_folder, std::string_view job_id, std::string_view path,
    const std::filesystem::path& destination, const RestoreKey& key);

[[nodiscard]] std::expected<SingleFileRestore, std::string> restore_file_at_point(
    const std::filesystem::path& backup_folder, const store::Snapshot& snapshot,
    std::string_view path, const std::filesystem::path& destination, const RestoreKey& key);

// restore_latest_file without its judgement of the destination, for a caller that writes into a
// place of its own outside the backup folder: the check by restoring puts its samples back with
// it, owner-only.
[[nodiscard]] std::expected<SingleFileRestore, std::string> copy_out_latest_file(
    const std::filesystem::path& backup_folder, std::string_view job_id, std::string_view path,
    const std::filesystem::path& destination, const RestoreKey& key,
    FileAccess access = FileAccess::usual);

}  // namespace tuckvault::restore
