#include "backup/copy_pipeline.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/ransomware.hpp"
#include "backup/record.hpp"
#include "backup/run.hpp"
#include "state/logging.hpp"
#include "store/hashing.hpp"
#include "store/names.hpp"
#include "util/folders.hpp"
#include "util/utf8.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kCopyPipelineModule = "backup";

// What the run works out for one file: the name it stores the file under, which deciding it
// needs, and where its copy stands, which only a file that may need a copy does (with_targets).
// The paths are plain text (a std::filesystem::path splits itself into components when made).
struct FilePlan {
  const SourceFile* file = nullptr;
  std::string expected;  // the name this run stores the file under
  std::string plain_target;
  std::string stored_target;
};

// The canary the ransomware check leaves in the source is backed up like any file, but it is the
// program's, not the person's: what its copy adds to the run's counts is taken back, so that a
// run says how many of the person's files it copied or found unchanged. Its errors still count.
class UncountedFile {
 public:
  explicit UncountedFile(RunTally& tally) : tally_(tally), before_(tally) {}
  UncountedFile(const UncountedFile&) = delete;
  UncountedFile& operator=(const UncountedFile&) = delete;
  ~UncountedFile() {
    tally_.files_copied = before_.files_copied;
    tally_.files_skipped = before_.files_skipped;
    tally_.bytes_copied = before_.bytes_copied;
    tally_.files_verified = before_.files_verified;
    tally_.files_unverifiable = before_.files_unverifiable;
  }

 private:
  RunTally& tally_;
  const RunTally before_;
};

// `folder` joined with a relative path, as `/` joins them.
// `relative` is record text: the path takes the bytes it stands for.
std::string joined_path(const fs::path& folder, std::string_view relative) {
  std::string out = folder.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(util::from_reversible_text(relative));
  return out;
}

// The work done for one file that touches nothing shared: its decision and, for a file to
// copy, the copy written and checked beside its place. Several files are prepared at once.
struct Prepared {
  std::optional<store::ManifestEntry> facts;
  // An unchanged file's record entry: its previous one as it stands (carried), or one made ahead.
  std::optional<store::ManifestEntries::const_iterator> carried;
  std::optional<store::ManifestEntry> entry;
  std::optional<std::string> fresh_hash;
  CopyDecision decision;
  std::optional<store::FileHash> kept_copy;  // what a copy taken over holds, for its entry
  std::optional<std::string> folder_error;
  std::optional<std::expected<StagedFile, CopyFailure>> staged;
};

// The pipeline of one run: what it reads, and the record and tally it fills.
class CopyPipeline {
 public:
  CopyPipeline(const CopyInputs& in, store::ManifestEntries& record, RunTally& tally)
      : in_(in), record_(record), tally_(tally) {
    find_contested_names();
  }

  CopyEnd copy_loop();

 private:
  CopyEnd run_files();
  const fs::path& folder() const { return in_.folder; }
  // Whether the file is read again in full this run; most runs read none, and the test then
  // costs no hashing of the path.
  bool rereads(const std::string& rel) const {
    return !in_.reread.paths.empty() && in_.reread.paths.contains(rel);
  }
  bool found_damaged(const std::string& rel) const {
    return !in_.reread.copy_again.empty() && in_.reread.copy_again.contains(rel);
  }
  FilePlan plan(const SourceFile& file) const;
  void with_targets(FilePlan& plan) const;
  struct Planned {
    FilePlan plan;
    std::optional<Prepared> quick;  // decided from the record and the listing alone
  };
  void plan_ahead(std::size_t from, std::size_t to, std::vector<Planned>& out);
  Prepared decide_from_record(const FilePlan& plan) const;
  Prepared decide(const FilePlan& plan) const;
  CopyDecision look_at_existing_copy(const FilePlan& plan, const CopyDecision& decision) const;
  void make_folder_for(const FilePlan& plan, Prepared& out) const;
  void finish(const FilePlan& plan, Prepared& out) const;
  Prepared prepare(const FilePlan& plan) const;
  void apply(const FilePlan& plan, Prepared prepared, std::uint64_t p, std::uint64_t n);
  void progress(std::uint64_t p, std::uint64_t n, std::string file_name);
  void report_changing(const SourceFile& file);
  void not_backed_up(const SourceFile& file, const std::string& why);
  void keep_earlier_copy(const SourceFile& file);
  void name_taken(const SourceFile& file, const SourceFile& holder, const std::string& stored);
  void find_contested_names();
  bool contested(const std::string& rel) const {
    return !contested_.empty() && contested_.contains(std::string_view(rel));
  }
  const SourceFile* holder_of_name(const FilePlan& plan);
  void carry_over();

  const CopyInputs& in_;
  store::ManifestEntries& record_;
  RunTally& tally_;
  bool drive_lost_ = false;
  // The previous entries of unchanged files, moved into the record once every file is decided.
  std::vector<store::ManifestEntries::const_iterator> carried_;
  // The folders of plain copies this run has made or found, shared by the copy workers.
  mutable std::mutex folders_mutex_;
  mutable std::unordered_set<std::string, TextHash, std::equal_to<>> folders_made_;
  // The record paths of files that would be stored under one name with another file, and the
  // file holding each such name so far in this run.
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> contested_;
  std::unordered_map<std::string, const SourceFile*> name_held_by_;
};

// Two files of a source meet under one stored name only where compression's ".zst" meets a
// file already so named: "notes.txt" compressed is "notes.txt.zst", which a file
// "notes.txt.zst" (already compressed, so stored as it is) is stored as too; encryption adds
// ".enc" to every name alike, and hidden names and the blobs of an add-only folder are names of
// their own. Such pairs are found before any copy, so that one name never holds two files.
void CopyPipeline::find_contested_names() {
  if (!in_.settings.compress || in_.settings.add_only) return;
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> named_zst;
  for (const SourceFile& file : in_.files)
    if (file.record_path().ends_with(".zst")) named_zst.insert(file.record_path());
  if (named_zst.empty()) return;
  std::string with_suffix;
  for (const SourceFile& file : in_.files) {
    with_suffix.assign(file.record_path()).append(".zst");
    auto other = named_zst.find(std::string_view(with_suffix));
    if (other == named_zst.end() || is_already_compressed(file.full_path)) continue;
    contested_.insert(file.record_path());
    contested_.insert(*other);
  }
}

// The file that already holds the name this file would be stored under in this run, if another
// one does: the first in the run's order keeps the name, whatever became of its copy, so that
// the name's copy is of one file only and the record names that file alone. None when the name
// is this file's to hold (it then holds it). Asked in the run's order, when a file is handed to
// the copy workers and again when it is applied.
const SourceFile* CopyPipeline::holder_of_name(const FilePlan& plan) {
  if (!contested(plan.file->record_path())) return nullptr;
  auto [at, fresh] = name_held_by_.try_emplace(plan.expected, plan.file);
  return at->second == plan.file ? nullptr : at->second;
}

// A file that changed during every read is backed up as its last read found it: a warning, kept
// with the run's messages without counting as an error, so the run still records its point in
// time.
void CopyPipeline::report_changing(const SourceFile& file) {
  const std::string& rel = file.record_path();
  std::string message = rel +
                        " changed while it was being backed up; its copy may mix two moments. "
                        "The next backup copies it again.";
  log::warn(kCopyPipelineModule,
            "A file changed during every read; the copy of its last read is kept",
            {{"source", file.full_path}});
  tally_.add_message(message);
  in_.ctx.send(BackupWarningPayload{in_.job_id, std::move(message)});
}

void CopyPipeline::progress(std::uint64_t p, std::uint64_t n, std::string file_name) {
  in_.ctx.send(ProgressPayload{in_.job_id, p, n, std::move(file_name), progress_percentage(p, n),
                               tally_.files_copied, tally_.files_skipped});
}

FilePlan CopyPipeline::plan(const SourceFile& file) const {
  FilePlan plan{&file, {}, {}, {}};
  // An add-only folder holds every copy in the blob store, named by its content, which only the
  // copy can tell: the name the newest snapshot gives a file is the one its copy still has while
  // the file is unchanged.
  if (in_.settings.add_only) {
    if (auto found = in_.previous.find(file.record_path());
        found != in_.previous.end() && found->second.stored) {
      plan.expected = *found->second.stored;
      return plan;
    }
  }
  const bool compress = in_.settings.compress && !is_already_compressed(file.full_path);
  plan.expected =
      store::stored_name_for(file.record_path(), compress, in_.settings.encrypt,
                             in_.settings.hide_names ? &in_.settings.name_key : nullptr);
  return plan;
}

void CopyPipeline::with_targets(FilePlan& plan) const {
  plan.plain_target = joined_path(folder(), plan.file->relative_path);
  plan.stored_target = joined_path(folder(), plan.expected);
}

// The part of a decision that reads only the file's stamp, the previous record and the listing
// of the backup folder, none of which the copy loop changes: it can be made for many files at
// once, ahead of their turn. An unchanged file gets its record entry here too.
Prepared CopyPipeline::decide_from_record(const FilePlan& plan) const {
  const SourceFile& file = *plan.file;
  const std::string& rel = file.record_path();
  Prepared out;
  out.facts = store::with_unix_meta(current_facts(file), in_.recorded_meta, rel);
  if (rereads(rel)) {
    if (auto hash = store::hash_file_blake3(file.full_path)) out.fresh_hash = std::move(*hash);
  }
  const auto found = in_.previous.find(rel);
  const store::ManifestEntry* before = found == in_.previous.end() ? nullptr : &found->second;
  if (out.facts) {
    std::optional<std::string_view> key_id;
    if (in_.settings.key_id) key_id = *in_.settings.key_id;
    out.decision = compare_with_entry(rel, *out.facts, before, &in_.scan.present, key_id,
                                      plan.expected, out.fresh_hash);
    // A copy a check found damaged is copied again, never kept: its stamps say nothing of it.
    // So is the copy of a file that shares its name with another, when the record keeps no
    // checksum of it: a run before this one stored both there, and the copy may be either.
    if (found_damaged(rel) || (contested(rel) && before && !before->blake3))
      out.decision = {CopyDecision::Kind::NeedsCopy, std::nullopt, true};
  }
  if (out.decision.kind == CopyDecision::Kind::Unchanged) {
    if (before && reread_entry_is_previous(*before, out.facts, out.decision.stored, out.fresh_hash))
      out.carried = found;
    else
      out.entry = entry_for_reread_file(before, out.facts, out.decision.stored, out.fresh_hash);
  }
  return out;
}

// The file's decision: a few metadata reads and look-ups, and a full read only for a file in
// the re-read set. Whether a copy already in the folder can be kept is looked at on the disk,
// at the file's own turn.
Prepared CopyPipeline::decide(const FilePlan& plan) const {
  Prepared out = decide_from_record(plan);
  out.decision = look_at_existing_copy(plan, out.decision);
  return out;
}

// check_existing_copy, without its look at the disk where the listing already answers it: a
// copy is kept only when a plain file stands at its name, and the listing holds every plain file
// the folder had when the run began. A name it lacks has nothing there to keep (a file put there
// since is copied over, as any copy would be), which is every file of a first backup.
CopyDecision CopyPipeline::look_at_existing_copy(const FilePlan& plan,
                                                 const CopyDecision& decision) const {
  if (decision.kind == CopyDecision::Kind::NeedsCopy && !decision.content_changed &&
      plan.expected.find('\\') == std::string::npos &&
      !in_.scan.present.contains(std::string_view(plan.expected)))
    return {CopyDecision::Kind::Copy, std::nullopt, false};
  return check_existing_copy(decision, plan.file->full_path, plan.plain_target, plan.stored_target);
}

// Plans files [from, to) and decides those outside the re-read set from the record, on the
// listing pool (idle while files are copied), in slices side by side.
void CopyPipeline::plan_ahead(std::size_t from, std::size_t to, std::vector<Planned>& out) {
  constexpr std::size_t kSlice = 256;
  // The same vector serves every batch, so its memory is faulted in once.
  out.clear();
  out.resize(to - from);
  const std::size_t slices = (out.size() + kSlice - 1) / kSlice;
  std::vector<util::Task<void>> planning;
  planning.reserve(slices);
  for (std::size_t s = 0; s < slices; ++s) {
    planning.push_back(in_.planning_lanes.submit([&, s] {
      const std::size_t end = std::min(out.size(), (s + 1) * kSlice);
      for (std::size_t i = s * kSlice; i < end; ++i) {
        out[i].plan = plan(in_.files[from + i]);
        if (!rereads(in_.files[from + i].record_path()))
          out[i].quick = decide_from_record(out[i].plan);
      }
    }));
  }
  for (util::Task<void>& slice : planning) slice.get();
}

// What the decision asks for beyond it: the hash of a copy taken over, or the copy staged.
void CopyPipeline::finish(const FilePlan& plan, Prepared& out) const {
  const SourceFile& file = *plan.file;
  const std::string& rel = file.record_path();
  if (out.decision.kind == CopyDecision::Kind::KeepExistingCopy) {
    // The copy's entry is made from what it holds, once it is seen to hold the source's bytes.
    out.kept_copy = copy_holding_source(plan.plain_target, file.full_path);
    if (!out.kept_copy) out.decision = {CopyDecision::Kind::Copy, std::nullopt, true};
  }
  if (out.decision.kind == CopyDecision::Kind::NeedsCopy ||
      out.decision.kind == CopyDecision::Kind::Copy) {
    if (!in_.settings.hide_names && !in_.settings.add_only) {
      make_folder_for(plan, out);
      if (out.folder_error) return;
    }
    out.staged = stage_copy(file.full_path, plan.plain_target, folder(), rel, in_.settings);
    // The same bytes as a blob of the same length that a check found damaged: that blob is the
    // one to mend, not to trust.
    if (*out.staged && found_damaged(rel))
      (*out.staged)->present_blob = store::PresentBlob::damaged;
    // A folder that held no copy when the run began, as on a first backup, has none to keep:
    // the apply step then makes no look at the folder for one, which would wait there on the
    // workers creating files in it. Only an empty listing is taken on its word: on a drive
    // that ignores case, a name the listing lacks may still lead to another name's copy.
    if (*out.staged) (*out.staged)->nothing_to_keep = in_.scan.present.empty();
  }
}

// The folder a plain copy stands in, made once per run: the files of one folder follow each
// other, and each one asking the disk whether its folder is there was a metadata read per file.
void CopyPipeline::make_folder_for(const FilePlan& plan, Prepared& out) const {
  std::string_view folder(plan.plain_target);
  folder = folder.substr(0, folder.rfind('/'));
  {
    std::lock_guard lock(folders_mutex_);
    if (folders_made_.contains(folder)) return;
  }
  std::error_code ec;
  util::make_private_folders(fs::path(plan.plain_target).parent_path(), ec);
  if (ec) {
    out.folder_error = ec.message();
    return;
  }
  std::lock_guard lock(folders_mutex_);
  folders_made_.emplace(folder);
}

Prepared CopyPipeline::prepare(const FilePlan& plan) const {
  Prepared out = decide(plan);
  finish(plan, out);
  return out;
}

void CopyPipeline::apply(const FilePlan& plan, Prepared prepared, std::uint64_t p,
                         std::uint64_t n) {
  const SourceFile& file = *plan.file;
  const std::string& rel = file.record_path();
  std::optional<UncountedFile> own;
  if (rel == kCanaryFileName) own.emplace(tally_);
  const bool report = p == n || p % kProgressEvery == 0;
  if (in_.watch) in_.watch->beat({p, n, tally_.files_copied, tally_.files_skipped});
  if (const SourceFile* holder = holder_of_name(plan)) {
    name_taken(file, *holder, plan.expected);
    if (report) progress(p, n, "");
    return;
  }
  if (prepared.decision.kind == CopyDecision::Kind::Unchanged) {
    if (prepared.carried)
      carried_.push_back(*prepared.carried);
    else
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
      // Nothing is put in place once the folder's path leads elsewhere: the drive went away.
      if (!in_.drive.still_there()) {
        drive_lost_ = true;
        return;
      }
      if (prepared.folder_error) {
        const fs::path parent = in_.drive.shown(fs::path(plan.plain_target).parent_path());
        const std::string message =
            "Failed to create directory " + parent.string() + ": " + *prepared.folder_error;
        tally_.add_error(message);
        log::warn(kCopyPipelineModule, "Failed to create directory",
                  {{"path", parent}, {"error", *prepared.folder_error}});
        in_.ctx.send(io_error_payload(in_.job_id, message));
        return;
      }
      std::expected<CopiedFile, CopyFailure> result =
          *prepared.staged ? place_copy(std::move(**prepared.staged), folder(), in_.settings)
                           : std::unexpected(std::move(prepared.staged->error()));
      CopyOutcome outcome = classify_copy_outcome(tally_, result, file.full_path);
      switch (outcome.kind) {
        case CopyOutcome::Kind::Copied:
          if (result->verified) ++tally_.files_verified;
          if (result->unverifiable) ++tally_.files_unverifiable;
          // The mode and owner the file was collected with: a look at the source here would
          // be one more metadata read per copy, made in turn on the one thread that applies.
          record_[rel] = entry_for_copied_file(prepared.facts, *result);
          if (result->changing) report_changing(file);
          break;
        case CopyOutcome::Kind::SkippedLocked:
          not_backed_up(file, "could not be read (" + outcome.message + ")");
          keep_earlier_copy(file);
          break;
        case CopyOutcome::Kind::SkippedVanished:
          not_backed_up(file, "was removed from the source while the backup ran");
          break;
        case CopyOutcome::Kind::Failed: {
          outcome.message = in_.drive.shown(std::move(outcome.message));
          const std::string message =
              "Failed to copy " + util::from_reversible_text(rel) + ": " + outcome.message;
          tally_.add_message(message);
          log::warn(kCopyPipelineModule, "Failed to copy file",
                    {{"source", file.full_path}, {"error", outcome.message}});
          in_.ctx.send(file_error_payload(in_.job_id, rel, message));
          break;
        }
      }
      in_.ctx.yield_now();
      break;
    }
  }
  if (report) {
    progress(p, n, fs::path(file.full_path).filename().string());
    in_.ctx.yield_now();
  }
}

// A file of the source the run could not copy from it (this user may not read it, it went away):
// not an error, since nothing is wrong with the backup, but never passed over in silence either.
// The warning names it, and the run's history counts and names it.
void CopyPipeline::not_backed_up(const SourceFile& file, const std::string& why) {
  const std::string shown = store::as_text(file.full_path);
  log::warn(kCopyPipelineModule, "A file of the source was not backed up",
            {{"source", shown}, {"why", why}});
  if (tally_.add_not_backed_up(file.record_path()))
    in_.ctx.send(BackupWarningPayload{
        in_.job_id, "The file " + shown + " " + why + ", so it was not backed up."});
}

// A file stored under the name another file of the source holds: not copied, so that the name
// keeps one file's copy and the record and the point in time name that file alone. A warning
// names both, and the run counts this one as not backed up; no error, as the backup is sound.
void CopyPipeline::name_taken(const SourceFile& file, const SourceFile& holder,
                              const std::string& stored) {
  const std::string shown = store::as_text(file.full_path);
  const std::string other = store::as_text(holder.full_path);
  log::warn(kCopyPipelineModule,
            "Two source files are stored under one name; only one of them is backed up",
            {{"stored", stored}, {"files", shown + ", " + other}});
  if (tally_.add_not_backed_up(file.record_path()))
    in_.ctx.send(BackupWarningPayload{
        in_.job_id, "The file " + shown + " was not backed up: it and " + other +
                        " would both be stored as \"" +
                        store::as_text(util::from_reversible_text(stored)) +
                        "\" in the backup, which holds " + other +
                        ". Rename one of them in the source folder to back up both."});
}

// A file the run could not read keeps the copy an earlier run made of it, as a run that never
// saw it change would: nothing of this run touched that copy, so the record goes on naming it
// (its recorded size and time make the next run try the file again). Not a copy missing from
// the folder, or one a check found damaged: the record names only copies it can stand by.
void CopyPipeline::keep_earlier_copy(const SourceFile& file) {
  const std::string& rel = file.record_path();
  const auto found = in_.previous.find(rel);
  if (found == in_.previous.end() || found_damaged(rel) ||
      !listed_as_recorded(rel, found->second, in_.scan.present))
    return;
  carried_.push_back(found);
}

// The previous entries of the files that stayed as they were join the record as they stand:
// their map nodes move over, so a run that changed nothing copies none of its entries (each a
// handful of allocations, for hundreds of thousands of files). What stays in the previous record
// is the earlier state of the files this run recorded anew or no longer has.
void CopyPipeline::carry_over() {
  if (carried_.empty()) return;
  store::ManifestEntries rest;
  store::ManifestEntries& previous = in_.previous;
  // Each file is carried at most once, so carrying as many entries as the previous record holds
  // is carrying all of them: a run that changed nothing has nothing to sort out.
  if (carried_.size() != previous.size()) {
    std::vector<const store::ManifestEntry*> kept;
    kept.reserve(carried_.size());
    for (auto it : carried_) kept.push_back(&it->second);
    std::sort(kept.begin(), kept.end(), std::less<>());
    for (auto it = previous.begin(); it != previous.end();) {
      auto at = it++;
      if (!std::binary_search(kept.begin(), kept.end(), &at->second, std::less<>()))
        rest.insert(rest.end(), previous.extract(at));
    }
  }
  carried_.clear();
  // The run's own entries are for files not carried, so no key is in both.
  previous.merge(record_);
  for (auto& [path, entry] : record_) previous.insert_or_assign(path, std::move(entry));
  record_ = std::move(previous);
  previous = std::move(rest);
}

CopyEnd CopyPipeline::copy_loop() {
  const CopyEnd end = run_files();
  carry_over();
  return end;
}

CopyEnd CopyPipeline::run_files() {
  const std::size_t n = in_.files.size();
  if (in_.copy_workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (in_.ctx.cancelled()) return CopyEnd::cancelled;
      FilePlan p = plan(in_.files[i]);
      with_targets(p);
      apply(p, prepare(p), i + 1, n);
      if (drive_lost_) return CopyEnd::drive_lost;
    }
    return CopyEnd::finished;
  }

  // The copy workers: lanes of the context's executor, each taking a batch of files in turn.
  // A batch is a run of files of one folder: the copy of a small file costs about as much as
  // handing it to another thread and back, so files go over a few dozen at a time, and workers
  // writing in different folders do not queue on one folder's lock to create their files.
  util::WorkQueue workers(in_.ctx.blocking, in_.copy_workers);
  enum class Todo { nothing, finish, prepare };
  struct Item {
    FilePlan plan;
    std::optional<Prepared> prepared;
    Todo todo = Todo::nothing;
  };
  struct Batch {
    std::vector<Item> items;
    std::size_t applied = 0;
    // Declared last, so that dropping a batch waits for a worker still preparing its items.
    util::Task<void> work;
  };
  std::deque<std::unique_ptr<Batch>> window;
  // Files stored under one name are prepared one after the other, each after the one before it
  // was placed, so that each sees the folder as the sequential order leaves it. An unchanged
  // file places nothing and looks at nothing on the disk, so it takes no part in this.
  std::unordered_map<std::string, std::size_t> targets;
  constexpr std::size_t kBatchFiles = 64;
  constexpr std::uint64_t kBatchBytes = 1ull << 20;
  const std::size_t depth = in_.copy_workers * 2;
  constexpr std::size_t kPlanAhead = 2048;
  std::vector<Planned> planned;
  std::size_t planned_from = 0;
  std::size_t next = 0;
  auto folder_of = [](const FilePlan& p) {
    std::string_view target(p.plain_target);
    return target.substr(0, target.rfind('/'));
  };
  auto submit = [&](Batch& batch) {
    Item* items = batch.items.data();
    const std::size_t count = batch.items.size();
    bool any = false;
    for (std::size_t i = 0; i < count && !any; ++i) any = items[i].todo != Todo::nothing;
    if (!any) return;
    batch.work = workers.submit([this, items, count] {
      for (std::size_t i = 0; i < count; ++i) {
        Item& item = items[i];
        if (item.todo == Todo::prepare)
          item.prepared = prepare(item.plan);
        else if (item.todo == Todo::finish)
          finish(item.plan, *item.prepared);
      }
    });
  };
  // Fills the window with batches; a batch ends at a change of folder, at its size, or before a
  // file whose name a file in flight is still to be placed under (dispatching then waits for it).
  auto dispatch = [&] {
    while (next < n && window.size() < depth) {
      auto batch = std::make_unique<Batch>();
      batch->items.reserve(kBatchFiles);
      std::uint64_t bytes = 0;
      bool blocked = false;
      // The folder of the batch's copies, once it has one.
      std::optional<std::string> batch_folder;
      while (next < n && batch->items.size() < kBatchFiles && bytes < kBatchBytes) {
        if (next >= planned_from + planned.size()) {
          planned_from = next;
          plan_ahead(next, std::min(n, next + kPlanAhead), planned);
        }
        Planned& ahead = planned[next - planned_from];
        // A file whose name another file holds is neither read nor copied (name_taken).
        if (holder_of_name(ahead.plan)) {
          batch->items.push_back({std::move(ahead.plan), Prepared{}, Todo::nothing});
          ++next;
          continue;
        }
        if (ahead.quick && ahead.quick->decision.kind == CopyDecision::Kind::Unchanged) {
          batch->items.push_back({std::move(ahead.plan), std::move(ahead.quick), Todo::nothing});
          ++next;
          continue;
        }
        if (ahead.plan.stored_target.empty()) with_targets(ahead.plan);
        if (targets.contains(ahead.plan.stored_target)) {
          blocked = true;
          break;
        }
        // Files of another folder start a batch of their own.
        if (!batch_folder)
          batch_folder.emplace(folder_of(ahead.plan));
        else if (*batch_folder != folder_of(ahead.plan))
          break;
        ++targets[ahead.plan.stored_target];
        ++next;
        if (ahead.plan.file->stamp) bytes += ahead.plan.file->stamp->size;
        // Only the work a decision asks for, and the full reads of re-read files, go to the
        // workers; the look at the disk that completes a decision is made here, in turn.
        if (!ahead.quick) {
          batch->items.push_back({std::move(ahead.plan), std::nullopt, Todo::prepare});
        } else {
          Item item{std::move(ahead.plan), std::move(ahead.quick), Todo::finish};
          item.prepared->decision = look_at_existing_copy(item.plan, item.prepared->decision);
          batch->items.push_back(std::move(item));
        }
      }
      if (!batch->items.empty()) {
        submit(*batch);
        window.push_back(std::move(batch));
      }
      if (blocked) break;
    }
  };
  CopyEnd end = CopyEnd::finished;
  for (std::size_t i = 0; i < n; ++i) {
    if (window.empty() || window.front()->applied == window.front()->items.size()) {
      if (!window.empty()) window.pop_front();
      dispatch();
    }
    if (in_.ctx.cancelled()) {
      end = CopyEnd::cancelled;
      break;
    }
    Batch& batch = *window.front();
    if (batch.work.valid()) batch.work.get();
    Item& item = batch.items[batch.applied++];
    if (item.todo != Todo::nothing) {
      auto held = targets.find(item.plan.stored_target);
      if (--held->second == 0) targets.erase(held);
    }
    apply(item.plan, std::move(*item.prepared), i + 1, n);
    // A placed file frees its name for a file dispatching waits on.
    if (item.todo != Todo::nothing && next < n && window.size() < depth) dispatch();
    if (drive_lost_) {
      end = CopyEnd::drive_lost;
      break;
    }
  }
  // Whatever is being prepared ahead is waited for and dropped with its staged files; what no
  // worker has started is never prepared.
  window.clear();
  return end;
}

}  // namespace

CopyEnd copy_files(const CopyInputs& in, store::ManifestEntries& record, RunTally& tally) {
  return CopyPipeline(in, record, tally).copy_loop();
}

std::optional<store::ManifestEntry> current_facts(const SourceFile& file) {
  if (!file.stamp) return source_facts(file.full_path);
  store::ManifestEntry facts;
  facts.size = file.stamp->size;
  facts.mtime = file.stamp->mtime;
  facts.unix_ = file.stamp->unix_;
  return facts;
}

}  // namespace tuckvault::backup
