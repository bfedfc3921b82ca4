#include "commands/maintenance.hpp"

#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "runs/claims.hpp"
#include "store/blobs.hpp"
#include "store/gc.hpp"
#include "store/manifest.hpp"
#include "store/old_versions.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"

namespace tuckvault::commands {

namespace {

constexpr std::string_view kPlanStep = "Working out what pruning would remove";
constexpr std::string_view kPruneStep = "Pruning the add-only backup folder";
constexpr std::string_view kReclaimStep = "Removing the old version folder";
constexpr std::string_view kOfferStep = "Looking at the old version folder";
constexpr std::string_view kMeasureStep = "Measuring this backup's history";

const crypto::Key32* key_pointer(const std::optional<crypto::Key32>& key) {
  return key ? &*key : nullptr;
}

// The hashes of copies named by the folder's own files (own) and by the person's (theirs), in
// the record and in the latest point in time (an add-only folder keeps its record there).
struct NamedBlobs {
  std::unordered_set<std::string> own;
  std::unordered_set<std::string> theirs;
  void add(std::string_view path, const std::optional<std::string>& hash) {
    if (hash) (store::is_own_file_path(path) ? own : theirs).insert(*hash);
  }
};

NamedBlobs blobs_named(const std::filesystem::path& folder, const crypto::Key32* key) {
  NamedBlobs named;
  const store::RecordLookup lookup = store::look_up_record(folder, key);
  if (const store::ManifestEntries* entries = store::record_entries(lookup))
    for (const auto& [path, entry] : *entries) named.add(path, entry.blake3);
  const std::vector<std::filesystem::path> points = store::list_snapshot_files(folder);
  if (!points.empty())
    if (auto latest = store::open_snapshot(points.back(), key))
      for (const auto& [path, entry] : latest->files) named.add(path, entry.blob);
  return named;
}

// The canary the ransomware check leaves in the source is backed up with it, and its copy may be
// a blob like any other; it is the program's, not one of the person's kept copies, so its blob
// is taken out of the count (unless one of the person's files has the same bytes). What cannot
// be read leaves the count as measured.
store::StoreSize without_own_files(store::StoreSize size, const std::filesystem::path& folder,
                                   const crypto::Key32* key) {
  const NamedBlobs named = blobs_named(folder, key);
  for (const std::string& hash : named.own) {
    if (named.theirs.contains(hash) || size.blobs == 0) continue;
    auto path = store::blob_path(folder, hash);
    struct stat st;
    if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    --size.blobs;
    size.bytes -= std::min<std::uint64_t>(size.bytes, static_cast<std::uint64_t>(st.st_size));
  }
  return size;
}

}  // namespace

runs::Task<Reply> plan_add_only_prune(const Context& cx, std::string job_id, std::uint64_t keep) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Only a key already held: a plan never asks the credential store. The key lookup reads the
  // key file, so it is part of the step.
  auto step = blocking_step(kPlanStep, [app = cx.app, folder = std::move(*folder), job_id, keep] {
    std::optional<crypto::Key32> key = held_key_for_folder(app, folder);
    return store::plan_prune(folder, job_id, keep, key_pointer(key));
  });
  auto planned = co_await std::move(step);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  co_return reply_json(*planned);
}

runs::Task<Reply> carry_out_add_only_prune(const Context& cx, std::string job_id,
                                           std::uint64_t keep) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto job = find_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // The prune sweeps every blob no remaining moment names, and a backup writing into the folder
  // has blobs out that its moment does not name yet: the prune holds the folder as a deletion
  // does, so it is declined while anything else works there and nothing starts there meanwhile.
  auto claim = runs::claim_folder(cx.app.backup_state(), runs::ClaimKind::Delete, job->id,
                                  job->name, *folder, std::stop_source());
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  std::optional<runs::FolderClaim> held(std::move(*claim));

  auto fetch = key_or_none(cx.app, *folder);
  std::optional<crypto::Key32> key = co_await std::move(fetch);
  auto step = blocking_step(
      kPruneStep, [folder = std::move(*folder), job_id, keep, key = std::move(key)]() mutable {
        store::Pruned pruned = store::carry_out_prune(folder, job_id, keep, key_pointer(key));
        key.reset();
        return pruned;
      });
  auto pruned = co_await std::move(step);
  held.reset();
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  co_return reply_json(*pruned);
}

runs::Task<Reply> reclaim_old_versions(const Context& cx, std::string job_id) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto fetch = key_or_none(cx.app, *folder);
  std::optional<crypto::Key32> key = co_await std::move(fetch);
  auto step =
      blocking_step(kReclaimStep, [folder = std::move(*folder), key = std::move(key)]() mutable {
        auto removed = store::remove_old_versions_folder(folder, key_pointer(key));
        key.reset();
        return removed;
      });
  auto removed = co_await std::move(step);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (!*removed) co_return std::unexpected(removed->error().text());
  co_return reply_json(**removed);
}

runs::Task<Reply> old_versions_offer(const Context& cx, std::string job_id) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Only a key already held, looked up inside the step since it reads the key file.
  auto step = blocking_step(kOfferStep, [app = cx.app, folder = std::move(*folder)] {
    std::optional<crypto::Key32> key = held_key_for_folder(app, folder);
    return store::survey_old_versions(folder, key_pointer(key));
  });
  auto offer = co_await std::move(step);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  co_return reply_json(*offer);
}

runs::Task<Reply> version_store_stats(const Context& cx, std::string job_id) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // Only a key already held, to read a sealed record: measuring never asks the credential store.
  auto step = blocking_step(kMeasureStep, [app = cx.app, folder = std::move(*folder)] {
    std::optional<crypto::Key32> key = held_key_for_folder(app, folder);
    return without_own_files(store::measure(folder), folder, key_pointer(key));
  });
  auto size = co_await std::move(step);
  if (!size) co_return std::unexpected(std::move(size.error()));
  co_return reply_json(*size);
}

}  // namespace tuckvault::commands
