// Ops of the backup folder's housekeeping: thinning an ordinary folder's history with its blob
// sweep, planning and carrying out the prune of an add-only folder, and deleting a job's backup
// files. Paths are text, the key
// travels as 64 hex characters (`key_hex`), `now` is seconds since 1970 (fractions allowed).
#include <chrono>

#include "host.hpp"
#include "restore/deletion.hpp"
#include "store/gc.hpp"
#include "store/retention.hpp"
#include "util/json/record.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
namespace store = tuckvault::store;
namespace crypto = tuckvault::crypto;
namespace tjson = tuckvault::json;

// A missing count of `gfs` (or `gfs` itself) takes its default.
struct ThinArgs {
  std::string destination;
  std::string job_id;
  store::Gfs gfs;
  std::chrono::system_clock::time_point now;
  bool drop_unsealed = false;
  std::optional<crypto::Key32> key;
  using A = ThinArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("destination", &A::destination).required(),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("gfs", &A::gfs),
      tjson::field<Seconds>("now", &A::now).required(),
      tjson::field("drop_unsealed", &A::drop_unsealed),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// → the ThinReport.
TUCKVAULT_HOST_OP("thin_snapshots", [](const ThinArgs& a) -> Reply {
  auto report = store::thin_snapshots(a.destination, a.job_id, a.gfs, a.now, a.drop_unsealed,
                                      /*sweep_always=*/false, key_or_null(a.key));
  return tjson::write_compact(report);
});

struct PruneArgs {
  std::string folder;
  std::string job_id;
  std::uint64_t keep = 0;
  std::optional<crypto::Key32> key;
  using A = PruneArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("folder", &A::folder).required(),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("keep", &A::keep).required(),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// → the Plan as the window receives it.
TUCKVAULT_HOST_OP("plan_prune", [](const PruneArgs& a) -> Reply {
  return store::plan_json(store::plan_prune(a.folder, a.job_id, a.keep, key_or_null(a.key)));
});

// → the Pruned reply.
TUCKVAULT_HOST_OP("carry_out_prune", [](const PruneArgs& a) -> Reply {
  return store::pruned_json(store::carry_out_prune(a.folder, a.job_id, a.keep, key_or_null(a.key)));
});

struct DeleteArgs {
  std::string folder;
  std::optional<crypto::Key32> key;
  static constexpr auto fields =
      std::tuple{tjson::field("folder", &DeleteArgs::folder).required(),
                 tjson::field<OptionalHexKey>("key_hex", &DeleteArgs::key)};
};

// → the DeletionReport as the window receives it.
TUCKVAULT_HOST_OP("delete_backup_files_in_destination", [](const DeleteArgs& a) -> Reply {
  return restore::serialize_deletion_report(
      restore::delete_backup_files_in_destination(a.folder, key_or_null(a.key)));
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
