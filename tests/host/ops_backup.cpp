// Ops of the backup engine. `perform_backup` runs one whole backup of a job given in its settings
// form (its cloud destinations through the host's cloud services, cloud_host.hpp), streaming the
// run's events (the "notification" events of its notices among them) as they are emitted, and
// answers with the run's result or its refusal sentence. One notification policy lives for the
// host's whole run, as it does in the program, so repeated runs show its quieting.
#include <atomic>
#include <stop_token>

#include "backup/estimate.hpp"
#include "backup/run.hpp"
#include "cloud_host.hpp"
#include "crypto/filecrypt.hpp"
#include "host.hpp"
#include "ransomware_host.hpp"
#include "settings/job.hpp"
#include "state/notifications.hpp"
#include "store/store.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using namespace tuckvault::backup;
namespace crypto = tuckvault::crypto;
namespace json_layer = tuckvault::json;
using nlohmann::json;

tuckvault::state::NotificationPolicy& host_policy() {
  static tuckvault::state::NotificationPolicy policy;
  return policy;
}

// The key a run is given: the key fetch's problem, else the held key, else none.
RunKey run_key(std::optional<std::string> problem, std::optional<crypto::Key32> key) {
  if (problem) return KeyProblem{std::move(*problem)};
  if (!key) return std::monostate{};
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

struct PerformBackupArgs {
  tuckvault::settings::BackupJob job;
  bool attended = false;
  std::string backup_type = "manual";
  std::optional<crypto::Key32> key;
  std::optional<std::string> key_problem;
  std::optional<std::string> key_file_note;
  std::optional<std::uint64_t> cancel_after_files;
  using A = PerformBackupArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("job", &A::job).required(),
      json_layer::field("attended", &A::attended),
      json_layer::field("backup_type", &A::backup_type),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
      json_layer::field("key_problem", &A::key_problem),
      json_layer::field("key_file_note", &A::key_file_note),
      json_layer::field("cancel_after_files", &A::cancel_after_files),
  };
};

// `job` is read in its settings form, as the command bridge reads it.
Reply perform_backup_op(PerformBackupArgs a) {
  BackupRun run = backup_run_for_job(
      a.job, a.backup_type, run_key(std::move(a.key_problem), std::move(a.key)), a.attended);
  run.key_file_note = a.key_file_note;
  run.recorded_layout = recorded_layout(run.destination_path);

  std::stop_source stop;
  tuckvault::state::OperationContext ctx;
  RunServices services;
  ctx.events = [](std::string_view event, std::string_view payload) { emit_event(event, payload); };
  ctx.cancel = stop.get_token();
  services.notification_policy = &host_policy();
  services.cloud = tuckvault::cloud::cloud_services(host_cloud_options());
  connect_ransomware_answers(ctx, services);
  if (a.cancel_after_files) {
    // The run yields once after each file it tries to copy (and after a progress event of such
    // a file), so the n-th yield comes right after the n-th attempt in any run below 500 files.
    const std::uint64_t limit = *a.cancel_after_files;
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
  if (result->files_not_backed_up > 0) reply["filesNotBackedUp"] = result->files_not_backed_up;
  if (result->kind == BackupResult::Kind::NothingCopied) reply["text"] = result->text;
  return json_text(reply);
}

TUCKVAULT_HOST_OP("perform_backup", perform_backup_op);

struct EstimateArgs {
  std::string source;
  std::optional<std::string> backup_folder;
  std::vector<std::string> exclusion_patterns;
  std::optional<std::string> key_id;
  bool compression = false;
  std::optional<crypto::Key32> name_key;
  std::optional<crypto::Key32> key;
  using A = EstimateArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("source", &A::source).required(),
      json_layer::field("backup_folder", &A::backup_folder),
      json_layer::field("exclusion_patterns", &A::exclusion_patterns),
      json_layer::field("key_id", &A::key_id),
      json_layer::field("compression", &A::compression),
      json_layer::field<OptionalHexKey>("name_key_hex", &A::name_key),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
  };
};

Reply estimate_backup_op(const EstimateArgs& a) {
  EstimateInputs in;
  in.source = a.source;
  if (a.backup_folder) in.backup_folder = *a.backup_folder;
  in.exclusion_patterns = a.exclusion_patterns;
  in.key_id = a.key_id;
  in.compression = a.compression;
  in.name_key = key_or_null(a.name_key);
  in.key = key_or_null(a.key);
  auto estimate = estimate_backup_work(in);
  if (!estimate) return std::unexpected(estimate.error().text());
  return json_layer::write_compact(*estimate);
}

TUCKVAULT_HOST_OP("estimate_backup", estimate_backup_op);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
