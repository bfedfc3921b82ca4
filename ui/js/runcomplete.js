import { countOf, filesText } from "./format.js";

// The files a successful run passed over are those it found unchanged, as the detail screen
// reads them ("Nothing had changed"); a run that found no file at all had nothing to back up,
// which is not the same as nothing having changed. Files of the source a run could not read are
// counted apart from those: "skipped" would read as unchanged.
export function describeCounts(data) {
  const d = data ?? {};
  const parts = [];
  const copied = countOf(d.filesCopied);
  const uploaded = countOf(d.cloudFilesUploaded);
  const skipped = countOf(d.filesSkipped);
  const notBackedUp = countOf(d.filesNotBackedUp);
  const succeeded = d.status === "success";
  if (copied > 0) parts.push(`${copied} copied`);
  if (uploaded > 0) parts.push(`${uploaded} uploaded to cloud`);
  if (skipped > 0) parts.push(`${skipped} ${succeeded || notBackedUp > 0 ? "unchanged" : "skipped"}`);
  if (notBackedUp > 0) parts.push(`${notBackedUp} could not be backed up`);
  if (parts.length > 0) return parts.join(", ");
  return succeeded ? "no files to back up" : "no changes";
}

// The sentence about reading copies back. `filesVerified` null means the job did not ask,
// which differs from 0; files stored compressed cannot be compared by design, so they alone
// never raise the alarm.
export function describeVerification(data) {
  const d = data ?? {};
  const quiet = { text: "", alarming: false };
  if (typeof d.filesVerified !== "number" || !Number.isFinite(d.filesVerified)) return quiet;
  const copied = countOf(d.filesCopied);
  if (copied === 0) return quiet;
  const byDesign = Math.min(countOf(d.filesUnverifiable), copied);
  const checked = Math.min(countOf(d.filesVerified), copied);
  const unanswered = Math.max(0, copied - checked - byDesign);
  if (checked >= copied) {
    return { text: `All ${filesText(copied)} checked against the originals.`, alarming: false };
  }
  if (unanswered === 0) {
    const text =
      checked === 0
        ? `The ${filesText(copied)} copied ${copied === 1 ? "is" : "are"} stored compressed, ` +
          "so they cannot be compared with the originals."
        : `${checked} of ${filesText(copied)} checked against the originals; the other ${byDesign}` +
          `${byDesign === 1 ? " is stored" : " are stored"} compressed and cannot be compared.`;
    return { text, alarming: false };
  }
  const tail =
    byDesign > 0 ? ` (${byDesign} more ${byDesign === 1 ? "is" : "are"} stored compressed).` : ".";
  const text =
    checked === 0
      ? `None of the ${filesText(copied)} could be checked against the originals${tail}`
      : `Only ${checked} of ${filesText(copied)} could be checked against the originals${tail}`;
  return { text, alarming: true };
}

function errorWord(errors) {
  return errors === 1 ? " error" : " errors";
}

// The verdict comes from the status, never from the error count alone.
function verdict(d) {
  const errors = countOf(d.errorsCount);
  const counts = describeCounts(d);
  if (d.status === "failed") {
    const withErrors = errors > 0 ? ` with ${errors}${errorWord(errors)}` : "";
    return { text: `Backup failed${withErrors}. ${counts}`, tone: "error" };
  }
  if (d.status === "cancelled") return { text: `Backup stopped. ${counts}`, tone: "warning" };
  if (errors > 0) {
    return { text: `Backup completed with ${errors}${errorWord(errors)}. ${counts}`, tone: "warning" };
  }
  const tone = countOf(d.filesNotBackedUp) > 0 ? "warning" : "info";
  return { text: `Backup completed: ${counts}`, tone };
}

export function describeCompletion(data) {
  const d = data ?? {};
  const { text, tone } = verdict(d);
  const readBack = describeVerification(d);
  if (readBack.text === "") return { text, tone };
  return {
    text: `${text}. ${readBack.text}`,
    tone: readBack.alarming && tone === "info" ? "warning" : tone,
  };
}

// `outcome.stopped`: the names of the jobs whose runs were stopped on the way (an answered
// ransomware question, a cancel), which the core counts neither completed nor skipped.
// `outcome.refusedOf`: set when a job's run was refused, which ends a Backup All; the count of
// its jobs, of which `completed` were backed up.
export function describeBackupAll(outcome) {
  if (typeof outcome?.refusedOf === "number") {
    const completed = countOf(outcome.completed);
    const total = Math.max(outcome.refusedOf, completed + 1);
    return { text: `${completed} of ${total} jobs backed up`, tone: "warning" };
  }
  const stopped = Array.isArray(outcome?.stopped) ? outcome.stopped : [];
  const skipped = countOf(outcome?.skipped);
  const completed = countOf(outcome?.completed);
  if (skipped === 0 && stopped.length === 0) return { text: "All backups complete!", tone: "info" };
  if (stopped.length > 0) {
    const which = stopped.length === 1 ? `The backup of ${stopped[0]} was` : `${stopped.length} backups were`;
    const busy = skipped > 0 ? `, ${skipped} skipped because ${skipped === 1 ? "it was" : "they were"} busy` : "";
    const total = completed + skipped + stopped.length;
    return { text: `${which} stopped; ${completed} of ${total} jobs backed up${busy}`, tone: "warning" };
  }
  if (completed === 0) {
    const text =
      skipped === 1
        ? "Nothing was backed up — the only job was busy"
        : `Nothing was backed up — all ${skipped} jobs were busy`;
    return { text, tone: "warning" };
  }
  const reason = skipped === 1 ? "it was" : "they were";
  return {
    text: `${completed} of ${completed + skipped} jobs backed up; ${skipped} skipped because ${reason} busy`,
    tone: "warning",
  };
}
