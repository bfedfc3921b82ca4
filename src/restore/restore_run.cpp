#include "restore/restore_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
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
#include "util/walk.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kModule = "restore";
constexpr std::size_t kOwnershipReported = 200;
constexpr std::size_t kOwnershipLogged = 20;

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
  const std::string named = "its recorded copy \"" + stored + "\"";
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
std::vector<RestoreItem> missing_copies(const StoredNameMap& map,
                                        const std::unordered_set<std::string>& met,
                                        const RestoreRequest& request,
                                        const settings::ExclusionMatcher& matcher) {
  const fs::path folder = request.backup_folder;
  const fs::path target = request.restore_target;
  std::vector<RestoreItem> missing;
  for (const auto& [stored, named] : map.by_stored_name) {
    if (met.contains(stored) || is_own_record_name(stored) || is_own_record_name(named.path))
      continue;
    if (!lies_under(named.path, request.only_under.value_or(""))) continue;
    if (settings::is_excluded(target, store::native_relative_path(stored), matcher)) continue;
    auto destination = store::join_inside_folder(target, named.path);
    if (!destination) continue;
    RestoreItem item;
    item.source = MissingCopy{missing_copy_reason(folder, stored)};
    item.destination = std::move(*destination);
    item.display_name = named.path;
    missing.push_back(std::move(item));
  }
  std::sort(missing.begin(), missing.end(), [](const RestoreItem& a, const RestoreItem& b) {
    return a.display_name < b.display_name;
  });
  return missing;
}

// The backup as it stands: every file the backup folder holds, read through its record. The
// store folder and old-version folders hold nothing but the program's own records, so the walk
// does not go into them.
RestoreList list_folder_files(const RestoreRequest& request,
                              const settings::ExclusionMatcher& matcher) {
  const fs::path folder = request.backup_folder;
  const fs::path target = request.restore_target;
  const store::RecordLookup lookup = store::look_up_record(folder, request.key.key);
  static const store::ManifestEntries kNoRecord;
  const store::ManifestEntries* entries = store::record_entries(lookup);
  const StoredNameMap map = stored_name_map(entries ? *entries : kNoRecord);
  const std::string_view under =
      request.only_under ? std::string_view(*request.only_under) : std::string_view();

  RestoreList list;
  std::unordered_set<std::string> met;  // the stored names of the plain files met, "/" form
  (void)util::walk_folder(folder, [&](const util::WalkEntry& e) {
    if (e.type == util::EntryType::folder)
      return (e.depth == 1 && e.name == ".tuckvault") || e.name == ".versions" ? util::Descend::no
                                                                               : util::Descend::yes;
    // Links, devices and pipes are never copies; a pipe would even stall the header test. One
    // the record names is reported with the copies that are missing.
    if (e.type != util::EntryType::file) return util::Descend::no;
    met.insert(store::to_record_form(e.relative));
    if (settings::is_excluded(target, fs::path(e.relative), matcher)) return util::Descend::no;
    if (is_own_record_name(e.relative)) return util::Descend::no;
    const fs::path stored(e.full);
    ResolvedName resolved = resolve_stored_name(target, stored, e.relative, map);
    const std::string restores_to =
        resolved.destination.lexically_relative(target).generic_string();
    if (!lies_under(restores_to, under)) return util::Descend::no;
    // A record may map a copy to any path; the program's own names are never written, there
    // either.
    if (is_own_record_name(restores_to)) return util::Descend::no;
    list.items.push_back(RestoreItem{stored, std::move(resolved.destination),
                                     store::as_text(e.relative), std::move(resolved.binding),
                                     resolved.unix_, resolved.form, std::move(resolved.blake3),
                                     resolved.left_alone});
    return util::Descend::no;
  });
  for (RestoreItem& item : missing_copies(map, met, request, matcher))
    list.items.push_back(std::move(item));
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
  // The item's copy on the drive: itself, or the copy that served it at the point in time.
  std::optional<fs::path> source_of(const RestoreItem& item);
  fs::file_time_type backup_time_of(const RestoreItem& item, const fs::path& source) const;
  bool make_parent(const fs::path& destination);
  void copy_out(const RestoreItem& item, const fs::path& source);
  void restore_item(const RestoreItem& item, std::uint64_t position, std::uint64_t total);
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
  std::vector<std::string> messages_;
  TreeRestoreOutcome tree_outcome_;
  std::unordered_set<std::string> parents_made_;
};

std::optional<fs::path> Runner::source_of(const RestoreItem& item) {
  if (const auto* path = std::get_if<fs::path>(&item.source)) return *path;
  if (const auto* missing = std::get_if<MissingCopy>(&item.source)) {
    count_error("Failed to restore " + item.destination.string() + ": " + missing->reason);
    log::warn(kModule, "Failed to restore file",
              {{"source", item.display_name}, {"error", missing->reason}});
    return std::nullopt;
  }
  auto copy =
      find_copy_at_point(request_.backup_folder, std::get<store::SnapshotEntry>(item.source));
  if (copy) return copy->path;
  log::warn(kModule, "No copy of this file from that point in time",
            {{"file", item.display_name}, {"reason", copy.error()}});
  ++missing_at_point_;
  ++errors_;
  return std::nullopt;
}

fs::file_time_type Runner::backup_time_of(const RestoreItem& item, const fs::path& source) const {
  if (const auto* entry = std::get_if<store::SnapshotEntry>(&item.source))
    return file_time_from_seconds(entry->mtime);
  return file_time_of(source);
}

// Writes the item's copy at its destination (or beside it, for keep_both), checked against its
// recorded hash and given its recorded time, mode and owner.
void Runner::copy_out(const RestoreItem& item, const fs::path& source) {
  fs::path where = item.destination;
  struct stat st {};
  if (request_.conflict == ConflictMode::keep_both && ::lstat(where.c_str(), &st) == 0)
    where = conflict_copy_name(where, ctx_.time().now());
  StoredCopy copy{source, item.form, item.binding, item.blake3, std::nullopt};
  CopyOutOptions options;
  // A point in time gives the file its recorded time; the backup as it stands, the copy's own.
  if (const auto* entry = std::get_if<store::SnapshotEntry>(&item.source)) {
    copy.size = entry->size;
    options.mtime = entry->mtime;
  }
  if (item.unix_) {
    options.before_commit = [this, &item, &where](const fs::path& staged) {
      if (!give_recorded_meta(staged, *item.unix_))
        tree_outcome_.ownership_not_applied.push_back(where.string());
    };
  }
  auto done = restore_stored_file(copy, where, request_.key.key, options);
  if (done) {
    ++restored_;
    return;
  }
  const std::string& error = done.error().text;
  count_error("Failed to restore " + item.destination.string() + ": " + error);
  log::warn(kModule, "Failed to restore file", {{"source", source}, {"error", error}});
}

bool Runner::make_parent(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parents_made_.contains(parent.native())) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    log::warn(kModule, "Failed to create directory during restore",
              {{"path", parent}, {"error", ec.message()}});
    count_error("Failed to create directory " + parent.string() + ": " + ec.message());
    return false;
  }
  parents_made_.insert(parent.native());
  return true;
}

void Runner::restore_item(const RestoreItem& item, std::uint64_t position, std::uint64_t total) {
  if (item.left_alone) {
    log::info(kModule,
              "Left a file in the backup alone: the record says another file is the copy of the "
              "name it would be restored under",
              {{"dest", item.destination}});
    ++skipped_;
    return;
  }
  const std::string file_name = item.destination.filename().string();
  auto source = source_of(item);
  if (!source) return;

  // A link inside the target (left there, or planted) must not carry the write elsewhere; the
  // folders below are made only once none is on the way.
  if (passes_through_symlink(target_, item.destination)) {
    count_error("Failed to restore " + item.destination.string() +
                ": it would have been written through a symlink");
    log::warn(kModule, "Failed to restore file",
              {{"source", *source}, {"error", "the destination lies behind a symlink"}});
    return;
  }
  if (!make_parent(item.destination)) return;

  if (should_restore_over(backup_time_of(item, *source), item.destination, request_.conflict))
    copy_out(item, *source);
  else
    ++skipped_;

  RestoreProgressPayload progress{
      request_.job_id, position, total, file_name, percentage(position, total),
      restored_,       skipped_};
  ctx_.send(progress);
  ctx_.yield_now();
}

void Runner::finish_with_tree(const settings::ExclusionMatcher& matcher) {
  if (tree_) {
    restore_tree_extras(*tree_, target_, request_.only_under.value_or(""), matcher,
                        request_.conflict, tree_outcome_);
    skipped_ += tree_outcome_.skipped;
    errors_ += tree_outcome_.messages.size();
    messages_.insert(messages_.end(), tree_outcome_.messages.begin(), tree_outcome_.messages.end());
  }
  const auto& owners = tree_outcome_.ownership_not_applied;
  if (!owners.empty()) {
    std::string first;
    for (std::size_t i = 0; i < std::min(owners.size(), kOwnershipLogged); ++i)
      first += (i ? ", " : "") + owners[i];
    log::warn(kModule, "Restored files that could not be given their original owner",
              {{"job_id", request_.job_id},
               {"count", static_cast<std::uint64_t>(owners.size())},
               {"first", first}});
  }
  if (missing_at_point_ > 0)
    messages_.insert(messages_.begin(), missing_at_point_text(missing_at_point_));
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
  log::info(kModule, "Starting restore operation",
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

  RestoreList list = point_
                         ? list_point_in_time_files(*point_, target_, request_.only_under, *matcher)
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
    const auto locked = static_cast<std::uint64_t>(std::count_if(
        list.items.begin(), list.items.end(),
        [](const RestoreItem& item) { return item.form.encrypted && !item.left_alone; }));
    if (locked > 0)
      return std::unexpected(RestoreError{no_key_for_encrypted_text(locked, request_.key)});
  }

  if (tree_warning) count_error(std::move(*tree_warning));
  for (const UnsafeName& name : list.refused) {
    log::warn(kModule, "Refused a recorded name that leads outside the restore folder",
              {{"name", name.name}});
    count_error(name.text());
  }

  const auto total = static_cast<std::uint64_t>(list.items.size());
  for (std::uint64_t i = 0; i < total; ++i) {
    if (ctx_.cancelled()) {
      ctx_.send(RestoreCancelledPayload{request_.job_id});
      return RestoreOutcome{RestoreOutcome::Kind::Cancelled, restored_, skipped_, errors_};
    }
    restore_item(list.items[i], i + 1, total);
  }

  finish_with_tree(*matcher);
  ctx_.send(complete_payload());
  log::info(kModule, "Restore operation completed",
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
