#include "restore/checks.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "state/config_dir.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/random.hpp"

namespace tuckvault::restore {

namespace {

constexpr std::string_view kModule = "checks";

// Guards every change of the file, from before its load to after its write. A std::mutex is
// released when its holder unwinds, so a failed change never blocks the next one.
std::mutex& checks_lock() {
  static std::mutex m;
  return m;
}

ChecksFile empty_document() { return ChecksFile{}; }

// The loader's outcome as a document; the caller says what an unreadable file gives.
template <class OnUnreadable>
std::expected<ChecksFile, ChecksError> from_load(state::StateLoad<ChecksFile> load,
                                                 OnUnreadable on_unreadable) {
  return std::visit(
      [&](auto&& outcome) -> std::expected<ChecksFile, ChecksError> {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, state::Loaded<ChecksFile>> ||
                      std::is_same_v<T, state::Recovered<ChecksFile>>)
          return std::move(outcome.document);
        else if constexpr (std::is_same_v<T, state::Unreadable>)
          return on_unreadable(outcome.error);
        else  // Missing, or Damaged with no usable ".bak": the damaged file stays until a write
          return empty_document();
      },
      std::move(load));
}

std::expected<void, ChecksError> write_document(const std::filesystem::path& path,
                                                const ChecksFile& file) {
  auto text = serialize_checks_file(file);
  if (!text) return std::unexpected(text.error());
  if (auto r = state::write_file_atomically(path, *text); !r)
    return std::unexpected(ChecksError{ChecksError::Kind::persist, r.error().text()});
  return {};
}

// Drops, for every job, the records before its last kChecksKeptPerJob, keeping the order of the
// rest: one walk from the end with a count per job, then one compaction.
void keep_newest_per_job(std::vector<CheckRecord>& records) {
  std::unordered_map<std::string_view, std::size_t> seen;
  std::vector<bool> drop(records.size(), false);
  bool any = false;
  for (std::size_t i = records.size(); i-- > 0;) {
    if (++seen[records[i].job_id] > kChecksKeptPerJob) drop[i] = any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!drop[i]) {
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
  records.resize(kept);
}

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
  return reason;
}

CheckRecord make_check_record(std::string job_id, std::string started_at, std::string_view trigger,
                              VerificationResult result) {
  CheckRecord r =
      record_for(std::move(job_id), std::move(started_at), trigger, kKindChecksums, result);
  r.checksums = std::move(result);
  return r;
}

CheckRecord make_check_record(std::string job_id, std::string started_at, std::string_view trigger,
                              Proof result) {
  CheckRecord r =
      record_for(std::move(job_id), std::move(started_at), trigger, kKindRestore, result);
  r.restore = std::move(result);
  return r;
}

std::expected<std::filesystem::path, ChecksError> checks_file_path() {
  std::filesystem::path path = state::config_file_path();
  path.replace_filename(kChecksFileName);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ChecksError{ChecksError::Kind::create_dir, ec.message()});
  return path;
}

std::expected<ChecksFile, std::string> parse_checks_file(std::string_view bytes) {
  auto file = json::read_text<ChecksFile>(bytes);
  if (!file) return std::unexpected(std::move(file.error().message));
  return std::move(*file);
}

std::expected<std::string, ChecksError> serialize_checks_file(const ChecksFile& file) {
  std::string text = json::write_pretty(file);
  // The writer copies text as it stands; bytes that are not UTF-8 (an OS message or a file name
  // taken over raw) would give a file the reader refuses, and the next load would count the
  // whole record of checks as damaged.
  if (!json::is_valid_utf8(text))
    return std::unexpected(
        ChecksError{ChecksError::Kind::serialize, "a text in the checks is not valid UTF-8"});
  return text;
}

std::expected<ChecksFile, ChecksError> load_checks_for_update(const std::filesystem::path& path) {
  return from_load(state::load_state_file(path, parse_checks_file),
                   [](const std::string& reason) -> std::expected<ChecksFile, ChecksError> {
                     return std::unexpected(ChecksError{ChecksError::Kind::unreadable, reason});
                   });
}

ChecksFile load_checks_for_reading(const std::filesystem::path& path) {
  auto file =
      from_load(state::load_state_file(path, parse_checks_file),
                [&](const std::string& reason) -> std::expected<ChecksFile, ChecksError> {
                  state::log::error(kModule, "checks.json could not be read; using last-known-good",
                                    {{"path", path}, {"error", reason}});
                  return state::read_bak_copy(path, parse_checks_file).value_or(empty_document());
                });
  return std::move(*file);
}

std::expected<void, ChecksError> add_check_record(const std::filesystem::path& path,
                                                  CheckRecord record) {
  std::lock_guard lock(checks_lock());
  auto file = load_checks_for_update(path);
  if (!file) return std::unexpected(file.error());
  file->records.push_back(std::move(record));
  keep_newest_per_job(file->records);
  return write_document(path, *file);
}

std::expected<void, ChecksError> forget_job_checks(const std::filesystem::path& path,
                                                   std::string_view job_id) {
  std::lock_guard lock(checks_lock());
  auto file = load_checks_for_update(path);
  if (!file) return std::unexpected(file.error());
  auto removed =
      std::erase_if(file->records, [&](const CheckRecord& r) { return r.job_id == job_id; });
  // Nothing to forget: leave the file, or its absence, exactly as it is.
  if (removed == 0) return {};
  return write_document(path, *file);
}

std::vector<CheckRecord> list_job_checks(const std::filesystem::path& path, std::string_view job_id,
                                         std::size_t limit) {
  ChecksFile file = load_checks_for_reading(path);
  std::vector<CheckRecord> mine;
  for (CheckRecord& r : file.records)
    if (r.job_id == job_id) mine.push_back(std::move(r));
  // Producers write UTC times with a fixed offset, so text order is time order.
  std::stable_sort(mine.begin(), mine.end(), [](const CheckRecord& a, const CheckRecord& b) {
    return a.started_at > b.started_at;
  });
  if (mine.size() > limit) mine.resize(limit);
  return mine;
}

std::map<std::string, CheckRecord> latest_check_per_job(const std::filesystem::path& path) {
  ChecksFile file = load_checks_for_reading(path);
  std::map<std::string, CheckRecord> latest;
  for (CheckRecord& r : file.records) {
    auto it = latest.find(r.job_id);
    if (it == latest.end())
      latest.emplace(r.job_id, std::move(r));
    else if (r.started_at > it->second.started_at)
      it->second = std::move(r);
  }
  return latest;
}

}  // namespace tuckvault::restore
