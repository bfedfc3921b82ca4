#include "store/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "crypto/hex.hpp"
#include "crypto/sealed.hpp"
#include "state/logging.hpp"
#include "state/operation.hpp"
#include "store/blobs.hpp"
#include "store/old_versions.hpp"
#include "store/point_blobs.hpp"
#include "store/points.hpp"
#include "store/store.hpp"
#include "util/cores.hpp"
#include "util/error.hpp"
#include "util/posix.hpp"
#include "util/time_text.hpp"
#include "util/walk.hpp"
#include "util/work.hpp"

namespace tuckvault::store {
namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kGcModule = "gc";
constexpr std::int64_t kSweepAgeSeconds = 86400;
// Lists of the kept points read side by side while marking; each held one is a few MB.
constexpr std::size_t kListsReadAtOnce = 4;

store::LocalTime moment_of(const store::PlacedSnapshot& placed) {
  return store::LocalTime{placed.taken_at, placed.offset_minutes};
}

bool is_own(const store::PlacedSnapshot& placed, std::string_view job_id) {
  return placed.head && placed.head->job_id == job_id;
}

void sort_newest_first(std::vector<store::PlacedSnapshot>& snapshots) {
  std::sort(snapshots.begin(), snapshots.end(),
            [](const auto& a, const auto& b) { return store::written_before(b.order, a.order); });
}

// The later of the file's creation and last-write times. Where the filesystem keeps no creation
// time, the last-write time stands alone: the change time would move with every chmod or
// utime and so would keep a blob young for ever.
std::optional<util::Instant> latest_file_time(int folder_fd, const char* path) {
  struct statx sx {};
  if (::statx(folder_fd, path, AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_MTIME))
    return std::nullopt;
  util::Instant latest{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME)
    latest = std::max(latest, util::Instant{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
  return latest;
}

// Whether the blob at `path` below the folder holds a copy anyone can read: its first bytes are
// not an encrypted container's. A blob that cannot be opened is not taken for one.
bool readable_blob(int folder_fd, const char* path) {
  const util::UniqueFd fd(::openat(folder_fd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::uint8_t head[4];
  ssize_t got;
  do got = ::read(fd.get(), head, sizeof head);
  while (got < 0 && errno == EINTR);
  return got >= 0 && !crypto::is_sealed_content({head, static_cast<std::size_t>(got)});
}

using BlobSet = std::unordered_set<store::BlobBytes, store::BlobBytesHash>;

store::BlobBytes bytes_of(const std::uint8_t* blob) {
  store::BlobBytes bytes;
  std::memcpy(bytes.data(), blob, bytes.size());
  return bytes;
}

// The blob store's files, from one walk, and which of them something kept names. The store
// holds only versions that were replaced, a small share of what the points name, so the
// points' lists are looked up in it rather than gathered into sets of their own.
//
// The files are those with a blob's name at any depth: plain files only, never links, folders
// or other file systems mounted inside, so the staged copies in the intake folder and anything
// planted through a link stay untouched. An entry that cannot be read (a folder that will not
// open or list, an entry gone meanwhile) is passed over and the walk goes on with the rest: a
// walk that ended there would leave every blob after it unswept and uncounted.
class StoredBlobs {
 public:
  // The bucket folders are listed side by side on `lanes`.
  StoredBlobs(const fs::path& folder, util::WorkQueue* lanes) {
    struct Part {
      std::vector<std::pair<store::BlobBytes, bool>> files;  // at its own address or not
      std::vector<std::pair<std::string, store::BlobBytes>> elsewhere;
    };
    auto visit = [](Part& part, const util::WalkEntry& entry) {
      if (entry.type == util::EntryType::folder) return util::Descend::yes;
      if (entry.type != util::EntryType::file || !store::is_blob_name(entry.name))
        return util::Descend::no;
      store::BlobBytes blob{};
      if (!crypto::decode_hex_into(entry.name, blob)) return util::Descend::no;  // never fails
      // Its own address is the folder named by its first two digits: "<two>/<name>".
      const bool own = entry.relative.size() == entry.name.size() + 3 && entry.relative[2] == '/' &&
                       entry.relative.compare(0, 2, entry.name.substr(0, 2)) == 0;
      part.files.emplace_back(blob, own);
      if (!own) part.elsewhere.emplace_back(std::string(entry.relative), blob);
      return util::Descend::no;
    };
    auto parts = util::walk_folder_in_parts<Part>(store::blobs_dir(folder), lanes, visit);
    if (!parts) return;  // the store cannot be listed: nothing in it is met
    std::size_t count = 0;
    for (const Part& part : *parts) count += part.files.size();
    files_.reserve(count);
    for (Part& part : *parts) {
      for (const auto& [blob, own] : part.files) files_[blob].at_own_address |= own;
      std::move(part.elsewhere.begin(), part.elsewhere.end(), std::back_inserter(elsewhere_));
    }
  }

  void mark(const store::BlobBytes& blob) {
    if (auto it = files_.find(blob); it != files_.end()) it->second.named = true;
  }
  void mark_names(const store::BlobNames& names) {
    store::BlobBytes blob{};
    for (const auto& name : names)
      if (store::is_blob_name(name) && crypto::decode_hex_into(name, blob)) mark(blob);
  }
  bool at_own_address(const store::BlobBytes& blob) const {
    auto it = files_.find(blob);
    return it != files_.end() && it->second.at_own_address;
  }

  // Every file whose blob nothing marked, by its path below the store's folder.
  std::vector<std::string> unmarked() const {
    std::vector<std::string> paths;
    for (const auto& [blob, file] : files_) {
      if (file.named || !file.at_own_address) continue;
      const std::string name = crypto::encode_hex(blob);
      paths.push_back(name.substr(0, 2) + "/" + name);
    }
    for (const auto& [path, blob] : elsewhere_)
      if (!files_.at(blob).named) paths.push_back(path);
    return paths;
  }

 private:
  struct File {
    bool at_own_address = false;
    bool named = false;
  };
  std::unordered_map<store::BlobBytes, File, store::BlobBytesHash> files_;
  std::vector<std::pair<std::string, store::BlobBytes>> elsewhere_;  // elsewhere below the store
};

// The kept points' lists, newest first, read a few ahead on the blocking pool from
// the moment this is made, so that the walk of the blob store goes on meanwhile.
class ListsNewestFirst {
 public:
  ListsNewestFirst(const std::vector<store::PlacedSnapshot>& newest_first, const crypto::Key32* key)
      : points_(newest_first),
        key_(key),
        width_(std::clamp<std::size_t>(util::usable_cores(), 1, kListsReadAtOnce)),
        queue_(state::blocking_pool().get_executor(), width_) {
    read_ahead();
  }

  bool done() const { return taken_ == points_.size(); }
  const fs::path& next_path() const { return points_[taken_].path; }
  std::expected<store::ListedBlobs, util::Error> next() {
    auto blobs = reading_.front().get();
    reading_.pop_front();
    ++taken_;
    read_ahead();
    return blobs;
  }
  // A list looked at: its room goes to a list still to be read.
  void done_with(store::ListedBlobs&& blobs) {
    spare_.push_back(std::move(blobs).release());
    read_ahead();
  }

 private:
  void read_ahead() {
    for (; submitted_ < points_.size() && reading_.size() < width_; ++submitted_) {
      const fs::path* path = &points_[submitted_].path;
      const crypto::Key32* key = key_;
      std::string room;
      if (!spare_.empty()) {
        room = std::move(spare_.back());
        spare_.pop_back();
      }
      reading_.push_back(queue_.submit([path, key, room = std::move(room)]() mutable {
        return store::listed_blobs_of_point(*path, key, std::move(room));
      }));
    }
  }

  const std::vector<store::PlacedSnapshot>& points_;
  const crypto::Key32* key_;
  std::size_t width_;
  util::WorkQueue queue_;
  std::deque<util::Task<std::expected<store::ListedBlobs, util::Error>>> reading_;
  std::vector<std::string> spare_;
  std::size_t submitted_ = 0;
  std::size_t taken_ = 0;
};

// What marking leaves for the check of missing versions: the blobs that older entries name
// and the walk did not meet at their own address. Each path's newest kept entry is excluded,
// as is any older blob of a path whose newest entry names none, since neither need be in the
// store.
class OlderVersions {
 public:
  // A blob that something other than a path's newest entry names (an imported version, say).
  void consider(const store::BlobBytes& blob, const StoredBlobs& stored) {
    if (!stored.at_own_address(blob)) not_met_.insert(blob);
  }

  // The names to ask the drive about, once marking is over.
  std::vector<std::string> not_met() {
    std::vector<std::string> names;
    if (not_met_.empty()) return names;
    for (const auto& blob : uncheckable_) not_met_.erase(blob);
    for (std::size_t i = 0; i < newest_.size(); ++i)
      if (newest_.kind(i) == store::NamedBlob::Kind::blob)
        not_met_.erase(bytes_of(newest_.blob(i)));
    for (const auto& [path, first] : gone_)
      if (first.kind == store::NamedBlob::Kind::blob) not_met_.erase(first.blob);
    names.reserve(not_met_.size());
    for (const auto& blob : not_met_) names.push_back(crypto::encode_hex(blob));
    return names;
  }

 private:
  friend std::expected<OlderVersions, std::pair<fs::path, std::string>> mark_points(
      ListsNewestFirst&, StoredBlobs&);
  struct First {
    store::NamedBlob::Kind kind;
    store::BlobBytes blob;
  };
  store::ListedBlobs newest_;                      // the newest kept point's list
  std::unordered_map<std::uint64_t, First> gone_;  // newest entries of paths it lacks
  BlobSet not_met_;
  BlobSet uncheckable_;
};

// Marks in `stored` every blob that a kept point names. The newest point's list is looked up
// whole; each older one is walked beside it in path-hash order, and only an entry that differs
// from its path's newest is looked at further (an older version) — points one after another
// mostly name the same blobs. The failing path and its error when a point does not open.
std::expected<OlderVersions, std::pair<fs::path, std::string>> mark_points(ListsNewestFirst& lists,
                                                                           StoredBlobs& stored) {
  using Kind = store::NamedBlob::Kind;
  OlderVersions older;
  bool first_point = true;
  while (!lists.done()) {
    const fs::path& path = lists.next_path();
    auto blobs = lists.next();
    if (!blobs) return std::unexpected(std::pair{path, blobs.error().text()});
    if (first_point) {
      for (std::size_t i = 0; i < blobs->size(); ++i)
        if (blobs->kind(i) == Kind::blob) stored.mark(bytes_of(blobs->blob(i)));
      older.newest_ = std::move(*blobs);
      first_point = false;
      continue;
    }
    const store::ListedBlobs& newest = older.newest_;
    const store::ListedBlobs& point = *blobs;
    std::size_t at = 0;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (at < newest.size() && point.same_entry(i, newest, at)) {
        ++at;  // the common case: the file as the newest point has it
        continue;
      }
      const std::uint64_t path_hash = point.path_hash(i);
      while (at < newest.size() && newest.path_hash(at) < path_hash) ++at;
      const Kind kind = point.kind(i);
      Kind newest_kind{};
      bool as_newest = false;  // the blob of the path's newest entry: marked already
      if (at < newest.size() && newest.path_hash(at) == path_hash) {
        newest_kind = newest.kind(at);
        for (std::size_t j = at; j < newest.size() && newest.path_hash(j) == path_hash; ++j)
          as_newest = as_newest || point.names_as(i, newest, j);
        ++at;  // so that the next entry meets its own first
      } else {
        const store::BlobBytes blob = bytes_of(point.blob(i));
        auto [first, fresh] = older.gone_.try_emplace(path_hash, OlderVersions::First{kind, blob});
        if (fresh) {  // a file the newer points no longer have: this is its newest entry
          if (kind == Kind::blob) stored.mark(blob);
          continue;
        }
        newest_kind = first->second.kind;
        as_newest = newest_kind == kind && first->second.blob == blob;
      }
      if (as_newest || kind != Kind::blob) continue;
      const store::BlobBytes blob = bytes_of(point.blob(i));
      stored.mark(blob);
      if (newest_kind == Kind::none)
        older.uncheckable_.insert(blob);
      else
        older.consider(blob, stored);
    }
    lists.done_with(std::move(*blobs));
  }
  return older;
}

struct Swept {
  std::uint64_t removed = 0;
  std::uint64_t left = 0;  // younger than a day, or of a time that cannot be read
};

// Removes the unmarked blob files (by their paths below the store's folder) at least a day old
// at `now`, in parts side by side on `lanes`: each costs a look-up of its times, and the store
// holds many while versions are young. With `readable_any_age`, an unmarked blob in the clear
// goes whatever its age: a backup that now encrypts keeps no readable version, and the day's
// grace is for versions of its own runs, which are sealed.
Swept sweep_unmarked(const fs::path& folder, const std::vector<std::string>& paths,
                     util::Instant now, bool readable_any_age, util::WorkQueue& lanes) {
  Swept swept;
  if (paths.empty()) return swept;
  const fs::path blobs = store::blobs_dir(folder);
  const int blobs_fd = ::open(blobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (blobs_fd < 0) {
    swept.left = paths.size();
    return swept;
  }
  struct Part {
    Swept swept;
    std::vector<std::pair<std::string, int>> failed;
  };
  constexpr std::size_t kPerPart = 512;
  std::vector<util::Task<Part>> parts;
  for (std::size_t from = 0; from < paths.size(); from += kPerPart) {
    const std::span<const std::string> some(paths.data() + from,
                                            std::min(kPerPart, paths.size() - from));
    parts.push_back(lanes.submit([some, now, readable_any_age, blobs_fd] {
      Part part;
      for (const std::string& path : some) {
        auto latest = latest_file_time(blobs_fd, path.c_str());
        const bool young = !latest || *latest > now ||
                           util::whole_seconds_between(*latest, now) < kSweepAgeSeconds;
        if (young && !(readable_any_age && readable_blob(blobs_fd, path.c_str()))) {
          ++part.swept.left;
        } else if (::unlinkat(blobs_fd, path.c_str(), 0) == 0) {
          ++part.swept.removed;
        } else if (errno != ENOENT) {
          part.failed.emplace_back(path, errno);
        }
      }
      return part;
    }));
  }
  for (auto& task : parts) {
    Part part = task.get();
    swept.removed += part.swept.removed;
    swept.left += part.swept.left;
    for (const auto& [path, error] : part.failed)
      log::warn(kGcModule, "Could not remove a blob",
                {{"path", blobs / path}, {"error", std::generic_category().message(error)}});
  }
  ::close(blobs_fd);
  return swept;
}

// Thinning's keep rules: the newest, the first `keep_last`, then the newest of each new bucket
// per tier until the tier has seen as many buckets as its count.
std::unordered_set<fs::path::string_type> keep_set(
    const std::vector<store::PlacedSnapshot>& own_newest_first, const Gfs& gfs) {
  std::unordered_set<fs::path::string_type> keep;
  if (own_newest_first.empty()) return keep;
  keep.insert(own_newest_first.front().path.native());
  for (std::size_t i = 0; i < own_newest_first.size() && i < gfs.keep_last; ++i)
    keep.insert(own_newest_first[i].path.native());
  using KeyOf = std::string (*)(store::LocalTime);
  const std::pair<KeyOf, std::uint32_t> tiers[] = {{day_bucket_key, gfs.keep_daily},
                                                   {iso_week_bucket_key, gfs.keep_weekly},
                                                   {month_bucket_key, gfs.keep_monthly}};
  for (const auto& [key_of, count] : tiers) {
    if (count == 0) continue;
    std::set<std::string> buckets;
    for (const auto& placed : own_newest_first) {
      if (buckets.insert(key_of(moment_of(placed))).second) keep.insert(placed.path.native());
      if (buckets.size() >= count) break;
    }
  }
  return keep;
}

}  // namespace

ThinReport thin_snapshots(const fs::path& destination, std::string_view job_id, const Gfs& gfs,
                          store::Clock::time_point now, bool drop_unsealed, bool sweep_always,
                          const crypto::Key32* key) {
  ThinReport report;
  auto layout = store::read_store_layout(destination);
  if (!layout) {
    log::error(kGcModule,
               "Could not read how this backup folder is arranged, so nothing was thinned",
               {{"dest", destination}, {"error", layout.error().text()}});
    report.refused = true;
    return report;
  }
  if (*layout == store::StoreLayout::log) {
    report.add_only = true;
    return report;
  }

  auto placed = store::place_snapshots_in_time(destination, key);
  if (!placed) {
    log::error(kGcModule,
               "A snapshot on the drive cannot be placed in time — neither its record nor its name "
               "says when it was taken — so it cannot take part in retention and the blobs it "
               "names cannot be marked. Nothing is removed while it is there.",
               {{"path", placed.error()}});
    report.refused = true;
    return report;
  }
  if (placed->empty() && !sweep_always) return report;

  std::vector<store::PlacedSnapshot> own, others;
  for (auto& p : *placed) (is_own(p, job_id) ? own : others).push_back(std::move(p));
  std::vector<store::PlacedSnapshot> own_newest_first = own;
  sort_newest_first(own_newest_first);
  auto keep = keep_set(own_newest_first, gfs);

  // `own` is still oldest first, as placed.
  std::vector<store::PlacedSnapshot> kept;
  for (auto& snapshot : own) {
    bool stays = keep.contains(snapshot.path.native()) && (!drop_unsealed || snapshot.head->sealed);
    if (!stays) {
      // The list goes first: a stop in between leaves a snapshot that is read whole next time,
      // never a list that outlives its snapshot.
      store::remove_point_blobs(snapshot.path);
      std::error_code ec;
      if (fs::remove(snapshot.path, ec)) {
        ++report.snapshots_removed;
        if (drop_unsealed && !snapshot.head->sealed) ++report.unsealed_removed;
        continue;
      }
      if (ec) {
        log::warn(kGcModule, "Could not remove a snapshot",
                  {{"path", snapshot.path}, {"error", ec.message()}});
      } else {
        continue;  // already gone: nothing of it is left to keep
      }
    }
    kept.push_back(std::move(snapshot));
  }
  for (auto& other : others) kept.push_back(std::move(other));

  for (const auto& snapshot : kept) {
    if (snapshot.head) continue;
    log::error(kGcModule,
               "A snapshot still on the drive cannot be read, so the blobs it names cannot be "
               "marked. Nothing is swept while it is there.",
               {{"path", snapshot.path}});
    report.refused = true;
    return report;
  }
  if (report.snapshots_removed == 0 && !sweep_always) return report;

  sort_newest_first(kept);
  ListsNewestFirst lists(kept, key);
  util::WorkQueue lanes(state::blocking_pool().get_executor(), util::usable_cores());
  StoredBlobs stored(destination, &lanes);  // while the lists are read
  auto older = mark_points(lists, stored);
  if (!older) {
    log::error(kGcModule,
               "A snapshot still on the drive cannot be read in full, so its blobs cannot be "
               "marked. Skipping the sweep rather than deleting data it may name.",
               {{"path", older.error().first}, {"error", older.error().second}});
    report.refused = true;
    return report;
  }
  auto imported = store::imported_version_blobs(destination, key);
  if (!imported) {
    log::error(kGcModule,
               "A record of the imported version history cannot be read, so the blobs it names "
               "cannot be marked. Nothing is swept while it is there.",
               {{"path", imported.error()}});
    report.refused = true;
    return report;
  }
  stored.mark_names(*imported);
  for (const auto& name : *imported) {
    store::BlobBytes blob{};
    if (store::is_blob_name(name) && crypto::decode_hex_into(name, blob))
      older->consider(blob, stored);
  }

  store::remove_lists_without_point(destination);  // a point removed by hand left its list
  const Swept swept =
      sweep_unmarked(destination, stored.unmarked(), util::to_instant(now), drop_unsealed, lanes);
  report.blobs_removed = swept.removed;
  report.blobs_left = swept.left;

  // Marked blobs the walk met at their own address are left out already: the drive is asked
  // only about the others.
  std::vector<std::string> missing;
  for (auto& name : older->not_met())
    if (store::is_blob_missing(destination, name)) missing.push_back(std::move(name));
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  report.missing_versions = std::move(missing);
  return report;
}

namespace {

// The prune's reading of what stays: the blob store walked and marked by every remaining
// snapshot, opened in full where its list cannot be used, and by the imported versions. None
// when any of it cannot be read.
std::optional<StoredBlobs> mark_for_prune(const fs::path& folder,
                                          const std::vector<store::PlacedSnapshot>& kept,
                                          const crypto::Key32* key) {
  for (const auto& snapshot : kept)
    if (!snapshot.head) return std::nullopt;
  ListsNewestFirst lists(kept, key);
  util::WorkQueue lanes(state::blocking_pool().get_executor(), util::usable_cores());
  StoredBlobs stored(folder, &lanes);
  if (!mark_points(lists, stored)) return std::nullopt;
  auto imported = store::imported_version_blobs(folder, key);
  if (!imported) return std::nullopt;
  stored.mark_names(*imported);
  return stored;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

Plan plan_prune(const fs::path& folder, std::string_view job_id, std::uint64_t keep,
                const crypto::Key32* key) {
  Plan plan;
  if (keep == 0) {
    plan.refused = true;
    return plan;
  }
  auto layout = store::read_store_layout(folder);
  if (!layout) {
    plan.refused = true;
    return plan;
  }
  if (*layout != store::StoreLayout::log) {
    plan.not_add_only = true;
    return plan;
  }
  auto placed = store::place_snapshots_in_time(folder, key);
  if (!placed) {
    plan.refused = true;
    return plan;
  }
  std::vector<store::PlacedSnapshot> own, kept;
  for (auto& p : *placed) (is_own(p, job_id) ? own : kept).push_back(std::move(p));
  // Placed oldest first, so the first `going` of the job's own are the ones that go.
  std::size_t going = own.size() > keep ? own.size() - keep : 0;
  kept.insert(kept.begin(), own.begin() + going, own.end());

  auto marks = mark_for_prune(folder, kept, key);
  if (!marks) {
    plan.refused = true;
    return plan;
  }
  for (std::size_t i = 0; i < going; ++i) plan.snapshots.push_back(own[i].path.filename().string());
  for (const std::string& path : marks->unmarked()) {
    ++plan.blobs;
    plan.bytes += file_size_or_zero(store::blobs_dir(folder) / path);
  }
  return plan;
}

Pruned carry_out_prune(const fs::path& folder, std::string_view job_id, std::uint64_t keep,
                       const crypto::Key32* key) {
  Plan plan = plan_prune(folder, job_id, keep, key);
  Pruned pruned;
  pruned.refused = plan.refused;
  pruned.not_add_only = plan.not_add_only;
  if (plan.refused || plan.not_add_only) return pruned;

  for (const auto& name : plan.snapshots) {
    store::remove_point_blobs(store::snapshots_dir(folder) / name);
    std::error_code ec;
    if (fs::remove(store::snapshots_dir(folder) / name, ec)) {
      ++pruned.snapshots_removed;
    } else if (ec) {
      log::error(kGcModule, "Could not remove a moment; stopping",
                 {{"file", name}, {"error", ec.message()}});
      pruned.refused = true;
      return pruned;
    }
  }

  auto placed = store::place_snapshots_in_time(folder, key);
  std::optional<StoredBlobs> marks;
  if (placed) marks = mark_for_prune(folder, *placed, key);
  if (!marks) {
    pruned.refused = true;
    return pruned;
  }
  for (const std::string& unmarked : marks->unmarked()) {
    const fs::path path = store::blobs_dir(folder) / unmarked;
    std::uint64_t size = file_size_or_zero(path);
    std::error_code ec;
    if (fs::remove(path, ec)) {
      ++pruned.blobs_removed;
      pruned.bytes_freed += size;
    } else if (ec) {
      log::warn(kGcModule, "Could not remove a preserved copy",
                {{"blob", path.filename().string()}, {"error", ec.message()}});
    }
  }

  // Bucket folders the sweep emptied; fs::remove takes only an empty folder, and a link here is
  // left alone rather than followed.
  std::error_code ec;
  for (fs::directory_iterator it(store::blobs_dir(folder), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) fs::remove(it->path(), entry_ec);
  }
  return pruned;
}

}  // namespace tuckvault::store
