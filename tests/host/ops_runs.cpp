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
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
namespace store = tuckvault::store;
namespace crypto = tuckvault::crypto;
namespace json_layer = tuckvault::json;
using nlohmann::json;

std::optional<crypto::Key32> optional_key(const json& args) {
  if (!has_arg(args, "key_hex") || args.at("key_hex").is_null()) return std::nullopt;
  auto key = crypto::Key32::from_hex(arg_string(args, "key_hex"));
  if (!key) throw BadArgs{"argument `key_hex`: " + key.error().text()};
  return std::move(*key);
}

std::uint64_t arg_keep(const json& args) {
  if (!has_arg(args, "keep") || !args.at("keep").is_number_unsigned())
    throw BadArgs{"argument `keep` must be a whole number of at least 0"};
  return args.at("keep").get<std::uint64_t>();
}

// {destination, job_id, gfs: {keep_last, keep_daily, keep_weekly, keep_monthly}, now,
//  drop_unsealed?, key_hex?} → the ThinReport.
TUCKVAULT_HOST_OP("thin_snapshots", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto gfs = json_layer::read_value<store::Gfs>(args.value("gfs", json::object()));
  if (!gfs) return std::unexpected("argument `gfs`: " + gfs.error().text());
  if (!has_arg(args, "now") || !args.at("now").is_number())
    throw BadArgs{"argument `now` must be a number"};
  auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(args.at("now").get<double>())));
  auto report =
      store::thin_snapshots(arg_string(args, "destination"), arg_string(args, "job_id"), *gfs, now,
                            args.value("drop_unsealed", false), key ? &*key : nullptr);
  return json_layer::write_compact(report);
});

// {folder, job_id, keep, key_hex?} → the Plan as the window receives it.
TUCKVAULT_HOST_OP("plan_prune", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return store::plan_json(store::plan_prune(arg_string(args, "folder"), arg_string(args, "job_id"),
                                            arg_keep(args), key ? &*key : nullptr));
});

// {folder, job_id, keep, key_hex?} → the Pruned reply.
TUCKVAULT_HOST_OP("carry_out_prune", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return store::pruned_json(store::carry_out_prune(arg_string(args, "folder"),
                                                   arg_string(args, "job_id"), arg_keep(args),
                                                   key ? &*key : nullptr));
});

// {folder, key_hex?} → the DeletionReport as the window receives it.
TUCKVAULT_HOST_OP("delete_backup_files_in_destination", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return restore::serialize_deletion_report(restore::delete_backup_files_in_destination(
      arg_string(args, "folder"), key ? &*key : nullptr));
});

}  // namespace
