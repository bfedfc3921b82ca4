// Calendar buckets of retention and the two answers about pruning an add-only folder.
//
// A moment is read in the offset it was written with: "the same day" means the same wall-clock
// date where the snapshot was taken, never a date converted to this computer's zone.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/manifest.hpp"
#include "store/snapshots.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

// "%Y-%m-%d" at the moment's own offset.
std::string day_bucket_key(store::LocalTime moment);
// The ISO 8601 week-based year, "-W", the week number as two digits: 30 December 2024 is in
// 2025-W01 and 1 January 2021 in 2020-W53.
std::string iso_week_bucket_key(store::LocalTime moment);
// "%Y-%m" at the moment's own offset.
std::string month_bucket_key(store::LocalTime moment);

// `names` with the key id (`enc`) of every encrypted entry of the record added.
std::unordered_set<std::string> collect_entry_names(const store::ManifestEntries& entries,
                                                    std::unordered_set<std::string> names);

// What pruning an add-only folder down to its newest moments would remove.
struct Plan {
  std::vector<std::string> snapshots;  // file names of the snapshots that would go, oldest first
  std::uint64_t blobs = 0;             // blob files nothing kept names
  std::uint64_t bytes = 0;             // their total size
  bool not_add_only = false;
  bool refused = false;
  bool operator==(const Plan&) const = default;
};

// What a prune removed.
struct Pruned {
  std::uint64_t snapshots_removed = 0;
  std::uint64_t blobs_removed = 0;
  std::uint64_t bytes_freed = 0;
  bool refused = false;
  bool not_add_only = false;
  bool operator==(const Pruned&) const = default;
};

// Compact JSON replies, keys in the order of the structs.
std::string plan_json(const Plan& plan);
std::string pruned_json(const Pruned& pruned);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto fields = std::tuple{
      field("snapshots", &store::Plan::snapshots).required(),
      field("blobs", &store::Plan::blobs).required(),
      field("bytes", &store::Plan::bytes).required(),
      field("notAddOnly", &store::Plan::not_add_only).required(),
      field("refused", &store::Plan::refused).required(),
  };
};

template <>
struct Record<store::Pruned> {
  static constexpr std::string_view name = "Pruned";
  static constexpr auto fields = std::tuple{
      field("snapshotsRemoved", &store::Pruned::snapshots_removed).required(),
      field("blobsRemoved", &store::Pruned::blobs_removed).required(),
      field("bytesFreed", &store::Pruned::bytes_freed).required(),
      field("refused", &store::Pruned::refused).required(),
      field("notAddOnly", &store::Pruned::not_add_only).required(),
  };
};

}  // namespace tuckvault::json
