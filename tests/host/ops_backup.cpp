// Ops of the backup engine. `perform_backup` runs one whole backup of a job given in its settings
// form, streaming the run's events (the "notification" events of its notices among them) as
// they are emitted, and answers with the run's result or its refusal sentence. One
// notification policy lives for the host's whole run, as it does in the program, so repeated
// runs show its quieting.
#include <atomic>
#include <stop_token>

#include "backup/estimate.hpp"
#include "backup/run.hpp"
#include "crypto/filecrypt.hpp"
#include "host.hpp"
#include "ransomware_host.hpp"
#include "settings/args.hpp"
#include "state/notifications.hpp"
#include "store/store.hpp"

namespace {
using namespace tuckvault::host;
using namespace tuckvault::backup;
namespace crypto = tuckvault::crypto;
namespace json_layer = tuckvault::json;
using nlohmann::json;

tuckvault::state::NotificationPolicy& host_policy() {
  static tuckvault::state::NotificationPolicy policy;
  return policy;
}

bool arg_bool(const json& args, std::string_view name, bool otherwise) {
  if (!has_arg(args, name)) return otherwise;
  if (!args.at(std::string(name)).is_boolean())
    throw BadArgs{"argument `" + std::string(name) + "` must be true or false"};
  return args.at(std::string(name)).get<bool>();
}

std::optional<std::string> optional_string(const json& args, std::string_view name) {
  if (!has_arg(args, name) || args.at(std::string(name)).is_null()) return std::nullopt;
  return arg_string(args, name);
}

RunKey arg_run_key(const json& args) {
  if (auto problem = optional_string(args, "key_problem")) return KeyProblem{*problem};
  auto hex = optional_string(args, "key_hex");
  if (!hex) return std::monostate{};
  auto key = crypto::Key32::from_hex(*hex);
  if (!key) throw BadArgs{"argument `key_hex`: " + key.error().text()};
  HeldKey held{std::move(*key), {}};
  held.id = crypto::derive_key_id(held.key);
  return held;
}

// What the run's caller reads before the run: the folder's recorded layout.
std::optional<bool> recorded_layout(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  auto layout = tuckvault::store::read_store_layout(*folder);
  if (!layout || !*layout) return std::nullopt;
  return **layout == tuckvault::store::StoreLayout::log;
}

std::string_view kind_word(BackupResult::Kind kind) {
  switch (kind) {
    case BackupResult::Kind::Completed:
      return "completed";
    case BackupResult::Kind::CompletedWithErrors:
      return "completedWithErrors";
    case BackupResult::Kind::NothingCopied:
      return "nothingCopied";
    case BackupResult::Kind::Cancelled:
      return "cancelled";
  }
  return "";
}

// {job, attended?, backup_type?, key_hex?, key_problem?, key_file_note?, cancel_after_files?}
Reply perform_backup_op(const json& args) {
  if (!has_arg(args, "job")) throw BadArgs{"argument `job` is missing"};
  auto job = tuckvault::settings::backup_job_from_value(args.at("job"));
  if (!job) throw BadArgs{"argument `job`: " + job.error().message};
  const std::string backup_type =
      has_arg(args, "backup_type") ? arg_string(args, "backup_type") : "manual";
  BackupRun run =
      backup_run_for_job(*job, backup_type, arg_run_key(args), arg_bool(args, "attended", false));
  run.key_file_note = optional_string(args, "key_file_note");
  run.recorded_layout = recorded_layout(run.destination_path);

  std::stop_source stop;
  tuckvault::state::OperationContext ctx;
  RunServices services;
  ctx.events = [](std::string_view event, std::string_view payload) { emit_event(event, payload); };
  ctx.cancel = stop.get_token();
  services.notification_policy = &host_policy();
  connect_ransomware_answers(ctx, services);
  if (has_arg(args, "cancel_after_files")) {
    // The run yields once after each file it tries to copy (and after a progress event of such
    // a file), so the n-th yield comes right after the n-th attempt in any run below 500 files.
    const auto limit = args.at("cancel_after_files").get<std::uint64_t>();
    auto yields = std::make_shared<std::uint64_t>(0);
    ctx.yield = [stop, limit, yields]() mutable {
      if (++*yields >= limit) stop.request_stop();
    };
    if (limit == 0) stop.request_stop();
  }

  auto result = perform_backup(ctx, run, services);
  if (!result) return std::unexpected(result.error());
  json reply = {{"kind", kind_word(result->kind)},
                {"filesCopied", result->files_copied},
                {"filesSkipped", result->files_skipped},
                {"errors", result->errors}};
  if (result->kind == BackupResult::Kind::NothingCopied) reply["text"] = result->text;
  return json_text(reply);
}

TUCKVAULT_HOST_OP("perform_backup", perform_backup_op);

std::optional<crypto::Key32> optional_key(const json& args, std::string_view name) {
  auto hex = optional_string(args, name);
  if (!hex) return std::nullopt;
  auto key = crypto::Key32::from_hex(*hex);
  if (!key) throw BadArgs{"argument `" + std::string(name) + "`: " + key.error().text()};
  return std::move(*key);
}

// {source, backup_folder?, exclusion_patterns?, key_id?, compression?, name_key_hex?, key_hex?}
Reply estimate_backup_op(const json& args) {
  std::vector<std::string> patterns;
  if (has_arg(args, "exclusion_patterns"))
    patterns = args.at("exclusion_patterns").get<std::vector<std::string>>();
  const auto name_key = optional_key(args, "name_key_hex");
  const auto key = optional_key(args, "key_hex");
  EstimateInputs in;
  in.source = arg_string(args, "source");
  if (auto folder = optional_string(args, "backup_folder")) in.backup_folder = *folder;
  in.exclusion_patterns = patterns;
  in.key_id = optional_string(args, "key_id");
  in.compression = arg_bool(args, "compression", false);
  in.name_key = name_key ? &*name_key : nullptr;
  in.key = key ? &*key : nullptr;
  auto estimate = estimate_backup_work(in);
  if (!estimate) return std::unexpected(estimate.error().text());
  return json_layer::write_compact(*estimate);
}

TUCKVAULT_HOST_OP("estimate_backup", estimate_backup_op);

}  // namespace
