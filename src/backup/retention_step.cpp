/*
 * Turns a job's versioning settings into keep counts, has the store thin the folder's history by
 * them, and reports what came of it. The removal is finished before anything is logged or sent, so
 * the reporting only reads the returned report.
 */
#include "backup/retention_step.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "backup/outcome.hpp"
#include "state/logging.hpp"

namespace tuckvault::backup {

namespace log = state::log;

namespace {
constexpr std::string_view kRetentionStepModule = "backup";
}  // namespace

store::Gfs retention_counts(const settings::VersioningSettings& versioning) {
  // Filled by position: the order must stay that of the fields of store::Gfs, or one period's
  // count would be applied to another.
  return {versioning.keep_last, versioning.keep_daily, versioning.keep_weekly,
          versioning.keep_monthly};
}

store::ThinReport thin_after_run(const state::OperationContext& ctx, const BackupRun& run,
                                 const std::filesystem::path& folder, bool drop_unsealed,
                                 bool sweep_always, const crypto::Key32* key,
                                 store::Clock::time_point now) {
  // Keeping every snapshot is keeping the last of them all.
  const store::Gfs counts = run.versioning.enabled
                                ? retention_counts(run.versioning)
                                : store::Gfs{std::numeric_limits<std::uint32_t>::max(), 0, 0, 0};
  store::ThinReport report =
      store::thin_snapshots(folder, run.job_id, counts, now, drop_unsealed, sweep_always, key);
  // Either count is enough, so a sweep that frees blobs without dropping a snapshot is still
  // logged, while a run that removed nothing stays quiet.
  if (report.snapshots_removed > 0 || report.blobs_removed > 0) {
    log::info(kRetentionStepModule, "Thinned the backup's history",
              {{"job_id", run.job_id},
               {"snapshots", report.snapshots_removed},
               {"blobs", report.blobs_removed}});
  }
  if (report.refused) {
    log::warn(kRetentionStepModule,
              "Left the version store alone this run: a snapshot it holds could not be read, and "
              "removing anything on a partial reading is how the wrong thing gets removed",
              {{"job_id", run.job_id}});
  }
  // An unset list and an empty one both pass silently; the first test must come before the
  // dereference.
  if (report.missing_versions && !report.missing_versions->empty()) {
    const std::uint64_t count = report.missing_versions->size();
    log::error(kRetentionStepModule,
               "The backup's history refers to copies that are not on the drive",
               {{"job_id", run.job_id}, {"count", count}});
    // A count of 1 reads "1 older version", 3 reads "3 older versions". The warning goes out as an
    // event only and leaves the run's tally untouched.
    ctx.send(BackupWarningPayload{
        run.job_id, std::to_string(count) + " older version" + (count == 1 ? "" : "s") +
                        " recorded in this backup's history could not be found on the drive. "
                        "Recent files are unaffected, but going back to some earlier points "
                        "in time may not be possible."});
  }
  // Runner::thin_history adds the report's unsealed_removed to its total of readable points
  // removed.
  return report;
}

}  // namespace tuckvault::backup
