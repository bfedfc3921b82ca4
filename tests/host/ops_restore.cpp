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
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace restore = tuckvault::restore;
namespace state = tuckvault::state;
namespace tjson = tuckvault::json;
using nlohmann::json;
using tuckvault::crypto::Key32;

// Answers for the two deserialize ops. A failed read becomes the op's error, with only the
// reader's message, and a value that was read is written out again as compact JSON, so a test sees
// what the reader made of the text and not the text it sent.
template <class T>
Reply compact_or_error(const tjson::Result<T>& v) {
  if (!v) return std::unexpected(v.error().message);
  return tjson::write_compact(*v);
}

// For calls that have nothing to give back but success or failure. Success is the four characters
// null, a JSON value of its own, so the reply stays parseable where an empty string would not be.
Reply done(const std::expected<void, restore::ChecksError>& r) {
  if (!r) return std::unexpected(r.error().text());
  return std::string("null");
}

// Records travel as JSON values in their camelCase forms, read by their own tables.
struct ProofArgs {
  state::Proof proof;
  static constexpr auto fields = std::tuple{tjson::field("proof", &ProofArgs::proof).required()};
};

// The serializer writes into a string handed to it, so `out` starts empty and the reply is exactly
// what it wrote. The text goes out as it is, without json_text around it, so the caller gets the
// proof as a JSON value and not as a quoted string.
TUCKVAULT_HOST_OP("serialize_proof", [](const ProofArgs& a) -> Reply {
  std::string out;
  state::serialize_proof(a.proof, out);
  return out;
});

struct ResultArgs {
  state::VerificationResult result;
  static constexpr auto fields = std::tuple{tjson::field("result", &ResultArgs::result).required()};
};

// Works as serialize_proof does: the serializer's own text is the reply, not a second rendering by
// write_compact.
TUCKVAULT_HOST_OP("serialize_verification_result", [](const ResultArgs& a) -> Reply {
  std::string out;
  state::serialize_verification_result(a.result, out);
  return out;
});

// The text is an ordinary JSON string in the request and is parsed only inside the op. It may
// therefore hold broken JSON: the request itself is still well formed, and the complaint comes
// from the reader under test.
struct TextArgs {
  std::string text;
  static constexpr auto fields = std::tuple{tjson::field("text", &TextArgs::text).required()};
};

TUCKVAULT_HOST_OP("deserialize_proof", [](const TextArgs& a) -> Reply {
  return compact_or_error(state::deserialize_proof(a.text));
});

TUCKVAULT_HOST_OP("deserialize_verification_result", [](const TextArgs& a) -> Reply {
  return compact_or_error(state::deserialize_verification_result(a.text));
});

TUCKVAULT_HOST_OP("parse_checks_file", [](const TextArgs& a) -> Reply {
  auto file = restore::parse_checks_file(a.text);
  // This parser's error is already a string, so it is passed on whole, without the text() or
  // message that the neighbouring ops need.
  if (!file) return std::unexpected(file.error());
  return tjson::write_compact(*file);
});

struct ChecksDocumentArgs {
  restore::ChecksFile document;
  static constexpr auto fields =
      std::tuple{tjson::field("document", &ChecksDocumentArgs::document).required()};
};

TUCKVAULT_HOST_OP("serialize_checks_file", [](const ChecksDocumentArgs& a) -> Reply {
  auto text = restore::serialize_checks_file(a.document);
  if (!text) return std::unexpected(text.error().text());
  // The file's text is wrapped as a JSON string here, unlike the bare reply of serialize_proof. A
  // test decodes the reply once to get the text, with its white space and line breaks intact.
  return json_text(*text);
});

// One of `checksums` (a VerificationResult) and `restore` (a Proof); `checksums` wins.
struct MakeCheckArgs {
  std::string job_id;
  std::string started_at;
  std::string trigger;
  // Neither of these two is marked required in the table, because a request needs just one of
  // them. The op looks for them itself and reports when both are absent.
  std::optional<state::VerificationResult> checksums;
  std::optional<state::Proof> restore;
  using A = MakeCheckArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("started_at", &A::started_at).required(),
      tjson::field("trigger", &A::trigger).required(),
      tjson::field("checksums", &A::checksums),
      tjson::field("restore", &A::restore),
  };
};

// → a new record with a fresh id.
TUCKVAULT_HOST_OP("make_check_record", [](const MakeCheckArgs& a) -> Reply {
  // The kind of check is chosen by the type of the last argument, which selects the overload of
  // make_check_record. As this branch comes first, a request with both fields gives a checksums
  // record and `restore` is not looked at.
  if (a.checksums)
    return tjson::write_compact(
        restore::make_check_record(a.job_id, a.started_at, a.trigger, *a.checksums));
  // Reached when `checksums` is absent, so without `restore` there is nothing to make a record
  // from. The test must come before the dereference below; the message names `restore` although
  // either field would have done.
  if (!a.restore) return std::unexpected("argument `restore` of op `make_check_record` is missing");
  return tjson::write_compact(
      restore::make_check_record(a.job_id, a.started_at, a.trigger, *a.restore));
});

TUCKVAULT_HOST_OP("checks_file_path", [](const NoArgs&) -> Reply {
  auto path = restore::checks_file_path();
  if (!path) return std::unexpected(path.error().text());
  return json_text(path->string());
});

struct ChecksPathArgs {
  std::string path;
  static constexpr auto fields = std::tuple{tjson::field("path", &ChecksPathArgs::path).required()};
};

// This loader can fail, and its error becomes the op's error. load_checks_for_reading has no error
// to return, so a test that wants to see a load fail has to use this op.
TUCKVAULT_HOST_OP("load_checks_for_update", [](const ChecksPathArgs& a) -> Reply {
  auto file = restore::load_checks_for_update(a.path);
  if (!file) return std::unexpected(file.error().text());
  return tjson::write_compact(*file);
});

// There is no failure branch because the call returns a file in every case. Whatever it makes of a
// path it cannot use shows only in the contents of the answer.
TUCKVAULT_HOST_OP("load_checks_for_reading", [](const ChecksPathArgs& a) -> Reply {
  return tjson::write_compact(restore::load_checks_for_reading(a.path));
});

struct AddCheckArgs {
  std::string path;
  // The record arrives complete, its id included; this op does not make one. A test can pass on
  // the answer of make_check_record.
  restore::CheckRecord record;
  static constexpr auto fields =
      std::tuple{tjson::field("path", &AddCheckArgs::path).required(),
                 tjson::field("record", &AddCheckArgs::record).required()};
};

TUCKVAULT_HOST_OP("add_check_record", [](const AddCheckArgs& a) -> Reply {
  return done(restore::add_check_record(a.path, a.record));
});

struct JobChecksArgs {
  std::string path;
  std::string job_id;
  static constexpr auto fields =
      std::tuple{tjson::field("path", &JobChecksArgs::path).required(),
                 tjson::field("job_id", &JobChecksArgs::job_id).required()};
};

TUCKVAULT_HOST_OP("forget_job_checks", [](const JobChecksArgs& a) -> Reply {
  return done(restore::forget_job_checks(a.path, a.job_id));
});

struct ListChecksArgs {
  std::string path;
  std::string job_id;
  // The 0 is only a starting value. The field is required, so a request without a limit is refused
  // and does not turn into a listing with limit 0.
  std::size_t limit = 0;
  using A = ListChecksArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("path", &A::path).required(),
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("limit", &A::limit).required(),
  };
};

TUCKVAULT_HOST_OP("list_job_checks", [](const ListChecksArgs& a) -> Reply {
  return tjson::write_compact(restore::list_job_checks(a.path, a.job_id, a.limit));
});

TUCKVAULT_HOST_OP("latest_check_per_job", [](const ChecksPathArgs& a) -> Reply {
  return tjson::write_compact(restore::latest_check_per_job(a.path));
});

// ---- verification, the check by restoring, copying out ---------------------------------------

// A check's context: its events go out as the host's. `cancel_after` n: the check is stopped
// once it has handed its thread back n times (it does so after each entry or sample), so n
// entries (or samples) are taken up before the work stops. Without it the work is never
// cancelled.
tuckvault::state::OperationContext check_context(const std::optional<std::uint64_t>& cancel_after) {
  tuckvault::state::OperationContext ctx;
  ctx.events = [](std::string_view name, std::string_view payload) { emit_event(name, payload); };
  // Without a count the context's `cancel` and `yield` stay as OperationContext made them; only
  // the events are redirected.
  if (!cancel_after) return ctx;
  std::stop_source stop;
  const std::uint64_t limit = *cancel_after;
  // The count lives behind a shared pointer so that copies of the callback go on counting
  // together. Held by value, each copy of the context would start its own count and the stop could
  // come too late.
  auto yields = std::make_shared<std::uint64_t>(0);
  ctx.cancel = stop.get_token();
  // The callback takes its own copy of `stop`, which shares its stop state with the local one.
  // That keeps the token in `ctx` able to be triggered after this function has returned and the
  // local source is gone.
  ctx.yield = [stop, limit, yields]() mutable {
    // With a limit of 2 the first yield makes the count 1 and nothing happens, and the second
    // makes it 2 and asks for the stop. Later yields ask again, which changes nothing.
    if (++*yields >= limit) stop.request_stop();
  };
  // Zero needs its own step: the callback counts before it compares, so by itself it could stop
  // the work only at the first yield, after one entry or sample. Here the token is already stopped
  // when the check receives it.
  if (limit == 0) stop.request_stop();
  return ctx;
}

// Shared by the four verification ops. The error side is for a check that gave no result at all;
// what a completed call found is inside the VerificationResult and counts as a normal answer.
Reply result_or_error(const std::expected<state::VerificationResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return tjson::write_compact(*r);
}

// With `pause_after_restore` each sample, once restored, is announced by the event
// "test-host-paused" {scratch, restored} and the host waits for one line on its input before
// it compares and removes the copy, so a test can look at the scratch folder while it exists.
restore::RestoreLatestFile sample_restore(bool pause_after_restore) {
  // Without the pause the core's own function is handed over directly, so an ordinary check runs
  // with no wrapper of the host in between.
  if (!pause_after_restore) return restore::restore_sample_privately;
  return [](const std::filesystem::path& folder, std::string_view job_id, std::string_view path,
            const std::filesystem::path& destination, const Key32* key) {
    // `done` is kept and returned unchanged after the pause, so the wrapper delays the check
    // without altering its result. It is not looked at before the event, so a test must answer
    // with one line for each sample tried, whatever became of it.
    auto done = restore::restore_sample_privately(folder, job_id, path, destination, key);
    // `scratch` is the direct parent folder of the restored copy, taken from the destination the
    // check chose. The event has to go out before the wait below, since it is what tells the test
    // that it may look and then reply.
    emit_event("test-host-paused", json_text({{"scratch", destination.parent_path().string()},
                                              {"restored", destination.string()}}));
    // The line's content is ignored; only its arrival matters. If the input has been closed,
    // getline returns at once and the check goes on instead of hanging.
    std::string line;
    std::getline(std::cin, line);
    return done;
  };
}

struct EntriesArgs {
  tuckvault::store::ManifestEntries entries;
  static constexpr auto fields =
      std::tuple{tjson::field("entries", &EntriesArgs::entries).required()};
};

// → the record's text (".backup-manifest.json" as the backup engine writes it).
TUCKVAULT_HOST_OP("manifest_json", [](const EntriesArgs& a) -> Reply {
  // The record's text travels as a JSON string, so the test can compare it character by character
  // or write it to a file after decoding it once.
  return json_text(tuckvault::store::manifest_json(a.entries));
});

// One request form for both verify_backup_folder and run_manual_full_check, so a test can send the
// same arguments to either entry point and compare the answers.
struct VerifyArgs {
  std::string job_id;
  std::string backup_folder;
  std::optional<Key32> key;
  std::optional<std::uint64_t> cancel_after;
  using A = VerifyArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("cancel_after", &A::cancel_after),
  };
};

// The rolling checks walk `share_percent` of the folder each time.
struct RollingArgs {
  std::string job_id;
  std::string backup_folder;
  // The host applies no range of its own: 0 or 101 is passed on as sent, so a test sees how the
  // core treats it. The field is required, so the 0 here never stands in for a missing share.
  std::uint32_t share_percent = 0;
  std::optional<Key32> key;
  // For a rolling check this counts the entries taken up in this one call, since check_context
  // starts a new count each time. It does not add up over several calls.
  std::optional<std::uint64_t> cancel_after;
  using A = RollingArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("share_percent", &A::share_percent).required(),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("cancel_after", &A::cancel_after),
  };
};

TUCKVAULT_HOST_OP("verify_backup_folder", [](const VerifyArgs& a) -> Reply {
  return result_or_error(restore::verify_backup_folder(check_context(a.cancel_after), a.job_id,
                                                       a.backup_folder, key_or_null(a.key)));
});

TUCKVAULT_HOST_OP("run_rolling_check", [](const RollingArgs& a) -> Reply {
  return result_or_error(restore::run_rolling_check(check_context(a.cancel_after), a.job_id,
                                                    a.backup_folder, a.share_percent,
                                                    key_or_null(a.key)));
});

TUCKVAULT_HOST_OP("run_manual_full_check", [](const VerifyArgs& a) -> Reply {
  return result_or_error(restore::run_manual_full_check(check_context(a.cancel_after), a.job_id,
                                                        a.backup_folder, key_or_null(a.key)));
});

// Takes the same request as run_rolling_check but enters through the scheduled call, so the two
// can be driven with equal arguments and their effects compared.
TUCKVAULT_HOST_OP("run_scheduled_rolling_check", [](const RollingArgs& a) -> Reply {
  return result_or_error(restore::run_scheduled_rolling_check(
      check_context(a.cancel_after), a.job_id, a.backup_folder, a.share_percent,
      key_or_null(a.key)));
});

struct CursorArgs {
  std::string backup_folder;
  std::optional<Key32> key;
  static constexpr auto fields =
      std::tuple{tjson::field("backup_folder", &CursorArgs::backup_folder).required(),
                 tjson::field<OptionalHexKey>("key_hex", &CursorArgs::key)};
};

// → the rolling check's cursor text.
TUCKVAULT_HOST_OP("read_verify_cursor", [](const CursorArgs& a) -> Reply {
  // Sent between two rolling checks, this shows the cursor the next one finds. The call has no
  // error to report, so the answer is a JSON string in every case.
  return json_text(restore::read_verify_cursor(a.backup_folder, key_or_null(a.key)));
});

struct PickSamplesArgs {
  tuckvault::store::ManifestEntries record;
  // Required, so the choice of samples is in the test's hands and the host never picks a seed
  // silently.
  std::uint64_t seed = 0;
  // When left out, this is the same limit that check_samples_by_restoring uses. With an equal
  // record and seed, both ops then call the picker with equal arguments.
  std::uint64_t size_limit = restore::kCheckSizeLimit;
  using A = PickSamplesArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("record", &A::record).required(),
      tjson::field("seed", &A::seed).required(),
      tjson::field("size_limit", &A::size_limit),
  };
};

// → {samples: [{key, covers}], gaps: [{stratum, why}]}.
TUCKVAULT_HOST_OP("pick_check_samples", [](const PickSamplesArgs& a) -> Reply {
  return tjson::write_compact(restore::pick_check_samples(a.record, a.size_limit, a.seed));
});

// Drives the sample stage alone. Unlike run_check_by_restoring, the request itself names the
// scratch folder and the seed, so a test knows beforehand where the copies appear.
struct SamplesByRestoringArgs {
  std::string backup_folder;
  std::string source_folder;
  std::string scratch;
  std::uint64_t seed = 0;
  std::optional<std::string> job_id;
  std::optional<Key32> key;
  std::optional<std::uint64_t> cancel_after;
  bool pause_after_restore = false;
  using A = SamplesByRestoringArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("source_folder", &A::source_folder).required(),
      tjson::field("scratch", &A::scratch).required(),
      tjson::field("seed", &A::seed).required(),
      tjson::field("job_id", &A::job_id),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("cancel_after", &A::cancel_after),
      tjson::field("pause_after_restore", &A::pause_after_restore),
  };
};

// The samples of what the folder holds (record_to_check) tried in `scratch`.
TUCKVAULT_HOST_OP("check_samples_by_restoring", [](const SamplesByRestoringArgs& a) -> Reply {
  // An absent job id becomes an empty string, and the same string goes to both the reading of the
  // record and the check, so the two cannot disagree about the job.
  const std::string job_id = a.job_id.value_or("");
  // Read once and used twice: the samples are picked from this record and the check gets the same
  // one. Reading it again for the second step could give a record that no longer matches the
  // samples if the folder had changed.
  const tuckvault::store::ManifestEntries record =
      restore::record_to_check(a.backup_folder, job_id, key_or_null(a.key));
  const auto samples = restore::pick_check_samples(record, restore::kCheckSizeLimit, a.seed);
  // The context has a name because it is needed twice in the call below: as the check's context
  // and as the clock for its start time. Taking both from one context keeps that time on the clock
  // the check itself is given.
  const auto ctx = check_context(a.cancel_after);
  return tjson::write_compact(restore::check_samples_by_restoring(
      ctx, a.backup_folder, job_id, a.source_folder, record, samples, key_or_null(a.key),
      a.scratch, ctx.time().steady_now(), sample_restore(a.pause_after_restore)));
});

// There is no scratch folder or seed to give here, as the core's run settles both. A test that
// needs the folder sets `pause_after_restore` and reads it from the "test-host-paused" event.
struct CheckByRestoringArgs {
  std::string job_id;
  std::string backup_folder;
  std::string source_folder;
  std::optional<Key32> key;
  std::optional<std::uint64_t> cancel_after;
  bool pause_after_restore = false;
  using A = CheckByRestoringArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("source_folder", &A::source_folder).required(),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("cancel_after", &A::cancel_after),
      tjson::field("pause_after_restore", &A::pause_after_restore),
  };
};

// → the Proof; the check's record is kept in "checks.json".
Reply run_check_by_restoring_op(const CheckByRestoringArgs& a) {
  restore::CheckByRestoring check;
  check.job_id = a.job_id;
  check.backup_folder = a.backup_folder;
  check.source_folder = a.source_folder;
  check.key = key_or_null(a.key);
  // The call returns a Proof and no error, so this op has no failure branch. A check that went
  // badly has to be recognised from the Proof's contents.
  return tjson::write_compact(restore::run_check_by_restoring(
      check_context(a.cancel_after), check, sample_restore(a.pause_after_restore)));
}

TUCKVAULT_HOST_OP("run_check_by_restoring", run_check_by_restoring_op);

struct StoredFileArgs {
  std::string source;
  std::string destination;
  std::string binding;
  // These three flags state how the stored copy was written. They are taken from the request and
  // not worked out from the file, and each is false when left out, so a plain copy needs none of
  // them.
  bool encrypted = false;
  bool compressed = false;
  bool packing_unnamed = false;
  std::optional<std::string> blake3;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;
  std::optional<Key32> key;
  using A = StoredFileArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("source", &A::source).required(),
      tjson::field("destination", &A::destination).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field("encrypted", &A::encrypted),
      tjson::field("compressed", &A::compressed),
      tjson::field("packing_unnamed", &A::packing_unnamed),
      tjson::field("blake3", &A::blake3),
      tjson::field("size", &A::size),
      tjson::field("mtime", &A::mtime),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// → null.
Reply restore_stored_file_op(const StoredFileArgs& a) {
  restore::StoredCopy copy;
  copy.path = a.source;
  copy.form.encrypted = a.encrypted;
  copy.form.compressed = a.compressed;
  copy.form.packing_unnamed = a.packing_unnamed;
  copy.binding = a.binding;
  // Handed over as an optional, so a request without a hash reaches the core as having none, not
  // as an empty text.
  copy.blake3 = a.blake3;
  // Assigned only when the request has it, so that otherwise `copy.size` keeps whatever StoredCopy
  // starts with. The modification time below is treated the same way, and a sent 0 still counts as
  // given in both.
  if (a.size) copy.size = *a.size;
  restore::CopyOutOptions options;
  if (a.mtime) options.mtime = *a.mtime;
  auto done = restore::restore_stored_file(copy, a.destination, key_or_null(a.key), options);
  if (!done) return std::unexpected(done.error().text);
  return std::string("null");
}

TUCKVAULT_HOST_OP("restore_stored_file", restore_stored_file_op);

// Pairs the key with the reason it could not be had, for the three restoring ops that take
// `key_unavailable`. No reason becomes an empty text. The host does not insist that only one of
// the two is sent, so a test can try each combination.
restore::RestoreKey restore_key(const std::optional<Key32>& key,
                                const std::optional<std::string>& unavailable) {
  return {key_or_null(key), unavailable.value_or("")};
}

struct CopyOutArgs {
  std::string backup_folder;
  std::string path;
  std::string destination;
  std::optional<std::string> job_id;
  std::optional<Key32> key;
  std::optional<std::string> key_unavailable;
  using A = CopyOutArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("path", &A::path).required(),
      tjson::field("destination", &A::destination).required(),
      tjson::field("job_id", &A::job_id),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("key_unavailable", &A::key_unavailable),
  };
};

// → the SingleFileRestore.
TUCKVAULT_HOST_OP("copy_out_latest_file", [](const CopyOutArgs& a) -> Reply {
  // Without a job id the core gets an empty one. The error is already a string and is passed on as
  // it stands.
  auto done = restore::copy_out_latest_file(a.backup_folder, a.job_id.value_or(""), a.path,
                                            a.destination, restore_key(a.key, a.key_unavailable));
  if (!done) return std::unexpected(done.error());
  return tjson::write_compact(*done);
});

// The point in time a request names by its snapshot file's name, opened as the restore command
// opens it; none when the request names none.
std::expected<std::optional<tuckvault::store::Snapshot>, std::string> point_arg(
    const std::optional<std::string>& name, const std::string& backup_folder,
    const std::optional<Key32>& key) {
  // This is success with an empty optional inside, not a failure. Callers therefore have two
  // things to look at: first whether the call failed, then whether there is a snapshot.
  if (!name) return std::nullopt;
  // The name is looked up in the backup folder before anything is opened, so a name that is no
  // longer there gets the sentence below, while a snapshot that is found but does not open gives
  // the error of open_snapshot.
  auto path = tuckvault::store::snapshot_path(backup_folder, *name);
  if (!path)
    return std::unexpected(
        "That point in time is not in this backup folder any more. It may have been thinned out "
        "by the history settings since the list was drawn. Nothing was written.");
  auto opened = tuckvault::store::open_snapshot(*path, key_or_null(key));
  if (!opened) return std::unexpected(opened.error().text());
  // Moved out of the local result, so the opened snapshot passes to the caller without a copy. It
  // is wrapped on the way, first in the optional and then in the expected.
  return std::move(*opened);
}

struct FileAtPointArgs {
  std::string backup_folder;
  std::string snapshot;
  std::string path;
  std::string destination;
  std::optional<Key32> key;
  std::optional<std::string> key_unavailable;
  using A = FileAtPointArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("snapshot", &A::snapshot).required(),
      tjson::field("path", &A::path).required(),
      tjson::field("destination", &A::destination).required(),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("key_unavailable", &A::key_unavailable),
  };
};

// → the SingleFileRestore of the file as it was at that point in time.
TUCKVAULT_HOST_OP("restore_file_at_point", [](const FileAtPointArgs& a) -> Reply {
  // `snapshot` is a required plain string here, so the optional made from it for this call always
  // holds a value. point_arg then either fails or returns a snapshot, never the empty case, which
  // is what allows the double dereference below: one star for the expected, one for the optional.
  auto point = point_arg(a.snapshot, a.backup_folder, a.key);
  if (!point) return std::unexpected(point.error());
  auto done = restore::restore_file_at_point(a.backup_folder, **point, a.path, a.destination,
                                             restore_key(a.key, a.key_unavailable));
  if (!done) return std::unexpected(done.error());
  return tjson::write_compact(*done);
});

// ---- the restore run --------------------------------------------------------------------------

std::string_view outcome_word(restore::RestoreOutcome::Kind kind) {
  // The third kind leaves the switch and shares the final return, so every path returns a word. A
  // value outside the enum would be reported as completed with errors, not as a success.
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

struct RunRestoreArgs {
  std::string job_id;
  std::optional<std::string> job_name;
  std::string backup_folder;
  std::string restore_to;
  std::vector<std::string> exclusion_patterns;
  std::optional<std::string> only_under;
  std::optional<std::string> conflict_resolution;
  std::optional<Key32> key;
  std::optional<std::string> key_unavailable;
  std::optional<std::string> snapshot;
  // Counts files decided, not files restored: a file that is skipped uses up one of them too.
  std::optional<std::uint64_t> cancel_after_files;
  using A = RunRestoreArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("job_name", &A::job_name),
      tjson::field("backup_folder", &A::backup_folder).required(),
      tjson::field("restore_to", &A::restore_to).required(),
      tjson::field("exclusion_patterns", &A::exclusion_patterns),
      tjson::field("only_under", &A::only_under),
      tjson::field("conflict_resolution", &A::conflict_resolution),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
      tjson::field("key_unavailable", &A::key_unavailable),
      tjson::field("snapshot", &A::snapshot),
      tjson::field("cancel_after_files", &A::cancel_after_files),
  };
};

Reply run_restore_op(const RunRestoreArgs& a) {
  restore::RestoreRequest request;
  request.job_id = a.job_id;
  // The name may be left out of the request and is then empty, whereas the job id must be sent.
  request.job_name = a.job_name.value_or("");
  request.backup_folder = a.backup_folder;
  request.restore_target = a.restore_to;
  request.exclusion_patterns = a.exclusion_patterns;
  // As the restore command reads it: only white space means no folder.
  if (a.only_under && a.only_under->find_first_not_of(" \t\r\n") != std::string::npos)
    request.only_under = *a.only_under;
  // The optional is passed on whole, so what a missing text means is decided by
  // conflict_mode_from_text and not by the host.
  request.conflict = restore::conflict_mode_from_text(a.conflict_resolution);
  request.key = restore_key(a.key, a.key_unavailable);
  // Settled before the context exists and the run starts. A point that is gone or does not open
  // thus ends the op with an error and without a single event of a run.
  auto point = point_arg(a.snapshot, request.backup_folder, a.key);
  if (!point) return std::unexpected(point.error());

  // The source lives in this function, which waits for run_restore to return, so it outlasts the
  // run. The token is set even without `cancel_after_files`; nothing then asks for a stop and the
  // run goes to its end.
  std::stop_source stop;
  tuckvault::state::OperationContext ctx;
  ctx.events = [](std::string_view name, std::string_view payload) { emit_event(name, payload); };
  ctx.cancel = stop.get_token();
  if (a.cancel_after_files) {
    // The run yields once after each file's progress event, so the n-th yield comes right after
    // the n-th file decided.
    const std::uint64_t limit = *a.cancel_after_files;
    auto yields = std::make_shared<std::uint64_t>(0);
    ctx.yield = [stop, limit, yields]() mutable {
      // With a limit of 3 the first two yields only count, and the third asks for the stop, so
      // three files have been decided by then.
      if (++*yields >= limit) stop.request_stop();
    };
    // The callback could stop the run only after the first file, so a limit of 0 is carried out
    // here, before the run begins.
    if (limit == 0) stop.request_stop();
  }

  // The run gets a pointer into the local `point`, or null when the request named no point in
  // time. `point` has to stay alive and unmoved until the call returns.
  auto outcome = restore::run_restore(ctx, *point ? &**point : nullptr, request);
  // Only a run that gave no outcome is an error of the op. A cancelled run, or one that finished
  // with errors, is a normal answer below, told apart by `kind` and the counts.
  if (!outcome) return std::unexpected(outcome.error().text());
  return json_text({{"kind", outcome_word(outcome->kind)},
                    {"filesRestored", outcome->files_restored},
                    {"filesSkipped", outcome->files_skipped},
                    {"errorsCount", outcome->errors_count}});
}

TUCKVAULT_HOST_OP("run_restore", run_restore_op);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
