#include "commands/sizes.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "backup/estimate.hpp"
#include "crypto/keysessions.hpp"
#include "runs/key_fetch.hpp"
#include "store/manifest.hpp"
#include "store/names.hpp"
#include "store/points.hpp"
#include "store/store.hpp"

namespace tuckvault::commands {

namespace {
namespace fs = std::filesystem;

constexpr std::string_view kAddingUp = "Adding up what this backup holds";
constexpr std::string_view kEstimating = "Working out what this backup would copy";

// Sums a listing of relative paths to entries with a source size and an optional stored size:
// the entries of a record, or the files of a point in time. The program's own files there (the
// canary it leaves in the source is backed up with it) are not the person's, so they are not
// counted, as the point-in-time listing does not list them.
template <class Listing>
BackupSize sum_listing(const Listing& listing) {
  BackupSize size{.record = RecordFound::present};
  for (const auto& [path, entry] : listing) {
    if (store::is_own_file_path(path)) continue;
    ++size.files;
    size.source_bytes += entry.size;
    if (entry.stored_size)
      size.bytes += *entry.stored_size;
    else
      size.bytes_partial = true;
  }
  return size;
}

BackupSize nothing_to_sum(RecordFound why) { return BackupSize{.record = why}; }

BackupSize size_of_record(const fs::path& folder, const crypto::Key32* key) {
  // The sentence a locked or damaged record carries is dropped: the window shows only the word.
  return std::visit(
      [](const auto& found) {
        using T = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<T, store::PlainRecord> ||
                      std::is_same_v<T, store::SealedRecord>)
          return sum_listing(found.entries);
        else if constexpr (std::is_same_v<T, store::MissingRecord>)
          return nothing_to_sum(RecordFound::missing);
        else if constexpr (std::is_same_v<T, store::LockedRecord>)
          return nothing_to_sum(RecordFound::locked);
        else
          return nothing_to_sum(RecordFound::damaged);
      },
      store::look_up_record(folder, key));
}

// An add-only folder keeps no record of its own: what it holds for the job is the job's newest
// point in time. Any other folder, also one whose layout cannot be read, is summed by its record.
BackupSize size_of_backup(const fs::path& folder, std::string_view job_id,
                          const crypto::Key32* key) {
  const auto layout = store::read_store_layout(folder);
  if (layout && *layout && **layout == store::StoreLayout::log) {
    const auto newest = store::latest_snapshot_of_job(folder, job_id, key);
    if (!newest) return nothing_to_sum(RecordFound::missing);
    return sum_listing(newest->files);
  }
  return size_of_record(folder, key);
}

// What estimate_backup_work is handed besides the job: the key a person's fetch gave, if any.
struct EstimateKeys {
  std::optional<crypto::Key32> key;
  std::optional<crypto::Key32> name_key;
  std::optional<std::string> key_id;
};

EstimateKeys estimate_keys(backup::RunKey fetched, bool name_encryption) {
  EstimateKeys keys;
  // No key needed and a refused fetch are the same here: the estimate goes on without a key.
  auto* held = std::get_if<backup::HeldKey>(&fetched);
  if (!held) return keys;
  if (name_encryption) keys.name_key = store::derive_name_key(held->key);
  keys.key_id = crypto::key_id_hex(held->id);
  keys.key = std::move(held->key);
  return keys;
}

Reply estimate_for_job(const settings::BackupJob& job, const EstimateKeys& keys) {
  backup::EstimateInputs in;
  in.source = job.source_path;
  if (job.destination_path) in.backup_folder = *job.destination_path;
  in.exclusion_patterns = job.exclusion_patterns;
  in.key_id = keys.key_id;
  in.compression = job.compression;
  in.name_key = keys.name_key ? &*keys.name_key : nullptr;
  in.key = keys.key ? &*keys.key : nullptr;
  auto estimate = backup::estimate_backup_work(in);
  if (!estimate) return std::unexpected(estimate.error().text());
  return reply_json(*estimate);
}
}  // namespace

runs::Task<Reply> backup_size(const Context& cx, std::string job_id) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto step = blocking_reply(
      kAddingUp,
      [app = cx.app, folder = std::move(*folder), job_id = std::move(job_id)]() -> Reply {
        const std::optional<crypto::Key32> key = held_key_for_folder(app, folder);
        return reply_json(size_of_backup(folder, job_id, key ? &*key : nullptr));
      });
  co_return co_await std::move(step);
}

runs::Task<Reply> estimate_backup(const Context& cx, std::string job_id) {
  auto job = find_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (!job->sources.empty()) co_return std::unexpected(std::string(kSeveralSourcesRefusal));
  // Asked as a person would: the credential store is asked whatever the unattended back-off.
  auto fetch = runs::fetch_backup_key(cx.app, job->encryption_enabled, job->destination_path,
                                      /*attended=*/true);
  runs::FetchedKey fetched = co_await std::move(fetch);
  EstimateKeys keys = estimate_keys(std::move(fetched.key), job->name_encryption);
  auto step =
      blocking_reply(kEstimating, [job = std::move(*job), keys = std::move(keys)]() -> Reply {
        return estimate_for_job(job, keys);
      });
  co_return co_await std::move(step);
}

}  // namespace tuckvault::commands
