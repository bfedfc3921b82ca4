/*
 * Turns finished checks into records and keeps them in one JSON file, leaving the path, lock, load
 * and atomic write to a StateDocument. A result becomes a record in make_check_record and reaches
 * the file through add_check_record. Both changes hand update() a lambda whose bool answer decides
 * whether the file is written. The listings load their own copy without the lock, so they are free
 * to move records out of it.
 */
#include "state/checks_file.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "util/random.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kChecksModule = "checks";

// Holds the file's description and its parser but no records. The last two fields of DocumentKind
// keep their defaults, so the log names the path of an unreadable file and a ".bak" copy may stand
// in.
const state::StateDocument<ChecksFile> kChecks({kChecksFileName, kChecksModule,
                                                "a text in the checks is not valid UTF-8"},
                                               parse_checks_file);

// Carries kind and reason over; `damaged` is dropped, since only a document without a ".bak" copy
// sets it.
template <class T>
std::expected<T, ChecksError> as_checks(std::expected<T, state::DocumentError> r) {
  if (!r) return std::unexpected(ChecksError{r.error().kind, std::move(r.error().reason)});
  // An expected<void> has no value to move out, so the other branch would not compile for it.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// Serves both result types, which need only a duration_secs member and a found_a_problem overload.
// The result itself is not stored here; the caller puts it into the matching optional.
template <class Result>
CheckRecord record_for(std::string job_id, std::string started_at, std::string_view trigger,
                       std::string_view kind, Result result) {
  CheckRecord r;
  r.id = util::uuid_v4();
  r.job_id = std::move(job_id);
  r.started_at = std::move(started_at);
  r.duration_secs = result.duration_secs;
  r.trigger = std::string(trigger);
  r.kind = std::string(kind);
  r.found_a_problem = found_a_problem(result);
  return r;
}

}  // namespace

std::string ChecksError::text() const {
  switch (kind) {
    case Kind::create_dir:
      return "Failed to create the checks directory: " + reason;
    case Kind::unreadable:
      return "The record of past checks could not be read, so it was not updated (another "
             "program may be holding the file open): " +
             reason;
    case Kind::serialize:
      return "Failed to serialize the checks: " + reason;
    case Kind::persist:
      return "Failed to persist the checks: " + reason;
  }
  // Reached only if kind holds a value outside the enumeration.
  return reason;
}

CheckRecord make_check_record(std::string job_id, std::string started_at, std::string_view trigger,
                              state::VerificationResult result) {
  // The result is passed as a copy because it is still needed whole afterwards; moving it here
  // would store an emptied one below.
  CheckRecord r =
      record_for(std::move(job_id), std::move(started_at), trigger, kKindChecksums, result);
  r.checksums = std::move(result);
  return r;
}

CheckRecord make_check_record(std::string job_id, std::string started_at, std::string_view trigger,
                              state::Proof result) {
  CheckRecord r =
      record_for(std::move(job_id), std::move(started_at), trigger, kKindRestore, result);
  r.restore = std::move(result);
  return r;
}

std::expected<std::filesystem::path, ChecksError> checks_file_path() {
  return as_checks(kChecks.path());
}

std::expected<ChecksFile, std::string> parse_checks_file(std::string_view bytes) {
  auto file = json::read_text<ChecksFile>(bytes);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::expected<std::string, ChecksError> serialize_checks_file(const ChecksFile& file) {
  return as_checks(kChecks.serialize(file));
}

std::expected<ChecksFile, ChecksError> load_checks_for_update(const std::filesystem::path& path) {
  return as_checks(kChecks.load_for_update(path));
}

ChecksFile load_checks_for_reading(const std::filesystem::path& path) {
  return kChecks.load_for_reading(path);
}

std::expected<void, ChecksError> add_check_record(const std::filesystem::path& path,
                                                  CheckRecord record) {
  // Appending before trimming makes the new record count towards the limit and, being last,
  // survive it: a job with 100 records briefly has 101, then loses its oldest.
  return as_checks(kChecks.update(path, [&](ChecksFile& file) {
    file.records.push_back(std::move(record));
    // The return type must stay spelled out: without it the lambda would return a temporary
    // string, and the views used as keys while counting would dangle.
    state::keep_last_per_key(file.records, kChecksKeptPerJob,
                             [](const CheckRecord& r) -> std::string_view { return r.job_id; });
    return true;
  }));
}

std::expected<void, ChecksError> forget_job_checks(const std::filesystem::path& path,
                                                   std::string_view job_id) {
  return as_checks(kChecks.update(path, [&](ChecksFile& file) {
    // Nothing to forget: leave the file, or its absence, exactly as it is.
    return std::erase_if(file.records, [&](const CheckRecord& r) { return r.job_id == job_id; }) >
           0;
  }));
}

std::vector<CheckRecord> list_job_checks(const std::filesystem::path& path, std::string_view job_id,
                                         std::size_t limit) {
  ChecksFile file = load_checks_for_reading(path);
  std::vector<CheckRecord> mine;
  for (CheckRecord& r : file.records)
    if (r.job_id == job_id) mine.push_back(std::move(r));
  // Producers write UTC times with a fixed offset, so text order is time order.
  std::stable_sort(mine.begin(), mine.end(), [](const CheckRecord& a, const CheckRecord& b) {
    // The comparison must stay strict, as sorting requires; the stable sort then leaves equal
    // times in file order.
    return a.started_at > b.started_at;
  });
  // Cutting after the sort keeps the newest: times 08:00, 10:00 and 09:00 with a limit of 2 give
  // 10:00 and 09:00. A limit of 0 gives an empty list.
  if (mine.size() > limit) mine.resize(limit);
  return mine;
}

std::map<std::string, CheckRecord> latest_check_per_job(const std::filesystem::path& path) {
  ChecksFile file = load_checks_for_reading(path);
  std::map<std::string, CheckRecord> latest;
  for (CheckRecord& r : file.records) {
    auto it = latest.find(r.job_id);
    // The map entry copies its key before the record is moved into it, so the key is not emptied.
    // Replacing only on a strictly later time keeps the earlier record on a tie, matching the
    // first entry of list_job_checks.
    if (it == latest.end())
      latest.emplace(r.job_id, std::move(r));
    else if (r.started_at > it->second.started_at)
      it->second = std::move(r);
  }
  return latest;
}

}  // namespace tuckvault::state
