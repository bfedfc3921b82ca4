#include "commands/maintenance.hpp"

#include <optional>
#include <stop_token>
#include <utility>

#include "runs/claims.hpp"
#include "store/blobs.hpp"
#include "store/gc.hpp"
#include "store/old_versions.hpp"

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

// The store's size needs neither a key nor any managed state.
runs::Task<Reply> version_store_stats(const Context&, std::string job_id) {
  auto folder = single_folder_destination(job_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto step =
      blocking_step(kMeasureStep, [folder = std::move(*folder)] { return store::measure(folder); });
  auto size = co_await std::move(step);
  if (!size) co_return std::unexpected(std::move(size.error()));
  co_return reply_json(*size);
}

}  // namespace tuckvault::commands
