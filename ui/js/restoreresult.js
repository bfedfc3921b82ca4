import { countOf } from "./format.js";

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
