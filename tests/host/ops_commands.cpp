// Ops of restore runs: handing one file back from the backup as it stands or from a point in
// time, with the refusals a user meets.
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "host.hpp"
#include "restore/restore_one.hpp"
#include "util/json/record.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
namespace tjson = tuckvault::json;

// `job_id` names the job whose newest point in time an add-only folder restores from.
struct RestoreLatestFileArgs {
  std::string backup_folder;
  std::string path;
  std::string destination;
  std::string job_id;
  std::optional<tuckvault::crypto::Key32> key;
  std::optional<std::string> key_unavailable;
  using A = RestoreLatestFileArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("path", &A::path).required(),
      tjson::field("destination", &A::destination).required(),
      tjson::field("job_id", &A::job_id),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("key_unavailable", &A::key_unavailable),
  };
};

Reply restore_latest_file_op(const RestoreLatestFileArgs& a) {
  restore::RestoreKey rk;
  rk.key = key_or_null(a.key);
  if (a.key_unavailable) rk.unavailable = *a.key_unavailable;
  auto r = restore::restore_latest_file(a.backup_folder, a.job_id, a.path, a.destination, rk);
  if (!r) return std::unexpected(r.error());
  return tjson::write_compact(*r);
}

TUCKVAULT_HOST_OP("restore_latest_file", restore_latest_file_op);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
