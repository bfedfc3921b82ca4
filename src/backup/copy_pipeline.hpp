// copy_files: the copy pipeline of a backup run. Each collected file is planned (where its copy
// stands and the name it is stored under) and decided against the previous record and the
// listing of the backup folder; a file that needs it is copied through a staged file beside its
// place; and each file's result is applied to the run's record, its tally and its events, in
// collection order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_drive.hpp"
#include "backup/change_detection.hpp"
#include "backup/collect.hpp"
#include "backup/copy.hpp"
#include "backup/dest_scan.hpp"
#include "backup/outcome.hpp"
#include "state/operation.hpp"
#include "store/manifest.hpp"
#include "store/paths.hpp"
#include "util/work.hpp"

namespace tuckvault::backup {

// What the pipeline reads. None of it changes while files are copied.
struct CopyInputs {
  const state::OperationContext& ctx;
  // How many files may be prepared side by side on the context's executor.
  std::size_t copy_workers = 1;
  const std::string& job_id;
  // The backup folder as the run holds it (drive.write_root()): copies are written below it,
  // and each is put in place only while the drive's path still leads there.
  const std::filesystem::path& folder;
  const HeldFolder& drive;
  // Told of each file the run finishes, to notice a drive that stops answering; may be null.
  DriveWatch* watch = nullptr;
  const std::vector<SourceFile>& files;  // in collection order
  // The record of the previous run. Once every file is decided, the entries of files that stayed
  // as they were are moved out of it into the new record, so afterwards it holds the earlier
  // entries of the files the run recorded anew or no longer has.
  store::ManifestEntries& previous;
  const CopySettings& settings;
  const RereadChoice& reread;
  const DestinationScan& scan;
  // Files are planned and decided from the record on these lanes, ahead of their turn; the run's
  // listings are done with them by then, so they are idle.
  util::WorkQueue& planning_lanes;
  // The mode and owner each file had before a staging copied it, by record path: what its entry
  // records in place of the staged copy's own. None for a source read where it lies.
  const store::UnixMetaMap* recorded_meta = nullptr;
};

// Copies the files of `in` that need it, and puts each file's entry in `record` and its count in
// `tally`, with its events and progress.
//
enum class CopyEnd { finished, cancelled, drive_lost };

// `cancelled` when the run was cancelled before it got through, and `drive_lost` when the
// backup folder's path stopped leading to the folder held (its drive went away). Files are prepared ahead on the
// copy workers and applied strictly in collection order: the cancellation test, the placing of
// each copy, the counters, the record and the events all happen at the file's own turn, so a
// cancelled run has put nothing in place beyond the file it stopped before (copies prepared
// ahead are dropped, and with them their staged files).
CopyEnd copy_files(const CopyInputs& in, store::ManifestEntries& record, RunTally& tally);

// The file's size, time, mode and owner: the stamp collection took, else a fresh read.
std::optional<store::ManifestEntry> current_facts(const SourceFile& file);

}  // namespace tuckvault::backup
