#include "store/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "crypto/hex.hpp"
#include "state/logging.hpp"
#include "state/operation.hpp"
#include "store/blobs.hpp"
#include "store/old_versions.hpp"
#include "store/point_blobs.hpp"
#include "store/points.hpp"
#include "store/store.hpp"
#include "util/cores.hpp"
#include "util/error.hpp"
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

// The blob store's files that have a blob's name, at any depth: plain files only, never links,
// folders or other file systems mounted inside, so the staged copies in the intake folder and
// anything planted through a link stay untouched. An entry that cannot be read (a folder that
// will not open or list, an entry gone meanwhile) is passed over and the walk goes on with the
// rest: a walk that ended there would leave every blob after it unswept and uncounted.
template <typename Visit>
void for_each_blob_file(const fs::path& backup_folder, Visit visit) {
  (void)util::walk_folder(store::blobs_dir(backup_folder), [&](const util::WalkEntry& entry) {
    if (entry.type == util::EntryType::folder) return util::Descend::yes;
    if (entry.type == util::EntryType::file && store::is_blob_name(entry.name))
      visit(fs::path(entry.full), std::string(entry.name));
    return util::Descend::no;
  });
}

// The later of the file's creation and last-write times. Where the filesystem keeps no creation
// time, the last-write time stands alone: the change time would move with every chmod or
// utime and so would keep a blob young for ever.
std::optional<util::Instant> latest_file_time(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_MTIME))
    return std::nullopt;
  util::Instant latest{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME)
    latest = std::max(latest, util::Instant{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec});
  return latest;
}

using BlobSet = std::unordered_set<store::BlobBytes, store::BlobBytesHash>;

// Blobs that the snapshots name, plus for thinning what it needs to find missing versions.
struct Marks {
  BlobSet named;                  // by the snapshots
  store::BlobNames by_snapshots;  // the same by name, for the prune
  store::BlobNames by_imports;
  BlobSet newest;       // the blob of each path's newest kept entry
  BlobSet uncheckable;  // older blobs of paths whose newest entry names none

  bool names(const std::string& blob_name) const {
    store::BlobBytes blob{};
    return (crypto::decode_hex_into(blob_name, blob) && named.contains(blob)) ||
           by_imports.contains(blob_name);
  }
};

store::BlobNames as_names(const BlobSet& blobs) {
  store::BlobNames names;
  names.reserve(blobs.size());
  for (const auto& blob : blobs) names.insert(crypto::encode_hex(blob));
  return names;
}

// Marks the blobs of each snapshot, newest first, from its list of named blobs (the snapshot
// itself read in full where that list cannot be used). The failing path and its error when a
// snapshot does not open.
std::expected<Marks, std::pair<fs::path, std::string>> mark_snapshots(
    const std::vector<store::PlacedSnapshot>& newest_first, const crypto::Key32* key) {
  Marks marks;
  std::unordered_map<std::uint64_t, bool> newest_names_blob;  // path → its newest entry names one
  store::PointBlobs newer;                                    // the point marked before this one
  // The lists are read and unpacked a few ahead on the blocking pool, and marked here in order.
  const std::size_t width = std::clamp<std::size_t>(util::usable_cores(), 1, kListsReadAtOnce);
  util::WorkQueue queue(state::blocking_pool().get_executor(), width);
  std::deque<util::Task<std::expected<store::PointBlobs, util::Error>>> reading;
  std::size_t next = 0;
  for (const auto& placed : newest_first) {
    for (; next < newest_first.size() && reading.size() < width; ++next) {
      const fs::path* path = &newest_first[next].path;
      reading.push_back(queue.submit([path, key] { return store::blobs_of_point(*path, key); }));
    }
    auto blobs = reading.front().get();
    reading.pop_front();
    if (!blobs) return std::unexpected(std::pair{placed.path, blobs.error().text()});
    if (newer.empty()) {  // the newest point: every entry goes in, so make room once
      newest_names_blob.reserve(blobs->size());
      marks.named.reserve(blobs->size());
      marks.newest.reserve(blobs->size());
    }
    // Points one after another mostly list the same files with the same blobs, in the same
    // (path) order: an entry just as the newer point had it has been marked with it already.
    std::size_t at = 0;
    for (const store::NamedBlob& entry : *blobs) {
      if (at < newer.size() && newer[at].path_hash != entry.path_hash && at + 1 < newer.size() &&
          newer[at + 1].path_hash == entry.path_hash)
        ++at;  // a file the newer point has and this one had not
      if (at < newer.size() && newer[at].path_hash == entry.path_hash) {
        const bool same = newer[at].kind == entry.kind && newer[at].blob == entry.blob;
        ++at;
        if (same) continue;
      }
      using Kind = store::NamedBlob::Kind;
      const bool is_blob = entry.kind == Kind::blob;
      if (is_blob) marks.named.insert(entry.blob);
      auto [seen, first] = newest_names_blob.try_emplace(entry.path_hash, entry.kind != Kind::none);
      if (first) {
        if (is_blob) marks.newest.insert(entry.blob);
      } else if (!seen->second && is_blob) {
        marks.uncheckable.insert(entry.blob);
      }
    }
    newer = std::move(*blobs);
  }
  return marks;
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
                          store::Clock::time_point now, bool drop_unsealed,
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
  if (placed->empty()) return report;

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
  if (report.snapshots_removed == 0) return report;

  sort_newest_first(kept);
  auto marks = mark_snapshots(kept, key);
  if (!marks) {
    log::error(kGcModule,
               "A snapshot still on the drive cannot be read in full, so its blobs cannot be "
               "marked. Skipping the sweep rather than deleting data it may name.",
               {{"path", marks.error().first}, {"error", marks.error().second}});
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
  marks->by_imports = std::move(*imported);

  const util::Instant now_instant = util::to_instant(now);
  // Marked blobs the walk met at their own address, which the sweep leaves: the check for
  // missing versions then asks the drive only about the others.
  store::BlobNames present;
  store::remove_lists_without_point(destination);  // a point removed by hand left its list
  for_each_blob_file(destination, [&](const fs::path& path, const std::string& name) {
    if (marks->names(name)) {
      if (path == store::blob_path(destination, name)) present.insert(name);
      return;
    }
    auto latest = latest_file_time(path);
    if (!latest || *latest > now_instant ||
        util::whole_seconds_between(*latest, now_instant) < kSweepAgeSeconds) {
      ++report.blobs_left;
      return;
    }
    std::error_code ec;
    if (fs::remove(path, ec)) {
      ++report.blobs_removed;
    } else if (ec) {
      log::warn(kGcModule, "Could not remove a blob", {{"path", path}, {"error", ec.message()}});
    }
  });

  std::vector<std::string> missing;
  auto consider = [&](const store::BlobBytes& blob, std::string name) {
    if (!marks->newest.contains(blob) && !marks->uncheckable.contains(blob) &&
        !present.contains(name) && store::is_blob_missing(destination, name))
      missing.push_back(std::move(name));
  };
  for (const auto& blob : marks->named) {
    if (marks->newest.contains(blob)) continue;  // the common case, without a name made
    consider(blob, crypto::encode_hex(blob));
  }
  for (const auto& name : marks->by_imports) {
    store::BlobBytes blob{};
    if (crypto::decode_hex_into(name, blob)) consider(blob, name);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  report.missing_versions = std::move(missing);
  return report;
}

namespace {

// The prune's reading of what stays: every remaining snapshot opened in full and the imported
// versions. None when any of it cannot be read.
std::optional<Marks> mark_for_prune(const fs::path& folder,
                                    const std::vector<store::PlacedSnapshot>& kept,
                                    const crypto::Key32* key) {
  for (const auto& snapshot : kept)
    if (!snapshot.head) return std::nullopt;
  auto marks = mark_snapshots(kept, key);
  if (!marks) return std::nullopt;
  auto imported = store::imported_version_blobs(folder, key);
  if (!imported) return std::nullopt;
  marks->by_snapshots = as_names(marks->named);
  marks->by_imports = std::move(*imported);
  return std::move(*marks);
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
  for_each_blob_file(folder, [&](const fs::path& path, const std::string& name) {
    if (!store::is_unmarked_blob_name(name, marks->by_snapshots, marks->by_imports)) return;
    ++plan.blobs;
    plan.bytes += file_size_or_zero(path);
  });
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
  std::optional<Marks> marks;
  if (placed) marks = mark_for_prune(folder, *placed, key);
  if (!marks) {
    pruned.refused = true;
    return pruned;
  }
  for_each_blob_file(folder, [&](const fs::path& path, const std::string& name) {
    if (!store::is_unmarked_blob_name(name, marks->by_snapshots, marks->by_imports)) return;
    std::uint64_t size = file_size_or_zero(path);
    std::error_code ec;
    if (fs::remove(path, ec)) {
      ++pruned.blobs_removed;
      pruned.bytes_freed += size;
    } else if (ec) {
      log::warn(kGcModule, "Could not remove a preserved copy",
                {{"blob", name}, {"error", ec.message()}});
    }
  });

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
