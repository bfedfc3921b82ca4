// Ops of the check results, the record of past checks ("checks.json"), verification, the check
// by restoring, copying stored files out and the restore run.
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "crypto/secret.hpp"
#include "host.hpp"
#include "restore/check_by_restoring.hpp"
#include "restore/checks.hpp"
#include "restore/copy_out.hpp"
#include "restore/restore_one.hpp"
#include "restore/restore_run.hpp"
#include "restore/verification.hpp"
#include "state/check_results.hpp"
#include "store/manifest.hpp"
#include "store/points.hpp"

namespace {
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
namespace state = tuckvault::state;
namespace tjson = tuckvault::json;
using nlohmann::json;

const json& arg(const json& args, std::string_view key) {
  if (!has_arg(args, key)) throw BadArgs{"argument `" + std::string(key) + "` is missing"};
  return args.at(std::string(key));
}

// A record given as a JSON value, read by its own reader; a refusal is the op's error.
template <class T>
T record_arg(const json& args, std::string_view key) {
  auto v = tjson::read_value<T>(arg(args, key));
  if (!v) throw BadArgs{"argument `" + std::string(key) + "`: " + v.error().message};
  return std::move(*v);
}

template <class T>
Reply compact_or_error(const tjson::Result<T>& v) {
  if (!v) return std::unexpected(v.error().message);
  return tjson::write_compact(*v);
}

Reply done(const std::expected<void, restore::ChecksError>& r) {
  if (!r) return std::unexpected(r.error().text());
  return std::string("null");
}

TUCKVAULT_HOST_OP("serialize_proof", [](const json& args) -> Reply {
  std::string out;
  state::serialize_proof(record_arg<state::Proof>(args, "proof"), out);
  return out;
});

TUCKVAULT_HOST_OP("serialize_verification_result", [](const json& args) -> Reply {
  std::string out;
  state::serialize_verification_result(record_arg<state::VerificationResult>(args, "result"), out);
  return out;
});

TUCKVAULT_HOST_OP("deserialize_proof", [](const json& args) -> Reply {
  return compact_or_error(state::deserialize_proof(arg_string(args, "text")));
});

TUCKVAULT_HOST_OP("deserialize_verification_result", [](const json& args) -> Reply {
  return compact_or_error(state::deserialize_verification_result(arg_string(args, "text")));
});

TUCKVAULT_HOST_OP("parse_checks_file", [](const json& args) -> Reply {
  auto file = restore::parse_checks_file(arg_string(args, "text"));
  if (!file) return std::unexpected(file.error());
  return tjson::write_compact(*file);
});

TUCKVAULT_HOST_OP("serialize_checks_file", [](const json& args) -> Reply {
  auto text = restore::serialize_checks_file(record_arg<restore::ChecksFile>(args, "document"));
  if (!text) return std::unexpected(text.error().text());
  return json_text(*text);
});

// {job_id, started_at, trigger, checksums} or {…, restore}: a new record with a fresh id.
TUCKVAULT_HOST_OP("make_check_record", [](const json& args) -> Reply {
  std::string job = arg_string(args, "job_id");
  std::string started = arg_string(args, "started_at");
  std::string trigger = arg_string(args, "trigger");
  if (has_arg(args, "checksums"))
    return tjson::write_compact(restore::make_check_record(
        job, started, trigger, record_arg<state::VerificationResult>(args, "checksums")));
  return tjson::write_compact(
      restore::make_check_record(job, started, trigger, record_arg<state::Proof>(args, "restore")));
});

TUCKVAULT_HOST_OP("checks_file_path", [](const json&) -> Reply {
  auto path = restore::checks_file_path();
  if (!path) return std::unexpected(path.error().text());
  return json_text(path->string());
});

TUCKVAULT_HOST_OP("load_checks_for_update", [](const json& args) -> Reply {
  auto file = restore::load_checks_for_update(arg_string(args, "path"));
  if (!file) return std::unexpected(file.error().text());
  return tjson::write_compact(*file);
});

TUCKVAULT_HOST_OP("load_checks_for_reading", [](const json& args) -> Reply {
  return tjson::write_compact(restore::load_checks_for_reading(arg_string(args, "path")));
});

TUCKVAULT_HOST_OP("add_check_record", [](const json& args) -> Reply {
  return done(restore::add_check_record(arg_string(args, "path"),
                                        record_arg<restore::CheckRecord>(args, "record")));
});

TUCKVAULT_HOST_OP("forget_job_checks", [](const json& args) -> Reply {
  return done(restore::forget_job_checks(arg_string(args, "path"), arg_string(args, "job_id")));
});

TUCKVAULT_HOST_OP("list_job_checks", [](const json& args) -> Reply {
  const json& limit = arg(args, "limit");
  if (!limit.is_number_unsigned()) throw BadArgs{"argument `limit` must be an unsigned integer"};
  return tjson::write_compact(restore::list_job_checks(
      arg_string(args, "path"), arg_string(args, "job_id"), limit.get<std::size_t>()));
});

TUCKVAULT_HOST_OP("latest_check_per_job", [](const json& args) -> Reply {
  return tjson::write_compact(restore::latest_check_per_job(arg_string(args, "path")));
});

// ---- verification, the check by restoring, copying out ---------------------------------------

std::optional<tuckvault::crypto::Key32> optional_key(const json& args) {
  if (!has_arg(args, "key_hex") || args.at("key_hex").is_null()) return std::nullopt;
  auto key = tuckvault::crypto::Key32::from_hex(arg_string(args, "key_hex"));
  if (!key) throw BadArgs{"argument `key_hex`: " + key.error().text()};
  return std::move(*key);
}

const tuckvault::crypto::Key32* key_or_null(const std::optional<tuckvault::crypto::Key32>& key) {
  return key ? &*key : nullptr;
}

std::uint64_t arg_unsigned(const json& args, std::string_view key) {
  const json& v = arg(args, key);
  if (!v.is_number_unsigned())
    throw BadArgs{"argument `" + std::string(key) + "` must be an unsigned integer"};
  return v.get<std::uint64_t>();
}

bool arg_flag(const json& args, std::string_view key) {
  if (!has_arg(args, key)) return false;
  const json& v = args.at(std::string(key));
  if (!v.is_boolean()) throw BadArgs{"argument `" + std::string(key) + "` must be true or false"};
  return v.get<bool>();
}

// A check's context: its events go out as the host's. `cancel_after` n: the check is stopped
// once it has handed its thread back n times (it does so after each entry or sample), so n
// entries (or samples) are taken up before the work stops. Without it the work is never
// cancelled.
tuckvault::state::OperationContext check_context(const json& args) {
  tuckvault::state::OperationContext ctx;
  ctx.events = [](std::string_view name, std::string_view payload) { emit_event(name, payload); };
  if (!has_arg(args, "cancel_after")) return ctx;
  std::stop_source stop;
  const std::uint64_t limit = arg_unsigned(args, "cancel_after");
  auto yields = std::make_shared<std::uint64_t>(0);
  ctx.cancel = stop.get_token();
  ctx.yield = [stop, limit, yields]() mutable {
    if (++*yields >= limit) stop.request_stop();
  };
  if (limit == 0) stop.request_stop();
  return ctx;
}

Reply result_or_error(const std::expected<state::VerificationResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return tjson::write_compact(*r);
}

// With `pause_after_restore` each sample, once restored, is announced by the event
// "test-host-paused" {scratch, restored} and the host waits for one line on its input before
// it compares and removes the copy, so a test can look at the scratch folder while it exists.
restore::RestoreLatestFile sample_restore(const json& args) {
  if (!arg_flag(args, "pause_after_restore")) return restore::restore_sample_privately;
  return [](const std::filesystem::path& folder, std::string_view job_id, std::string_view path,
            const std::filesystem::path& destination, const tuckvault::crypto::Key32* key) {
    auto done = restore::restore_sample_privately(folder, job_id, path, destination, key);
    emit_event("test-host-paused", json_text({{"scratch", destination.parent_path().string()},
                                              {"restored", destination.string()}}));
    std::string line;
    std::getline(std::cin, line);
    return done;
  };
}

// {entries} → the record's text (".backup-manifest.json" as the backup engine writes it).
TUCKVAULT_HOST_OP("manifest_json", [](const json& args) -> Reply {
  return json_text(tuckvault::store::manifest_json(
      record_arg<tuckvault::store::ManifestEntries>(args, "entries")));
});

// {job_id, backup_folder, key_hex?, cancel_after?}
TUCKVAULT_HOST_OP("verify_backup_folder", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return result_or_error(
      restore::verify_backup_folder(check_context(args), arg_string(args, "job_id"),
                                    arg_string(args, "backup_folder"), key_or_null(key)));
});

// {job_id, backup_folder, share_percent, key_hex?, cancel_after?}
TUCKVAULT_HOST_OP("run_rolling_check", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return result_or_error(restore::run_rolling_check(
      check_context(args), arg_string(args, "job_id"), arg_string(args, "backup_folder"),
      static_cast<std::uint32_t>(arg_unsigned(args, "share_percent")), key_or_null(key)));
});

TUCKVAULT_HOST_OP("run_manual_full_check", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return result_or_error(
      restore::run_manual_full_check(check_context(args), arg_string(args, "job_id"),
                                     arg_string(args, "backup_folder"), key_or_null(key)));
});

TUCKVAULT_HOST_OP("run_scheduled_rolling_check", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return result_or_error(restore::run_scheduled_rolling_check(
      check_context(args), arg_string(args, "job_id"), arg_string(args, "backup_folder"),
      static_cast<std::uint32_t>(arg_unsigned(args, "share_percent")), key_or_null(key)));
});

// {backup_folder, key_hex?} → the rolling check's cursor text.
TUCKVAULT_HOST_OP("read_verify_cursor", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return json_text(
      restore::read_verify_cursor(arg_string(args, "backup_folder"), key_or_null(key)));
});

// {record, seed, size_limit?} → {samples: [{key, covers}], gaps: [{stratum, why}]}.
TUCKVAULT_HOST_OP("pick_check_samples", [](const json& args) -> Reply {
  const std::uint64_t limit =
      has_arg(args, "size_limit") ? arg_unsigned(args, "size_limit") : restore::kCheckSizeLimit;
  return tjson::write_compact(
      restore::pick_check_samples(record_arg<tuckvault::store::ManifestEntries>(args, "record"),
                                  limit, arg_unsigned(args, "seed")));
});

std::optional<std::string> optional_text(const json& args, std::string_view key) {
  if (!has_arg(args, key) || args.at(std::string(key)).is_null()) return std::nullopt;
  return arg_string(args, key);
}

// {backup_folder, source_folder, scratch, seed, job_id?, key_hex?, cancel_after?,
//  pause_after_restore?}: the samples of what the folder holds (record_to_check) tried in
// `scratch`.
TUCKVAULT_HOST_OP("check_samples_by_restoring", [](const json& args) -> Reply {
  auto key = optional_key(args);
  const std::string folder = arg_string(args, "backup_folder");
  const std::string job_id = optional_text(args, "job_id").value_or("");
  const tuckvault::store::ManifestEntries record =
      restore::record_to_check(folder, job_id, key_or_null(key));
  const auto samples =
      restore::pick_check_samples(record, restore::kCheckSizeLimit, arg_unsigned(args, "seed"));
  const auto ctx = check_context(args);
  return tjson::write_compact(restore::check_samples_by_restoring(
      ctx, folder, job_id, arg_string(args, "source_folder"), record, samples, key_or_null(key),
      arg_string(args, "scratch"), ctx.time().steady_now(), sample_restore(args)));
});

// {job_id, backup_folder, source_folder, key_hex?, cancel_after?, pause_after_restore?} → the
// Proof; the check's record is kept in "checks.json".
Reply run_check_by_restoring_op(const json& args) {
  auto key = optional_key(args);
  restore::CheckByRestoring check;
  check.job_id = arg_string(args, "job_id");
  check.backup_folder = arg_string(args, "backup_folder");
  check.source_folder = arg_string(args, "source_folder");
  check.key = key_or_null(key);
  return tjson::write_compact(
      restore::run_check_by_restoring(check_context(args), check, sample_restore(args)));
}

TUCKVAULT_HOST_OP("run_check_by_restoring", run_check_by_restoring_op);

// {source, destination, binding, encrypted, compressed, packing_unnamed?, blake3?, size?,
//  mtime?, key_hex?} → null.
Reply restore_stored_file_op(const json& args) {
  auto key = optional_key(args);
  restore::StoredCopy copy;
  copy.path = arg_string(args, "source");
  copy.form.encrypted = arg_flag(args, "encrypted");
  copy.form.compressed = arg_flag(args, "compressed");
  copy.form.packing_unnamed = arg_flag(args, "packing_unnamed");
  copy.binding = arg_string(args, "binding");
  copy.blake3 = optional_text(args, "blake3");
  if (has_arg(args, "size")) copy.size = arg_unsigned(args, "size");
  restore::CopyOutOptions options;
  if (has_arg(args, "mtime")) options.mtime = arg_unsigned(args, "mtime");
  auto done = restore::restore_stored_file(copy, arg_string(args, "destination"), key_or_null(key),
                                           options);
  if (!done) return std::unexpected(done.error().text);
  return std::string("null");
}

TUCKVAULT_HOST_OP("restore_stored_file", restore_stored_file_op);

restore::RestoreKey restore_key(const std::optional<tuckvault::crypto::Key32>& key,
                                const json& args) {
  return {key_or_null(key), optional_text(args, "key_unavailable").value_or("")};
}

// {backup_folder, path, destination, job_id?, key_hex?, key_unavailable?} → the
// SingleFileRestore.
TUCKVAULT_HOST_OP("copy_out_latest_file", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto done = restore::copy_out_latest_file(
      arg_string(args, "backup_folder"), optional_text(args, "job_id").value_or(""),
      arg_string(args, "path"), arg_string(args, "destination"), restore_key(key, args));
  if (!done) return std::unexpected(done.error());
  return tjson::write_compact(*done);
});

// The point in time a request names by its snapshot file's name, opened as the restore command
// opens it; none when the request names none.
std::expected<std::optional<tuckvault::store::Snapshot>, std::string> point_arg(
    const json& args, const std::string& backup_folder,
    const std::optional<tuckvault::crypto::Key32>& key) {
  auto name = optional_text(args, "snapshot");
  if (!name) return std::nullopt;
  auto path = tuckvault::store::snapshot_path(backup_folder, *name);
  if (!path)
    return std::unexpected(
        "That point in time is not in this backup folder any more. It may have been thinned out "
        "by the history settings since the list was drawn. Nothing was written.");
  auto opened = tuckvault::store::open_snapshot(*path, key_or_null(key));
  if (!opened) return std::unexpected(opened.error().text());
  return std::move(*opened);
}

// {backup_folder, snapshot, path, destination, key_hex?, key_unavailable?} → the
// SingleFileRestore of the file as it was at that point in time.
TUCKVAULT_HOST_OP("restore_file_at_point", [](const json& args) -> Reply {
  auto key = optional_key(args);
  const std::string folder = arg_string(args, "backup_folder");
  auto point = point_arg(args, folder, key);
  if (!point) return std::unexpected(point.error());
  if (!*point) throw BadArgs{"argument `snapshot` is missing"};
  auto done =
      restore::restore_file_at_point(folder, **point, arg_string(args, "path"),
                                     arg_string(args, "destination"), restore_key(key, args));
  if (!done) return std::unexpected(done.error());
  return tjson::write_compact(*done);
});

// ---- the restore run --------------------------------------------------------------------------

std::string_view outcome_word(restore::RestoreOutcome::Kind kind) {
  switch (kind) {
    case restore::RestoreOutcome::Kind::Succeeded:
      return "succeeded";
    case restore::RestoreOutcome::Kind::Cancelled:
      return "cancelled";
    case restore::RestoreOutcome::Kind::CompletedWithErrors:
      break;
  }
  return "completedWithErrors";
}

// {job_id, job_name?, backup_folder, restore_to, exclusion_patterns?, only_under?,
//  conflict_resolution?, key_hex?, key_unavailable?, snapshot?, cancel_after_files?}
Reply run_restore_op(const json& args) {
  auto key = optional_key(args);
  restore::RestoreRequest request;
  request.job_id = arg_string(args, "job_id");
  request.job_name = optional_text(args, "job_name").value_or("");
  request.backup_folder = arg_string(args, "backup_folder");
  request.restore_target = arg_string(args, "restore_to");
  if (has_arg(args, "exclusion_patterns"))
    request.exclusion_patterns = args.at("exclusion_patterns").get<std::vector<std::string>>();
  // As the restore command reads it: only white space means no folder.
  if (auto under = optional_text(args, "only_under");
      under && under->find_first_not_of(" \t\r\n") != std::string::npos)
    request.only_under = *under;
  request.conflict = restore::conflict_mode_from_text(optional_text(args, "conflict_resolution"));
  request.key = restore_key(key, args);
  auto point = point_arg(args, request.backup_folder, key);
  if (!point) return std::unexpected(point.error());

  std::stop_source stop;
  tuckvault::state::OperationContext ctx;
  ctx.events = [](std::string_view name, std::string_view payload) { emit_event(name, payload); };
  ctx.cancel = stop.get_token();
  if (has_arg(args, "cancel_after_files")) {
    // The run yields once after each file's progress event, so the n-th yield comes right after
    // the n-th file decided.
    const std::uint64_t limit = arg_unsigned(args, "cancel_after_files");
    auto yields = std::make_shared<std::uint64_t>(0);
    ctx.yield = [stop, limit, yields]() mutable {
      if (++*yields >= limit) stop.request_stop();
    };
    if (limit == 0) stop.request_stop();
  }

  auto outcome = restore::run_restore(ctx, *point ? &**point : nullptr, request);
  if (!outcome) return std::unexpected(outcome.error().text());
  return json_text({{"kind", outcome_word(outcome->kind)},
                    {"filesRestored", outcome->files_restored},
                    {"filesSkipped", outcome->files_skipped},
                    {"errorsCount", outcome->errors_count}});
}

TUCKVAULT_HOST_OP("run_restore", run_restore_op);

}  // namespace
