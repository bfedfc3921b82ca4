#include "restore/verification.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/keyload.hpp"
#include "crypto/keysessions.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/file_io.hpp"
#include "store/hashing.hpp"
#include "store/paths.hpp"
#include "store/point_blobs.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"
#include "util/cores.hpp"
#include "util/folders.hpp"
#include "util/time_text.hpp"
#include "util/walk.hpp"
#include "util/work.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kVerificationModule = "verification";

void send_progress(const state::OperationContext& ctx, std::string_view job_id,
                   std::uint64_t current, std::uint64_t total, const std::string& file_name) {
  if (!ctx.events) return;
  // In floating point, as the window's bar reads it; current never exceeds total, so this lies
  // between 0 and 100 before the clamp.
  const double share = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  VerificationProgressPayload payload;
  payload.job_id = std::string(job_id);
  payload.current = current;
  payload.total = total;
  payload.percentage = static_cast<std::uint8_t>(std::clamp(share, 0.0, 255.0));
  payload.file_name = file_name;
  ctx.send(payload);
}

// What examining one entry found, worked out away from the check's thread and counted on it in
// the record's order, with its log line.
struct Finding {
  enum class Kind { skipped, not_checkable, missing, mismatched, verified };
  Kind kind = Kind::verified;
  std::string hash_error;  // why the copy could not be hashed, for the log
  bool hash_failed = false;

  static Finding of(Kind kind) {
    Finding f;
    f.kind = kind;
    return f;
  }
};

// Examines one entry: touches only the file system, so it runs on any thread. A large copy is
// hashed in pieces on `side_by_side`.
Finding examine(const fs::path& backup_folder, const std::string& key,
                const store::ManifestEntry& entry,
                const boost::asio::any_io_executor& side_by_side) {
  using Kind = Finding::Kind;
  if (!entry.blake3) return Finding::of(Kind::skipped);
  auto copy = store::join_inside_folder(backup_folder, store::entry_name(key, entry));
  if (!copy) return Finding::of(Kind::not_checkable);
  // A folder standing where the copy should be fails here: it cannot be read as a file. Only a
  // copy that cannot be hashed is looked for, so a whole one costs no metadata read of its own.
  auto hash = store::hash_file_blake3(*copy, &side_by_side);
  if (!hash) {
    struct stat st {};
    if (::stat(copy->c_str(), &st) != 0) return Finding::of(Kind::missing);
    Finding failed = Finding::of(Kind::mismatched);
    failed.hash_error = hash.error().text();
    failed.hash_failed = true;
    return failed;
  }
  if (*hash != *entry.blake3) return Finding::of(Kind::mismatched);
  return Finding::of(Kind::verified);
}

// Counts one entry's finding into `result`, logging it as it is counted.
void count_finding(const std::string& key, const Finding& finding,
                   state::VerificationResult& result) {
  switch (finding.kind) {
    case Finding::Kind::skipped:
      log::debug(kVerificationModule, "No blake3 hash in manifest, skipping verification",
                 {{"file", key}});
      ++result.skipped;
      return;
    case Finding::Kind::not_checkable:
      log::warn(kVerificationModule,
                "Manifest names this copy under a path that is not safe to follow",
                {{"file", key}});
      ++result.not_checkable;
      return;
    case Finding::Kind::missing:
      log::warn(kVerificationModule, "Destination file missing", {{"file", key}});
      ++result.missing;
      result.missing_files.push_back(key);
      return;
    case Finding::Kind::mismatched:
      if (finding.hash_failed)
        log::error(kVerificationModule, "Failed to compute hash",
                   {{"file", key}, {"error", finding.hash_error}});
      else
        log::warn(kVerificationModule, "Checksum mismatch", {{"file", key}});
      ++result.mismatched;
      result.mismatched_files.push_back(key);
      return;
    case Finding::Kind::verified:
      ++result.verified_ok;
      return;
  }
}

// Copies are hashed side by side on at most this many threads.
constexpr std::size_t kMaxCheckWorkers = 8;
// Entries examined ahead of the one being counted, for each thread.
constexpr std::size_t kFindingsAheadPerWorker = 8;
// Lists of points in time read side by side during a full check.
constexpr std::size_t kPointsReadAtOnce = 4;

// The key problem of a record whose encrypted copies name `key_ids`, or none.
std::optional<std::string> key_file_problem(const fs::path& backup_folder,
                                            const store::ManifestEntries& whole_record,
                                            const std::set<std::string>& key_ids) {
  auto loaded = crypto::load_key_file(backup_folder, crypto::LoadMode::reading);
  if (!loaded)
    return "This backup holds encrypted files and TuckVault could not read the key file that "
           "opens them. The files themselves are intact; until this is resolved, nothing can be "
           "restored from this backup. " +
           loaded.error();
  if (!*loaded)
    return std::string(
        "This backup holds encrypted files and there is no TuckVault encryption key file in the "
        "folder, so nothing here can open them. The files themselves are intact — what is missing "
        "is the key. Put the key file back from a copy, or run a restore on the computer this "
        "backup's encryption was set up on, before relying on this backup.");
  const crypto::KeyId& key_id = (*loaded)->key_file.key_id;
  const std::string key_file_id = crypto::encode_hex(key_id);
  if (std::any_of(key_ids.begin(), key_ids.end(),
                  [&](const std::string& id) { return id != key_file_id; })) {
    const auto others = std::count_if(whole_record.begin(), whole_record.end(), [&](const auto& e) {
      return e.second.enc && *e.second.enc != key_file_id;
    });
    return "This backup's encryption key file is for a different repository from the files "
           "stored beside it: the key file is " +
           crypto::short_key_id(key_id) + ", and " + std::to_string(others) +
           " of the encrypted files were written under another one. This is what a folder that "
           "was set up for encryption twice looks like, and the key that is there opens none of "
           "those files. Do not delete anything in this folder — find the earlier key file, which "
           "is the only thing that can open them.";
  }
  if ((*loaded)->from_local_copy)
    return std::string(
        "This backup holds encrypted files and the drive itself has no readable copy of the key "
        "that opens them — only this computer does. The backup will not open on any other "
        "computer, and it will not open on this one after a reinstall. Open this job's encryption "
        "settings to put a copy of the key file back on the drive.");
  return std::nullopt;
}

// The next share of the record after `after`, in byte order, and the cursor the pass leaves.
struct Share {
  store::ManifestEntries entries;
  std::string next_cursor;
};

Share take_share(const store::ManifestEntries& record, const std::string& after,
                 std::uint32_t share_percent) {
  // The record's keys are already in byte order (std::string compares bytes as unsigned), so
  // the share is a run of neighbours found by one binary search.
  const std::uint64_t count = record.size();
  const std::uint64_t percent = std::clamp<std::uint32_t>(share_percent, 1, 100);
  const std::uint64_t wanted = std::max<std::uint64_t>(1, (count * percent + 99) / 100);
  auto it = record.upper_bound(after);
  if (it == record.end()) it = record.begin();  // at or past the last key: start over
  Share share;
  for (std::uint64_t taken = 0; taken < wanted && it != record.end(); ++taken, ++it)
    share.entries.emplace_hint(share.entries.end(), it->first, it->second);
  if (!share.entries.empty() && it != record.end())
    share.next_cursor = share.entries.rbegin()->first;
  return share;
}

// An add-only folder keeps no record file: what the job's newest snapshot names is what the
// folder holds. Each file is checked at the address of the blob the snapshot names, against
// that blob's name, which is the hash of its bytes; a file whose blob is not known is skipped.
store::ManifestEntries blobs_as_record(const store::Snapshot& snapshot) {
  store::ManifestEntries entries;
  for (const auto& [path, e] : snapshot.files) {
    std::optional<std::string> stored = e.stored;
    if (e.blob)
      if (auto at = store::blob_path(fs::path(), *e.blob)) stored = at->generic_string();
    entries.emplace_hint(
        entries.end(), path,
        store::ManifestEntry{e.size, e.mtime, e.blob, std::nullopt, std::move(stored),
                             e.stored_size, e.enc, e.bound_to_stored, e.unix_});
  }
  return entries;
}

std::expected<store::ManifestEntries, std::string> newest_snapshot_as_record(
    const fs::path& backup_folder, std::string_view job_id, const crypto::Key32* key) {
  auto newest = store::newest_snapshot_of_job(backup_folder, job_id, key);
  if (!newest)
    return std::unexpected(
        "This add-only backup's newest point in time could not be read, so TuckVault cannot "
        "tell what the backup contains. " +
        newest.error().text() + " Nothing was changed.");
  if (!*newest)
    return std::unexpected(std::string(
        "This add-only backup holds no point in time of this job yet, so there is nothing to "
        "check it against. Nothing was changed."));
  return blobs_as_record(**newest);
}

// What a restore of one point in time would read for one file: the blob the point names, when
// the store holds it, else the copy at the file's name. Each is read once however many points
// need it.
class PointCopies {
 public:
  PointCopies(const fs::path& backup_folder, const store::ManifestEntries& record,
              const state::VerificationResult& walk)
      : folder_(backup_folder), record_(record), walk_(walk) {}

  // Why the file cannot be restored as it was at that point, or none when it can.
  std::optional<std::string> problem(const store::SnapshotEntry& entry) {
    if (!entry.blob) return "the point in time does not say which copy is this file's";
    const std::string& hash = *entry.blob;
    // The store's blobs are listed once: most entries of a point name the copy at their own
    // name, whose blob is not in the store, and asking the drive for each would fail each time.
    const auto& stored_blobs = blobs_in_store();
    store::BlobBytes bytes{};
    auto blob = store::is_blob_name(hash) && crypto::decode_hex_into(hash, bytes)
                    ? stored_blobs.find(bytes)
                    : stored_blobs.end();
    if (blob != stored_blobs.end()) {
      // A restore takes a blob that is there as it is, so a damaged one is this file lost.
      if (entry.stored_size && blob->second != *entry.stored_size)
        return "its blob " + hash + " is " + std::to_string(blob->second) + " bytes long, not " +
               std::to_string(*entry.stored_size);
      if (!blob_is_whole(bytes))
        return "its blob " + hash + " does not hold the bytes it is named for";
      return std::nullopt;
    }
    const auto& known = known_copies();
    if (auto found = known.find(entry.stored); found != known.end() && found->second == hash)
      return std::nullopt;
    struct stat st {};
    auto copy = store::join_inside_folder(folder_, entry.stored);
    if (copy && ::stat(copy->c_str(), &st) == 0 && S_ISREG(st.st_mode) && hashes_as(*copy, hash))
      return std::nullopt;
    return "its blob " + hash + " is missing and the copy at its name holds other bytes";
  }

  // Whether every file of a point, as its list gives them, is certainly restorable: the blob
  // it names is in the store and whole, or is the copy at its stored name that the walk just
  // found whole. False says only that the point must be looked at file by file.
  //
  // `alike` is a point found restorable before: what makes an entry restorable is its own
  // bytes, so an entry the same to the byte as one of it (the two lists walked side by side in
  // path-hash order) needs no look of its own. Points in time differ from the one before by a
  // few files, so each after the first costs little more than a compare of its list. The blobs
  // a point names that no point before it did are hashed side by side on `queue`.
  bool all_restorable(const store::ListedBlobs& files, const store::ListedBlobs* alike,
                      util::WorkQueue& queue) {
    const auto& stored_blobs = blobs_in_store();
    const auto& known = known_copies_by_hash();
    std::vector<store::BlobBytes> to_hash;
    std::size_t j = 0;
    bool ok = true;
    for (std::size_t i = 0; ok && i < files.size(); ++i) {
      if (alike) {
        const std::uint64_t path = files.path_hash(i);
        while (j < alike->size() && alike->path_hash(j) < path) ++j;
        if (j < alike->size() && files.same_bytes(i, *alike, j)) continue;
      }
      if (files.kind(i) != store::NamedBlob::Kind::blob) {
        ok = false;
        break;
      }
      store::BlobBytes blob{};
      std::memcpy(blob.data(), files.blob(i), blob.size());
      if (auto in_store = stored_blobs.find(blob); in_store != stored_blobs.end()) {
        const auto size = files.stored_size(i);
        if (size && in_store->second != *size) {
          ok = false;
          break;
        }
        auto [at, fresh] = blob_whole_.try_emplace(blob, Whole::unknown);
        if (at->second == Whole::no) ok = false;
        if (fresh) to_hash.push_back(blob);
        continue;
      }
      auto copy = known.find(files.stored_hash(i));
      if (copy == known.end() || copy->second != blob) ok = false;
    }
    if (!ok) {  // those not hashed are still to be looked at by whoever needs them next
      for (const store::BlobBytes& blob : to_hash) blob_whole_.erase(blob);
      return false;
    }
    hash_blobs(to_hash, queue);
    return std::all_of(to_hash.begin(), to_hash.end(),
                       [&](const store::BlobBytes& blob) { return blob_whole_[blob] == Whole::yes; });
  }

 private:
  enum class Whole : std::uint8_t { unknown, yes, no };

  fs::path blob_path_of(const store::BlobBytes& blob) const {
    return *store::blob_path(folder_, crypto::encode_hex(blob));
  }

  bool hashes_to_its_name(const store::BlobBytes& blob) const {
    auto got = store::hash_file_blake3(blob_path_of(blob));
    store::BlobBytes bytes{};
    return got && crypto::decode_hex_into(*got, bytes) && bytes == blob;
  }

  // Each blob of the store is read once however many points name it.
  bool blob_is_whole(const store::BlobBytes& blob) {
    auto [at, fresh] = blob_whole_.try_emplace(blob, Whole::unknown);
    if (at->second == Whole::unknown) at->second = hashes_to_its_name(blob) ? Whole::yes : Whole::no;
    return at->second == Whole::yes;
  }

  // The blobs hashed side by side, a bounded way ahead, their findings kept.
  void hash_blobs(const std::vector<store::BlobBytes>& blobs, util::WorkQueue& queue) {
    constexpr std::size_t kAhead = kMaxCheckWorkers * kFindingsAheadPerWorker;
    std::deque<util::Task<bool>> pending;
    std::size_t next = 0;
    for (const store::BlobBytes& blob : blobs) {
      for (; next < blobs.size() && pending.size() < kAhead; ++next) {
        const store::BlobBytes* one = &blobs[next];
        pending.push_back(queue.submit([this, one] { return hashes_to_its_name(*one); }));
      }
      blob_whole_[blob] = pending.front().get() ? Whole::yes : Whole::no;
      pending.pop_front();
    }
  }

  // known_copies() by the hash of the stored name that the points' lists give.
  const std::unordered_map<std::uint64_t, store::BlobBytes>& known_copies_by_hash() {
    if (known_by_hash_) return *known_by_hash_;
    auto& known = known_by_hash_.emplace();
    for (const auto& [name, hash] : known_copies()) {
      store::BlobBytes bytes{};
      if (crypto::decode_hex_into(hash, bytes)) known.try_emplace(store::text_hash(name), bytes);
    }
    return known;
  }

  bool hashes_as(const fs::path& path, const std::string& hash) {
    auto [at, fresh] = read_.try_emplace(path.native());
    if (fresh) {
      auto got = store::hash_file_blake3(path);
      at->second = got ? std::move(*got) : std::string();
    }
    return at->second == hash;
  }

  // The copies the walk just found whole need no second read. Gathered when a point first asks,
  // so a backup that keeps no points in time never gathers them.
  const std::map<std::string, std::string, std::less<>>& known_copies() {
    if (known_) return *known_;
    std::set<std::string_view> bad(walk_.mismatched_files.begin(), walk_.mismatched_files.end());
    bad.insert(walk_.missing_files.begin(), walk_.missing_files.end());
    auto& known = known_.emplace();
    for (const auto& [key, entry] : record_)
      if (entry.blake3 && !bad.contains(key))
        known.emplace(store::to_record_form(store::entry_name(key, entry)), *entry.blake3);
    return known;
  }

  // The store's blobs, each a plain file at its own address, with its length.
  using StoredBlobs = std::unordered_map<store::BlobBytes, std::uint64_t, store::BlobBytesHash>;
  const StoredBlobs& blobs_in_store() {
    if (blobs_) return *blobs_;
    auto& blobs = blobs_.emplace();
    (void)util::walk_folder(store::blobs_dir(folder_), [&](const util::WalkEntry& entry) {
      if (entry.type == util::EntryType::folder) return util::Descend::yes;
      struct stat st {};
      if (entry.type == util::EntryType::file && store::is_blob_name(entry.name) &&
          store::blob_path(folder_, entry.name) == fs::path(entry.full) &&
          ::fstatat(entry.folder_fd, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        store::BlobBytes bytes{};
        if (crypto::decode_hex_into(entry.name, bytes))
          blobs.emplace(bytes, static_cast<std::uint64_t>(st.st_size));
      }
      return util::Descend::no;
    });
    return blobs;
  }

  const fs::path& folder_;
  const store::ManifestEntries& record_;
  const state::VerificationResult& walk_;
  // A copy's name to the hash the walk found it to hold, and a path to the hash read from it.
  std::optional<std::map<std::string, std::string, std::less<>>> known_;
  std::map<std::string, std::string> read_;
  std::optional<StoredBlobs> blobs_;
  std::optional<std::unordered_map<std::uint64_t, store::BlobBytes>> known_by_hash_;
  std::unordered_map<store::BlobBytes, Whole, store::BlobBytesHash> blob_whole_;
};

// A point in time the listing named, read in full; why not, when it cannot be.
std::expected<store::Snapshot, std::string> open_point(const fs::path& backup_folder,
                                                       const std::string& id,
                                                       const crypto::Key32* key) {
  auto path = store::snapshot_path(backup_folder, id);
  if (!path) return std::unexpected("its snapshot file is gone");
  auto snapshot = store::open_snapshot(*path, key);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return std::move(*snapshot);
}

// The job's points in time the folder keeps, each read file by file as a restore of it would
// read them; the ones that cannot be restored whole are named in `result`, newest first, with
// the ones whose snapshot file cannot be opened.
std::expected<state::VerificationResult, std::string> check_points_in_time(
    const state::OperationContext& ctx, std::string_view job_id, const fs::path& backup_folder,
    const store::ManifestEntries& record, const crypto::Key32* key, steady_clock::time_point start,
    state::VerificationResult result) {
  const store::PointsInTime points = store::list_snapshots_newest_first(backup_folder, job_id, key);
  PointCopies copies(backup_folder, record, result);
  std::vector<std::string> unrestorable;
  auto lost = [&](const std::string& point, std::string_view file, const std::string& why) {
    log::warn(kVerificationModule, "A point in time of this backup cannot be restored whole",
              {{"job_id", job_id}, {"point", point}, {"file", file}, {"problem", why}});
    unrestorable.push_back(point);
  };
  // Each point is first checked by the list kept beside it, a few read side by side ahead;
  // only a point whose list is not at hand or names a file that may not come back is read
  // whole, which says which file and why. The list stands for its point only once the snapshot
  // itself has read whole: its length and time say nothing of bytes damaged since, and the
  // listing of points reads only the heads.
  const std::size_t width = std::clamp<std::size_t>(util::usable_cores(), 1, kPointsReadAtOnce);
  util::WorkQueue queue(ctx.blocking, width);
  util::WorkQueue hashing(ctx.blocking,
                          std::clamp<std::size_t>(util::usable_cores(), 1, kMaxCheckWorkers));
  std::deque<util::Task<std::optional<store::ListedBlobs>>> reading;
  // The last point found restorable, whose list the next is walked beside.
  std::optional<store::ListedBlobs> restorable;
  std::size_t next = 0;
  for (const store::SnapshotSummary& row : points.rows) {
    if (ctx.cancelled()) {
      reading.clear();
      log::info(kVerificationModule, "Verification cancelled", {{"job_id", job_id}});
      return std::unexpected(std::string(kVerificationCancelled));
    }
    for (; next < points.rows.size() && reading.size() < width; ++next) {
      const std::string* id = &points.rows[next].id;
      reading.push_back(
          queue.submit([&backup_folder, id, key]() -> std::optional<store::ListedBlobs> {
            auto path = store::snapshot_path(backup_folder, *id);
            if (!path) return std::nullopt;
            auto listed = store::read_listed_blobs(*path, key);
            if (!listed) return std::nullopt;
            auto whole = store::snapshot_reads_whole(*path, key);
            if (!whole || !*whole) return std::nullopt;
            return listed;
          }));
    }
    auto listed = reading.front().get();
    reading.pop_front();
    if (listed && copies.all_restorable(*listed, restorable ? &*restorable : nullptr, hashing)) {
      restorable = std::move(listed);
      ctx.yield_now();
      continue;
    }
    listed.reset();
    auto snapshot = open_point(backup_folder, row.id, key);
    if (!snapshot) {
      lost(row.id, "", snapshot.error());
      continue;
    }
    for (const auto& [file, entry] : snapshot->files) {
      if (auto why = copies.problem(entry)) {
        lost(row.id, file, *why);
        break;
      }
    }
    ctx.yield_now();
  }
  for (const store::UnreadableSnapshot& point : points.unreadable)
    lost(point.id, "", point.problem);
  result.points_in_time = points.rows.size() + points.unreadable.size();
  result.unrestorable_points = std::move(unrestorable);
  result.duration_secs = whole_seconds_since(ctx.time(), start);
  return result;
}
}  // namespace

std::uint64_t whole_seconds_since(const util::Clock& clock, steady_clock::time_point start) {
  const auto elapsed = clock.steady_now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

fs::path verify_cursor_path(const fs::path& backup_folder) {
  return store::store_dir(backup_folder) / kVerifyCursorName;
}

std::string read_verify_cursor(const fs::path& backup_folder, const crypto::Key32* key) {
  const fs::path path = verify_cursor_path(backup_folder);
  auto bytes = store::read_whole_file(path);
  if (!bytes) return {};
  auto content =
      crypto::open_store_content(path, std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                 crypto::labels::VERIFY_CURSOR, key);
  if (!content) return {};
  auto cursor = json::read_text<state::Cursor>(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
  if (!cursor) return {};
  return std::move(cursor->after);
}

std::expected<void, std::string> write_verify_cursor(const fs::path& backup_folder,
                                                     const crypto::Key32* key,
                                                     std::string_view after) {
  const fs::path dir = store::store_dir(backup_folder);
  std::error_code ec;
  util::make_private_folders(dir, ec);
  if (ec) return std::unexpected("Could not create " + dir.string() + ": " + ec.message());
  const std::string text = json::write_compact(state::Cursor{std::string(after)});
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (key) {
    auto sealed = crypto::seal_bytes(bytes, crypto::labels::VERIFY_CURSOR, *key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    bytes = std::move(*sealed);
  }
  if (auto written = state::write_private_file_atomically(verify_cursor_path(backup_folder),
                                                  std::span<const std::uint8_t>(bytes));
      !written)
    return std::unexpected(written.error().text());
  return {};
}

std::expected<store::ManifestEntries, std::string> load_record_for_check(
    const fs::path& backup_folder, std::string_view job_id, const crypto::Key32* key) {
  auto layout = store::read_store_layout(backup_folder);
  if (layout && *layout == store::StoreLayout::log)
    return newest_snapshot_as_record(backup_folder, job_id, key);
  store::RecordLookup lookup = store::look_up_record(backup_folder, key);
  if (store::ManifestEntries* entries = store::record_entries(lookup)) return std::move(*entries);
  if (auto problem = store::record_problem_text(lookup))
    return std::unexpected(std::move(*problem));
  // Without a record, a store record that cannot be read is the better answer: the folder may
  // be an add-only one, whose snapshots hold what it contains.
  if (!layout) return std::unexpected(std::move(layout.error().message));
  return std::unexpected("Manifest file not found at " +
                         store::manifest_path(backup_folder).string());
}

state::VerificationResult explain_key_file_problem(const fs::path& backup_folder,
                                                   const store::ManifestEntries& whole_record,
                                                   state::VerificationResult result) {
  std::set<std::string> key_ids;
  for (const auto& [path, entry] : whole_record)
    if (entry.enc) key_ids.insert(*entry.enc);
  result.encryption_key_problem =
      key_ids.empty() ? std::nullopt : key_file_problem(backup_folder, whole_record, key_ids);
  if (result.encryption_key_problem)
    log::warn(kVerificationModule,
              "This backup's encrypted files may not be openable, whatever the checksums say",
              {{"dest", backup_folder}, {"problem", *result.encryption_key_problem}});
  return result;
}

std::expected<state::VerificationResult, std::string> run_full_check(
    const state::OperationContext& ctx, std::string_view job_id, const fs::path& backup_folder,
    const store::ManifestEntries& to_examine, const store::ManifestEntries& whole_record,
    steady_clock::time_point start) {
  state::VerificationResult result;
  if (to_examine.empty()) {
    log::warn(kVerificationModule, "Nothing to verify on this pass", {{"job_id", job_id}});
    result.duration_secs = whole_seconds_since(ctx.time(), start);
    return explain_key_file_problem(backup_folder, whole_record, std::move(result));
  }
  const std::uint64_t total = to_examine.size();
  result.total = total;
  // The copies are hashed side by side, a bounded way ahead; their findings are counted, logged
  // and reported here in the record's order, exactly as when the entries are taken one by one.
  const std::size_t width = std::clamp<std::size_t>(util::usable_cores(), 1, kMaxCheckWorkers);
  const std::size_t ahead = width * kFindingsAheadPerWorker;
  util::WorkQueue queue(ctx.blocking, width);
  std::deque<util::Task<Finding>> pending;
  auto next = to_examine.begin();
  std::uint64_t i = 0;
  for (const auto& [key, entry] : to_examine) {
    if (ctx.cancelled()) {
      pending.clear();
      log::info(kVerificationModule, "Verification cancelled", {{"job_id", job_id}});
      return std::unexpected(std::string(kVerificationCancelled));
    }
    for (; next != to_examine.end() && pending.size() < ahead; ++next) {
      const std::string* k = &next->first;
      const store::ManifestEntry* e = &next->second;
      pending.push_back(queue.submit(
          [&backup_folder, k, e, &ctx] { return examine(backup_folder, *k, *e, ctx.blocking); }));
    }
    const std::uint64_t current = i + 1;
    if (i == 0 || current % 100 == 0 || current == total)
      send_progress(ctx, job_id, current, total, key);
    const Finding finding = pending.front().get();
    pending.pop_front();
    count_finding(key, finding, result);
    ++i;
    ctx.yield_now();
  }
  result.duration_secs = whole_seconds_since(ctx.time(), start);
  log::info(kVerificationModule, "Backup verification complete",
            {{"job_id", job_id},
             {"total", result.total},
             {"verified_ok", result.verified_ok},
             {"mismatched", result.mismatched},
             {"missing", result.missing},
             {"skipped", result.skipped},
             {"not_checkable", result.not_checkable},
             {"duration_secs", result.duration_secs}});
  return explain_key_file_problem(backup_folder, whole_record, std::move(result));
}

std::expected<state::VerificationResult, std::string> verify_backup_folder(
    const state::OperationContext& ctx, std::string_view job_id, const fs::path& backup_folder,
    const crypto::Key32* key) {
  const auto start = ctx.time().steady_now();
  log::info(kVerificationModule, "Starting backup verification",
            {{"job_id", job_id}, {"dest", backup_folder}});
  auto record = load_record_for_check(backup_folder, job_id, key);
  if (!record) return std::unexpected(std::move(record.error()));
  auto result = run_full_check(ctx, job_id, backup_folder, *record, *record, start);
  if (!result) return result;
  return check_points_in_time(ctx, job_id, backup_folder, *record, key, start, std::move(*result));
}

std::expected<state::VerificationResult, std::string> run_rolling_check(
    const state::OperationContext& ctx, std::string_view job_id, const fs::path& backup_folder,
    std::uint32_t share_percent, const crypto::Key32* key) {
  const auto start = ctx.time().steady_now();
  auto record = load_record_for_check(backup_folder, job_id, key);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::string after = read_verify_cursor(backup_folder, key);
  Share share = take_share(*record, after, share_percent);
  log::info(kVerificationModule, "Checking a share of this backup",
            {{"job_id", job_id},
             {"share_percent", share_percent},
             {"reading", share.entries.size()},
             {"of", record->size()},
             {"from_after", after}});
  auto result = run_full_check(ctx, job_id, backup_folder, share.entries, *record, start);
  if (!result) return result;  // the cursor stays, so the next pass checks this share again
  if (auto saved = write_verify_cursor(backup_folder, key, share.next_cursor); !saved)
    log::warn(kVerificationModule, "Could not remember where the rolling check got to",
              {{"error", saved.error()}});
  return result;
}

void keep_check_record(CheckRecord record) {
  auto path = checks_file_path();
  auto kept = path ? add_check_record(*path, std::move(record))
                   : std::expected<void, ChecksError>(std::unexpected(path.error()));
  if (!kept)
    log::error(kVerificationModule, "A check ran but its record could not be kept",
               {{"error", kept.error().text()}});
}

namespace {

std::expected<state::VerificationResult, std::string> kept(
    std::string job_id, std::string started_at, std::string_view trigger,
    std::expected<state::VerificationResult, std::string> result) {
  if (result)
    keep_check_record(
        make_check_record(std::move(job_id), std::move(started_at), trigger, *result));
  return result;
}

}  // namespace

std::expected<state::VerificationResult, std::string> run_manual_full_check(
    const state::OperationContext& ctx, std::string_view job_id, const fs::path& backup_folder,
    const crypto::Key32* key) {
  std::string started_at = util::rfc3339_utc(util::to_instant(ctx.time().now()));
  return kept(std::string(job_id), std::move(started_at), kTriggerManual,
              verify_backup_folder(ctx, job_id, backup_folder, key));
}

std::expected<state::VerificationResult, std::string> run_scheduled_rolling_check(
    const state::OperationContext& ctx, std::string_view job_id, const fs::path& backup_folder,
    std::uint32_t share_percent, const crypto::Key32* key) {
  std::string started_at = util::rfc3339_utc(util::to_instant(ctx.time().now()));
  return kept(std::string(job_id), std::move(started_at), kTriggerScheduled,
              run_rolling_check(ctx, job_id, backup_folder, share_percent, key));
}

}  // namespace tuckvault::restore
