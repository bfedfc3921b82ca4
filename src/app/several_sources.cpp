/*
 * Runs the sources of one job one after another and folds their outcomes into a single result. The
 * order and the due dates are worked out first; then each due source is staged, backed up by an
 * engine run of its own and released, and its outcome is added to a list. That list is the only
 * thing the closing steps read: the merged outcome, the sources not due and the ids that succeeded
 * come from it. The helpers that classify and merge have no side effects, while run_sources_of_job
 * does the writing and sending. An outcome is final only after the source's releases, since a
 * failed release can still change it.
 */
#include "app/several_sources.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>

#include "backup/outcome.hpp"
#include "backup/preflight.hpp"
#include "backup/run.hpp"
#include "sources/releases.hpp"
#include "sources/restore_guide.hpp"
#include "sources/undo.hpp"
#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/paths.hpp"
#include "store/store.hpp"
#include "util/random.hpp"

namespace tuckvault::app {

namespace log = state::log;

namespace {

constexpr std::string_view kSeveralSourcesModule = "several_sources";
// 9999-12-31T23:59:59Z: the last moment a stamp can hold.
constexpr std::int64_t kLastStampSecond = 253402300799;

// Joins several lambdas into one visitor with an overload for each alternative. A new alternative
// of SourceOutcome that no lambda accepts then fails to compile instead of being passed over.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Points into `outcome`, so it is valid only while that lives. Null for a source that was not due,
// and for a failed or cancelled one that ended before the engine gave a summary.
const backup::RunOutcome* summary_of(const SourceOutcome& outcome) {
  if (const auto* s = std::get_if<Succeeded>(&outcome)) return &s->summary;
  if (const auto* f = std::get_if<Failed>(&outcome)) return f->summary ? &*f->summary : nullptr;
  if (const auto* c = std::get_if<Cancelled>(&outcome)) return c->summary ? &*c->summary : nullptr;
  return nullptr;
}

// The run's start in local time as the restore guide writes it, with English month names
// whatever the locale.
std::string guide_date(util::Instant at) {
  const std::time_t t = static_cast<std::time_t>(at.seconds);
  std::tm local{};
  // A time the system cannot convert gives an empty date, and the guide is still written. The _r
  // form fills this call's own buffer, so other threads cannot overwrite it.
  if (localtime_r(&t, &local) == nullptr) return {};
  return sources::restore_guide_date(local);
}

// None when the folder has no record or cannot be read; otherwise whether it is a log store.
std::optional<bool> recorded_layout(const std::filesystem::path& folder) {
  auto layout = store::read_store_layout(folder);
  if (!layout || !*layout) return std::nullopt;
  return **layout == store::StoreLayout::log;
}

// Why the job's backup folder cannot take this run, before any source is staged: a folder
// source and the backup folder inside one another, the folder's drive not mounted, or the folder
// gone after the job backed up into it.
std::optional<std::string> several_sources_folder_refusal(
    const backup::BackupRun& request, std::span<const settings::Source> sources) {
  // Without a backup folder there is nothing to nest or to find unmounted, so the run may go on.
  if (!request.destination_path) return std::nullopt;
  const std::string& folder = *request.destination_path;
  if (auto refusal = backup::folder_sources_nesting_refusal(sources, folder)) return refusal;
  return backup::drive_not_connected_refusal(request.job_id, folder, /*ask_history=*/true);
}

}  // namespace

std::vector<DueSource> sources_with_next_due(std::span<const settings::Source> sources,
                                             util::Instant start) {
  // Sorted as a copy: the caller's order is kept, and the restore guide later lists the sources in
  // it.
  std::vector<settings::Source> ordered(sources.begin(), sources.end());
  std::ranges::stable_sort(ordered, [](const settings::Source& a, const settings::Source& b) {
    // Being PostgreSQL outweighs the priority: a database with priority 9 runs before a folder
    // with priority 1. Among the rest the lower number goes first.
    const bool pa = std::holds_alternative<settings::Postgres>(a.kind);
    const bool pb = std::holds_alternative<settings::Postgres>(b.kind);
    if (pa != pb) return pa;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.name < b.name;  // std::string compares as bytes (char_traits<char>)
  });
  std::vector<DueSource> out;
  out.reserve(ordered.size());
  for (settings::Source& source : ordered) {
    // Stays empty, meaning due now, when there is no interval, no earlier success, a date that
    // does not parse, or a success later than `start`, as after the clock was set back. In doubt
    // the source is backed up.
    std::optional<util::Instant> next_due;
    if (source.at_most_every_days && source.last_success)
      if (auto last = util::parse_rfc3339(*source.last_success); last && *last <= start) {
        // At most 2^32 - 1 days: the sum fits in 64 bits, and is capped at the last stamp.
        const std::int64_t seconds =
            std::min(last->seconds + static_cast<std::int64_t>(*source.at_most_every_days) * 86'400,
                     kLastStampSecond);
        // The nanoseconds are dropped at the cap so that the moment does not pass the last stamp.
        // Otherwise they are kept: a success on 1 May at 10:00:00 with 7 days gives 8 May at
        // 10:00:00.
        const util::Instant due{seconds, seconds == kLastStampSecond ? 0u : last->nanos};
        // Strictly before: a run that starts exactly at the due moment takes the source.
        if (start < due) next_due = due;
      }
    out.push_back({std::move(source), next_due});
  }
  return out;
}

SourceOutcome classify_run_outcome(std::optional<backup::RunOutcome> summary) {
  // No summary means the engine never reported, which must not pass for a success.
  if (!summary) return Failed{std::nullopt, std::string(kNoSummary)};
  // A source whose run only left files out that it could not read went through.
  if (summary->status == "success" ||
      (summary->status == "partial_failure" && summary->errors_count == 0 &&
       summary->files_not_backed_up > 0))
    return Succeeded{std::move(*summary)};
  if (summary->status == "cancelled") return Cancelled{std::move(summary)};
  // Built before `summary` is moved into the result below. The first error message speaks for the
  // source. For example, "partial_failure" with 0 errors and 3 files left out has already returned
  // as Succeeded, while the same status with 1 error arrives here and fails.
  std::string message = summary->error_messages.empty() ? "It finished as " + summary->status + "."
                                                        : summary->error_messages.front();
  return Failed{std::move(summary), std::move(message)};
}

// Adds a note about something that went wrong after the copy. A failed source keeps its message
// with the note behind it; a succeeded or cancelled one becomes Failed with the note as its
// message, its summary kept. A source that thus loses its success is left out of the succeeded
// ids, so its date is not renewed.
SourceOutcome append_run_note(SourceOutcome outcome, std::string_view note) {
  return std::visit(Overloaded{
                        [&](Failed f) -> SourceOutcome {
                          f.message += " ";
                          f.message += note;
                          return f;
                        },
                        [&](Succeeded s) -> SourceOutcome {
                          return Failed{std::move(s.summary), std::string(note)};
                        },
                        [&](Cancelled c) -> SourceOutcome {
                          return Failed{std::move(c.summary), std::string(note)};
                        },
                        [](NotDue n) -> SourceOutcome { return n; },
                    },
                    std::move(outcome));
}

// Counts are summed and messages and paths get the source's name in front, so that the one record
// still tells which source they came from.
backup::RunOutcome merge_source_results(std::span<const SourceResult> results) {
  backup::RunOutcome merged;
  bool cancelled = false;
  std::uint64_t failed = 0, succeeded = 0;
  for (const SourceResult& r : results) {
    cancelled |= std::holds_alternative<Cancelled>(r.outcome);
    failed += std::holds_alternative<Failed>(r.outcome);
    succeeded += std::holds_alternative<Succeeded>(r.outcome);
    const backup::RunOutcome* summary = summary_of(r.outcome);
    if (summary) {
      merged.files_copied += summary->files_copied;
      merged.files_skipped += summary->files_skipped;
      merged.bytes_copied += summary->bytes_copied;
      merged.cloud_files_uploaded += summary->cloud_files_uploaded;
      // Stays unset until some source reports a count, which keeps "nothing was verified" apart
      // from "0 files verified".
      if (summary->files_verified)
        merged.files_verified = merged.files_verified.value_or(0) + *summary->files_verified;
      for (const std::string& message : summary->error_messages)
        merged.error_messages.push_back(r.source.name + ": " + message);
      // The count is complete, but the names below stop at kMaxNotBackedUpNamed, so the list can
      // be shorter than the count.
      merged.files_not_backed_up += summary->files_not_backed_up;
      for (const std::string& path : summary->not_backed_up)
        if (merged.not_backed_up.size() < backup::kMaxNotBackedUpNamed)
          merged.not_backed_up.push_back(r.source.name + ": " + path);
    }
    if (const auto* f = std::get_if<Failed>(&r.outcome)) {
      // classify_run_outcome takes its message from the summary's first error, which the loop
      // above has already added. The search keeps "db: disk full" from being listed twice, yet
      // still adds a message that came from staging or from a release.
      std::string own = r.source.name + ": " + f->message;
      if (std::ranges::find(merged.error_messages, own) == merged.error_messages.end())
        merged.error_messages.push_back(std::move(own));
      // At least one error for a failed source, even when it has no summary or its summary counts
      // none.
      merged.errors_count += std::max<std::uint64_t>(summary ? summary->errors_count : 0, 1);
    } else if (summary) {
      merged.errors_count += summary->errors_count;
    }
  }
  // Cancellation outweighs failure, and failure outweighs files left out. Two succeeded and one
  // failed give "partial_failure"; one failed and two not due give "failed", as those not due do
  // not count as successes. If nothing was due, the result is "success".
  if (cancelled)
    merged.status = "cancelled";
  else if (failed > 0)
    merged.status = succeeded > 0 ? "partial_failure" : "failed";
  else
    merged.status = merged.files_not_backed_up == 0 ? "success" : "partial_failure";
  return merged;
}

std::vector<backup::NotDueSource> sources_not_due(std::span<const SourceResult> results) {
  std::vector<backup::NotDueSource> out;
  for (const SourceResult& r : results)
    if (const auto* n = std::get_if<NotDue>(&r.outcome))
      out.push_back({r.source.name, n->next_due});
  return out;
}

SourcesRunResult run_sources_of_job(const SourcesRunContext& context,
                                    const backup::BackupRun& request,
                                    std::span<const settings::Source> sources) {
  const StagingServices& staging = *context.staging;
  const backup::RunServices& engine = *context.engine;
  const std::string run_id = util::uuid_v4();
  state::OperationContext ctx;
  ctx.events = context.app.event_sink();
  ctx.cancel = context.cancel;
  const util::Instant started = util::to_instant(ctx.time().now());

  // Checked before the start is announced and before anything is staged, so a refused run owes no
  // release.
  if (auto refusal = several_sources_folder_refusal(request, sources)) {
    backup::fail_run(ctx, engine, run_id, request, started, std::move(*refusal));
    return {"failed", {}};
  }
  backup::announce_backup_started(ctx, engine, request);

  // Empty when the job has no backup folder; the restore guide is then skipped.
  const std::string backup_folder = request.destination_path.value_or("");
  const std::filesystem::path config_folder = sources::config_folder();
  const sources::Undoers undoers{sources::ProgramRunner{}, staging.delete_ha_backup};
  std::vector<SourceResult> results;

  for (DueSource& due : sources_with_next_due(sources, started)) {
    const settings::Source& source = due.source;
    // Asked again before each source. The source it stopped at is recorded as cancelled, which
    // makes the merged status "cancelled", and the ones after it get no result.
    if (ctx.cancelled()) {
      results.push_back({source, Cancelled{}});
      break;
    }
    if (due.next_due) {
      results.push_back({source, NotDue{*due.next_due}});
      continue;
    }
    auto staged = stage_source(staging, source, request.exclusion_patterns, request.job_id,
                               config_folder, ctx.cancel);
    if (!staged) {
      // A stage ended by the cancellation (its program stopped) is the run's cancellation, not
      // a failure of the source.
      if (ctx.cancelled()) {
        results.push_back({source, Cancelled{}});
        break;
      }
      // A failed stage costs only this source: the loop goes on with the next.
      results.push_back({source, Failed{std::nullopt, staged.error().text()}});
      continue;
    }

    // The source's own folder inside the backup folder, joined so that no name can reach out
    // of it; the backup folder itself for a source without a name.
    std::optional<std::filesystem::path> own_folder =
        source.name.empty() ? std::optional<std::filesystem::path>(backup_folder)
                            : store::join_inside_folder(backup_folder, source.name);
    // Stands when the name could not be joined. The source was staged by then, so the code still
    // falls through to the releases below instead of leaving the loop.
    SourceOutcome outcome =
        Failed{std::nullopt, "Its name cannot be used as a folder inside the backup folder."};
    if (own_folder) {
      // A fresh copy for each source, so that paths, exclusions and the recorded layout set here
      // do not carry over to the next.
      backup::BackupRun run = backup::copy_run(request);
      run.source_path = staged->folder_to_back_up.string();
      run.destination_path = own_folder->string();
      run.exclusion_patterns.insert(run.exclusion_patterns.end(), source.exclusions.begin(),
                                    source.exclusions.end());
      // Read from the source's own folder, because each one is a store by itself and the job's top
      // folder does not speak for it.
      run.recorded_layout = recorded_layout(*own_folder);
      run.other_filesystems = source.other_filesystems;
      if (staged->recorded)
        run.recorded_meta = std::make_shared<const store::UnixMetaMap>(
            std::make_move_iterator(staged->recorded->begin()),
            std::make_move_iterator(staged->recorded->end()));
      // Marks the run as a part of this one and gives the engine a slot for its outcome. It must
      // be set before perform_backup and emptied after it.
      run.part_of = backup::new_run_handle(source.name);
      for (const std::string& note : staged->notes)
        ctx.send(backup::BackupWarningPayload{request.job_id, source.name + ": " + note});
      (void)backup::perform_backup(ctx, run, engine);  // its outcome is in the handle's slot
      outcome = classify_run_outcome(backup::take_outcome(*run.part_of));
    }

    // The undo work of this source, before anything else happens.
    for (const sources::OwedRelease& owed : staged->owed) {
      auto undone = sources::carry_out_release(owed.release, undoers);
      if (undone) {
        // Crossed off only once the release has been carried out. If the program ends between the
        // two, the release is still on record and is tried again rather than forgotten.
        if (auto settled = sources::settle_release(config_folder, owed.token); !settled)
          log::warn(kSeveralSourcesModule,
                    "Released, but could not cross it off; the next start will release it again",
                    {{"release", sources::describe_release(owed.release)},
                     {"error", settled.error().text()}});
      } else {
        outcome = append_run_note(std::move(outcome), "Afterwards TuckVault could not " +
                                                          sources::describe_release(owed.release) +
                                                          ": " + undone.error().text());
      }
    }
    // Read before `outcome` is moved into the list on the next line.
    const bool stop = std::holds_alternative<Cancelled>(outcome);
    results.push_back({source, std::move(outcome)});
    if (stop) break;
  }

  // Collected after the loop, from outcomes that already include the releases.
  std::vector<std::string> succeeded;
  for (const SourceResult& r : results)
    if (std::holds_alternative<Succeeded>(r.outcome)) succeeded.push_back(r.source.id);
  const backup::RunOutcome merged = merge_source_results(results);
  const auto not_due = sources_not_due(results);
  backup::finish_multi_source_run(ctx, engine, run_id, request, started, merged, not_due);

  // Only after a full success, so a run with a failure or with files left out does not replace the
  // guide from an earlier one.
  if (merged.status == "success" && !backup_folder.empty()) {
    std::vector<settings::Source> listed(sources.begin(), sources.end());
    const std::string now = util::rfc3339_utc(ctx.time().now());
    // The caller saves the new dates only after this function returns, so they are set on this
    // copy for the guide. Sources that were not due keep their older date.
    for (settings::Source& s : listed)
      if (std::ranges::find(succeeded, s.id) != succeeded.end()) s.last_success = now;
    const std::string text = staging.restore_guide_text(request.job_name, listed,
                                                        !request.compression, guide_date(started));
    auto written = state::write_private_file_atomically(
        std::filesystem::path(backup_folder) / sources::kRestoreGuideName, text);
    // A missing guide is logged and sent as a warning, but the merged status and the end already
    // reported stay as they are.
    if (!written) {
      log::warn(kSeveralSourcesModule, "The restore guide could not be written",
                {{"job_id", request.job_id}, {"error", written.error().text()}});
      ctx.send(backup::BackupWarningPayload{
          request.job_id, "The backup succeeded, but its restore guide could not be written: " +
                              written.error().text()});
    }
  }
  // Told once the backup folder holds all of it, its restore guide included.
  if (auto message = staging.run_outcome_message(merged.status, merged.error_messages))
    staging.spawn_home_assistant_notice(context.app, context.target, request.job_id,
                                        request.job_name, *message);
  return {merged.status, std::move(succeeded)};
}

}  // namespace tuckvault::app
