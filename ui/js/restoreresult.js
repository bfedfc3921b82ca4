import { countOf, momentText } from "./format.js";
import { nameInText } from "./names.js";

function ownershipSentence(count) {
  const who =
    count === 1
      ? "1 item could not be given back to its original owner"
      : `${count} items could not be given back to their original owners`;
  return `${who} - restore with administrator rights to apply ownership.`;
}

// Items without their owner are not an error (restoring as oneself onto a rebuilt computer is
// the ordinary case) but are always said, and flag the report as a warning.
export function describeRestoreResult(payload) {
  const p = payload ?? {};
  const errors = countOf(p.errorsCount);
  const unowned = countOf(p.ownershipNotAppliedCount);
  const symlinks = countOf(p.symlinksRestored);
  let counts = `${countOf(p.filesRestored)} restored, ${countOf(p.filesSkipped)} skipped`;
  if (symlinks > 0) counts += `, ${symlinks}${symlinks === 1 ? " symlink" : " symlinks"} put back`;
  let text =
    errors > 0
      ? `Restore completed with ${errors}${errors === 1 ? " error" : " errors"}. ${counts}.`
      : `Restore completed: ${counts}.`;
  if (unowned > 0) text += ` ${ownershipSentence(unowned)}`;
  return { text, warning: errors > 0 || unowned > 0 };
}


// The restore dialog's paragraph about the chosen point in time, or null for the backup as it
// stands. It is the last thing read before the writing starts, so the day is always in it when
// one was chosen, told as finely as the browser told it from its neighbours.
export function describeMoment(moment, locales) {
  if (!moment) return null;
  const when = momentText(moment.takenAt, locales, moment.precision);
  let text = when
    ? `Putting back what this backup held on ${when}.`
    : "Putting back what this backup held at the point in time you picked.";
  if (moment.onlyUnder) text += ` Only "${nameInText(moment.onlyUnder)}" and what was inside it.`;
  return `${text} Anything created since is left where it is \u2014 this puts files back, it does not take anything away.`;
}

// The line a restore's reply leaves on the status bar. The reply itself says nothing about how
// the restore went: the terminal event that came before it does ("restore-complete" with its
// counts, or "restore-cancelled"), so a cancelled or partial restore is never called a success.
// `end` is null when no terminal event was seen.
export function describeRestoreEnd(end) {
  if (end?.cancelled) return { text: "Restore cancelled", type: "warning" };
  if (end?.payload) {
    const { text, warning } = describeRestoreResult(end.payload);
    return { text, type: warning ? "warning" : "info" };
  }
  return { text: "Restore completed successfully", type: "info" };
}
