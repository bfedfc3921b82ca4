// The upkeep of a backup folder's history at a person's request: pruning an add-only folder down
// to its newest moments (a plan first, then the prune), the older ".versions" folder left from
// before the history moved into the version store (what removing it would free, and removing
// it), and the size of the version store. Each finds the job's one backup folder and runs the
// version store's work as one step on the blocking pool; what the work finds in the folder comes
// back as the reply's fields.
#pragma once

#include <cstdint>
#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The Plan of keeping the job's newest `keep` moments; changes nothing.
runs::Task<Reply> plan_add_only_prune(const Context& cx, std::string job_id, std::uint64_t keep);

// Plans again and prunes: the Pruned counts.
runs::Task<Reply> carry_out_add_only_prune(const Context& cx, std::string job_id,
                                           std::uint64_t keep);

// Removes the old version folder once every version it held is provably in the store: the
// ReclaimedVersions, or the sentence why it stays.
runs::Task<Reply> reclaim_old_versions(const Context& cx, std::string job_id);

// The ReclaimOffer of the old version folder; changes nothing.
runs::Task<Reply> old_versions_offer(const Context& cx, std::string job_id);

// The StoreSize of the version store; changes nothing.
runs::Task<Reply> version_store_stats(const Context& cx, std::string job_id);

}  // namespace tuckvault::commands
