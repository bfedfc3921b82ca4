// Housekeeping of the version store: thinning an ordinary folder's history after a run, and
// pruning an add-only folder by hand. Both remove snapshot files and then sweep the blobs that no
// remaining snapshot and no imported version names. Neither ever sweeps on a partial reading: a
// snapshot that cannot be read may name any blob, so removing blobs then is how data gets lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "store/retention.hpp"
#include "store/staging.hpp"
#include "util/json/record.hpp"

namespace tuckvault::store {

// The job's retention counts; a count of 0 makes its rule keep nothing by itself.
struct Gfs {
  std::uint32_t keep_last = 10;
  std::uint32_t keep_daily = 7;
  std::uint32_t keep_weekly = 4;
  std::uint32_t keep_monthly = 6;
};

struct ThinReport {
  // Blobs the kept history or the imported versions need that are not on the drive, ascending;
  // present only when the sweep ran.
  std::optional<std::vector<std::string>> missing_versions;
  std::uint64_t snapshots_removed = 0;
  // Of those, with `drop_unsealed`, the ones of runs that did not encrypt (for the run's own
  // word; not in the record).
  std::uint64_t unsealed_removed = 0;
  std::uint64_t blobs_removed = 0;
  std::uint64_t blobs_left = 0;  // unnamed blobs younger than a day or with unreadable times
  bool refused = false;          // a reading was incomplete, so removal or the sweep stopped
  bool add_only = false;         // an add-only folder is never thinned
  bool operator==(const ThinReport&) const = default;
};

// Keeps the job's snapshots that the keep rules select, removes its others, then sweeps blobs
// named by nothing kept and at least a day old at `now`. Never fails; problems are logged and
// end in the report. `drop_unsealed` also removes the job's unsealed snapshots, and sweeps the
// unnamed blobs in the clear whatever their age; `sweep_always` sweeps even when no snapshot
// went (the caller removed another record that named blobs); `key` opens sealed snapshots and
// the sealed record of imported versions.
ThinReport thin_snapshots(const std::filesystem::path& destination, std::string_view job_id,
                          const Gfs& gfs, store::Clock::time_point now, bool drop_unsealed,
                          bool sweep_always, const crypto::Key32* key);

// The dry run of a prune down to the job's newest `keep` moments; changes and logs nothing.
Plan plan_prune(const std::filesystem::path& folder, std::string_view job_id, std::uint64_t keep,
                const crypto::Key32* key);
// Plans again with the same arguments and carries that plan out, so what goes is what a plan
// made now would remove, never a stale plan the window showed earlier.
Pruned carry_out_prune(const std::filesystem::path& folder, std::string_view job_id,
                       std::uint64_t keep, const crypto::Key32* key);

}  // namespace tuckvault::store

namespace tuckvault::json {

template <>
struct Record<store::Gfs> {
  static constexpr std::string_view name = "Gfs";
  static constexpr auto fields = std::tuple{
      field("keep_last", &store::Gfs::keep_last),
      field("keep_daily", &store::Gfs::keep_daily),
      field("keep_weekly", &store::Gfs::keep_weekly),
      field("keep_monthly", &store::Gfs::keep_monthly),
  };
};

template <>
struct Record<store::ThinReport> {
  static constexpr std::string_view name = "ThinReport";
  static constexpr auto fields = std::tuple{
      field("missing_versions", &store::ThinReport::missing_versions),
      field("snapshots_removed", &store::ThinReport::snapshots_removed).required(),
      field("blobs_removed", &store::ThinReport::blobs_removed).required(),
      field("blobs_left", &store::ThinReport::blobs_left).required(),
      field("refused", &store::ThinReport::refused).required(),
      field("add_only", &store::ThinReport::add_only).required(),
  };
};

}  // namespace tuckvault::json
