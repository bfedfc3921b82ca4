/*
 * Sorts source files into those a run can leave alone and those it must copy, starting with the
 * cheapest evidence. compare_with_entry weighs the recorded entry against current stamps, key,
 * stored name and, if given, a listing and a fresh hash. Its NeedsCopy is provisional:
 * check_existing_copy then examines the files on disk and settles it. A KeepExistingCopy answer
 * still rests on size and times, so copy_holding_source compares the bytes. Sampled re-reads keep
 * their place between runs in a cursor file, read before choose_files_to_reread and replaced by
 * the cursor that it returns.
 */
#include "backup/change_detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "state/check_results.hpp"
#include "state/checks_file.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/file_io.hpp"
#include "store/manifest.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/folders.hpp"
#include "util/time_text.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kChangeDetectionModule = "backup";

// Copies whose time was never set carry this stamp (1981-01-01T00:00:00Z); such a copy says
// nothing about when it was made.
constexpr time_t kUnsetCopyTime = 347'155'200;

CopyDecision needs_copy(bool content_changed = false) {
  return {CopyDecision::Kind::NeedsCopy, std::nullopt, content_changed};
}

CopyDecision copy() { return {CopyDecision::Kind::Copy, std::nullopt, false}; }

// Strict comparison: equal times are not later. Nanoseconds count only when the seconds agree, so
// 10 s 5 ns is later than 10 s 3 ns, but not later than 11 s 0 ns.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

fs::path rehash_cursor_path(const fs::path& backup_folder) {
  return store::store_dir(backup_folder) / kRehashCursorName;
}

// A lost cursor only costs repeated reading, so each failing step of write_rehash_cursor ends in
// this warning rather than an error for the caller.
void warn_cursor_not_saved(const std::string& error) {
  log::warn(kChangeDetectionModule, "Could not remember which files were read again",
            {{"error", error}});
}

}  // namespace

RereadChoice choose_files_to_reread(settings::ChangeDetectionMode mode, std::uint32_t share_percent,
                                    const store::ManifestEntries& previous,
                                    std::string_view cursor) {
  using Mode = settings::ChangeDetectionMode;
  // Mode "always" leaves the cursor empty too, since a run that reads everything has no position
  // to carry on from.
  RereadChoice choice;
  if (mode == Mode::Stamps || previous.empty()) return choice;
  if (mode == Mode::Always) {
    choice.paths.reserve(previous.size());
    for (const auto& [path, entry] : previous) choice.paths.insert(path);
    return choice;
  }
  // The record's keys are already in byte order (std::string compares bytes as unsigned), so
  // the share is a run of neighbours found by one binary search.
  const std::uint64_t n = previous.size();
  // Settings outside the range are pulled in: 0 is read as 1 and 250 as 100.
  const std::uint64_t share = std::clamp<std::uint32_t>(share_percent, 1, 100);
  // Adding 99 before dividing rounds up in whole numbers: 250 paths at 1 percent give (250 + 99) /
  // 100 = 3, where plain division would give 2.
  const std::uint64_t k = std::max<std::uint64_t>(1, (n * share + 99) / 100);
  // upper_bound looks for the first path strictly after the cursor, so the last path taken is not
  // read twice in a row, and the search still works when that path has since left the record.
  auto it = previous.upper_bound(std::string(cursor));
  if (it == previous.end()) it = previous.begin();
  choice.paths.reserve(k);
  const std::string* last = nullptr;
  for (std::uint64_t taken = 0; taken < k && it != previous.end(); ++taken, ++it) {
    choice.paths.insert(it->first);
    last = &it->first;
  }
  // `last` is set here, because the record is not empty and k is at least 1. With paths a to e at
  // 40 percent, k is 2: cursor b takes c and d and saves d; the next run takes only e, reaches the
  // end and leaves the cursor empty, so the run after it starts at a.
  if (it != previous.end()) choice.cursor = *last;
  return choice;
}

std::string read_rehash_cursor(const fs::path& backup_folder, const crypto::Key32* key) {
  const fs::path path = rehash_cursor_path(backup_folder);
  auto bytes = store::read_whole_file(path);
  if (!bytes) return {};
  auto content =
      crypto::open_store_content(path, std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                 crypto::labels::REHASH_CURSOR, key);
  if (!content) return {};
  auto cursor = json::read_text<state::Cursor>(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
  if (!cursor) return {};
  // The text is a member of a local wrapper, which a return does not move by itself; the explicit
  // move saves a copy.
  return std::move(cursor->after);
}

void write_rehash_cursor(const fs::path& backup_folder, const crypto::Key32* key,
                         std::string_view cursor) {
  const fs::path dir = store::store_dir(backup_folder);
  std::error_code ec;
  // The cursor file is written inside this folder, so the folder has to exist before the write
  // below.
  util::make_private_folders(dir, ec);
  if (ec) return warn_cursor_not_saved("Could not create " + dir.string() + ": " + ec.message());
  const std::string text = json::write_compact(state::Cursor{std::string(cursor)});
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // The label has to be the one read_rehash_cursor opens with. If sealing fails nothing is
  // written, so a run holding a key does not leave the path behind in plain text.
  if (key) {
    auto sealed = crypto::seal_bytes(bytes, crypto::labels::REHASH_CURSOR, *key);
    if (!sealed) return warn_cursor_not_saved(sealed.error());
    bytes = std::move(*sealed);
  }
  if (auto written = state::write_private_file_atomically(rehash_cursor_path(backup_folder),
                                                          std::span<const std::uint8_t>(bytes));
      !written)
    warn_cursor_not_saved(written.error().text());
}

// Looks the file up and hands on a pointer into `previous`, or null when the path is not there;
// the pointer is used only during the call, so nothing is copied.
CopyDecision compare_with_record(const std::string& relative_path,
                                 const store::ManifestEntry& current,
                                 const store::ManifestEntries& previous,
                                 const FolderListing* listing,
                                 std::optional<std::string_view> key_id,
                                 std::string_view expected_stored,
                                 std::optional<std::string_view> fresh_hash) {
  auto found = previous.find(relative_path);
  return compare_with_entry(relative_path, current,
                            found == previous.end() ? nullptr : &found->second, listing, key_id,
                            expected_stored, fresh_hash);
}

// The order of the tests matters. The first two that can fail on an existing entry set
// content_changed, which bars check_existing_copy from keeping what is in the folder; the later
// ones leave it false, so a suitable copy may still be taken over.
CopyDecision compare_with_entry(const std::string& relative_path,
                                const store::ManifestEntry& current,
                                const store::ManifestEntry* previous, const FolderListing* listing,
                                std::optional<std::string_view> key_id,
                                std::string_view expected_stored,
                                std::optional<std::string_view> fresh_hash) {
  if (!previous) return needs_copy();
  const store::ManifestEntry& entry = *previous;
  // A re-read that disagrees with the recorded content overrules everything below: whatever
  // else made the file need a copy, the copy in the folder is of the old content.
  const bool content_changed =
      entry.source_blake3 && fresh_hash && *entry.source_blake3 != *fresh_hash;
  // This takes both a recorded hash and a fresh one; when either is absent the decision falls to
  // the tests below.
  if (content_changed) return needs_copy(true);
  // Copied while the file was still changing, or within the second its time was stamped in: a
  // later write may have kept the size and time the entry holds.
  if (entry.recheck) return needs_copy(true);
  // Any difference counts, not just a newer time: a file put back with an older modification time
  // is also treated as changed.
  if (entry.size != current.size || entry.mtime != current.mtime) return needs_copy();
  // Both unencrypted is a match, and one encrypted without the other is not. The ids are compared
  // only when both exist, so `*key_id` is not read while empty.
  const bool same_key = entry.enc.has_value() == key_id.has_value() &&
                        (!entry.enc || std::string_view(*entry.enc) == *key_id);
  if (!same_key) return needs_copy();
  const std::string& stored = entry_name(relative_path, entry);
  if (stored != expected_stored) return needs_copy();
  // With no listing the record is taken at its word, and the empty `stored` tells the caller that
  // the copy was not looked for.
  if (!listing) return {CopyDecision::Kind::Unchanged, std::nullopt, false};
  // The entry's size is the file's here.
  auto listed = listed_as_recorded(relative_path, entry, *listing);
  if (!listed) return needs_copy();
  return {CopyDecision::Kind::Unchanged, std::move(listed), false};
}

std::optional<std::string> listed_as_recorded(const std::string& relative_path,
                                              const store::ManifestEntry& entry,
                                              const FolderListing& listing) {
  const std::string& stored = entry_name(relative_path, entry);
  // The listing is in native form, which on this platform separates with "/"; a record
  // written by a Windows build separates with "\".
  auto listed = stored.find('\\') == std::string::npos
                    ? listing.find(std::string_view(stored))
                    : listing.find(store::to_record_form(stored));
  if (listed == listing.end()) return std::nullopt;
  const bool under_own_path = stored == relative_path;
  // The length to expect depends on the name. Under its own path the copy must have the source's
  // size; under another name it must have stored_size, so a 1000-byte source recorded with
  // stored_size 1040 must be listed at 1040. An entry without stored_size is accepted on its name
  // alone.
  const bool present = under_own_path      ? listed->second == entry.size
                       : entry.stored_size ? listed->second == *entry.stored_size
                                           : true;
  if (!present) return std::nullopt;
  return stored;
}

CopyDecision check_existing_copy(CopyDecision decision, const fs::path& source,
                                 const fs::path& plain_target, const fs::path& stored_target) {
  if (decision.kind != CopyDecision::Kind::NeedsCopy) return decision;
  // Tested before any file is examined, because the old copy could pass every size and time test
  // below.
  if (decision.content_changed) return copy();
  // A link or anything else that is not a plain file is never taken for a copy.
  struct stat target;
  if (::lstat(stored_target.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return copy();
  struct stat src;
  // Unlike the target, the source is followed through a link, so size and time are those of the
  // file it leads to.
  if (::stat(source.c_str(), &src) != 0) {
    log::warn(
        kChangeDetectionModule, "Failed to read source metadata, assuming copy needed",
        {{"path", source}, {"error", std::error_code(errno, std::generic_category()).message()}});
    return copy();
  }
  if (target.st_size != src.st_size) return copy();
  if (target.st_mtim.tv_sec == kUnsetCopyTime && target.st_mtim.tv_nsec == 0) return copy();
  // Equal times let the copy stand. A target whose time was cut to whole seconds reads as older
  // than a source at the same second plus 500 ns, and is copied again.
  if (later(src.st_mtim, target.st_mtim)) return copy();
  // Only a copy at the file's own path can be kept; under any other stored name the answer is Copy
  // even when size and time fit.
  if (stored_target != plain_target) return copy();
  return {CopyDecision::Kind::KeepExistingCopy, std::nullopt, false};
}

// The copy is hashed first, so one that cannot be read spares reading the source. Otherwise both
// files are read in full.
std::optional<store::FileHash> copy_holding_source(const fs::path& copy, const fs::path& source) {
  auto held = store::hash_file(copy);
  if (!held) return std::nullopt;
  auto original = store::hash_file_blake3(source);
  if (!original || *original != held->hash) return std::nullopt;
  return std::move(*held);
}

PathSet copies_found_damaged(std::string_view job_id, const fs::path& backup_folder,
                             const store::ManifestEntries& previous) {
  PathSet damaged;
  auto checks = state::checks_file_path();
  if (!checks) return damaged;
  for (const state::CheckRecord& check :
       state::list_job_checks(*checks, job_id, state::kChecksKeptPerJob)) {
    // Without a readable start time there is no telling which copies came after the check, so its
    // findings are left out.
    auto started = util::parse_rfc3339(check.started_at);
    if (!started) continue;
    // A copy put in place after the check began is not the one it found damaged.
    auto still_there = [&](const std::string& key) {
      auto entry = previous.find(key);
      if (entry == previous.end()) return false;
      auto copy = store::join_inside_folder(backup_folder, entry_name(key, entry->second));
      struct stat st;
      // A copy that cannot be reached counts as still damaged, which keeps missing files in the
      // result.
      if (!copy || ::stat(copy->c_str(), &st) != 0) return true;
      // Change time is used because a program can set a file's modification time back to its
      // source's, while the system itself moves the change time on.
      const util::Instant changed{st.st_ctim.tv_sec,
                                  static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
      // For a check begun at 12:00:00, a copy last changed at 11:59:59 still counts and one
      // changed at 12:00:05 does not; an equal time counts as new.
      return changed < *started;
    };
    auto add = [&](const std::string& key) {
      if (still_there(key)) damaged.insert(key);
    };
    if (const auto& sums = check.checksums) {
      for (const std::string& key : sums->mismatched_files) add(key);
      for (const std::string& key : sums->missing_files) add(key);
    }
    if (const auto& proof = check.restore) {
      for (const state::Tried& tried : proof->tried)
        if (state::is_a_problem(tried.verdict)) add(tried.key);
    }
  }
  return damaged;
}

// Key, stored name, recheck mark and listing are not considered, so false here does not mean that
// compare_with_record would answer Unchanged.
bool changed_since_record(const std::string& relative_path, const store::ManifestEntry& current,
                          const store::ManifestEntries& previous) {
  auto found = previous.find(relative_path);
  return found == previous.end() || found->second.size != current.size ||
         found->second.mtime != current.mtime;
}

}  // namespace tuckvault::backup
