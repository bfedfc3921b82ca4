/*
 * Builds the paths of the store folder, makes and recognises the file names used in it, and reads
 * which layout its record gives. Path builders stack on store_dir and touch no disk;
 * read_store_layout is the one function here that does. Name makers share name_stamp, and the
 * matching checks test the same pieces at fixed offsets, so a change to a name's shape has to be
 * made on both sides. Nothing here keeps state between calls.
 */
#include "store/store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "state/persist.hpp"
#include "store/file_io.hpp"
#include "store/manifest.hpp"
#include "util/text.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using util::is_lower_hex;

// "YYYYMMDDTHHMMSSZ" at the start of `s` (16 bytes), digits only by position.
bool is_utc_stamp(std::string_view s) {
  // This length test lets the loop index 16 bytes freely. Whatever follows the stamp is left to
  // the caller, which is why both name checks also compare the total size.
  if (s.size() < 16) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    bool ok = i == 8 ? s[i] == 'T' : i == 15 ? s[i] == 'Z' : is_digit(s[i]);
    if (!ok) return false;
  }
  return true;
}

// "-" and 8 lowercase hex digits at the start of `s`.
bool is_dash_id(std::string_view s) {
  if (s.size() < 9 || s[0] != '-') return false;
  for (std::size_t i = 1; i < 9; ++i)
    if (!is_lower_hex(s[i])) return false;
  return true;
}

// "%Y%m%dT%H%M%SZ" of a UTC time, the stamp that begins the names of the store's own records.
std::string name_stamp(Clock::time_point t) {
  // Fractions of a second are dropped by rounding down, so 12:00:00.9 is stamped 120000, and two
  // records made within one second differ only in their id part.
  std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. Zero padding keeps the
  // stamp at 16 characters, and makes names sort by time.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view layout_word(StoreLayout layout) {
  return layout == StoreLayout::log ? "log" : "mirror";
}

fs::path store_dir(const fs::path& backup_folder) { return backup_folder / kStoreDirName; }

fs::path store_record_path(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kStoreRecordName;
}

fs::path blobs_dir(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kBlobsDirName;
}

std::optional<fs::path> blob_path(const fs::path& backup_folder, std::string_view hash) {
  // Checked before the hash is used in a path: 64 hex digits can hold neither a separator nor
  // "..", and the two-character prefix surely exists. A hash starting "ab12" lands in "blobs/ab/".
  if (!is_blob_name(hash)) return std::nullopt;
  return blobs_dir(backup_folder) / hash.substr(0, 2) / hash;
}

fs::path blob_intake_dir(const fs::path& backup_folder) {
  return blobs_dir(backup_folder) / kIntakeDirName;
}

fs::path imported_versions_path(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kImportedVersionsName;
}

fs::path migration_dir(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kMigrationDirName;
}

fs::path snapshots_dir(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kSnapshotsDirName;
}

fs::path old_versions_dir(const fs::path& backup_folder) {
  return backup_folder / kOldVersionsDirName;
}

// The id is copied unchecked, unlike in run_id_part. One that is shorter than 8 characters or has
// others than lowercase hex gives a name is_migration_slice_name refuses.
std::string migration_slice_name(Clock::time_point utc, std::string_view id) {
  return "at-" + name_stamp(utc) + "-" + std::string(id.substr(0, 8)) + ".json";
}

std::string run_id_part(std::string_view run_id) {
  std::string id;
  for (char c : run_id) {
    if (id.size() == 8) break;
    if (is_lower_hex(c)) id.push_back(c);
  }
  // Pads on the left to exactly 8. "7F3a-91" keeps 7, 3, a, 9, 1 and becomes "00073a91"; an id
  // with no usable character becomes "00000000".
  id.insert(0, 8 - id.size(), '0');
  return id;
}

std::string snapshot_file_name(Clock::time_point utc, std::string_view run_id) {
  return name_stamp(utc) + "-" + run_id_part(run_id) + ".json.zst";
}

bool is_migration_slice_name(std::string_view name) {
  // 3 for "at-", 16 for the stamp, 9 for the dash and id, 5 for ".json": 33. The size is tested
  // first, so none of the substr offsets can pass the end and throw.
  return name.size() == 33 && name.starts_with("at-") && is_utc_stamp(name.substr(3)) &&
         is_dash_id(name.substr(19)) && name.substr(28) == ".json";
}

bool is_snapshot_file_name(std::string_view name) {
  // 16 + 9 + 9 for ".json.zst" is 34, with the id at offset 16 and the ending at 25.
  return name.size() == 34 && is_utc_stamp(name) && is_dash_id(name.substr(16)) &&
         name.substr(25) == ".json.zst";
}

bool is_blob_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!is_lower_hex(c)) return false;
  return true;
}

bool is_own_file_path(std::string_view stored) {
  static constexpr std::string_view kCanaryName = ".tuckvault_canary";
  std::vector<std::string_view> parts;
  // Runs while start is at most the size, so the piece after the last slash is taken too; end + 1
  // then passes the size and stops the loop. The views point into `stored`.
  for (std::size_t start = 0; start <= stored.size();) {
    std::size_t end = std::min(stored.find('/', start), stored.size());
    std::string_view part = stored.substr(start, end - start);
    // Empty and "." components name nothing of their own: "a//b" and "./a" are "a/b" and "a".
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return false;
  // Counts only as the first component, while the old versions folder below is matched at any
  // depth, and so are the names tested against the last component.
  if (parts.front() == kStoreDirName) return true;
  if (std::find(parts.begin(), parts.end(), kOldVersionsDirName) != parts.end()) return true;
  std::string_view last = parts.back();
  if (last == kManifestName || last == kCanaryName || is_staged_name(last)) return true;
  // The atomic writer's temporary of the record: "." + the name + "." + at least one character.
  if (last.size() >= kManifestName.size() + 3 && last[0] == '.' &&
      last.substr(1, kManifestName.size()) == kManifestName &&
      last[kManifestName.size() + 1] == '.')
    return true;
  // Key file names are reserved only at the top, so a user's file of the same name in a subfolder
  // still counts as a copy.
  return parts.size() == 1 && state::is_key_file_name(last);
}

std::expected<StoreRecord, std::string> parse_store_record(std::string_view text) {
  auto record = json::read_text<StoreRecord>(text);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

std::string store_record_json(const StoreRecord& record) { return json::write_compact(record); }

std::expected<std::optional<StoreLayout>, util::Error> read_store_layout(
    const fs::path& backup_folder) {
  fs::path path = store_record_path(backup_folder);
  auto text = read_whole_file(path);
  if (!text) {
    // A missing record is a normal answer, not a failure. Other read errors must stay errors, or
    // an unreadable folder would pass for one without a record.
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(util::Error::from_error_code(
        text.error(), "Could not read " + path.string() + ": " + text.error().message()));
  }
  auto record = parse_store_record(*text);
  if (!record) {
    return std::unexpected(util::make_error(
        util::ErrorCode::corrupt,
        path.string() + " does not describe this backup folder: " + record.error()));
  }
  // A record without a "layout" field parses and gives mirror, the member's default.
  return record->layout;
}

}  // namespace tuckvault::store
