#include "backup/run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/change_detection.hpp"
#include "backup/cloud_phase.hpp"
#include "backup/collect.hpp"
#include "backup/copy.hpp"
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
#include "store/hashing.hpp"
#include "store/import.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"
#include "util/random.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kModule = "backup";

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

// What the run works out for one file before deciding it: where its copy stands. The paths are
// plain text (a std::filesystem::path splits itself into components when made): most files of
// a run are unchanged and never need them as paths.
struct FilePlan {
  const SourceFile* file = nullptr;
  std::string plain_target;
  std::string expected;  // the name this run stores the file under
  std::string stored_target;
};

// `folder` joined with a relative path, as `/` joins them.
std::string joined_path(const fs::path& folder, std::string_view relative) {
  std::string out = folder.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

// The work done for one file that touches nothing shared: its decision and, for a file to
// copy, the copy written and checked beside its place. Several files are prepared at once.
struct Prepared {
  std::optional<store::ManifestEntry> facts;
  std::optional<store::ManifestEntry> entry;  // the record entry of an unchanged file, made ahead
  std::optional<std::string> fresh_hash;
  CopyDecision decision;
  std::optional<store::FileHash> kept_copy;  // what a copy taken over holds, for its entry
  std::optional<std::string> folder_error;
  std::optional<std::expected<StagedFile, CopyFailure>> staged;
};

// What the ransomware step lets a run do; a poisoned answer table refuses it instead.
enum class RansomwareVerdict { go_on, cancel };

// The file's size and time for the quick test: the stamp collection took, else a fresh read.
std::optional<store::ManifestEntry> current_facts(const SourceFile& file) {
  if (!file.stamp) return source_facts(file.full_path);
  store::ManifestEntry facts;
  facts.size = file.stamp->size;
  facts.mtime = file.stamp->mtime;
  return facts;
}

// How many collected files need copying by the quick test, for the velocity rule. The rule fires
// only above kVelocityFloor files and above half of them, so the count stops as soon as the files
// left could no longer lift it over both: an unchanged source costs the metadata of little more
// than half its files. When the rule can fire, every file is counted and the count is exact.
std::uint64_t count_files_to_copy(const std::vector<SourceFile>& files,
                                  const store::ManifestEntries& previous) {
  constexpr std::uint64_t kVelocityFloor = 100;
  const std::uint64_t n = files.size();
  const std::uint64_t needed = std::max<std::uint64_t>(kVelocityFloor, n / 2);
  std::uint64_t changed = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (changed + (n - i) <= needed) break;
    const SourceFile& file = files[i];
    auto facts = current_facts(file);
    if (!facts || changed_since_record(file.record_path(), *facts, previous)) ++changed;
  }
  return changed;
}

// Threads for listing folders: the listings are bound by one metadata read after another, which
// the kernel serves side by side.
std::size_t walk_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

class Runner {
 public:
  Runner(const RunContext& ctx, const BackupRun& run)
      : ctx_(ctx), run_(run), run_id_(util::uuid_v4()), started_(util::now_instant()) {}

  std::expected<BackupResult, std::string> perform();

 private:
  using Refusal = std::unexpected<std::string>;

  Refusal refuse(std::string text) {
    return Refusal(fail_run(ctx_, run_id_, run_, started_, std::move(text)));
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
  std::optional<std::string> read_previous_record();
  void announce();
  void start_listings(const settings::ExclusionMatcher* matcher);
  std::expected<RansomwareVerdict, std::string> ransomware_step();
  bool copy_loop();
  FilePlan plan(const SourceFile& file) const;
  struct Planned {
    FilePlan plan;
    std::optional<Prepared> quick;  // decided from the record and the listing alone
  };
  void plan_ahead(std::size_t from, std::size_t to, std::vector<Planned>& out);
  Prepared decide_from_record(const FilePlan& plan) const;
  Prepared decide(const FilePlan& plan) const;
  void finish(const FilePlan& plan, Prepared& out) const;
  Prepared prepare(const FilePlan& plan) const;
  void apply(const FilePlan& plan, Prepared prepared, std::uint64_t p, std::uint64_t n);
  void tidy_stale_names();
  void tidy_superseded_folders();
  void report_name_clashes();
  void write_records();
  void import_old_versions();
  void record_snapshot();
  void progress(std::uint64_t p, std::uint64_t n, std::string file_name);
  BackupResult result(BackupResult::Kind kind, std::string text = {}) const {
    return {kind, tally_.files_copied, tally_.files_skipped, tally_.errors, std::move(text)};
  }
  BackupResult end_cancelled(std::optional<std::uint64_t> files_verified);
  BackupResult end_completed();

  const RunContext& ctx_;
  const BackupRun& run_;
  const std::string run_id_;
  const util::Instant started_;
  // The listings of the source and the backup folder, taken side by side while the record is
  // read (see start_listings). The pool is declared first so that it outlives the listings.
  boost::asio::thread_pool walk_pool_{walk_threads()};
  std::future<std::expected<Collection, CollectError>> source_listing_;
  std::future<RansomwareWalk> ransomware_listing_;
  std::future<DestinationListing> folder_listing_;
  bool waited_for_answer_ = false;
  RunTally tally_;
  fs::path folder_;
  bool add_only_ = false;
  store::ManifestEntries previous_;
  store::ManifestEntries record_;
  std::vector<SourceFile> files_;
  CopySettings settings_;
  RereadChoice reread_;
  DestinationScan scan_;
  store::ClashingPaths clashing_;
  std::optional<PreparedSnapshot> snapshot_;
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
    if (run_.destination_uuid) {
      if (auto refusal = drive_by_filesystem_refusal(*run_.destination_path, *run_.destination_uuid,
                                                     ctx_.drive_of_folder))
        return refusal;
    }
  }
  return std::nullopt;
}

// Steps that need the backup folder: create it, and check its layout against the job's.
std::optional<std::string> Runner::prepare_folder() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return describe_folder_creation_error(ec, folder_.string());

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
  if (refusal)
    state::notify_record_unreadable(ctx_.notices(), run_.job_id, run_.job_name, *refusal);
  return refusal;
}

std::optional<std::string> Runner::read_previous_record() {
  if (add_only_) {
    // An add-only folder keeps no record file: its newest snapshot of this job stands in.
    if (auto snapshot = store::latest_snapshot_of_job(folder_, run_.job_id, held())) {
      for (auto& [path, entry] : store::index_snapshot_files(*snapshot))
        previous_.emplace(path, std::move(entry));
    }
  }
  store::RecordLookup lookup = store::look_up_record(folder_, held());
  if (auto problem = store::record_problem_text(lookup)) {
    state::notify_record_unreadable(ctx_.notices(), run_.job_id, run_.job_name, *problem);
    return problem;
  }
  if (!add_only_) {
    // Moved out, not copied: a large record is the run's biggest piece of memory.
    if (auto* entries = store::record_entries(lookup)) previous_ = std::move(*entries);
  }
  return std::nullopt;
}

void Runner::announce() {
  log::info(kModule, "Starting backup operation",
            {{"job_id", run_.job_id},
             {"source", run_.source_path},
             {"destination", run_.destination_path.value_or("(cloud only)")},
             {"versioning", run_.versioning.enabled},
             {"compression", run_.compression},
             {"encryption", run_.encryption_enabled}});
  if (run_.standalone())
    state::notify_backup_started(ctx_.notices(), run_.job_id, run_.job_name, run_.backup_type);
  state::notify_key_problem(ctx_.notices(), run_.job_id, run_.job_name, run_.key_file_note);
  if (run_.key_file_note) tally_.add_message(*run_.key_file_note);
}

// Starts the listings the run needs once the backup folder is in place: the source's files, the
// ransomware scan's walk of the source (when protection is on now; the step checks again) and
// the backup folder's files. They only read, so taking them while the record is read changes
// nothing the run does: every refusal, event and sweep still happens at its own step.
void Runner::start_listings(const settings::ExclusionMatcher* matcher) {
  if (matcher) {
    source_listing_ = std::async(std::launch::async, [this, matcher] {
      return collect_source_files(run_.source_path, *matcher, &walk_pool_);
    });
  }
  if (state::load_config().ransomware_protection) {
    ransomware_listing_ = std::async(std::launch::async, [this] {
      return walk_source_for_ransomware(run_.source_path, &walk_pool_);
    });
  }
  if (run_.destination_path) {
    folder_listing_ = std::async(std::launch::async, [this] {
      return list_destination_files(folder_, add_only_, 0, &walk_pool_);
    });
  }
}

// The ransomware scan of the source, and for an attended run in view the wait for the user's
// answer. The settings are read afresh: protection switched off while the run was queued counts.
std::expected<RansomwareVerdict, std::string> Runner::ransomware_step() {
  if (!state::load_config().ransomware_protection) return RansomwareVerdict::go_on;
  const bool velocity_applies = run_.destination_path.has_value() && !previous_.empty();
  const std::uint64_t to_copy = velocity_applies ? count_files_to_copy(files_, previous_) : 0;
  RansomwareWalk walked = ransomware_listing_.valid()
                              ? ransomware_listing_.get()
                              : walk_source_for_ransomware(run_.source_path, &walk_pool_);
  const RansomwareScanResult scan = scan_source_for_ransomware(
      run_.source_path, to_copy, files_.size(), velocity_applies, std::move(walked));
  if (!scan.is_suspicious) return RansomwareVerdict::go_on;

  std::string reasons;
  for (const std::string& reason : scan.reasons) reasons += (reasons.empty() ? "" : "; ") + reason;
  auto warn = [&](bool awaiting) {
    ctx_.send("ransomware-warning", ransomware_warning_payload(run_.job_id, scan, awaiting));
  };
  // Nobody can answer without the window in view and the table the answers come through.
  if (!run_.attended || ctx_.ransomware_answers == nullptr || !ctx_.window_in_view()) {
    log::warn(kModule,
              "Ransomware scan flagged suspicious activity during unattended backup — proceeding",
              {{"job_id", run_.job_id}, {"risk_level", scan.risk_level}, {"reasons", reasons}});
    warn(false);
    return RansomwareVerdict::go_on;
  }
  log::warn(kModule, "Ransomware scan flagged suspicious activity",
            {{"job_id", run_.job_id}, {"risk_level", scan.risk_level}, {"reasons", reasons}});
  waited_for_answer_ = true;
  auto answer = backup::ask_and_wait_for_ransomware_answer(*ctx_.ransomware_answers, run_.job_id,
                                                           [&] { warn(true); });
  if (!answer) return std::unexpected(answer.error().text());
  if (*answer == backup::RansomwareAnswer::proceed) {
    log::info(kModule, "User chose to proceed despite ransomware warning",
              {{"job_id", run_.job_id}});
    return RansomwareVerdict::go_on;
  }
  log::info(kModule, "Backup aborted due to ransomware warning", {{"job_id", run_.job_id}});
  return RansomwareVerdict::cancel;
}

void Runner::progress(std::uint64_t p, std::uint64_t n, std::string file_name) {
  ctx_.send_record("backup-progress", ProgressPayload{run_.job_id, p, n, std::move(file_name),
                                                      progress_percentage(p, n),
                                                      tally_.files_copied, tally_.files_skipped});
}

FilePlan Runner::plan(const SourceFile& file) const {
  FilePlan plan{&file, joined_path(folder_, file.relative_path), {}, {}};
  // An add-only folder holds every copy in the blob store, named by its content, which only the
  // copy can tell: the name the newest snapshot gives a file is the one its copy still has while
  // the file is unchanged.
  if (add_only_) {
    if (auto found = previous_.find(file.record_path());
        found != previous_.end() && found->second.stored) {
      plan.expected = *found->second.stored;
      plan.stored_target = joined_path(folder_, plan.expected);
      return plan;
    }
  }
  const bool compress = settings_.compress && !is_already_compressed(file.full_path);
  plan.expected = store::stored_name_for(file.record_path(), compress, settings_.encrypt,
                                         settings_.hide_names ? &settings_.name_key : nullptr);
  plan.stored_target = joined_path(folder_, plan.expected);
  return plan;
}

// The part of a decision that reads only the file's stamp, the previous record and the listing
// of the backup folder, none of which the copy loop changes: it can be made for many files at
// once, ahead of their turn. An unchanged file gets its record entry here too.
Prepared Runner::decide_from_record(const FilePlan& plan) const {
  const SourceFile& file = *plan.file;
  const std::string& rel = file.record_path();
  Prepared out;
  out.facts = current_facts(file);
  if (reread_.paths.contains(rel)) {
    if (auto hash = store::hash_file_blake3(file.full_path)) out.fresh_hash = std::move(*hash);
  }
  if (out.facts) {
    std::optional<std::string_view> key_id;
    if (settings_.key_id) key_id = *settings_.key_id;
    out.decision = compare_with_record(rel, *out.facts, previous_, &scan_.present, key_id,
                                       plan.expected, out.fresh_hash);
  }
  if (out.decision.kind == CopyDecision::Kind::Unchanged) {
    auto found = previous_.find(rel);
    out.entry = entry_for_reread_file(found == previous_.end() ? nullptr : &found->second,
                                      out.facts, out.decision.stored, out.fresh_hash);
  }
  return out;
}

// The file's decision: a few metadata reads and look-ups, and a full read only for a file in
// the re-read set. Whether a copy already in the folder can be kept is looked at on the disk,
// at the file's own turn.
Prepared Runner::decide(const FilePlan& plan) const {
  Prepared out = decide_from_record(plan);
  out.decision = check_existing_copy(out.decision, plan.file->full_path, plan.plain_target,
                                     plan.stored_target);
  return out;
}

// Plans files [from, to) and decides those outside the re-read set from the record, on the
// listing pool (idle while files are copied), in slices side by side.
void Runner::plan_ahead(std::size_t from, std::size_t to, std::vector<Planned>& out) {
  constexpr std::size_t kSlice = 256;
  // The same vector serves every batch, so its memory is faulted in once.
  out.clear();
  out.resize(to - from);
  const std::size_t slices = (out.size() + kSlice - 1) / kSlice;
  std::latch done(static_cast<std::ptrdiff_t>(slices));
  for (std::size_t s = 0; s < slices; ++s) {
    boost::asio::post(walk_pool_, [&, s] {
      const std::size_t end = std::min(out.size(), (s + 1) * kSlice);
      for (std::size_t i = s * kSlice; i < end; ++i) {
        out[i].plan = plan(files_[from + i]);
        if (!reread_.paths.contains(files_[from + i].record_path()))
          out[i].quick = decide_from_record(out[i].plan);
      }
      done.count_down();
    });
  }
  done.wait();
}

// What the decision asks for beyond it: the hash of a copy taken over, or the copy staged.
void Runner::finish(const FilePlan& plan, Prepared& out) const {
  const SourceFile& file = *plan.file;
  const std::string& rel = file.record_path();
  if (out.decision.kind == CopyDecision::Kind::KeepExistingCopy) {
    // The copy's entry is made from what it holds: a failure to read it leaves the entry
    // without a hash, which verification then passes over.
    if (auto hashed = store::hash_file(plan.plain_target)) out.kept_copy = std::move(*hashed);
  } else if (out.decision.kind != CopyDecision::Kind::Unchanged) {
    if (!settings_.hide_names && !settings_.add_only) {
      std::error_code ec;
      fs::create_directories(fs::path(plan.plain_target).parent_path(), ec);
      if (ec) {
        out.folder_error = ec.message();
        return;
      }
    }
    out.staged = stage_copy(file.full_path, plan.plain_target, folder_, rel, settings_);
  }
}

Prepared Runner::prepare(const FilePlan& plan) const {
  Prepared out = decide(plan);
  finish(plan, out);
  return out;
}

void Runner::apply(const FilePlan& plan, Prepared prepared, std::uint64_t p, std::uint64_t n) {
  const SourceFile& file = *plan.file;
  const std::string& rel = file.record_path();
  const bool report = p == n || p % kProgressEvery == 0;
  if (prepared.decision.kind == CopyDecision::Kind::Unchanged) {
    record_.insert_or_assign(rel, std::move(*prepared.entry));
    ++tally_.files_skipped;
    // Nothing was done for this file, so the run does not hand its thread back here.
    if (report) progress(p, n, "");
    return;
  }
  switch (prepared.decision.kind) {
    case CopyDecision::Kind::Unchanged:
      return;  // above
    case CopyDecision::Kind::KeepExistingCopy:
      if (auto entry = entry_for_unchanged_file(rel, prepared.facts, prepared.kept_copy))
        record_[rel] = std::move(*entry);
      ++tally_.files_skipped;
      break;
    case CopyDecision::Kind::NeedsCopy:
    case CopyDecision::Kind::Copy: {
      if (prepared.folder_error) {
        const fs::path parent = fs::path(plan.plain_target).parent_path();
        const std::string message =
            "Failed to create directory " + parent.string() + ": " + *prepared.folder_error;
        tally_.add_error(message);
        log::warn(kModule, "Failed to create directory",
                  {{"path", parent}, {"error", *prepared.folder_error}});
        ctx_.send_record("backup-error", io_error_payload(run_.job_id, message));
        return;
      }
      std::expected<CopiedFile, CopyFailure> result =
          *prepared.staged ? place_copy(std::move(**prepared.staged), folder_, settings_)
                           : std::unexpected(std::move(prepared.staged->error()));
      CopyOutcome outcome = classify_copy_outcome(tally_, result, file.full_path);
      switch (outcome.kind) {
        case CopyOutcome::Kind::Copied:
          if (result->verified) ++tally_.files_verified;
          if (result->unverifiable) ++tally_.files_unverifiable;
          record_[rel] = entry_for_copied_file(source_facts(file.full_path), *result);
          break;
        case CopyOutcome::Kind::SkippedLocked:
          log::debug(kModule, "Skipped locked file (access denied)", {{"source", file.full_path}});
          break;
        case CopyOutcome::Kind::SkippedVanished:
          log::debug(kModule, "Skipped file that vanished mid-backup",
                     {{"source", file.full_path}});
          break;
        case CopyOutcome::Kind::Failed: {
          const std::string message = "Failed to copy " + rel + ": " + outcome.message;
          tally_.add_message(message);
          log::warn(kModule, "Failed to copy file",
                    {{"source", file.full_path}, {"error", outcome.message}});
          ctx_.send_record("backup-error", file_error_payload(run_.job_id, rel, message));
          break;
        }
      }
      ctx_.yield_now();
      break;
    }
  }
  if (report) {
    progress(p, n, fs::path(file.full_path).filename().string());
    ctx_.yield_now();
  }
}

// False when the run was cancelled before it got through. Files are prepared ahead on the
// copy workers and applied strictly in collection order: the cancellation test, the placing of
// each copy, the counters, the record and the events all happen at the file's own turn, so a
// cancelled run has put nothing in place beyond the file it stopped before (copies prepared
// ahead are dropped, and with them their staged files).
bool Runner::copy_loop() {
  const std::size_t n = files_.size();
  if (ctx_.copy_workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (ctx_.cancelled()) return false;
      const FilePlan p = plan(files_[i]);
      apply(p, prepare(p), i + 1, n);
    }
    return true;
  }

  boost::asio::thread_pool pool(ctx_.copy_workers);
  struct InFlight {
    FilePlan plan;
    std::optional<Prepared> ready;  // decided here, with nothing left for a worker to do
    std::future<Prepared> prepared;
    Prepared take() { return ready ? std::move(*ready) : prepared.get(); }
  };
  std::deque<InFlight> window;
  // Files stored under one name are prepared one after the other, each after the one before it
  // was placed, so that each sees the folder as the sequential order leaves it. An unchanged
  // file places nothing and looks at nothing on the disk, so it takes no part in this.
  std::unordered_map<std::string, std::size_t> targets;
  const std::size_t depth = ctx_.copy_workers * 2;
  constexpr std::size_t kPlanAhead = 2048;
  std::vector<Planned> planned;
  std::size_t planned_from = 0;
  std::size_t next = 0;
  auto dispatch = [&] {
    while (next < n && window.size() < depth) {
      if (next >= planned_from + planned.size()) {
        planned_from = next;
        plan_ahead(next, std::min(n, next + kPlanAhead), planned);
      }
      Planned& ahead = planned[next - planned_from];
      if (ahead.quick && ahead.quick->decision.kind == CopyDecision::Kind::Unchanged) {
        window.push_back({std::move(ahead.plan), std::move(ahead.quick), {}});
        ++next;
        continue;
      }
      if (targets.contains(ahead.plan.stored_target)) break;
      ++targets[ahead.plan.stored_target];
      ++next;
      FilePlan p = std::move(ahead.plan);
      // Only the work a decision asks for, and the full reads of re-read files, go to the
      // workers; the look at the disk that completes a decision is made here, in turn.
      std::shared_ptr<std::packaged_task<Prepared()>> task;
      if (!ahead.quick) {
        task = std::make_shared<std::packaged_task<Prepared()>>([this, p] { return prepare(p); });
      } else {
        Prepared decided = std::move(*ahead.quick);
        decided.decision = check_existing_copy(decided.decision, p.file->full_path, p.plain_target,
                                               p.stored_target);
        task = std::make_shared<std::packaged_task<Prepared()>>(
            [this, p, decided = std::move(decided)]() mutable {
              finish(p, decided);
              return std::move(decided);
            });
      }
      window.push_back({std::move(p), std::nullopt, task->get_future()});
      boost::asio::post(pool, [task] { (*task)(); });
    }
  };
  bool finished = true;
  for (std::size_t i = 0; i < n; ++i) {
    dispatch();
    if (ctx_.cancelled()) {
      finished = false;
      break;
    }
    InFlight item = std::move(window.front());
    window.pop_front();
    if (!item.ready) {
      auto held = targets.find(item.plan.stored_target);
      if (--held->second == 0) targets.erase(held);
    }
    apply(item.plan, item.take(), i + 1, n);
  }
  // Whatever was prepared ahead is waited for and dropped with its staged files.
  for (InFlight& item : window)
    if (item.prepared.valid()) item.prepared.wait();
  window.clear();
  pool.join();
  return finished;
}

void Runner::tidy_stale_names() {
  for (const StaleName& stale : stale_stored_names(previous_, record_, add_only_)) {
    auto copy = copy_at_old_name(folder_, stale.name);
    if (!copy) continue;
    // A plain old copy is never put into the history of a backup that now encrypts.
    if (run_.versioning.enabled && !(!stale.enc && settings_.encrypt)) {
      auto kept = store::store_blob(*copy, folder_, settings_.verify_after_backup);
      if (!kept) {
        const std::string message =
            "This run stored \"" + stale.name +
            "\" under a different name, and the previous copy could not be added to this "
            "backup's history (" +
            kept.error().text() +
            "). It has been left in the backup folder exactly as it was rather than removed, so "
            "nothing is lost. The next backup will try again.";
        tally_.add_error(message);
        log::warn(kModule, "Could not preserve the copy at a name this run stopped using",
                  {{"path", *copy}, {"error", kept.error().text()}});
        ctx_.send_record("backup-error", file_error_payload(run_.job_id, stale.name, message));
        continue;
      }
    }
    auto removed = remove_copy_at_old_name(folder_, *copy);
    if (removed) {
      if (*removed == Removal::removed)
        log::info(kModule, "Removed the copy at the name this run stopped storing the file under",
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
    log::warn(kModule, "Could not remove the copy at a name this run stopped using",
              {{"path", *copy}, {"error", removed.error()}});
    ctx_.send_record("backup-error", file_error_payload(run_.job_id, stale.name, message));
  }
}

void Runner::tidy_superseded_folders() {
  if (add_only_) return;
  for (const std::string& dir : superseded_dirs(previous_, record_)) {
    FolderRemoval r = remove_superseded_folder(folder_, dir);
    if (r.outcome == FolderRemoval::Outcome::removed)
      log::info(kModule, "Removed a now-empty folder named after the user's own tree",
                {{"path", r.path}});
    else if (r.outcome == FolderRemoval::Outcome::left)
      log::debug(kModule, "Left a folder named after the user's tree: it is not empty",
                 {{"path", r.path}, {"error", r.error}});
  }
}

void Runner::report_name_clashes() {
  for (const NameClash& clash : stored_name_clashes(record_, add_only_)) {
    const std::string message = describe_name_clash(clash);
    tally_.add_error(message);
    log::warn(kModule, "Two source files are stored under one name; only one of them is backed up",
              {{"stored", clash.stored}, {"files", joined(clash.paths)}});
    ctx_.send_record("backup-error", file_error_payload(run_.job_id, clash.stored, message));
    clashing_.insert(clash.paths.begin(), clash.paths.end());
  }
}

void Runner::write_records() {
  if (!ctx_.cancelled() && run_.change_detection.mode == settings::ChangeDetectionMode::Sampled)
    write_rehash_cursor(folder_, settings_.key ? &settings_.key->key : nullptr, reread_.cursor);
  if (auto written = write_backup_manifest(folder_, record_, settings_); !written) {
    log::error(kModule, "Backup copied its files but could not record what it copied",
               {{"job_id", run_.job_id}, {"dest", folder_}, {"error", written.error()}});
    ctx_.send_record(
        "backup-warning",
        BackupWarningPayload{run_.job_id,
                             "The files were backed up, but the record of what was copied could "
                             "not be saved (" +
                                 written.error() +
                                 "). The next backup will re-check every file, and Verify and "
                                 "Delete backup files will not work for this destination until "
                                 "it succeeds."});
  }
}

void Runner::import_old_versions() {
  auto report =
      store::import_old_versions(folder_, run_.job_id, run_id_, std::chrono::system_clock::now(),
                                 held(), [this] { return ctx_.cancelled(); });
  if (!report) return;
  std::string stopped = json::write_compact(report->stopped);
  log::info(kModule, "Imported a slice of the old version history",
            {{"job_id", run_.job_id},
             {"ingested", report->ingested},
             {"bytes", report->bytes},
             {"remaining", report->remaining},
             {"problems", report->problems},
             {"stopped", stopped.substr(1, stopped.size() - 2)}});
  ctx_.send("version-history-migration", store::migration_payload_json(*report));
}

void Runner::record_snapshot() {
  const auto now = std::chrono::system_clock::now();
  const crypto::Key32* seal = settings_.hide_names ? &settings_.key->key : nullptr;
  auto written = store::record_snapshot(
      snapshot_->backup_folder, snapshot_->snapshot, now,
      add_only_ ? store::StoreLayout::log : store::StoreLayout::mirror, seal);
  if (!written) {
    log::error(kModule, "Backup finished but could not record the point in time",
               {{"job_id", run_.job_id}, {"error", written.error().text()}});
    ctx_.send_record(
        "backup-warning",
        BackupWarningPayload{run_.job_id,
                             "The files were backed up, but this moment could not be added to the "
                             "backup's history (" +
                                 written.error().text() +
                                 "). The backup itself is fine; you will not be able to go back "
                                 "to this particular run."});
    return;
  }
  log::info(kModule, "Recorded a snapshot",
            {{"job_id", run_.job_id},
             {"path", *written},
             {"files", static_cast<std::uint64_t>(snapshot_->snapshot.files.size())}});
  // An add-only folder prepares a snapshot without versioning; only jobs that keep versions
  // are thinned (and thinning leaves an add-only folder alone by itself).
  if (run_.versioning.enabled)
    thin_after_run(ctx_, run_, folder_, encryption_gap(settings_.key != nullptr, previous_), held(),
                   std::chrono::system_clock::now());
}

BackupResult Runner::end_cancelled(std::optional<std::uint64_t> files_verified) {
  add_run_history_record(run_id_, run_, started_, cancelled_outcome(tally_, files_verified));
  if (run_.standalone()) {
    ctx_.send("backup-cancelled", json::write_compact(run_.job_id));
    state::notify_backup_cancelled(ctx_.notices(), run_.job_id, run_.job_name);
  }
  return BackupResult{BackupResult::Kind::Cancelled, 0, 0, 0, {}};
}

BackupResult Runner::end_completed() {
  const RunOutcome outcome = completed_outcome(tally_, verified_count());
  add_run_history_record(run_id_, run_, started_, outcome);
  if (run_.standalone()) {
    std::optional<std::uint64_t> unverifiable;
    if (run_.verify_after_backup) unverifiable = tally_.files_unverifiable;
    ctx_.send_record(
        "backup-complete",
        BackupCompletePayload{run_.job_id, outcome.status, tally_.files_copied,
                              tally_.files_skipped, tally_.errors, tally_.error_messages,
                              tally_.cloud_files_uploaded, outcome.files_verified, unverifiable});
    if (tally_.errors > 0) {
      state::notify_backup_warning(ctx_.notices(), run_.job_id, run_.job_name, tally_.errors);
    } else {
      const auto secs = util::whole_seconds_between(started_, util::now_instant());
      state::notify_backup_complete(ctx_.notices(), run_.job_id, run_.job_name, tally_.files_copied,
                                    tally_.files_skipped,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs)));
    }
  }

  if (tally_.files_copied == 0 && tally_.errors > 0) {
    log::error(kModule, "Backup failed - no files were copied",
               {{"job_id", run_.job_id}, {"errors", tally_.errors}});
    return result(BackupResult::Kind::NothingCopied,
                  std::to_string(tally_.errors) + " errors, no files backed up");
  }
  if (tally_.errors == 0) {
    log::info(kModule, "Backup operation completed successfully",
              {{"job_id", run_.job_id},
               {"copied", tally_.files_copied},
               {"skipped", tally_.files_skipped},
               {"verified", tally_.files_verified},
               {"total", static_cast<std::uint64_t>(files_.size())}});
    return result(BackupResult::Kind::Completed);
  }
  log::warn(kModule, "Backup completed with errors",
            {{"job_id", run_.job_id}, {"copied", tally_.files_copied}, {"errors", tally_.errors}});
  return result(BackupResult::Kind::CompletedWithErrors);
}

std::expected<BackupResult, std::string> Runner::perform() {
  if (auto refusal = check_destination()) return refuse(std::move(*refusal));
  if (auto refusal = encryption_preflight(run_)) {
    state::notify_key_unavailable(ctx_.notices(), run_.job_id, run_.job_name, *refusal);
    return refuse(std::move(*refusal));
  }
  add_only_ = run_.add_only();
  if (run_.destination_path) {
    folder_ = *run_.destination_path;
    if (auto refusal = prepare_folder()) return refuse(std::move(*refusal));
  }
  // Built here, with nothing to read, so the listings can start; a bad pattern is still refused
  // at its own step below.
  auto matcher = settings::build_exclusion_matcher(run_.exclusion_patterns);
  start_listings(matcher ? &*matcher : nullptr);
  if (run_.destination_path) {
    if (auto refusal = read_previous_record()) return refuse(std::move(*refusal));
  }
  announce();

  if (!matcher) return refuse(matcher.error().text());
  log::debug(kModule, "Built exclusion matcher", {{"patterns", joined(run_.exclusion_patterns)}});
  if (run_.standalone()) {
    ctx_.send_record("backup-started",
                     BackupStartedPayload{run_.job_id, run_.job_name, run_.backup_type});
  }

  // A source that is there but cannot be listed is refused: a backup of nothing reported as a
  // success would hide that nothing is being backed up.
  auto collected = source_listing_.get();
  if (!collected) return refuse(collected.error().text());
  files_ = std::move(collected->files);
  for (std::string& warning : collected->warnings)
    ctx_.send_record("backup-warning", BackupWarningPayload{run_.job_id, std::move(warning)});
  log::debug(
      kModule, "File collection complete",
      {{"total_files", static_cast<std::uint64_t>(files_.size())}, {"source", run_.source_path}});

  if (files_.empty()) {
    add_run_history_record(run_id_, run_, started_, empty_success_outcome());
    if (run_.standalone()) {
      BackupCompletePayload nothing;
      nothing.job_id = run_.job_id;
      nothing.status = "success";
      ctx_.send_record("backup-complete", nothing);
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
      state::notify_key_unavailable(ctx_.notices(), run_.job_id, run_.job_name, *refusal);
      return refuse(std::move(*refusal));
    }

    settings_ = derive_name_key(run_);
    reread_ = choose_files_to_reread(
        run_.change_detection.mode, run_.change_detection.share_percent, previous_,
        read_rehash_cursor(folder_, settings_.key ? &settings_.key->key : nullptr));
    if (!reread_.paths.empty()) {
      std::string mode = json::write_compact(run_.change_detection.mode);
      log::info(kModule,
                "Reading unchanged files again to check their stamps are telling the truth",
                {{"job_id", run_.job_id},
                 {"mode", mode.substr(1, mode.size() - 2)},
                 {"reading", static_cast<std::uint64_t>(reread_.paths.size())},
                 {"of", static_cast<std::uint64_t>(previous_.size())}});
    }
    // A listing taken before a wait for the user's answer may be minutes old: list again.
    DestinationListing listing = folder_listing_.get();
    if (waited_for_answer_)
      listing = list_destination_files(folder_, add_only_, previous_.size(), &walk_pool_);
    scan_ = finish_destination_scan(std::move(listing), folder_, previous_,
                                    std::chrono::system_clock::now());
    log::debug(kModule, "Scanned the destination for the incremental check",
               {{"job_id", run_.job_id},
                {"indexed", static_cast<std::uint64_t>(scan_.present.size())},
                {"swept", scan_.swept}});

    if (!copy_loop()) return end_cancelled(verified_count());
    settings_.name_key.wipe();

    tidy_stale_names();
    tidy_superseded_folders();
    report_name_clashes();
    write_records();
    snapshot_ = prepare_run_snapshot(run_, folder_, record_, clashing_, settings_.key_id, run_id_,
                                     started_, held());
    import_old_versions();
  }

  run_cloud_phase(ctx_, run_, files_, tally_);
  if (ctx_.cancelled() && run_.any_cloud_enabled()) {
    log::info(kModule, "Backup cancelled during cloud sync phase", {{"job_id", run_.job_id}});
    return end_cancelled(verified_count());
  }
  if (snapshot_ && tally_.errors == 0) record_snapshot();
  return end_completed();
}

}  // namespace

std::string describe_folder_creation_error(const std::error_code& error, std::string_view path) {
  const std::string where(path);
  if (error == std::errc::no_such_file_or_directory)
    return "Backup drive not available at:\n" + where +
           "\n\nPlease connect the drive and try again.";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return "Permission denied creating backup folder at:\n" + where +
           "\n\nCheck that you have write access to this location.";
  return "Could not create backup folder at:\n" + where + "\n\nError: " + error.message();
}

std::expected<BackupResult, std::string> perform_backup(const RunContext& ctx,
                                                        const BackupRun& run) {
  return Runner(ctx, run).perform();
}

}  // namespace tuckvault::backup
