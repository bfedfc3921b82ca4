// Ops of the check results and of the record of past checks ("checks.json").
#include <string>

#include "host.hpp"
#include "restore/check_results.hpp"
#include "restore/checks.hpp"

namespace {
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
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
  restore::serialize_proof(record_arg<restore::Proof>(args, "proof"), out);
  return out;
});

TUCKVAULT_HOST_OP("serialize_verification_result", [](const json& args) -> Reply {
  std::string out;
  restore::serialize_verification_result(record_arg<restore::VerificationResult>(args, "result"),
                                         out);
  return out;
});

TUCKVAULT_HOST_OP("deserialize_proof", [](const json& args) -> Reply {
  return compact_or_error(restore::deserialize_proof(arg_string(args, "text")));
});

TUCKVAULT_HOST_OP("deserialize_verification_result", [](const json& args) -> Reply {
  return compact_or_error(restore::deserialize_verification_result(arg_string(args, "text")));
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
        job, started, trigger, record_arg<restore::VerificationResult>(args, "checksums")));
  return tjson::write_compact(restore::make_check_record(
      job, started, trigger, record_arg<restore::Proof>(args, "restore")));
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

}  // namespace
