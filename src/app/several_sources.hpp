// A run of a job with several sources: each due source, in a fixed order, staged, backed up into
// its own folder of the backup folder and undone at once, then one merged result with one
// history record, one end event, one set of notices and, after a success, a fresh "RESTORE.md".
//
// The whole run blocks its thread: stages can wait for programs and servers for an hour, so the
// caller runs it on a thread of its own (runs::run_on_own_thread), never on the runtime's.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/staging_dispatch.hpp"
#include "backup/backup_run.hpp"
#include "backup/multi_source.hpp"
#include "backup/run_context.hpp"
#include "runs/app.hpp"
#include "settings/source.hpp"
#include "util/time_text.hpp"

namespace tuckvault::app {

// How one source of the run went.
struct Succeeded {
  backup::RunOutcome summary;
};
struct Failed {
  std::optional<backup::RunOutcome> summary;
  std::string message;
};
struct NotDue {
  util::Instant next_due;
};
struct Cancelled {
  std::optional<backup::RunOutcome> summary;
};
using SourceOutcome = std::variant<Succeeded, Failed, NotDue, Cancelled>;

struct DueSource {
  settings::Source source;
  std::optional<util::Instant> next_due;  // none: due now
};

struct SourceResult {
  settings::Source source;
  SourceOutcome outcome;
};

inline constexpr std::string_view kNoSummary =
    "It finished without saying how it went, so it is counted as failed.";

// The sources in run order (PostgreSQL first, then priority, then name as bytes; stable), each
// with the moment it is next due when it is not due at `start`. A moment past the last one a
// stamp can hold (the end of year 9999) is taken as that last moment.
std::vector<DueSource> sources_with_next_due(std::span<const settings::Source> sources,
                                             util::Instant start);
SourceOutcome classify_run_outcome(std::optional<backup::RunOutcome> summary);
SourceOutcome append_run_note(SourceOutcome outcome, std::string_view note);
backup::RunOutcome merge_source_results(std::span<const SourceResult> results);
std::vector<backup::NotDueSource> sources_not_due(std::span<const SourceResult> results);

// What the run needs besides the request and the sources.
struct SourcesRunContext {
  runs::AppHandle app;
  const backup::RunServices* engine = nullptr;
  const StagingServices* staging = nullptr;  // with its stand-ins filled in
  std::stop_token cancel;
  std::optional<HomeAssistantTarget> target;
};

struct SourcesRunResult {
  std::string status;
  std::vector<std::string> succeeded;  // ids of the sources that succeeded, in run order
};

// The run. `request` is the job's run (no part_of); `sources` the job's, in its own order;
// `compression` the job's switch (for the restore guide). Never fails. Blocking.
SourcesRunResult run_sources_of_job(const SourcesRunContext& context,
                                    const backup::BackupRun& request,
                                    std::span<const settings::Source> sources);

}  // namespace tuckvault::app
