// The headline facts and words of the job detail screen. One rule runs through all of them: a
// value the window does not know is a dash, never a zero, and no job without history claims one.

import { countOf, countText, filesText, formatBytes, timeAgo } from "./format.js";
import { bandSummary } from "./runband.js";

export const DASH = "\u2014";

function stateOf(record) {
  if (!record) return null;
  if (record.status === "failed") return "fail";
  if (record.status === "partial_failure" || record.status === "cancelled") return "warn";
  return countOf(record.filesCopied) > 0 ? "ok" : "quiet";
}

// A run that copied nothing: nothing had changed since the run before, unless it found no file
// at all (an empty folder's first run), which is no change of anything.
function nothingCopied(record) {
  const seen = countOf(record.filesSkipped) + countOf(record.cloudFilesUploaded);
  return seen > 0 ? "Nothing had changed" : "No files to back up";
}

// "cancelled" is tested first: nothing went wrong in a stopped run, so it is never worded as
// problems or skipped files.
function headline(record) {
  if (!record) return "Never backed up";
  const errors = countOf(record.errorsCount);
  // A run stopped before it copied anything (at the ransomware question, say) left the backup
  // as it was: it did not stop part-way through anything.
  if (record.status === "cancelled") return countOf(record.filesCopied) > 0 ? "Stopped before it finished" : "Stopped before anything was copied";
  if (record.status === "failed") {
    return errors > 0 ? `Last backup failed \u2014 ${countText(errors, "error", "errors")}` : "Last backup failed";
  }
  if (record.status === "partial_failure") {
    if (errors > 0) return `Finished with ${countText(errors, "problem", "problems")}`;
    const missed = countOf(record.filesNotBackedUp);
    if (missed > 0) return `${filesText(missed)} could not be backed up`;
    const skipped = countOf(record.filesSkipped);
    if (skipped > 0) return `${filesText(skipped)} skipped \u2014 open or locked`;
    return "Finished with problems";
  }
  const copied = countOf(record.filesCopied);
  return copied > 0 ? `${filesText(copied)} copied` : nothingCopied(record);
}

// A run that was refused, or failed before it wrote anything, backed nothing up: it is in the
// history (with its reason) and in the run band, but it is not the job's last backup. The
// person is told of the refusal where it stands (the banner of standing problems), once.
export function backedUp(record) {
  if (record?.status !== "failed") return Boolean(record);
  return countOf(record.filesCopied) > 0 || countOf(record.cloudFilesUploaded) > 0;
}

export function latestBackup(records) {
  return (Array.isArray(records) ? records.find(backedUp) : null) ?? null;
}

export function summarise(job, records, cells) {
  const latest = latestBackup(records);
  const band = bandSummary(cells ?? []);
  const destination = typeof job?.destination_path === "string" ? job.destination_path.trim() : "";
  return {
    copiedLastRun: latest ? countOf(latest.filesCopied) : null,
    // A record written before the field existed has none: a dash, never merged with a real 0.
    bytesLastRun: latest && typeof latest.bytesCopied === "number" ? latest.bytesCopied : null,
    lastRunAt: latest?.startedAt ?? null,
    lastRunState: stateOf(latest),
    ranText: `${band.ran} of ${band.total - band.unknown}`,
    daysCounted: band.total - band.unknown,
    statusLine: headline(latest),
    destinationLabel: destination === "" ? "No destination set" : destination,
    isConfigured: destination !== "",
  };
}

// A job with sources backs them up and never its `source_path`, so that path is not named.
export function routeSource(job) {
  const count = Array.isArray(job?.sources) ? job.sources.length : 0;
  if (count > 0) return countText(count, "source", "sources");
  return job?.source_path ?? "";
}

function presentSize(size) {
  return size !== null && typeof size === "object" && size.record === "present";
}

// Only a record that was read says how many files it protects: an unread, locked or damaged
// record is not an empty one.
export function heldLine(size) {
  if (!presentSize(size) || typeof size.files !== "number") return null;
  return `${size.files.toLocaleString()} ${size.files === 1 ? "file" : "files"} protected`;
}

// The five figures, in their order, each a label and its text.
export function figures(summary, size, now) {
  const held = presentSize(size) && typeof size.sourceBytes === "number" ? formatBytes(size.sourceBytes) : DASH;
  return [
    { kpi: "held", label: "Backed up", value: held },
    { kpi: "files", label: "Copied last run", value: summary.copiedLastRun === null ? DASH : String(summary.copiedLastRun) },
    { kpi: "stored", label: "Size last run", value: summary.bytesLastRun === null ? DASH : formatBytes(summary.bytesLastRun) },
    // `time`: the moment a relative value counts from, for it to keep time on screen.
    { kpi: "last", label: "Last backup", value: summary.lastRunAt === null ? DASH : timeAgo(summary.lastRunAt, now), time: summary.lastRunAt },
    { kpi: "ran", label: "Days run", value: summary.daysCounted === 0 ? DASH : summary.ranText },
  ];
}

// What one version layer says happened; a layer never states the size of its version.
export function layerOutcome(record) {
  const copied = countOf(record?.filesCopied);
  const errors = countOf(record?.errorsCount);
  // A run without errors that could not read some of the source's files says how many.
  const missed = countOf(record?.filesNotBackedUp);
  if (record?.status === "partial_failure" && errors === 0 && missed > 0)
    return { text: `${filesText(missed)} not backed up`, mark: "warn" };
  switch (record?.status) {
    case "failed":
      return { text: "Failed", mark: "bad" };
    case "cancelled":
      return { text: copied > 0 ? `Stopped after ${filesText(copied)}` : "Stopped, nothing copied", mark: "warn" };
    case "partial_failure":
      return { text: errors > 0 ? countText(errors, "problem", "problems") : "Finished with problems", mark: "warn" };
    default:
      return { text: copied > 0 ? `${filesText(copied)} copied` : nothingCopied(record ?? {}), mark: null };
  }
}

// Why a run that failed or had problems ended so: the first message it recorded, with its
// blank lines closed up, or null. A layer that only says "Failed" hides what the history knows.
export function layerReason(record) {
  if (record?.status !== "failed" && record?.status !== "partial_failure") return null;
  const first = Array.isArray(record.errorMessages) ? record.errorMessages[0] : null;
  if (typeof first !== "string" || first.trim() === "") return null;
  return first.trim().replace(/\n\s*\n/g, "\n");
}

// The files a run could not back up, by the names its history keeps (the first of them; a folder's
// ends in "/"), or null.
export function layerNotBackedUp(record) {
  const named = Array.isArray(record?.notBackedUp)
    ? record.notBackedUp.filter((path) => typeof path === "string" && path !== "")
    : [];
  if (named.length === 0) return null;
  const more = Math.max(0, countOf(record.filesNotBackedUp) - named.length);
  return `Not backed up: ${named.join(", ")}${more > 0 ? ` and ${more} more` : ""}`;
}

const TRIGGERS = { manual: "Manual", auto: "Auto-sync", scheduled: "Scheduled" };

export function triggerLabel(backupType) {
  return Object.hasOwn(TRIGGERS, backupType ?? "") ? TRIGGERS[backupType] : DASH;
}

export function durationText(record) {
  const secs = record?.durationSecs;
  return `${typeof secs === "number" && Number.isFinite(secs) ? secs : 0}s`;
}

// A check's time, or a dash when the record carries none that parses.
export function checkTime(startedAt, now) {
  if (typeof startedAt !== "string" || !Number.isFinite(Date.parse(startedAt))) return DASH;
  return timeAgo(startedAt, now);
}

// `readsBack`: the job's runs read back what they copy, which is a check of those copies only.
export function checksHeading(checks, readsBack = false) {
  const count = Array.isArray(checks) ? checks.length : 0;
  if (count === 0) return readsBack ? "none yet" : "never checked";
  return `last ${Math.min(count, 4)}`;
}
