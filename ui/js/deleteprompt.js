// The delete dialog's wording. The report of `delete_backup_files` is turned into words that
// never claim more than it says: a folder that still holds files, or the key file, is never
// called clean, and an outcome this window does not know reads as unconfirmed.

import { el, clear } from "./dom.js";
import { countOf } from "./format.js";
import { nameElement, nameInText } from "./names.js";
import { isBlank } from "./wholenumber.js";

function quoted(name) {
  return `"${nameInText(name)}"`;
}

// `encrypted` is the cached key state: true, false, or null when it was never read. The hint is
// hedged then: never left out, and never asserted.
export function keyFileHint(encrypted) {
  if (encrypted === true) {
    return "TuckVault's encryption key file for this folder goes too, once nothing is left that it could open. Nothing can open a file encrypted for this backup afterwards, wherever that file is.";
  }
  if (encrypted === false) return null;
  return "If this folder holds a TuckVault encryption key, that goes too, once nothing is left that it could open — and any other copy of these encrypted files, anywhere, can never be opened again.";
}

// Which half happened when `delete_job` failed; `report` is null when the copies were kept.
export function deleteJobAftermath(askedForFiles, report) {
  if (!askedForFiles) return " Nothing else was changed.";
  const filesWent = countOf(report?.deleted) > 0 || report?.versionsRemoved === true;
  return filesWent ? " Its backup files were already deleted." : " No backup files were deleted.";
}

function kept(message) {
  return { title: "Job deleted, backup kept", message, type: "warning" };
}

const REFUSALS = {
  noManifest: (where) => kept(`${where} holds no TuckVault record of what was copied there, so nothing was deleted. TuckVault only removes files it can prove it wrote. Delete the folder yourself if you no longer need it.`),
  recordLocked: (where) => kept(`${where} holds an encrypted record of what was copied there, and TuckVault is not holding the key for it — so it cannot tell which files are its own and nothing was deleted. Unlock this backup folder and delete the files from it, or leave the folder as it is.`),
  addOnlyFolder: (where) => kept(`${where} is set up so that TuckVault never removes or replaces anything in it, so nothing was deleted. Another backup may be relying on that. Remove the files yourself if you no longer need them.`),
  recordDamaged: (where) => kept(`${where} holds a TuckVault record of what was copied there and it could not be read, so nothing was deleted. Something is wrong with the drive rather than with the backup — check it before removing anything from that folder yourself.`),
  sharedDestination: (where, report) => kept(`${where} is also the backup folder for ${isBlank(report.sharedWith) ? "another job" : quoted(report.sharedWith)}. TuckVault keeps one record per folder, so it cannot tell which files belong to which job — nothing was deleted. Point the two jobs at separate folders, or delete the files yourself.`),
  storedUnderOtherNames: (where) => kept(`This job is set to compress or encrypt its backup, and the record in ${where} was written before TuckVault started noting the names it stores files under. It cannot match its record to the files on disk, so nothing was deleted. Delete the folder yourself if you no longer need it.`),
  unsafeDestination: (where) => kept(`${where} is a drive or system folder, so TuckVault will not delete inside it. Remove the files yourself if you no longer need them.`),
};

function plural(n, one, many) {
  return n === 1 ? one : many;
}

function deletedSentences(where, r) {
  const first = r.deleted > 0
    ? `Deleted ${r.deleted} ${plural(r.deleted, "file", "files")} from ${where}.`
    : r.leftBehind === 0 && r.errors === 0 && r.rejected === 0
      ? `There was nothing left to delete in ${where}.`
      : `No files were deleted from ${where}.`;
  const leftBehind = r.leftBehind > 0 && (r.uncertain ? "At least " : "") + plural(r.leftBehind,
    "1 file TuckVault did not record copying was left in place. It may belong to another job, so check the folder before removing anything.",
    `${r.leftBehind} files TuckVault did not record copying were left in place. They may belong to another job, so check the folder before removing anything.`);
  const uncertain = r.uncertain && (r.leftBehind > 0
    ? "Some folders could not be read, so there may be more than that."
    : "Some folders could not be read, so TuckVault cannot confirm nothing was left behind.");
  return [
    first,
    leftBehind,
    uncertain,
    r.keyFileLeft && "TuckVault's encryption key file for this folder was left in place. It is the only thing that opens files encrypted for this backup, so check that no copy of them is still needed before removing it.",
    r.keyRemoved && "TuckVault's encryption key file for this folder was deleted with the backup. If any file encrypted for it still exists anywhere else, nothing can open it now.",
    r.rejected > 0 && plural(r.rejected,
      "1 entry in the backup record did not look safe to follow and was skipped.",
      `${r.rejected} entries in the backup record did not look safe to follow and were skipped.`),
    r.errors > 0 && plural(r.errors,
      "1 file could not be deleted. Close anything using it and try again.",
      `${r.errors} files could not be deleted. Close anything using them and try again.`),
  ].filter(Boolean).join(" ");
}

// Counts that are missing or not finite read as 0; a flag counts only when exactly true.
function readReport(report) {
  return {
    deleted: countOf(report.deleted),
    leftBehind: countOf(report.leftBehind),
    errors: countOf(report.errors),
    rejected: countOf(report.rejected),
    uncertain: report.leftBehindUncertain === true,
    keyFileLeft: report.encryptionKeyFileLeft === true,
    keyRemoved: report.encryptionKeyRemoved === true,
  };
}

function deletedOutcome(where, report) {
  const r = readReport(report);
  const clean = r.leftBehind === 0 && r.errors === 0 && r.rejected === 0 && !r.uncertain && !r.keyFileLeft;
  return {
    title: clean ? "Job and backup deleted" : "Job deleted, some files remain",
    message: deletedSentences(where, r),
    type: clean ? "success" : "warning",
  };
}

// `report` is null or absent when the copies were not asked to go.
export function describeDeleteOutcome(jobName, report) {
  const name = quoted(jobName);
  if (report === null || report === undefined) {
    return { title: "Job deleted", message: `${name} no longer appears in TuckVault. Its backup files were not touched.`, type: "success" };
  }
  const where = isBlank(report.destination) ? "the backup folder" : nameInText(report.destination);
  switch (report.outcome) {
    case "noDestination":
      return { title: "Job deleted", message: `${name} had no backup folder, so there were no copies to delete.`, type: "success" };
    case "destinationMissing":
      return kept(`${where} could not be reached, so nothing was deleted. If it is on a drive that is not connected, its backup copies are still there.`);
    case "deleted":
      return deletedOutcome(where, report);
    default:
      if (Object.hasOwn(REFUSALS, report.outcome)) return REFUSALS[report.outcome](where, report);
      return {
        title: "Job deleted, backup unconfirmed",
        message: `TuckVault could not confirm what happened to the files in ${where}. Check the folder before assuming they are gone.`,
        type: "warning",
      };
  }
}

const KEPT_SENTENCE = "The backup files are kept. They stay in:";
const DELETED_SENTENCE = "The backup copies TuckVault recorded copying are deleted with the job, from:";

// The dialog's body. The switch starts off, and the folder it acts on is named beside it, so the
// folder is readable at the moment of consent. `wantsFiles()` is read when Delete is pressed.
export function renderDeleteChoice(host, { jobName, destination, encrypted }) {
  clear(host);
  const folder = String(destination ?? "").trim();
  host.append(el("p", { class: "delete-confirm-msg" }, ["Delete \"", nameElement(jobName ?? ""), "\"?"]));
  if (!folder) {
    host.append(el("p", { text: "This job has no backup folder, so there are no copies to delete." }));
    return { wantsFiles: () => false };
  }
  // The sentence above the folder says what Delete will do with the switch as it now stands.
  const fate = el("p", { dataset: { role: "delete-fate" }, text: KEPT_SENTENCE });
  const box = el("input", {
    type: "checkbox",
    checked: false,
    dataset: { field: "delete-files" },
    onChange: () => {
      fate.textContent = box.checked ? DELETED_SENTENCE : KEPT_SENTENCE;
    },
  });
  const hint = keyFileHint(encrypted ?? null);
  host.append(
    fate,
    el("p", { class: "snap-sub" }, nameElement(folder)),
    el("div", { class: "del-opt" }, [
      el("label", { style: "display: flex; gap: 8px; align-items: baseline" }, [
        box,
        el("span", {}, ["Also delete the backup copies in ", nameElement(folder, { class: "snap-sub" }, "span")]),
      ]),
      el("div", {
        class: "set-hint",
        text: "Only the files TuckVault recorded copying are removed. Anything else in that folder is left alone.",
      }),
      hint && el("div", { class: "set-hint", dataset: { role: "key-hint" }, text: hint }),
    ]),
  );
  return { wantsFiles: () => box.checked };
}

// The dialog again, when the backup folder could not be reached: most often its drive is not
// connected, and then every copy is still on it. Nothing was deleted, so nothing is called
// deleted; the person either waits for the drive or lets the job go alone, knowing the copies stay.
export function renderDriveAbsent(host, { jobName, destination }) {
  clear(host);
  const folder = String(destination ?? "").trim();
  host.append(
    el("p", { class: "delete-confirm-msg" }, ["The backup drive of \"", nameElement(jobName ?? ""), "\" is not connected."]),
    el("p", { text: "Nothing was deleted. TuckVault could not reach the backup copies in:" }),
    el("p", { class: "snap-sub" }, nameElement(folder)),
    el("p", { text: "Connect the drive and delete the job again to remove its copies with it, or delete the job alone and leave its copies on the drive." }),
  );
}

// The buttons' words for each form of the dialog.
export const DELETE_CHOICE_BUTTONS = { no: "Cancel", yes: "Delete" };
export const DRIVE_ABSENT_BUTTONS = { no: "Wait for the Drive", yes: "Delete Job Only" };
