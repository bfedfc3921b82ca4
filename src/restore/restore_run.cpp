#include "restore/restore_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "restore/copy_out.hpp"
#include "restore/restore_points.hpp"
#include "settings/exclusions.hpp"
#include "state/logging.hpp"
#include "store/manifest.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"
#include "util/cores.hpp"
#include "util/folders.hpp"
#include "util/json/text_in.hpp"
#include "util/utf8.hpp"
#include "util/walk.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kRestoreRunModule = "restore";
constexpr std::size_t kOwnershipReported = 200;
constexpr std::size_t kOwnershipLogged = 20;
// How many of the files restored from copies no record names the run's message names.
constexpr std::size_t kUnvouchedNamed = 5;
// Files are read, decoded and written side by side on at most this many threads: past it the
// drive, not the processor, is what a restore waits for.
constexpr std::size_t kMaxRestoreWorkers = 8;
// How many files' turns are worked out ahead of the one being applied, for each thread: enough
// that the workers are done with a folder of small files and into the next ones while the run's
// thread puts the first folder's files in place, few enough that the staged copies waiting for
// their commit stay a few hundred.
constexpr std::size_t kTurnsAheadPerWorker = 32;

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

std::string missing_at_point_text(std::uint64_t count) {
  return std::to_string(count) + " " + plural(count, "file", "files") +
         " from that point in time " + plural(count, "is", "are") +
         " not on the drive any more — the copies were replaced since and the older ones were "
         "not kept, or the history settings have cleared them out. Everything else was restored.";
}

std::expected<void, RestoreError> make_target(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (!ec) return {};
  if (ec == std::errc::no_such_file_or_directory)
    return std::unexpected(RestoreError{"Restore destination not available:\n" + target.string() +
                                        "\n\nPlease check the drive is connected."});
  return std::unexpected(RestoreError{"Could not create restore folder at:\n" + target.string() +
                                      "\n\nError: " + ec.message()});
}

// Why a copy the record names was not met as a plain file by the walk of the backup folder.
std::string missing_copy_reason(const fs::path& folder, const std::string& stored) {
  const std::string named = "its recorded copy \"" + util::from_reversible_text(stored) + "\"";
  auto copy = store::join_inside_folder(folder, stored);
  if (!copy) return named + " is not a name inside this backup";
  if (passes_through_symlink(folder, *copy))
    return named + " lies behind a link, which TuckVault does not follow";
  struct stat st {};
  if (::lstat(copy->c_str(), &st) != 0) return named + " is not in the backup folder";
  return named + " is not a plain file (a folder, a link, a pipe or a device stands there)";
}

// The files the record names whose copies the walk did not meet as plain files, in path order:
// each is an error of the run, never a file silently left out.
void add_missing_copies(RestoreList& list, const RestoreRequest& request,
                        const settings::ExclusionMatcher& matcher) {
  const StoredNameMap& map = list.names;
  std::vector<std::unique_ptr<RestoreItem::Missing>> missing;
  map.for_each([&](StoredNameMap::Index i) {
    const std::string_view stored = map.stored_name(i);
    const std::string_view path = map.target(i).path;
    if (map.met(i) || is_own_record_name(stored) || is_own_record_name(path)) return;
    if (!lies_under(path, request.only_under.value_or(""))) return;
    if (settings::is_excluded(list.target, store::native_relative_path(stored), matcher)) return;
    if (!store::join_inside_folder(list.target, path)) return;
    missing.push_back(std::make_unique<RestoreItem::Missing>(
        std::string(path),
        MissingCopy{missing_copy_reason(list.backup_folder, std::string(stored))}));
  });
  std::sort(missing.begin(), missing.end(),
            [](const auto& a, const auto& b) { return a->path < b->path; });
  for (auto& item : missing) list.items.push_back(RestoreItem{std::move(item)});
}

// The record's names, or none when the record is missing, locked or damaged: the walk then
// reads every copy by its own name. The record is read an entry at a time into the map, so
// neither its text nor its entries are ever held whole. `whole` says whether it was read.
StoredNameMap record_names(const RestoreRequest& request, bool& whole) {
  StoredNameMap map;
  const store::RecordScan scan = store::scan_record(
      request.backup_folder, request.key.key,
      [&map](std::string path, store::ManifestEntry entry) { map.add(path, entry); });
  whole = std::holds_alternative<store::RecordScanned>(scan);
  // A record found locked or damaged part way names nothing: what it gave before goes.
  if (!whole) map = StoredNameMap{};
  map.finish();
  return map;
}

std::string unvouched_text(std::uint64_t count, const std::vector<std::string>& first) {
  std::string names;
  for (const std::string& name : first) names += (names.empty() ? "" : ", ") + name;
  if (count > first.size()) names += ", …";
  return std::to_string(count) + " " + plural(count, "file", "files") +
         " came back from copies that no readable record of this backup names, so TuckVault " +
         "could not check " + plural(count, "it", "them") +
         " against what was backed up (" + names + "). Compare " + plural(count, "it", "them") +
         " with your own copies before relying on " + plural(count, "it", "them") + ".";
}

// The backup as it stands: every file the backup folder holds, read through its record. The
// store folder and old-version folders hold nothing but the program's own records, so the walk
// does not go into them.
RestoreList list_folder_files(const RestoreRequest& request,
                              const settings::ExclusionMatcher& matcher) {
  RestoreList list;
  list.backup_folder = request.backup_folder;
  list.target = request.restore_target;
  list.names = record_names(request, list.record_read);
  StoredNameMap& map = list.names;
  const std::string_view under =
      request.only_under ? std::string_view(*request.only_under) : std::string_view();

  std::string scratch;
  (void)util::walk_folder(list.backup_folder, [&](const util::WalkEntry& e) {
    if (e.type == util::EntryType::folder)
      return (e.depth == 1 && e.name == ".tuckvault") || e.name == ".versions" ? util::Descend::no
                                                                               : util::Descend::yes;
    // Links, devices and pipes are never copies; a pipe would even stall the header test. One
    // the record names is reported with the copies that are missing.
    if (e.type != util::EntryType::file) return util::Descend::no;
    // The record keeps names as record text; so does everything listed here.
    std::string relative = store::record_text(e.relative);
    const std::string name = store::to_record_form(relative);
    const auto named = map.find(name);
    if (named) map.mark_met(*named);
    if (settings::is_excluded(list.target, fs::path(e.relative), matcher)) return util::Descend::no;
    if (is_own_record_name(e.relative)) return util::Descend::no;
    const FoundForm form = found_form(list.target, fs::path(e.full), relative, map);
    if (!named) {
      // A staged copy of an earlier release, whose name had no check letters: nothing but a
      // record naming it makes it a person's file.
      if (store::is_earlier_staged_name(e.name)) return util::Descend::no;
      // Beside a record that was read, a copy it does not name is no file of the backup: a run
      // that failed before recording it may have left it part written, or never written.
      if (list.record_read && !form.left_alone) {
        log::warn(kRestoreRunModule, "Left out a copy that the backup's record does not name",
                  {{"path", e.full}});
        return util::Descend::no;
      }
    }
    // A file the record names under the very text the walk met is its entry alone.
    RestoreItem item =
        form.named && name == relative
            ? RestoreItem{*form.named}
            : RestoreItem{std::make_unique<RestoreItem::Found>(std::move(relative), form)};
    const std::string_view restores_to = list.relative_destination(item, scratch);
    // A record may map a copy to any path; the program's own names are never written, there
    // either.
    if (!lies_under(restores_to, under) || is_own_record_name(restores_to))
      return util::Descend::no;
    list.items.push_back(std::move(item));
    return util::Descend::no;
  });
  add_missing_copies(list, request, matcher);
  return list;
}

// An add-only folder keeps its copies as blobs named by their hashes, and only its points in time
// say which file each one is: as it stands, it is what the job's newest point in time holds (never
// an older one in its place). None for any other folder.
std::expected<std::optional<store::Snapshot>, RestoreError> newest_point_if_add_only(
    const RestoreRequest& request) {
  auto layout = store::read_store_layout(request.backup_folder);
  if (!layout || *layout != store::StoreLayout::log) return std::nullopt;
  auto newest =
      store::newest_snapshot_of_job(request.backup_folder, request.job_id, request.key.key);
  if (!newest) return std::unexpected(RestoreError{newest.error().text()});
  if (!*newest)
    return std::unexpected(RestoreError{
        "This add-only backup folder keeps the names of its files in its points in time, and it "
        "holds none of this backup yet, so there was nothing to restore. Nothing in your folder "
        "has been changed."});
  return std::move(*newest);
}

std::uint8_t percentage(std::uint64_t current, std::uint64_t total) {
  const double p =
      total == 0 ? 0.0 : static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

// What one file's turn came to, worked out away from the run's thread and applied on it in the
// files' order: the counts, the messages, the log lines, the commit that puts the file in place
// and the progress event.
struct FileTurn {
  enum class Kind {
    left_alone,        // skipped without a progress event
    not_there,         // an error without a progress event (no copy, a link on the way, ...)
    missing_at_point,  // counted with the copies a point in time no longer has
    skipped,           // decided: the file at the destination stays
    prepared,          // decided: the staged copy waits for its commit
    failed,            // decided: the copy-out failed
  };
  Kind kind = Kind::skipped;
  std::string error;          // the run's message for not_there and failed
  std::function<void()> log;  // the warning that goes with it, written on the run's thread
  std::optional<PreparedCopy> prepared;
  std::optional<std::string> owner_not_applied;  // the path, when the owner could not be given
  std::string source;                            // the copy's path, for a failed commit's log
  FilePlan plan;                                 // the file's plan, worked out with its turn
};

// Whether no two files of the list that may be written go to one path: no two of their paths'
// hashes are equal.
bool all_distinct(const RestoreList& list) {
  std::vector<std::size_t> hashes;
  hashes.reserve(list.items.size());
  std::string scratch;
  for (const RestoreItem& item : list.items)
    if (list.writes_a_file(item))
      hashes.push_back(std::hash<std::string_view>{}(list.relative_destination(item, scratch)));
  std::sort(hashes.begin(), hashes.end());
  return std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end();
}

// The end of the files from `i` on that go into the same folder as file `i`, at most `limit` of
// them.
std::uint64_t end_of_folder(const RestoreList& list, std::uint64_t i, std::size_t limit) {
  const auto folder_of = [](std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  std::string first_scratch, scratch;
  const std::string_view folder =
      folder_of(list.relative_destination(list.items[i], first_scratch));
  const std::uint64_t end = std::min<std::uint64_t>(list.items.size(), i + limit);
  std::uint64_t j = i + 1;
  while (j < end && folder_of(list.relative_destination(list.items[j], scratch)) == folder) ++j;
  return j;
}

// Staged copies that a restore stopped part way (killed, or the computer went down) left beside
// the files it was putting in place: every folder this restore writes into is rid of them before
// any staged copy of its own stands there. Only plain files of the exact staged shape that no
// copy-out holds go (another restore may be writing into the same folder); a folder reached
// through a link is left alone, as the restore leaves it.
void remove_leftover_staged_copies(const RestoreList& list, store::Clock::time_point now) {
  std::unordered_set<std::string> folders;
  std::string scratch;
  for (const RestoreItem& item : list.items) {
    if (!list.writes_a_file(item)) continue;
    const std::string_view relative = list.relative_destination(item, scratch);
    const std::size_t slash = relative.rfind('/');
    folders.emplace(slash == std::string_view::npos ? std::string_view()
                                                    : relative.substr(0, slash));
  }
  for (const std::string& relative : folders) {
    const auto folder =
        relative.empty() ? list.target : store::join_inside_folder(list.target, relative);
    if (!folder || passes_through_symlink(list.target, *folder / store::kStagedPrefix)) continue;
    (void)sweep_abandoned_staged_copies(*folder, now);
  }
}

// The turns of a run's files, worked out ahead of the one being applied by a fixed set of lanes
// on the blocking executor. Each lane takes the next turn nobody has started, as long as it lies
// within `ahead` of the one the run's thread takes next, and leaves the result in that turn's
// slot; the run's thread takes the turns in order. A lane wakes the run's thread only when it
// waits for that very turn, and lanes held back by the bound are woken a lane's worth of turns
// at a time, so a run of small files pays no thread hand-off per file. The lanes stay for the
// whole run, so the per-thread buffers of the copy-out stay with a few threads of the pool.
//
// A taker that finds its turn not started works it out itself, so nothing ever waits for a
// thread of a busy pool. Closing (or dropping) it lets no new turn start and waits for those
// being worked out; the results not taken are dropped with it.
class TurnsAhead {
 public:
  using Work = std::function<FileTurn(std::uint64_t)>;

  TurnsAhead(const boost::asio::any_io_executor& executor, std::size_t width, std::size_t ahead,
             std::uint64_t total, Work work)
      : shared_(std::make_shared<Shared>(std::max<std::size_t>(ahead, 1), total, std::move(work))),
        wake_batch_(std::max<std::size_t>(width, 1)) {
    const auto lanes = static_cast<std::size_t>(std::min<std::uint64_t>(width, total));
    for (std::size_t n = 0; n < lanes; ++n)
      boost::asio::post(executor, [shared = shared_] { lane(*shared); });
  }
  TurnsAhead(const TurnsAhead&) = delete;
  TurnsAhead& operator=(const TurnsAhead&) = delete;
  ~TurnsAhead() { close(); }

  // Waits until the turns from the next one to take up to `until` (at most `ahead` of them) are
  // all worked out.
  void settle(std::uint64_t until) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (std::uint64_t i = s.taken; i < until; ++i) finish(s, lock, i);
  }

  // Turn `i`, which is the one after the turn taken last.
  FileTurn take(std::uint64_t i) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    finish(s, lock, i);
    Slot& slot = s.slot(i);
    Result result = std::move(slot.result);
    slot = Slot{};
    s.taken = i + 1;
    // Lanes held back by the bound go on once a lane's worth of slots is free again, or when
    // nothing is left in flight for the taker to wait on.
    if (s.held_back > 0 && (s.taken + s.ahead - s.next >= wake_batch_ || s.next == s.taken))
      s.room.notify_all();
    lock.unlock();
    if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
    return std::move(std::get<FileTurn>(result));
  }

  void close() {
    if (!shared_) return;
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.closed = true;
    s.room.notify_all();
    s.ready.wait(lock, [&] { return s.working == 0; });
    // The results not taken go here and now, their staged copies with them: a lane posted but not
    // started yet still holds the shared state, and may not run before the run has returned.
    std::vector<Slot> dropped = std::move(s.slots);
    lock.unlock();
    dropped.clear();
    shared_.reset();
  }

 private:
  using Result = std::variant<std::monostate, FileTurn, std::exception_ptr>;
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    bool done = false;
    Result result;
  };
  struct Shared {
    Shared(std::size_t ahead_, std::uint64_t total_, Work work_)
        : ahead(ahead_), total(total_), work(std::move(work_)), slots(ahead_) {}
    Slot& slot(std::uint64_t i) { return slots[static_cast<std::size_t>(i % ahead)]; }

    const std::size_t ahead;
    const std::uint64_t total;
    Work work;
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable ready;  // the taker waits for its turn, close() for the lanes
    std::condition_variable room;   // lanes wait for a free slot
    std::uint64_t next = 0;         // the first turn nobody has started
    std::uint64_t taken = 0;        // the turns taken so far
    std::uint64_t awaited = kNone;  // the turn the taker waits for
    std::size_t working = 0;        // lanes inside the loop
    std::size_t held_back = 0;      // lanes waiting for a free slot
    bool closed = false;
  };

  // Turn `i` worked out: waited for when a lane has it, else worked out here.
  static void finish(Shared& s, std::unique_lock<std::mutex>& lock, std::uint64_t i) {
    Slot& slot = s.slot(i);
    if (slot.done) return;
    if (s.next == i) {
      ++s.next;
      lock.unlock();
      Result result = run(s, i);
      lock.lock();
      slot.result = std::move(result);
      slot.done = true;
      return;
    }
    s.awaited = i;
    s.ready.wait(lock, [&] { return slot.done; });
    s.awaited = kNone;
  }

  static Result run(Shared& s, std::uint64_t i) {
    try {
      return s.work(i);
    } catch (...) {
      return std::current_exception();
    }
  }

  static void lane(Shared& s) {
    std::unique_lock lock(s.mutex);
    if (s.closed) return;  // the run is over: `work` refers to what may be gone
    ++s.working;
    for (;;) {
      while (!s.closed && s.next < s.total && s.next >= s.taken + s.ahead) {
        ++s.held_back;
        s.room.wait(lock);
        --s.held_back;
      }
      if (s.closed || s.next >= s.total) break;
      const std::uint64_t i = s.next++;
      lock.unlock();
      Result result = run(s, i);
      lock.lock();
      Slot& slot = s.slot(i);
      slot.result = std::move(result);
      slot.done = true;
      if (s.awaited == i) s.ready.notify_one();
    }
    if (--s.working == 0 && s.closed) s.ready.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  const std::size_t wake_batch_;
};

class Runner {
 public:
  Runner(const state::OperationContext& ctx, const store::Snapshot* point,
         const RestoreRequest& request)
      : ctx_(ctx), point_(point), request_(request), target_(request.restore_target) {}

  std::expected<RestoreOutcome, RestoreError> run();

 private:
  void count_error(std::string message) {
    ++errors_;
    messages_.push_back(std::move(message));
  }
  // The files one after another; the outcome when the run was cancelled among them.
  std::optional<RestoreOutcome> restore_files(const RestoreList& list);
  // The item's copy on the drive: itself, or the copy that served it at the point in time; none
  // sets `turn` to why not.
  std::optional<fs::path> source_of(const FilePlan& item, FileTurn& turn) const;
  fs::file_time_type backup_time_of(const FilePlan& item, const fs::path& source) const;
  // The destination's folder checked for links on the way and made, once for each folder.
  enum class Folder { failed, there_before, made_by_this_run };
  Folder parent_ready(const fs::path& destination, const fs::path& source, FileTurn& turn);
  // `nothing_there`: nothing can stand at the destination yet, so it is not looked at.
  void copy_out(const FilePlan& item, const fs::path& source, bool nothing_there,
                FileTurn& turn) const;
  // Everything of one file's turn that touches only the file system: safe on any thread.
  FileTurn prepare_item(const FilePlan& item);
  void apply(FileTurn turn, std::uint64_t position, std::uint64_t total);
  void finish_with_tree(const settings::ExclusionMatcher& matcher);
  RestoreCompletePayload complete_payload() const;

  const state::OperationContext& ctx_;
  const store::Snapshot* point_;
  std::optional<store::Snapshot> newest_;  // what an add-only folder holds as it stands
  const RestoreRequest& request_;
  const fs::path target_;

  std::optional<store::TreeExtras> tree_;
  std::uint64_t restored_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t errors_ = 0;
  std::uint64_t missing_at_point_ = 0;
  std::uint64_t unvouched_ = 0;  // restored from copies no record names
  std::vector<std::string> unvouched_names_;
  std::vector<std::string> messages_;
  TreeRestoreOutcome tree_outcome_;
  // No two files of the list go to one path: a file in a folder this run made then has nothing
  // standing at its destination but what some other program put there meanwhile.
  bool destinations_distinct_ = false;
  std::mutex parents_mutex_;
  std::unordered_map<std::string, Folder> parents_made_;
  // Every folder the restore made, for the tree step to settle its mode.
  std::vector<fs::path> folders_made_;
};

std::optional<fs::path> Runner::source_of(const FilePlan& item, FileTurn& turn) const {
  if (const auto* path = std::get_if<std::string>(&item.source)) return fs::path(*path);
  if (const auto* missing = std::get_if<MissingCopy>(&item.source)) {
    turn.kind = FileTurn::Kind::not_there;
    turn.error = "Failed to restore " + item.destination + ": " + missing->reason;
    turn.log = [name = item.display_name, reason = missing->reason] {
      log::warn(kRestoreRunModule, "Failed to restore file", {{"source", name}, {"error", reason}});
    };
    return std::nullopt;
  }
  auto copy = find_copy_at_point(request_.backup_folder,
                                 *std::get<const store::SnapshotEntry*>(item.source));
  if (copy) return copy->path;
  turn.kind = FileTurn::Kind::missing_at_point;
  turn.log = [name = item.display_name, reason = std::move(copy.error())] {
    log::warn(kRestoreRunModule, "No copy of this file from that point in time",
              {{"file", name}, {"reason", reason}});
  };
  return std::nullopt;
}

// The time the restored file will have, which the conflict rule weighs against the file already
// there. A decoded copy the record names is weighed with the recorded time before it is decoded;
// should it then come out of another length it keeps its own time, the backup's, which is later:
// weighing that one could only have replaced a file that this keeps.
fs::file_time_type Runner::backup_time_of(const FilePlan& item, const fs::path& source) const {
  if (const auto* entry = std::get_if<const store::SnapshotEntry*>(&item.source))
    return file_time_from_seconds((*entry)->mtime);
  if (item.recorded) return file_time_from_seconds(item.recorded->mtime);
  return file_time_of(source);
}

// Writes the item's copy beside its destination (or beside the name a keep_both copy gets),
// checked against its recorded hash and given its recorded time, mode and owner; the commit is
// the run's thread's.
void Runner::copy_out(const FilePlan& item, const fs::path& source, bool nothing_there,
                      FileTurn& turn) const {
  fs::path where = item.destination;
  struct stat st {};
  if (request_.conflict == ConflictMode::keep_both && !nothing_there &&
      ::lstat(where.c_str(), &st) == 0)
    where = conflict_copy_name(where, ctx_.time().now());
  StoredCopy copy{source, item.form, item.binding, std::nullopt, std::nullopt};
  if (item.blake3) copy.blake3 = item.blake3->text();
  CopyOutOptions options;
  options.folder_made = true;
  // A point in time gives the file its recorded time. As it stands, a decoded copy the record
  // names gets it too, once it has come out as long as the recorded file; every other copy keeps
  // its own.
  if (const auto* entry = std::get_if<const store::SnapshotEntry*>(&item.source)) {
    copy.size = (*entry)->size;
    options.mtime = (*entry)->mtime;
  } else if (item.recorded) {
    copy.size = item.recorded->size;
    options.mtime = item.recorded->mtime;
    options.mtime_if_recorded_size = true;
  }
  options.meta = item.unix_;
  turn.source = source.string();
  auto prepared = prepare_stored_file(copy, where, request_.key.key, options);
  if (prepared) {
    if (!prepared->owner_given()) turn.owner_not_applied = where.string();
    turn.kind = FileTurn::Kind::prepared;
    turn.prepared.emplace(std::move(*prepared));
    return;
  }
  turn.kind = FileTurn::Kind::failed;
  turn.error = "Failed to restore " + item.destination + ": " + prepared.error().text;
  turn.log = [source, error = prepared.error().text] {
    log::warn(kRestoreRunModule, "Failed to restore file", {{"source", source}, {"error", error}});
  };
}

Runner::Folder Runner::parent_ready(const fs::path& destination, const fs::path& source,
                                    FileTurn& turn) {
  const fs::path parent = destination.parent_path();
  {
    std::lock_guard lock(parents_mutex_);
    if (auto known = parents_made_.find(parent.native()); known != parents_made_.end())
      return known->second;
  }
  // A link inside the target (left there, or planted) must not carry the write elsewhere; the
  // folders below are made only once none is on the way.
  if (passes_through_symlink(target_, destination)) {
    turn.kind = FileTurn::Kind::not_there;
    turn.error = "Failed to restore " + destination.string() +
                 ": it would have been written through a symlink";
    turn.log = [source] {
      log::warn(kRestoreRunModule, "Failed to restore file",
                {{"source", source}, {"error", "the destination lies behind a symlink"}});
    };
    return Folder::failed;
  }
  std::error_code ec;
  std::vector<fs::path> made_now;
  util::make_private_folders(parent, ec, &made_now);
  const bool made = !made_now.empty() && made_now.back() == parent;
  {
    std::lock_guard lock(parents_mutex_);
    folders_made_.insert(folders_made_.end(), made_now.begin(), made_now.end());
  }
  if (ec) {
    turn.kind = FileTurn::Kind::not_there;
    turn.error = "Failed to create directory " + parent.string() + ": " + ec.message();
    turn.log = [parent, message = ec.message()] {
      log::warn(kRestoreRunModule, "Failed to create directory during restore",
                {{"path", parent}, {"error", message}});
    };
    return Folder::failed;
  }
  // When two files of one new folder come here at once, the one that made it says so for both.
  std::lock_guard lock(parents_mutex_);
  return parents_made_
      .try_emplace(parent.native(), made ? Folder::made_by_this_run : Folder::there_before)
      .first->second;
}

FileTurn Runner::prepare_item(const FilePlan& item) {
  FileTurn turn;
  if (item.left_alone) {
    turn.kind = FileTurn::Kind::left_alone;
    return turn;
  }
  auto source = source_of(item, turn);
  if (!source) return turn;
  const fs::path destination = item.destination;
  const Folder folder = parent_ready(destination, *source, turn);
  if (folder == Folder::failed) return turn;

  // Two names that differ only in case are one file on a drive that ignores case: keeping both
  // copies asks for a look at every destination, however new its folder.
  const bool nothing_there = folder == Folder::made_by_this_run && destinations_distinct_ &&
                             request_.conflict != ConflictMode::keep_both;
  if (nothing_there || should_restore_over([&] { return backup_time_of(item, *source); },
                                           destination, request_.conflict))
    copy_out(item, *source, nothing_there, turn);
  else
    turn.kind = FileTurn::Kind::skipped;
  return turn;
}

void Runner::apply(FileTurn turn, std::uint64_t position, std::uint64_t total) {
  using Kind = FileTurn::Kind;
  const FilePlan& item = turn.plan;
  if (turn.log) turn.log();
  switch (turn.kind) {
    case Kind::left_alone:
      log::info(kRestoreRunModule,
                "Left a file in the backup alone: the record says another file is the copy of the "
                "name it would be restored under",
                {{"dest", item.destination}});
      ++skipped_;
      return;
    case Kind::not_there:
      count_error(std::move(turn.error));
      return;
    case Kind::missing_at_point:
      ++missing_at_point_;
      ++errors_;
      return;
    case Kind::skipped:
      ++skipped_;
      break;
    case Kind::prepared: {
      if (turn.owner_not_applied)
        tree_outcome_.ownership_not_applied.push_back(std::move(*turn.owner_not_applied));
      auto done = commit_prepared_copy(std::move(*turn.prepared));
      if (done) {
        ++restored_;
        if (item.unvouched && unvouched_++ < kUnvouchedNamed)
          unvouched_names_.push_back(item.display_name);
      } else {
        count_error("Failed to restore " + item.destination + ": " + done.error().text);
        log::warn(kRestoreRunModule, "Failed to restore file",
                  {{"source", turn.source}, {"error", done.error().text}});
      }
      break;
    }
    case Kind::failed:
      count_error(std::move(turn.error));
      break;
  }

  RestoreProgressPayload progress{request_.job_id,
                                  position,
                                  total,
                                  fs::path(item.destination).filename().string(),
                                  percentage(position, total),
                                  restored_,
                                  skipped_};
  ctx_.send(progress);
  ctx_.yield_now();
}

// The files' turns are worked out side by side on the blocking pool, a bounded way ahead of the
// one being applied, and applied strictly in the list's order on this thread: what each file
// sends, counts and logs, and the commit that puts it in place, come exactly as when the files
// are taken one by one. A file is in place only once its turn is applied, so a cancelled run
// leaves the files before the cancellation and no others (dropping the turns not applied deletes
// their staged copies).
std::optional<RestoreOutcome> Runner::restore_files(const RestoreList& list) {
  const auto total = static_cast<std::uint64_t>(list.items.size());
  const std::size_t width = std::clamp<std::size_t>(util::usable_cores(), 1, kMaxRestoreWorkers);
  const std::size_t ahead = width * kTurnsAheadPerWorker;
  destinations_distinct_ = all_distinct(list);
  remove_leftover_staged_copies(list, ctx_.time().now());
  TurnsAhead turns(ctx_.blocking, width, ahead, total, [this, &list](std::uint64_t i) {
    FilePlan plan = list.plan(list.items[i]);
    FileTurn turn = prepare_item(plan);
    turn.plan = std::move(plan);
    return turn;
  });
  std::uint64_t settled = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (ctx_.cancelled()) {
      // The turns not started yet are never started now, and those being worked out are waited
      // for, so the staged copies of the files not put in place are deleted before the run
      // returns.
      turns.close();
      ctx_.send(RestoreCancelledPayload{request_.job_id});
      return RestoreOutcome{RestoreOutcome::Kind::Cancelled, restored_, skipped_, errors_};
    }
    // The files of one folder are put in place once the lanes have left that folder: a rename
    // waits for the folder's lock, which a lane creating a staged copy beside it holds, and the
    // run's thread waiting for it held up every file after.
    if (i >= settled) turns.settle(settled = end_of_folder(list, i, ahead));
    apply(turns.take(i), i + 1, total);
  }
  return std::nullopt;
}

void Runner::finish_with_tree(const settings::ExclusionMatcher& matcher) {
  // Without a tree, the folders the files needed still get their modes settled.
  static const store::TreeExtras kNoTree;
  restore_tree_extras(tree_ ? *tree_ : kNoTree, target_, request_.only_under.value_or(""), matcher,
                      request_.conflict, folders_made_, tree_outcome_);
  if (tree_) {
    skipped_ += tree_outcome_.skipped;
    errors_ += tree_outcome_.messages.size();
    messages_.insert(messages_.end(), tree_outcome_.messages.begin(), tree_outcome_.messages.end());
  }
  const auto& owners = tree_outcome_.ownership_not_applied;
  if (!owners.empty()) {
    std::string first;
    for (std::size_t i = 0; i < std::min(owners.size(), kOwnershipLogged); ++i)
      first += (i ? ", " : "") + owners[i];
    log::warn(kRestoreRunModule, "Restored files that could not be given their original owner",
              {{"job_id", request_.job_id},
               {"count", static_cast<std::uint64_t>(owners.size())},
               {"first", first}});
  }
  if (missing_at_point_ > 0)
    messages_.insert(messages_.begin(), missing_at_point_text(missing_at_point_));
  if (unvouched_ > 0) {
    messages_.insert(messages_.begin(), unvouched_text(unvouched_, unvouched_names_));
    ++errors_;
  }
}

RestoreCompletePayload Runner::complete_payload() const {
  const auto& owners = tree_outcome_.ownership_not_applied;
  RestoreCompletePayload p;
  p.job_id = request_.job_id;
  p.status = errors_ == 0 ? "success" : "partial_failure";
  p.files_restored = restored_;
  p.files_skipped = skipped_;
  p.errors_count = errors_;
  p.error_messages = messages_;
  p.symlinks_restored = tree_outcome_.links_restored;
  p.folders_restored = tree_outcome_.folders_restored;
  p.ownership_not_applied_count = owners.size();
  p.ownership_not_applied.assign(owners.begin(),
                                 owners.begin() + std::min(owners.size(), kOwnershipReported));
  return p;
}

std::expected<RestoreOutcome, RestoreError> Runner::run() {
  struct stat folder_st {};
  if (::stat(request_.backup_folder.c_str(), &folder_st) != 0)
    return std::unexpected(RestoreError{"Backup folder not found: " + request_.backup_folder +
                                        "\n\nMake sure the backup drive is connected."});
  log::info(kRestoreRunModule, "Starting restore operation",
            {{"job_id", request_.job_id},
             {"job_name", request_.job_name},
             {"source", request_.backup_folder},
             {"restore_to", request_.restore_target},
             {"resolution", conflict_mode_text(request_.conflict)}});
  if (auto made = make_target(target_); !made) return std::unexpected(made.error());
  auto matcher = settings::build_exclusion_matcher(request_.exclusion_patterns);
  if (!matcher) return std::unexpected(RestoreError{matcher.error().text()});
  if (!point_) {
    auto newest = newest_point_if_add_only(request_);
    if (!newest) return std::unexpected(std::move(newest.error()));
    if (*newest) point_ = &newest_.emplace(std::move(**newest));
  }

  RestoreList list = point_ ? list_point_in_time_files(*point_, request_.backup_folder, target_,
                                                       request_.only_under, *matcher)
                            : list_folder_files(request_, *matcher);
  std::optional<std::string> tree_warning;
  if (point_) {
    tree_ = point_->tree;
  } else if (auto tree = store::read_tree_extras(request_.backup_folder, request_.key.key)) {
    tree_ = std::move(*tree);
  } else {
    tree_warning =
        "The backup's record of its symlinks and folders could not be read, so they were not "
        "restored: " +
        tree.error().text();
  }

  const bool no_tree = !tree_ || (tree_->dirs.empty() && tree_->symlinks.empty());
  if (!tree_warning && no_tree && list.items.empty() && list.refused.empty()) {
    ctx_.send(complete_payload());
    return RestoreOutcome{};
  }

  if (!request_.key.key) {
    const auto locked = static_cast<std::uint64_t>(
        std::count_if(list.items.begin(), list.items.end(),
                      [&list](const RestoreItem& item) { return list.needs_key(item); }));
    if (locked > 0)
      return std::unexpected(RestoreError{no_key_for_encrypted_text(locked, request_.key)});
  }

  if (tree_warning) count_error(std::move(*tree_warning));
  for (const UnsafeName& name : list.refused) {
    log::warn(kRestoreRunModule, "Refused a recorded name that leads outside the restore folder",
              {{"name", name.name}});
    count_error(name.text());
  }

  if (auto cancelled = restore_files(list)) return *cancelled;

  finish_with_tree(*matcher);
  ctx_.send(complete_payload());
  log::info(kRestoreRunModule, "Restore operation completed",
            {{"job_id", request_.job_id},
             {"job_name", request_.job_name},
             {"restored", restored_},
             {"skipped", skipped_},
             {"errors", errors_}});
  return RestoreOutcome{
      errors_ == 0 ? RestoreOutcome::Kind::Succeeded : RestoreOutcome::Kind::CompletedWithErrors,
      restored_, skipped_, errors_};
}

}  // namespace

std::expected<RestoreOutcome, RestoreError> run_restore(const state::OperationContext& ctx,
                                                        const store::Snapshot* point,
                                                        const RestoreRequest& request) {
  return Runner(ctx, point, request).run();
}

}  // namespace tuckvault::restore
