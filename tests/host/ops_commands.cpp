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
  auto r = restore::restore_latest_file(arg_string(args, "backup_folder"), arg_string(args, "path"),
                                        arg_string(args, "destination"), rk);
  if (!r) return std::unexpected(r.error());
  return tuckvault::json::write_compact(*r);
}

// {backup_folder, path, destination, key_hex?, key_unavailable?}
TUCKVAULT_HOST_OP("restore_latest_file", restore_latest_file_op);

}  // namespace
