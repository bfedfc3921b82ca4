// Ops of restore runs: handing one file back from the backup as it stands or from a point in
// time, with the refusals a user meets.
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "host.hpp"
#include "restore/restore_one.hpp"
#include "util/json/record.hpp"

namespace {
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
using nlohmann::json;

std::optional<tuckvault::crypto::Key32> optional_key(const json& args) {
  if (!has_arg(args, "key_hex") || args.at("key_hex").is_null()) return std::nullopt;
  auto key = tuckvault::crypto::Key32::from_hex(arg_string(args, "key_hex"));
  if (!key) throw BadArgs{"argument `key_hex`: " + key.error().text()};
  return std::move(*key);
}

Reply restore_latest_file_op(const json& args) {
  auto key = optional_key(args);
  restore::RestoreKey rk;
  rk.key = key ? &*key : nullptr;
  if (has_arg(args, "key_unavailable")) rk.unavailable = arg_string(args, "key_unavailable");
  const std::string job_id = has_arg(args, "job_id") ? arg_string(args, "job_id") : "";
  auto r =
      restore::restore_latest_file(arg_string(args, "backup_folder"), job_id,
                                   arg_string(args, "path"), arg_string(args, "destination"), rk);
  if (!r) return std::unexpected(r.error());
  return tuckvault::json::write_compact(*r);
}

// {backup_folder, path, destination, job_id?, key_hex?, key_unavailable?}; `job_id` names the
// job whose newest point in time an add-only folder restores from.
TUCKVAULT_HOST_OP("restore_latest_file", restore_latest_file_op);

}  // namespace
