#include "backup/run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include "backup/backup_drive.hpp"
#include "backup/change_detection.hpp"
#include "backup/cloud_phase.hpp"
#include "backup/collect.hpp"
#include "backup/copy.hpp"
#include "backup/copy_pipeline.hpp"
#include "backup/dest_scan.hpp"
#include "backup/outcome.hpp"
#include "backup/preflight.hpp"
#include "backup/ransomware.hpp"
#include "backup/record.hpp"
#include "backup/retention_step.hpp"
#include "settings/exclusions.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"
#include "store/blobs.hpp"
#include "store/browse.hpp"
#include "store/import.hpp"
#include "store/old_versions.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"
#include "util/cores.hpp"
#include "util/folders.hpp"
#include "util/random.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kRunModule = "backup";

// How long the run's work on the drive may stand still before its progress says the drive is
// not answering.
constexpr std::chrono::seconds kDriveQuiet{5};

// The run's context with an event sink that takes one event at a time: the drive watch sends
// from its own thread while the run sends from its task.
state::OperationContext with_serial_events(const state::OperationContext& ctx) {
  state::OperationContext out = ctx;
  if (out.events) {
    auto lock = std::make_shared<std::mutex>();
    out.events = [lock, sink = ctx.events](std::string_view event, std::string_view payload) {
      std::lock_guard held(*lock);
      sink(event, payload);
    };
  }
  return out;
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The first component of a destination path as written: the root ("/"), ".", "..", or the
// first folder name.
std::optional<std::string> first_component(const std::string& path) {
  fs::path p(path);
  auto it = p.begin();
  if (it == p.end()) return std::nullopt;
  return it->string();
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::uint64_t persons_files(const std::vector<SourceFile>& files) {
  return files.size() - std::ranges::count_if(files, [](const SourceFile& file) {
           return file.record_path() == kCanaryFileName;
         });
}

// What the ransomware step lets a run do; a poisoned answer table refuses it instead.
enum class RansomwareVerdict { go_on, cancel };

// How many collected files need copying by the quick test, for the velocity rule. The rule fires
// only above kVelocityFloor files and above half of them, so the count stops as soon as the files
// left could no longer lift it over both: an unchanged source costs the metadata of little more
// than half its files. When the rule can fire, every file is counted and the count is exact.
// The program's canary is not one of the person's files: it is left out of both counts, so the
// rule and its reason speak of the person's files alone.
std::uint64_t count_files_to_copy(const std::vector<SourceFile>& files,
                                  const store::ManifestEntries& previous) {
  constexpr std::uint64_t kVelocityFloor = 100;
  const std::uint64_t n = files.size();
  const std::uint64_t needed = std::max<std::uint64_t>(kVelocityFloor, persons_files(files) / 2);
  std::uint64_t changed = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (changed + (n - i) <= needed) break;
    const SourceFile& file = files[i];
    if (file.record_path() == kCanaryFileName) continue;
    auto facts = current_facts(file);
    if (!facts || changed_since_record(file.record_path(), *facts, previous)) ++changed;
  }
  return changed;
}

// Lanes for listing folders: the listings are bound by one metadata read after another, which
// the kernel serves side by side.
std::size_t walk_threads() { return std::clamp<std::size_t>(util::usable_cores(), 2, 8); }

class Runner {
 public:
  Runner(const state::OperationContext& ctx, const RunServices& services, const BackupRun& run)
      : ctx_(with_serial_events(ctx)),
        services_(services),
        run_(run),
        run_id_(util::uuid_v4()),
        started_(util::to_instant(ctx.time().now())) {}

  std::expected<BackupResult, std::string> perform();

 private:
  using Refusal = std::unexpected<std::string>;

  Refusal refuse(std::string text) {
    return Refusal(fail_run(ctx_, services_, run_id_, run_, started_, std::move(text)));
  }
  state::NoticeChannel notices() const { return services_.notices(ctx_); }
  // Protection as the settings read for this run have it, else as they stand now.
  bool ransomware_protection() const {
    return ctx_.settings ? ctx_.settings->ransomware_protection
                         : state::load_config().ransomware_protection;
  }
  const crypto::Key32* held() const {
    const HeldKey* k = held_key(run_.key);
    return k ? &k->key : nullptr;
  }
  std::optional<std::uint64_t> verified_count() const {
    if (!run_.verify_after_backup) return std::nullopt;
    return tally_.files_verified;
  }

  std::optional<std::string> check_destination();
  std::optional<std::string> prepare_folder();
  std::optional<std::string> hold_folder();
  void drive_stalled(bool stalled, const RunPosition& at);
  std::optional<std::string> flush_copies();
  std::optional<std::string> read_previous_record();
  bool record_as_read() const;
  void announce();
  void start_listings(const settings::ExclusionMatcher* matcher);
  std::expected<RansomwareVerdict, std::string> ransomware_step();
  void tidy_stale_names();
  void tidy_superseded_folders();
  void report_name_clashes();
  void write_records();
  void write_tree();
  void remove_readable_leftovers();
  void report_readable_history_removed();
  void import_old_versions();
  bool removes_readable_history() const { return settings_.key && !add_only_; }
  void thin_history();
  std::optional<std::string> record_snapshot();
  void point_not_recorded(const std::string& reason);
  std::string unlisted_folder_text(const std::error_code& error) const;
  BackupResult result(BackupResult::Kind kind, std::string text = {}) const {
    return {kind,          tally_.files_copied, tally_.files_skipped,
            tally_.errors, std::move(text),     tally_.files_not_backed_up};
  }
  void report_unread_folder(const UnreadFolder& folder);
  BackupResult end_cancelled(std::optional<std::uint64_t> files_verified);
  BackupResult end_completed();

  const state::OperationContext ctx_;
  const RunServices& services_;
  const BackupRun& run_;
  const std::string run_id_;
  const util::Instant started_;
  bool waited_for_answer_ = false;
  RunTally tally_;
  fs::path folder_;
  // The backup folder as checked at the start, held until the run ends.
  HeldFolder drive_;
  std::optional<DriveWatch> watch_;
  bool add_only_ = false;
  // After the copy step, only the earlier entries of files the run recorded anew or dropped.
  store::ManifestEntries previous_;
  // What a run that encrypts took away of what was readable before: copies of files the source
  // no longer has, and points in time of runs that did not encrypt.
  std::uint64_t readable_copies_removed_ = 0;
  std::uint64_t readable_points_removed_ = 0;
  std::uint64_t readable_old_versions_removed_ = 0;
  store::ManifestEntries record_;
  // The readable record the previous entries were read from, and how many it held.
  std::optional<RecordFileStamp> record_read_;
  std::size_t entries_read_ = 0;
  std::vector<std::string> copies_left_;  // see copies_the_record_stops_naming
  // The source's files, released before the snapshot is built when no cloud phase needs them.
  std::vector<SourceFile> files_;
  std::size_t files_listed_ = 0;
  // The source's folders with their modes and owners, for the tree record and the snapshot.
  std::optional<store::TreeExtras> tree_;
  CopySettings settings_;
  RereadChoice reread_;
  DestinationScan scan_;
  store::ClashingPaths clashing_;
  std::optional<PreparedSnapshot> snapshot_;
  // The listings of the source and the backup folder, taken side by side once the record is
  // read (see start_listings), their sub-folders on the listing lanes of the context's executor.
  // Declared last, the lanes before the listings, so that a listing still running when the run
  // ends early is waited for while everything it reads is still there; the copy pipeline plans
  // files ahead on the lanes once the listings are done.
  util::WorkQueue walk_lanes_{ctx_.blocking, walk_threads()};
  util::Task<std::expected<Collection, CollectError>> source_listing_;
  util::Task<RansomwareWalk> ransomware_listing_;
  util::Task<DestinationListing> folder_listing_;
};

std::optional<std::string> Runner::check_destination() {
  if (!run_.destination_path && !run_.any_cloud_enabled())
    return "No backup destination configured.\n\nAdd a local destination or cloud destination.";
  if (!path_exists(run_.source_path)) {
    return "Source folder not found: " + run_.source_path +
           "\n\nMake sure the folder exists and is accessible.";
  }
  if (run_.destination_path) {
    auto first = first_component(*run_.destination_path);
    if (first && !path_exists(*first)) {
      return "Destination drive " + *first +
             " is not available.\n\nPlease connect the backup drive and try again.";
    }
    if (auto refusal = folders_nesting_refusal(run_.source_path, *run_.destination_path))
      return refusal;
    if (auto refusal = inside_a_backup_store_refusal(*run_.destination_path)) return refusal;
    if (run_.destination_uuid) {
      if (auto refusal = drive_by_filesystem_refusal(*run_.destination_path, *run_.destination_uuid,
                                                     services_.drive_of_folder))
        return refusal;
    }
  }
  return std::nullopt;
}

// Steps that need the backup folder: create it, and check its layout against the job's.
std::optional<std::string> Runner::prepare_folder() {
  // A source of a larger run has its folder made inside the job's, which the larger run checked
  // against the history.
  if (auto refusal = drive_not_connected_refusal(run_.job_id, folder_, run_.standalone()))
    return refusal;
  std::error_code ec;
  util::make_private_folders(folder_, ec);
  if (ec) return describe_folder_creation_error(ec, folder_.string());
  if (auto refusal = unwritable_folder_refusal(folder_)) return refusal;

  auto layout = store::read_store_layout(folder_);
  std::optional<std::string> refusal;
  if (!layout) {
    refusal =
        "TuckVault could not read how this backup folder is arranged, so it will not write "
        "to it. " +
        layout.error().text() + " Nothing was changed.";
  } else {
    const bool is_new =
        !path_exists(store::store_record_path(folder_)) && !path_exists(store::store_dir(folder_));
    refusal = add_only_layout_refusal(run_.append_only, *layout == store::StoreLayout::log, is_new);
  }
  if (refusal) state::notify_record_unreadable(notices(), run_.job_id, run_.job_name, *refusal);
  return refusal;
}

// Holds the folder the checks passed, so that the run writes to that folder and notices when its
// path stops leading there.
std::optional<std::string> Runner::hold_folder() {
  auto held = HeldFolder::hold(folder_);
  if (!held) return describe_folder_creation_error(held.error(), folder_.string());
  drive_ = std::move(*held);
  return std::nullopt;
}

// Progress while the drive holds the run says so in place of a file's name, and the next word
// once it answers again says where the run stands.
void Runner::drive_stalled(bool stalled, const RunPosition& at) {
  if (stalled)
    log::warn(kRunModule, "The backup drive is not answering; waiting for it",
              {{"job_id", run_.job_id}, {"dest", folder_}});
  else
    log::info(kRunModule, "The backup drive is answering again", {{"job_id", run_.job_id}});
  ctx_.send(ProgressPayload{run_.job_id, at.current, at.total,
                            stalled ? std::string(kDriveNotAnsweringText) : std::string(),
                            progress_percentage(at.current, at.total), at.files_copied,
                            at.files_skipped});
}

// What the record and the snapshot name must be on the drive before they are written: one flush
// of the drive's filesystem takes every copy, blob and folder of the run there together. A
// drive that went away, or failed to save something, ends the run with its sentence.
std::optional<std::string> Runner::flush_copies() {
  if (!drive_.still_there()) return drive_disconnected_text(folder_);
  if (auto flushed = drive_.flush_drive(); !flushed) {
    if (!drive_.still_there()) return drive_disconnected_text(folder_);
    log::error(kRunModule, "The backup drive failed to save the copies of this run",
               {{"job_id", run_.job_id}, {"dest", folder_}, {"error", flushed.error().message()}});
    return drive_write_failed_text(flushed.error().message());
  }
  return std::nullopt;
}

std::optional<std::string> Runner::read_previous_record() {
  if (add_only_) {
    // An add-only folder keeps no record file: its newest snapshot of this job stands in.
    if (auto snapshot = store::latest_snapshot_of_job(folder_, run_.job_id, held())) {
      for (auto& [path, entry] : store::index_snapshot_files(*snapshot))
        previous_.emplace(path, std::move(entry));
    }
  }
  const auto before = add_only_ ? std::nullopt : stamp_readable_record(folder_);
  // Read a block at a time straight into the map: the record's whole text (tens of megabytes
  // for a large source) is never held beside its entries. Entries come in the record's order,
  // which is the map's, so each lands at the end without a search; a path given twice keeps its
  // later entry. An add-only folder's record file is only judged.
  store::ManifestEntries entries;
  const store::RecordScan scan =
      store::scan_record(folder_, held(), [&](std::string path, store::ManifestEntry entry) {
        if (!add_only_) entries.insert_or_assign(entries.end(), std::move(path), std::move(entry));
      });
  if (const auto* locked = std::get_if<store::LockedRecord>(&scan)) {
    auto problem = store::record_problem_text(store::RecordLookup(*locked));
    state::notify_record_unreadable(notices(), run_.job_id, run_.job_name, *problem);
    return problem;
  }
  // A record that does not parse is told apart: the window offers to rebuild it.
  if (const auto* damaged = std::get_if<store::DamagedRecord>(&scan)) {
    auto problem = store::record_problem_text(store::RecordLookup(*damaged));
    state::notify_record_damaged(notices(), run_.job_id, run_.job_name, *problem);
    return problem;
  }
  if (!add_only_) {
    // The readable file the entries came from, when it stood still while it was read.
    const auto* read = std::get_if<store::RecordScanned>(&scan);
    if (before && read && !read->sealed && stamp_readable_record(folder_) == before)
      record_read_ = before;
    previous_ = std::move(entries);
    entries_read_ = previous_.size();
  }
  return std::nullopt;
}

// The new record is the one read, entry for entry: every entry read was carried over as it
// stood (the copy step leaves in previous_ only the earlier entries of files recorded anew or
// gone), no other file joined, and no clash cleared a checksum.
bool Runner::record_as_read() const {
  return record_read_ && previous_.empty() && record_.size() == entries_read_ && clashing_.empty();
}

void Runner::announce() {
  log::info(kRunModule, "Starting backup operation",
            {{"job_id", run_.job_id},
             {"source", run_.source_path},
             {"destination", run_.destination_path.value_or("(cloud only)")},
             {"versioning", run_.versioning.enabled},
             {"compression", run_.compression},
             {"encryption", run_.encryption_enabled}});
  if (run_.standalone())
    state::notify_backup_started(notices(), run_.job_id, run_.job_name, run_.backup_type);
  state::notify_key_problem(notices(), run_.job_id, run_.job_name, run_.key_file_note);
  if (run_.key_file_note) tally_.add_message(*run_.key_file_note);
}

// Starts the listings the run needs once the record is read: the source's files, the ransomware
// scan's walk of the source (when protection is on now; the step checks again) and the backup
// folder's files. They only read, so taking them ahead of their steps changes nothing the run
// does: every refusal, event and sweep still happens at its own step. They start after the
// record, not beside it: read beside three walks of 100,000 files, the record (its reader and
// the walks' lanes all faulting in new memory at once) took two to three times as long as
// alone, the run's start waited for it, and the run as a whole ended no sooner.
void Runner::start_listings(const settings::ExclusionMatcher* matcher) {
  using Listing = std::expected<Collection, CollectError>;
  if (matcher) {
    source_listing_ = util::Task<Listing>::post(ctx_.blocking, [this, matcher] {
      return collect_source_files(run_.source_path, *matcher, &walk_lanes_);
    });
  }
  if (ransomware_protection()) {
    ransomware_listing_ = util::Task<RansomwareWalk>::post(ctx_.blocking, [this] {
      return walk_source_for_ransomware(run_.source_path, &walk_lanes_);
    });
  }
  if (run_.destination_path) {
    folder_listing_ = util::Task<DestinationListing>::post(ctx_.blocking, [this] {
      return list_destination_files(folder_, add_only_, 0, &walk_lanes_);
    });
  }
}

// The ransomware scan of the source, and for an attended run in view the wait for the user's
// answer. The settings are read afresh: protection switched off while the run was queued counts.
std::expected<RansomwareVerdict, std::string> Runner::ransomware_step() {
  if (!ransomware_protection()) return RansomwareVerdict::go_on;
  const bool velocity_applies = run_.destination_path.has_value() && !previous_.empty();
  const std::uint64_t to_copy = velocity_applies ? count_files_to_copy(files_, previous_) : 0;
  RansomwareWalk walked = ransomware_listing_.valid()
                              ? ransomware_listing_.get()
                              : walk_source_for_ransomware(run_.source_path, &walk_lanes_);
  const RansomwareScanResult scan = scan_source_for_ransomware(
      run_.source_path, to_copy, persons_files(files_), velocity_applies, std::move(walked));
  if (!scan.is_suspicious) return RansomwareVerdict::go_on;

  std::string reasons;
  for (const std::string& reason : scan.reasons) reasons += (reasons.empty() ? "" : "; ") + reason;
  auto warn = [&](bool awaiting) {
    ctx_.send(RansomwareWarningPayload{run_.job_id, scan, awaiting});
  };
  // Nobody can answer without the window in view and the table the answers come through.
  if (!run_.attended || services_.ransomware_answers == nullptr || !services_.window_in_view()) {
    log::warn(kRunModule,
              "Ransomware scan flagged suspicious activity during unattended backup — proceeding",
              {{"job_id", run_.job_id}, {"risk_level", scan.risk_level}, {"reasons", reasons}});
    warn(false);
    // The event alone may find no window, or one nobody looks at: the notice names the job and
    // what was found, in the window and on the desktop.
    state::notify_ransomware_warning(notices(), run_.job_id, run_.job_name, scan.risk_level,
                                     scan.reasons);
    return RansomwareVerdict::go_on;
  }
  log::warn(kRunModule, "Ransomware scan flagged suspicious activity",
            {{"job_id", run_.job_id}, {"risk_level", scan.risk_level}, {"reasons", reasons}});
  waited_for_answer_ = true;
  auto answer = backup::ask_and_wait_for_ransomware_answer(*services_.ransomware_answers,
                                                           run_.job_id, [&] { warn(true); });
  if (!answer) return std::unexpected(answer.error().text());
  if (*answer == backup::RansomwareAnswer::proceed) {
    log::info(kRunModule, "User chose to proceed despite ransomware warning",
              {{"job_id", run_.job_id}});
    return RansomwareVerdict::go_on;
  }
  log::info(kRunModule, "Backup aborted due to ransomware warning", {{"job_id", run_.job_id}});
  return RansomwareVerdict::cancel;
}

// A folder below the source this user may not open: nothing in it is in the backup. It is
// named in a warning and in the run's history, and the run goes on.
void Runner::report_unread_folder(const UnreadFolder& folder) {
  const std::string shown = store::as_text(folder.full_path);
  log::warn(kRunModule, "Could not open a folder of the source; nothing in it is backed up",
            {{"path", shown}, {"error", folder.reason}});
  if (tally_.add_not_backed_up(folder.relative_path + "/"))
    ctx_.send(BackupWarningPayload{
        run_.job_id, "The folder " + shown + " could not be opened (" + folder.reason +
                         "), so nothing in it was backed up. The rest of the backup went on."});
}

void Runner::tidy_stale_names() {
  for (const StaleName& stale : stale_stored_names(previous_, record_, add_only_)) {
    auto copy = copy_at_old_name(folder_, stale.name);
    if (!copy) continue;
    // A plain old copy is never put into the history of a backup that now encrypts. The copy is
    // kept as a blob without its bytes being written again (see keep_copy_as_blob), so that
    // removing it below can never leave a version the drive failed to save.
    if (run_.versioning.enabled && !(!stale.enc && settings_.encrypt)) {
      auto kept = store::keep_copy_as_blob(*copy, folder_);
      if (!kept) {
        const std::string message =
            "This run stored \"" + stale.name +
            "\" under a different name, and the previous copy could not be added to this "
            "backup's history (" +
            kept.error().text() +
            "). It has been left in the backup folder exactly as it was rather than removed, so "
            "nothing is lost. The next backup will try again.";
        tally_.add_error(message);
        log::warn(kRunModule, "Could not preserve the copy at a name this run stopped using",
                  {{"path", *copy}, {"error", kept.error().text()}});
        ctx_.send(file_error_payload(run_.job_id, stale.name, message));
        continue;
      }
    }
    auto removed = remove_copy_at_old_name(folder_, *copy);
    if (removed) {
      if (*removed == Removal::removed)
        log::info(kRunModule,
                  "Removed the copy at the name this run stopped storing the file under",
                  {{"path", *copy}});
      continue;
    }
    const std::string message =
        "This run stored \"" + stale.name +
        "\" under a different name, and the old copy in the backup folder could not be removed (" +
        removed.error() +
        "). It is not part of the backup any more, and if this backup is encrypted it is a "
        "readable copy of a file that is meant to be sealed. Delete it from the backup folder by "
        "hand, or run the backup again.";
    tally_.add_error(message);
    log::warn(kRunModule, "Could not remove the copy at a name this run stopped using",
              {{"path", *copy}, {"error", removed.error()}});
    ctx_.send(file_error_payload(run_.job_id, stale.name, message));
  }
}

void Runner::tidy_superseded_folders() {
  if (add_only_) return;
  for (const std::string& dir : superseded_dirs(previous_, record_)) {
    FolderRemoval r = remove_superseded_folder(folder_, dir);
    if (r.outcome == FolderRemoval::Outcome::removed)
      log::info(kRunModule, "Removed a now-empty folder named after the user's own tree",
                {{"path", r.path}});
    else if (r.outcome == FolderRemoval::Outcome::left)
      log::debug(kRunModule, "Left a folder named after the user's tree: it is not empty",
                 {{"path", r.path}, {"error", r.error}});
  }
}

void Runner::report_name_clashes() {
  for (const NameClash& clash : stored_name_clashes(record_, add_only_)) {
    const std::string message = describe_name_clash(clash);
    tally_.add_error(message);
    log::warn(kRunModule,
              "Two source files are stored under one name; only one of them is backed up",
              {{"stored", clash.stored}, {"files", joined(clash.paths)}});
    ctx_.send(file_error_payload(run_.job_id, clash.stored, message));
    clashing_.insert(clash.paths.begin(), clash.paths.end());
  }
}

// The folders' modes and owners, which no copy carries, for a restore of the backup as it stands;
// a point in time carries them in its snapshot. Written where the folder keeps a store already or
// the job keeps versions: a plain mirror gets no store of its own for it, since a store folder
// says the folder is no longer new (an add-only job may not start in it). An add-only folder
// replaces nothing: its newest point in time is what a restore reads. A failure costs the
// folders their modes, not the backup.
void Runner::write_tree() {
  if (!tree_ || add_only_) return;
  if (!run_.versioning.enabled && !path_exists(store::store_dir(folder_))) return;
  auto written = store::write_tree_extras(drive_.write_root(), *tree_,
                                          settings_.key ? &settings_.key->key : nullptr);
  if (written) return;
  const std::string message =
      "The folder's symlinks and folders could not be recorded, so a restore would not put them "
      "back: " +
      drive_.shown(written.error().text());
  log::warn(kRunModule, "Could not record the source's folders",
            {{"job_id", run_.job_id}, {"error", message}});
  ctx_.send(BackupWarningPayload{run_.job_id, message});
  tally_.add_message(message);
}

void Runner::write_records() {
  copies_left_ = copies_the_record_stops_naming(previous_, record_, add_only_);
  if (!ctx_.cancelled() && run_.change_detection.mode == settings::ChangeDetectionMode::Sampled)
    write_rehash_cursor(drive_.write_root(), settings_.key ? &settings_.key->key : nullptr,
                        reread_.cursor);
  if (auto written = write_backup_manifest(drive_.write_root(), record_, settings_, &walk_lanes_,
                                           record_as_read() ? &*record_read_ : nullptr);
      !written) {
    written.error() = drive_.shown(std::move(written.error()));
    log::error(kRunModule, "Backup copied its files but could not record what it copied",
               {{"job_id", run_.job_id}, {"dest", folder_}, {"error", written.error()}});
    // A run that copied nothing and failed on its files must not say the files were backed up.
    const bool nothing_backed_up = tally_.files_copied == 0 && tally_.errors > 0;
    const std::string opening = nothing_backed_up
                                    ? "No file could be backed up, and the record of what this "
                                      "backup holds could not be saved either ("
                                    : "The files were backed up, but the record of what was "
                                      "copied could not be saved (";
    // An error of the run, as a drive that fails to save its copies is: the folder's record
    // does not say what it holds, so the run is not reported complete and no point in time is
    // recorded over it.
    std::string message = opening + written.error() +
                          "). The next backup will re-check every file, and Verify and Delete "
                          "backup files will not work for this destination until it succeeds.";
    tally_.add_error(message);
    ctx_.send(io_error_payload(run_.job_id, std::move(message)));
  }
  // After the record, which says what the folder holds: the folders' modes only add to it.
  write_tree();
}

// A backup that encrypts leaves nothing of the job readable on the drive. The copies the new
// record stops naming otherwise stay in the folder (the history record lists them for "delete
// backup files"), but a copy in the clear of a file the source no longer has is the readable
// copy the person turned encryption on to be rid of. Only once the record that no longer names
// them is written; a file still in the source that this run could not copy keeps its copy, the
// only one the backup has of it.
void Runner::remove_readable_leftovers() {
  if (!settings_.key || add_only_ || copies_left_.empty()) return;
  std::unordered_set<std::string_view> readable;
  for (const auto& [key, entry] : previous_) {
    if (entry.enc || record_.contains(key)) continue;
    struct stat st;
    const fs::path in_source = fs::path(run_.source_path) / store::native_relative_path(key);
    if (::lstat(in_source.c_str(), &st) == 0) continue;
    readable.insert(store::entry_name(key, entry));
  }
  std::erase_if(copies_left_, [&](const std::string& name) {
    if (!readable.contains(name)) return false;
    auto copy = copy_at_old_name(folder_, name);
    if (!copy) return false;
    auto removed = remove_copy_at_old_name(folder_, *copy);
    if (removed) {
      if (*removed == Removal::removed) ++readable_copies_removed_;
      return true;
    }
    const std::string message =
        "This backup is encrypted now, and the readable copy of \"" + name +
        "\", a file that is no longer in the folder this job backs up, could not be removed "
        "from the backup folder (" +
        removed.error() + "). Delete it from the backup folder by hand.";
    tally_.add_error(message);
    log::warn(kRunModule, "Could not remove a readable copy from a backup that now encrypts",
              {{"path", *copy}, {"error", removed.error()}});
    ctx_.send(file_error_payload(run_.job_id, name, message));
    return false;
  });
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Said once the run is over, so that what went is told beside the run that took it.
void Runner::report_readable_history_removed() {
  if (readable_copies_removed_ == 0 && readable_points_removed_ == 0 &&
      readable_old_versions_removed_ == 0)
    return;
  std::vector<std::string> parts;
  if (readable_copies_removed_ > 0)
    parts.push_back(count_of(readable_copies_removed_, "copy", "copies") +
                    " of files that are no longer in the folder this job backs up");
  if (readable_points_removed_ > 0)
    parts.push_back(count_of(readable_points_removed_, "earlier point", "earlier points") +
                    " in time with the versions kept for them");
  if (readable_old_versions_removed_ > 0)
    parts.push_back(count_of(readable_old_versions_removed_, "old version", "old versions") +
                    " kept in \".versions\" by an earlier release");
  std::string what;
  for (std::size_t i = 0; i < parts.size(); ++i)
    what += (i == 0 ? "" : i + 1 == parts.size() ? ", and " : ", ") + parts[i];
  log::info(kRunModule, "Removed what was readable of the backup from before it was encrypted",
            {{"job_id", run_.job_id},
             {"copies", readable_copies_removed_},
             {"points", readable_points_removed_},
             {"old_versions", readable_old_versions_removed_}});
  std::string message =
      "This backup is encrypted now, so this run removed what was readable of "
      "it from before: " +
      what + ". Encrypted history starts with this run.";
  ctx_.send(BackupWarningPayload{run_.job_id, message});
  tally_.add_message(std::move(message));
}

void Runner::import_old_versions() {
  store::ImportBudget budget;
  const auto start = ctx_.time().steady_now();
  budget.elapsed = [this, start] { return ctx_.time().steady_now() - start; };
  auto report = store::import_old_versions(
      drive_.write_root(), run_.job_id, run_id_, ctx_.time().now(), held(),
      [this] { return ctx_.cancelled(); }, budget);
  if (!report) return;
  std::string stopped = json::write_compact(report->stopped);
  log::info(kRunModule, "Imported a slice of the old version history",
            {{"job_id", run_.job_id},
             {"ingested", report->ingested},
             {"bytes", report->bytes},
             {"remaining", report->remaining},
             {"problems", report->problems},
             {"stopped", stopped.substr(1, stopped.size() - 2)}});
  ctx_.send(*report);
}

// The point in time is what a run of a job that keeps versions promises: it is written once the
// blobs it names are on the drive, and it is on the drive itself, with its list of blobs, before
// the run says "completed". One that could not be written or flushed is an error of the run, as
// a record that could not be saved is.
std::optional<std::string> Runner::record_snapshot() {
  // The snapshot names blobs that the old-version import may have added since the record.
  if (!drive_.still_there()) return drive_disconnected_text(folder_);
  if (auto flushed = drive_.flush_drive(); !flushed) {
    if (!drive_.still_there()) return drive_disconnected_text(folder_);
    point_not_recorded("the drive failed to save the versions it keeps: " +
                       flushed.error().message());
    return std::nullopt;
  }
  const auto now = ctx_.time().now();
  const crypto::Key32* seal = settings_.hide_names ? &settings_.key->key : nullptr;
  auto written = store::record_snapshot(
      snapshot_->backup_folder, snapshot_->snapshot, now,
      add_only_ ? store::StoreLayout::log : store::StoreLayout::mirror, seal);
  if (!written) {
    point_not_recorded(drive_.shown(written.error().text()));
    return std::nullopt;
  }
  if (auto flushed = drive_.flush_drive(); !flushed) {
    if (!drive_.still_there()) return drive_disconnected_text(folder_);
    point_not_recorded("the drive failed to save it: " + flushed.error().message());
    return std::nullopt;
  }
  log::info(kRunModule, "Recorded a snapshot",
            {{"job_id", run_.job_id},
             {"path", drive_.shown(written->string())},
             {"files", static_cast<std::uint64_t>(snapshot_->snapshot.files.size())}});
  // An add-only folder prepares a snapshot without versioning; only jobs that keep versions
  // are thinned (and thinning leaves an add-only folder alone by itself).
  if (run_.versioning.enabled) thin_history();
  return std::nullopt;
}

// A run that encrypts keeps no readable point in time of the job, whichever run left it, nor
// the old version history, which is all in the clear: a first encrypted run that ended with
// errors thins nothing, and the next one finds them still there. This holds for a job that
// keeps no history now as well, whose points in time are left from when it kept some; its
// sealed ones all stay, as a job without history thins none.
void Runner::thin_history() {
  const bool encrypts = removes_readable_history();
  bool names_dropped = false;
  if (encrypts) {
    auto removed = store::remove_readable_old_versions(drive_.write_root(), held());
    if (removed) {
      readable_old_versions_removed_ += *removed;
      names_dropped = *removed > 0;
    } else {
      log::warn(kRunModule,
                "Left the readable old version history of a backup that now encrypts in place",
                {{"job_id", run_.job_id}, {"error", drive_.shown(removed.error().text())}});
    }
  }
  if (!run_.versioning.enabled && !encrypts) return;
  readable_points_removed_ += thin_after_run(ctx_, run_, drive_.write_root(), encrypts,
                                             names_dropped, held(), ctx_.time().now())
                                  .unsealed_removed;
}

std::string Runner::unlisted_folder_text(const std::error_code& error) const {
  return "TuckVault could not list what the backup folder holds (" + folder_.string() + ": " +
         error.message() +
         "), so it changed nothing there: without that list it cannot tell which copies to keep "
         "as earlier versions before it replaces them. Check the drive, then run the backup "
         "again.";
}

void Runner::point_not_recorded(const std::string& reason) {
  log::error(kRunModule, "Backup finished but could not record the point in time",
             {{"job_id", run_.job_id}, {"error", reason}});
  std::string message =
      "The files were backed up, but this moment could not be added to the backup's history (" +
      reason +
      "). You will not be able to go back to this particular run; the next backup adds a new "
      "one.";
  tally_.add_error(message);
  ctx_.send(io_error_payload(run_.job_id, std::move(message)));
}

BackupResult Runner::end_cancelled(std::optional<std::uint64_t> files_verified) {
  RunOutcome outcome = cancelled_outcome(tally_, files_verified);
  outcome.copies_left = copies_left_;
  add_run_history_record(run_id_, run_, started_, outcome);
  if (run_.standalone()) {
    ctx_.send(BackupCancelledPayload{run_.job_id});
    state::notify_backup_cancelled(notices(), run_.job_id, run_.job_name);
  }
  return BackupResult{BackupResult::Kind::Cancelled, 0, 0, 0, {}};
}

BackupResult Runner::end_completed() {
  RunOutcome outcome = completed_outcome(tally_, verified_count());
  outcome.copies_left = copies_left_;
  add_run_history_record(run_id_, run_, started_, outcome);
  if (run_.standalone()) {
    std::optional<std::uint64_t> unverifiable;
    if (run_.verify_after_backup) unverifiable = tally_.files_unverifiable;
    ctx_.send(BackupCompletePayload{run_.job_id, outcome.status, tally_.files_copied,
                                    tally_.files_skipped, tally_.errors, tally_.error_messages,
                                    tally_.cloud_files_uploaded, outcome.files_verified,
                                    unverifiable, not_backed_up_count(tally_.files_not_backed_up)});
    if (tally_.errors > 0) {
      state::notify_backup_warning(notices(), run_.job_id, run_.job_name, tally_.errors);
    } else {
      const auto secs = util::whole_seconds_between(started_, util::to_instant(ctx_.time().now()));
      state::notify_backup_complete(
          notices(), run_.job_id, run_.job_name, tally_.files_copied, tally_.files_skipped,
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs)), tally_.files_not_backed_up);
    }
  }

  if (tally_.files_copied == 0 && tally_.errors > 0) {
    log::error(kRunModule, "Backup failed - no files were copied",
               {{"job_id", run_.job_id}, {"errors", tally_.errors}});
    return result(BackupResult::Kind::NothingCopied,
                  std::to_string(tally_.errors) + " errors, no files backed up");
  }
  if (tally_.errors == 0) {
    log::info(kRunModule, "Backup operation completed successfully",
              {{"job_id", run_.job_id},
               {"copied", tally_.files_copied},
               {"skipped", tally_.files_skipped},
               {"not_backed_up", tally_.files_not_backed_up},
               {"verified", tally_.files_verified},
               {"total", static_cast<std::uint64_t>(files_listed_)}});
    return result(BackupResult::Kind::Completed);
  }
  log::warn(kRunModule, "Backup completed with errors",
            {{"job_id", run_.job_id}, {"copied", tally_.files_copied}, {"errors", tally_.errors}});
  return result(BackupResult::Kind::CompletedWithErrors);
}

std::expected<BackupResult, std::string> Runner::perform() {
  if (auto refusal = check_destination()) return refuse(std::move(*refusal));
  if (auto refusal = encryption_preflight(run_)) {
    state::notify_key_unavailable(notices(), run_.job_id, run_.job_name, *refusal);
    return refuse(std::move(*refusal));
  }
  add_only_ = run_.add_only();
  if (run_.destination_path) {
    folder_ = *run_.destination_path;
    if (auto refusal = prepare_folder()) return refuse(std::move(*refusal));
    if (auto refusal = hold_folder()) return refuse(std::move(*refusal));
  }
  // Built here, with nothing to read, so the listings can start once the record is read; a bad
  // pattern is still refused at its own step below.
  auto matcher = settings::build_exclusion_matcher(run_.exclusion_patterns);
  if (run_.destination_path) {
    if (auto refusal = read_previous_record()) return refuse(std::move(*refusal));
  }
  start_listings(matcher ? &*matcher : nullptr);
  announce();

  if (!matcher) return refuse(matcher.error().text());
  log::debug(kRunModule, "Built exclusion matcher",
             {{"patterns", joined(run_.exclusion_patterns)}});
  if (run_.standalone()) {
    ctx_.send(BackupStartedPayload{run_.job_id, run_.job_name, run_.backup_type});
  }

  // A source that is there but cannot be listed is refused: a backup of nothing reported as a
  // success would hide that nothing is being backed up.
  auto collected = source_listing_.get();
  if (!collected) return refuse(collected.error().text());
  files_ = std::move(collected->files);
  if (run_.destination_path) {
    tree_.emplace();
    for (auto& [path, meta] : collected->folders)
      tree_->dirs.insert_or_assign(std::move(path), meta);
  }
  files_listed_ = files_.size();
  for (const UnreadFolder& folder : collected->unread_folders) report_unread_folder(folder);
  log::debug(
      kRunModule, "File collection complete",
      {{"total_files", static_cast<std::uint64_t>(files_.size())}, {"source", run_.source_path}});

  // A source whose only content could not be read still records that point, with nothing in it:
  // it is what the backup could hold.
  if (files_.empty() && tally_.files_not_backed_up == 0) {
    add_run_history_record(run_id_, run_, started_, empty_success_outcome());
    if (run_.standalone()) {
      BackupCompletePayload nothing;
      nothing.job_id = run_.job_id;
      nothing.status = "success";
      ctx_.send(nothing);
    }
    return BackupResult{BackupResult::Kind::Completed, 0, 0, 0, {}};
  }

  auto verdict = ransomware_step();
  if (!verdict) return refuse(std::move(verdict.error()));
  if (*verdict == RansomwareVerdict::cancel) {
    // Ended by the user's answer: nothing of the run counts, not even the key file note, and
    // nothing was verified, not even zero files.
    tally_ = RunTally{};
    return end_cancelled(std::nullopt);
  }

  if (run_.destination_path) {
    const HeldKey* probe_key = run_.encryption_enabled ? held_key(run_.key) : nullptr;
    if (auto refusal = probe_foreign_key_files(folder_, previous_, probe_key)) {
      state::notify_key_unavailable(notices(), run_.job_id, run_.job_name, *refusal);
      return refuse(std::move(*refusal));
    }

    settings_ = derive_name_key(run_);
    reread_ = choose_files_to_reread(
        run_.change_detection.mode, run_.change_detection.share_percent, previous_,
        read_rehash_cursor(folder_, settings_.key ? &settings_.key->key : nullptr));
    reread_.copy_again = copies_found_damaged(run_.job_id, folder_, previous_);
    if (!reread_.paths.empty()) {
      std::string mode = json::write_compact(run_.change_detection.mode);
      log::info(kRunModule,
                "Reading unchanged files again to check their stamps are telling the truth",
                {{"job_id", run_.job_id},
                 {"mode", mode.substr(1, mode.size() - 2)},
                 {"reading", static_cast<std::uint64_t>(reread_.paths.size())},
                 {"of", static_cast<std::uint64_t>(previous_.size())}});
    }
    // A listing taken before a wait for the user's answer may be minutes old: list again.
    DestinationListing listing = folder_listing_.get();
    if (waited_for_answer_)
      listing = list_destination_files(folder_, add_only_, previous_.size(), &walk_lanes_);
    // The listing says which copies stand in the folder, and so which ones are kept as earlier
    // versions before they are replaced: one that broke off would have them replaced unkept.
    if (listing.unlisted) return refuse(unlisted_folder_text(*listing.unlisted));
    scan_ = finish_destination_scan(std::move(listing), folder_, previous_, ctx_.time().now());
    log::debug(kRunModule, "Scanned the destination for the incremental check",
               {{"job_id", run_.job_id},
                {"indexed", static_cast<std::uint64_t>(scan_.present.size())},
                {"swept", scan_.swept}});

    // The previous record loses its unchanged entries to the new one in the copy step.
    // Watched from the copies to the record: the steps before may wait for the user's answer,
    // and the cloud phase for the network, neither of which is the drive.
    watch_.emplace(drive_.device(), kDriveQuiet,
                   [this](bool stalled, const RunPosition& at) { drive_stalled(stalled, at); });
    const CopyInputs copy{.ctx = ctx_,
                          .copy_workers = services_.copy_workers,
                          .job_id = run_.job_id,
                          .folder = drive_.write_root(),
                          .drive = drive_,
                          .watch = watch_ ? &*watch_ : nullptr,
                          .files = files_,
                          .previous = previous_,
                          .settings = settings_,
                          .reread = reread_,
                          .scan = scan_,
                          .planning_lanes = walk_lanes_,
                          .recorded_meta = run_.recorded_meta.get()};
    const CopyEnd copied = copy_files(copy, record_, tally_);
    if (copied == CopyEnd::cancelled) return end_cancelled(verified_count());
    if (copied == CopyEnd::drive_lost) return refuse(drive_disconnected_text(folder_));
    settings_.name_key.wipe();
    // The listings the copies were planned from are done with: they go before the record's text
    // and the snapshot are made, the largest things a run holds at its end.
    scan_ = DestinationScan{};
    if (!run_.any_cloud_enabled()) std::vector<SourceFile>().swap(files_);

    if (!drive_.still_there()) return refuse(drive_disconnected_text(folder_));
    tidy_stale_names();
    tidy_superseded_folders();
    report_name_clashes();
    if (auto failed = flush_copies()) return refuse(std::move(*failed));
    // From here on the run writes its record and snapshot through the folder it holds, as it
    // wrote its copies: a folder mounted at the path during the flush must receive none of them.
    write_records();
    remove_readable_leftovers();
    // The record's entries become the snapshot's one by one: the end of a large run does not
    // hold both maps whole.
    snapshot_ =
        prepare_run_snapshot(run_, drive_.write_root(), std::move(record_), std::move(tree_),
                             clashing_, settings_.key_id, run_id_, started_, held());
    // A run that encrypts removes the old version history instead of storing it in the clear.
    if (!removes_readable_history()) import_old_versions();
    watch_.reset();
  }

  run_cloud_phase(ctx_, services_.cloud, run_, files_, tally_);
  if (ctx_.cancelled() && run_.any_cloud_enabled()) {
    log::info(kRunModule, "Backup cancelled during cloud sync phase", {{"job_id", run_.job_id}});
    return end_cancelled(verified_count());
  }
  if (snapshot_ && tally_.errors == 0) {
    if (auto lost = record_snapshot()) return refuse(std::move(*lost));
  } else if (!snapshot_ && run_.destination_path && tally_.errors == 0 &&
             removes_readable_history()) {
    thin_history();  // no point in time of its own, but readable ones of earlier runs may stay
  }
  // What was written went to the held folder; "completed" is said only while the path still
  // leads there, so that it is the drive the person knows by that path.
  if (run_.destination_path && !drive_.still_there())
    return refuse(drive_disconnected_text(folder_));
  report_readable_history_removed();
  return end_completed();
}

}  // namespace

std::string describe_folder_creation_error(const std::error_code& error, std::string_view path) {
  const std::string where(path);
  if (error == std::errc::no_such_file_or_directory) return drive_not_available_text(where);
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return "Permission denied creating backup folder at:\n" + where +
           "\n\nCheck that you have write access to this location.";
  return "Could not create backup folder at:\n" + where + "\n\nError: " + error.message();
}

std::expected<BackupResult, std::string> perform_backup(const state::OperationContext& ctx,
                                                        const BackupRun& run,
                                                        const RunServices& services) {
  return Runner(ctx, services, run).perform();
}

}  // namespace tuckvault::backup
