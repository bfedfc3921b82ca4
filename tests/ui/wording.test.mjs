import { test } from "node:test";
import assert from "node:assert/strict";

import {
  describeBackupAll, describeCompletion, describeCounts, describeVerification as describeReadBack,
} from "../../ui/js/runcomplete.js";
import { describeVerification } from "../../ui/js/verifyresult.js";
import { describeTestRestore } from "../../ui/js/testrestore.js";
import { describeRestoreResult } from "../../ui/js/restoreresult.js";
import { saveOutcome } from "../../ui/js/savemessage.js";

function table(fn, cases) {
  for (const [input, expected] of cases) assert.deepEqual(fn(input), expected, JSON.stringify(input));
}

test("the counts phrase names only what happened", () => {
  table(describeCounts, [
    [{ filesCopied: 3, cloudFilesUploaded: 2, filesSkipped: 1 }, "3 copied, 2 uploaded to cloud, 1 skipped"],
    [{ filesSkipped: 4 }, "4 skipped"],
    // A successful run passed over only the files it found unchanged; one that found none had
    // nothing to back up.
    [{ status: "success", filesCopied: 2, filesSkipped: 38 }, "2 copied, 38 unchanged"],
    [{ status: "success", filesSkipped: 1 }, "1 unchanged"],
    [{ status: "success" }, "no files to back up"],
    [{ status: "partial_failure", filesSkipped: 1 }, "1 skipped"],
    // Files the run could not read are counted apart from the unchanged ones.
    [{ status: "partial_failure", filesCopied: 1, filesSkipped: 2, filesNotBackedUp: 1 },
      "1 copied, 2 unchanged, 1 could not be backed up"],
    [{ filesCopied: -1, cloudFilesUploaded: "7", filesSkipped: NaN }, "no changes"],
    [{}, "no changes"],
    [undefined, "no changes"],
  ]);
});

test("the read-back sentence tells chosen compression from copies left unconfirmed", () => {
  table(describeReadBack, [
    [{ filesCopied: 5, filesVerified: null }, { text: "", alarming: false }],
    [{ filesCopied: 5 }, { text: "", alarming: false }],
    [{ filesCopied: 0, filesVerified: 0 }, { text: "", alarming: false }],
    [{ filesCopied: 5, filesVerified: 5 }, { text: "All 5 files checked against the originals.", alarming: false }],
    [{ filesCopied: 1, filesVerified: 1 }, { text: "All 1 file checked against the originals.", alarming: false }],
    [{ filesCopied: 5, filesVerified: 0, filesUnverifiable: 5 }, {
      text: "The 5 files copied are stored compressed, so they cannot be compared with the originals.",
      alarming: false }],
    [{ filesCopied: 1, filesVerified: 0, filesUnverifiable: 1 }, {
      text: "The 1 file copied is stored compressed, so they cannot be compared with the originals.",
      alarming: false }],
    [{ filesCopied: 5, filesVerified: 4, filesUnverifiable: 1 }, {
      text: "4 of 5 files checked against the originals; the other 1 is stored compressed and cannot be compared.",
      alarming: false }],
    [{ filesCopied: 5, filesVerified: 2, filesUnverifiable: 3 }, {
      text: "2 of 5 files checked against the originals; the other 3 are stored compressed and cannot be compared.",
      alarming: false }],
    [{ filesCopied: 5, filesVerified: 3, filesUnverifiable: 0 }, {
      text: "Only 3 of 5 files could be checked against the originals.", alarming: true }],
    [{ filesCopied: 5, filesVerified: 0 }, {
      text: "None of the 5 files could be checked against the originals.", alarming: true }],
    [{ filesCopied: 6, filesVerified: 0, filesUnverifiable: 1 }, {
      text: "None of the 6 files could be checked against the originals (1 more is stored compressed).",
      alarming: true }],
    [{ filesCopied: 6, filesVerified: 2, filesUnverifiable: 2 }, {
      text: "Only 2 of 6 files could be checked against the originals (2 more are stored compressed).",
      alarming: true }],
    // More unverifiable than copied never counts against the run.
    [{ filesCopied: 2, filesVerified: 0, filesUnverifiable: 9 }, {
      text: "The 2 files copied are stored compressed, so they cannot be compared with the originals.",
      alarming: false }],
  ]);
});

test("a completion's verdict comes from its status, raised by an alarming read-back", () => {
  table(describeCompletion, [
    [{ status: "success", filesCopied: 3, cloudFilesUploaded: 2, filesSkipped: 1, errorsCount: 0 },
      { text: "Backup completed: 3 copied, 2 uploaded to cloud, 1 unchanged", tone: "info" }],
    [{ status: "success" }, { text: "Backup completed: no files to back up", tone: "info" }],
    [{ status: "partial_failure", errorsCount: 0, filesCopied: 1, filesNotBackedUp: 2 },
      { text: "Backup completed: 1 copied, 2 could not be backed up", tone: "warning" }],
    [{ status: "failed", errorsCount: 1, filesCopied: 0 }, { text: "Backup failed with 1 error. no changes", tone: "error" }],
    [{ status: "failed", errorsCount: 0, filesCopied: 2 }, { text: "Backup failed. 2 copied", tone: "error" }],
    [{ status: "failed", errorsCount: 3 }, { text: "Backup failed with 3 errors. no changes", tone: "error" }],
    [{ status: "cancelled", errorsCount: 4, filesCopied: 2 }, { text: "Backup stopped. 2 copied", tone: "warning" }],
    [{ status: "cancelled" }, { text: "Backup stopped. no changes", tone: "warning" }],
    [{ status: "partial_failure", errorsCount: 2, filesCopied: 8 },
      { text: "Backup completed with 2 errors. 8 copied", tone: "warning" }],
    [{ status: "success", errorsCount: 1, filesCopied: 8 },
      { text: "Backup completed with 1 error. 8 copied", tone: "warning" }],
    [{ status: "success", filesCopied: 5, filesVerified: 0, filesUnverifiable: 5 }, {
      text: "Backup completed: 5 copied. The 5 files copied are stored compressed, so they cannot be compared with the originals.",
      tone: "info" }],
    [{ status: "success", filesCopied: 5, filesVerified: 3, filesUnverifiable: 0 }, {
      text: "Backup completed: 5 copied. Only 3 of 5 files could be checked against the originals.",
      tone: "warning" }],
    [{ status: "failed", errorsCount: 1, filesCopied: 5, filesVerified: 0 }, {
      text: "Backup failed with 1 error. 5 copied. None of the 5 files could be checked against the originals.",
      tone: "error" }],
    [{ status: "success", filesCopied: 5, filesVerified: null }, { text: "Backup completed: 5 copied", tone: "info" }],
    [null, { text: "Backup completed: no changes", tone: "info" }],
  ]);
});

test("Backup All says what was skipped because it was busy", () => {
  table(describeBackupAll, [
    [{ completed: 3, skipped: 0 }, { text: "All backups complete!", tone: "info" }],
    [{ completed: 0, skipped: 0 }, { text: "All backups complete!", tone: "info" }],
    [{ completed: 0, skipped: 1 }, { text: "Nothing was backed up — the only job was busy", tone: "warning" }],
    [{ completed: 0, skipped: 3 }, { text: "Nothing was backed up — all 3 jobs were busy", tone: "warning" }],
    [{ completed: 2, skipped: 1 }, { text: "2 of 3 jobs backed up; 1 skipped because it was busy", tone: "warning" }],
    [{ completed: 1, skipped: 2 }, { text: "1 of 3 jobs backed up; 2 skipped because they were busy", tone: "warning" }],
    [undefined, { text: "All backups complete!", tone: "info" }],
    [{ completed: 1, skipped: 0, stopped: ["Shared"] },
      { text: "The backup of Shared was stopped; 1 of 2 jobs backed up", tone: "warning" }],
    [{ completed: 1, skipped: 1, stopped: ["A", "B"] },
      { text: "2 backups were stopped; 1 of 4 jobs backed up, 1 skipped because it was busy", tone: "warning" }],
  ]);
});

const KEY = "The key file for this backup is gone.";

test("a verification never claims more than it read, and a key problem outranks all", () => {
  table(describeVerification, [
    [{ total: 0, verifiedOk: 0 }, { title: "Nothing to check",
      message: "This backup has no record of any files yet. Run a backup first.", type: "info" }],
    [{ total: 10, verifiedOk: 0 }, { title: "Nothing could be checked",
      message: "None of the 10 files in this backup could be checked, so nothing was read. A backup records a " +
        "checksum for each file as it copies it, so running one and checking again is usually enough. " +
        "This is not a pass — the backup has not been checked.", type: "warning" }],
    [{ total: 10, verifiedOk: 10, encryptionKeyProblem: KEY }, { title: "This backup cannot be opened",
      message: `${KEY} The files themselves were checked: 10 files matched their checksums.`, type: "warning" }],
    [{ total: 10, verifiedOk: 0, encryptionKeyProblem: KEY }, { title: "This backup cannot be opened",
      message: KEY, type: "warning" }],
    [{ total: 10, verifiedOk: 8, mismatched: 1, missing: 1, encryptionKeyProblem: KEY }, {
      title: "This backup cannot be opened",
      message: `${KEY} The files were also checked, and 1 file changed since being backed up, 1 file missing ` +
        "from the backup folder, out of 10 files checked.", type: "warning" }],
    [{ total: 10, verifiedOk: 10, encryptionKeyProblem: "   " }, { title: "Verification passed",
      message: "10 files matched their checksums.", type: "success" }],
    [{ total: 50, verifiedOk: 47, mismatched: 2, missing: 1 }, { title: "Verification found problems",
      message: "2 files changed since being backed up, 1 file missing from the backup folder, out of 50 files checked.",
      type: "warning" }],
    [{ total: 50, verifiedOk: 48, missing: 2 }, { title: "Verification found problems",
      message: "2 files missing from the backup folder, out of 50 files checked.", type: "warning" }],
    [{ total: 100, verifiedOk: 98, skipped: 2, durationSecs: 7 }, { title: "Verification passed, in part",
      message: "98 files matched their checksums (7s). 2 had no checksum stored, so they were not checked.",
      type: "warning" }],
    [{ total: 100, verifiedOk: 97, skipped: 2, notCheckable: 1, durationSecs: 0 }, {
      title: "Verification passed, in part",
      message: "97 files matched their checksums. 2 had no checksum stored, 1 are recorded under a name " +
        "TuckVault will not open, so they were not checked.", type: "warning" }],
    [{ total: 100, verifiedOk: 100, durationSecs: 7 }, { title: "Verification passed",
      message: "100 files matched their checksums (7s).", type: "success" }],
    [{ total: 3, verifiedOk: 3, unrestorablePoints: [] }, { title: "Verification passed",
      message: "3 files matched their checksums.", type: "success" }],
    [{ total: 3, verifiedOk: 3, unrestorablePoints: ["b.json.zst", "a.json.zst"] }, {
      title: "Verification found problems", message: "2 points in time can no longer be restored whole: " +
        "versions they need are damaged or missing.", type: "warning" }],
    [{ total: 3, verifiedOk: 2, missing: 1, unrestorablePoints: ["a.json.zst"] }, {
      title: "Verification found problems", message: "1 file missing from the backup folder, out of 3 files " +
        "checked. 1 point in time can no longer be restored whole: a version it needs is damaged or missing.",
      type: "warning" }],
    [{ total: 1, verifiedOk: 1 }, { title: "Verification passed", message: "1 file matched their checksums.",
      type: "success" }],
    [undefined, { title: "Nothing to check",
      message: "This backup has no record of any files yet. Run a backup first.", type: "info" }],
  ]);
});

const tried = (key, kind, why) => ({ key, covers: "oldest", bytes: 1, verdict: why ? { kind, why } : { kind } });
const SCRATCH = "TuckVault could not remove the folder it restored into, so a readable copy of those files " +
  "may still be on this computer.";

test("a check by restoring earns 'correct' only by a match with the source", () => {
  table(describeTestRestore, [
    [{ tried: ["a", "b", "c", "d"].map((k) => tried(k, "differed")), nothingToTry: [], scratchCleaned: true }, {
      title: "This backup did not come back correctly",
      message: "4 files came back different from the original: a, b, c and 1 more. The copy in the backup is " +
        "not what was put there.", type: "error" }],
    [{ tried: [tried("a", "failed", "The blob is missing."), tried("b", "matchedSource")], nothingToTry: [],
      scratchCleaned: true }, {
      title: "Part of this backup could not be restored",
      message: "1 file could not be restored at all: a. The blob is missing. Put back b and compared it with " +
        "the original on this computer: the same, byte for byte.", type: "error" }],
    [{ tried: [tried("a", "differed"), tried("b", "failed")], nothingToTry: [], scratchCleaned: false }, {
      title: "This backup did not come back correctly",
      message: "1 file came back different from the original: a. The copy in the backup is not what was put " +
        `there. 1 file could not be restored at all: b. ${SCRATCH}`, type: "error" }],
    [{ tried: [], nothingToTry: [] , scratchCleaned: true }, { title: "Nothing was checked",
      message: "There was nothing in this backup to check.", type: "warning" }],
    [{}, { title: "Nothing was checked", message: "There was nothing in this backup to check.", type: "warning" }],
    [{ tried: [], nothingToTry: [{ stratum: "oldest", why: "no file is older than a day" }, { stratum: "x", why: "" }],
      scratchCleaned: true }, { title: "Nothing was checked",
      message: "There was nothing in this backup to check. Not everything was covered — no file is older than a day.",
      type: "warning" }],
    [{ tried: [tried("a", "matchedSource"), tried("b", "copiedBack")], nothingToTry: [], scratchCleaned: true }, {
      title: "This backup came back correct",
      message: "Put back a and compared it with the original on this computer: the same, byte for byte; " +
        "put back b: it came back, with no original left here to compare it with.", type: "success" }],
    [{ tried: [tried("b", "copiedBack")], nothingToTry: [], scratchCleaned: true }, {
      title: "This backup came back",
      message: "Put back b: it came back, with no original left here to compare it with.", type: "warning" }],
    [{ tried: [tried("s", "openedAndComplete"), tried("t", "openedAndComplete")], nothingToTry: [],
      scratchCleaned: true }, { title: "This backup came back",
      message: "Put back s, t: decrypted and complete, so this backup opens.", type: "success" }],
    [{ tried: [tried("a", "matchedSource")], nothingToTry: [], scratchCleaned: false }, {
      title: "This backup came back correct",
      message: `Put back a and compared it with the original on this computer: the same, byte for byte. ${SCRATCH}`,
      type: "warning" }],
    [{ tried: [tried("a", "matchedSource"), tried("u", "unchecked", "The source changed during the check.")],
      nothingToTry: [{ stratum: "largest", why: "no large file" }], scratchCleaned: true }, {
      title: "This backup came back correct",
      message: "Put back a and compared it with the original on this computer: the same, byte for byte. Not " +
        "everything was covered — no large file. 1 file could not be checked this time: The source changed during the check.",
      type: "warning" }],
    // A backup that holds no file of a kind the check looks for missed nothing: a clean check of
    // a small plain backup is a success, told in one sentence.
    [{ tried: [tried("Photos/a.jpg", "matchedSource")], nothingToTry: [
      { stratum: "neverChecksummed", why: "every file in this backup already has a checksum, so there was no never-checked file to try" },
      { stratum: "noExtension", why: "every file in this backup has an extension, so nothing here tests a name like README or .env" },
      { stratum: "storedNameDiffers", why: "every file is stored under its own name" }], scratchCleaned: true }, {
      title: "This backup came back correct",
      message: "Put back Photos/a.jpg and compared it with the original on this computer: the same, byte for byte.",
      type: "success" }],
    [{ tried: [tried("u", "unchecked"), { key: "v", verdict: { kind: 7 } }, { key: "w", verdict: { kind: "toString" } }],
      nothingToTry: [], scratchCleaned: true }, { title: "Nothing was checked",
      message: "1 file could not be checked this time: nothing was concluded about it.", type: "warning" }],
  ]);
});

test("a restore's ownership gaps are always said and flag a warning", () => {
  table(describeRestoreResult, [
    [{ filesRestored: 10, filesSkipped: 2, errorsCount: 1, ownershipNotAppliedCount: 3 }, {
      text: "Restore completed with 1 error. 10 restored, 2 skipped. 3 items could not be given back to their " +
        "original owners - restore with administrator rights to apply ownership.", warning: true }],
    [{ filesRestored: 10, filesSkipped: 0 }, { text: "Restore completed: 10 restored, 0 skipped.", warning: false }],
    [{ filesRestored: 4, symlinksRestored: 1, errorsCount: 2 }, {
      text: "Restore completed with 2 errors. 4 restored, 0 skipped, 1 symlink put back.", warning: true }],
    [{ filesRestored: 4, symlinksRestored: 3, ownershipNotAppliedCount: 1 }, {
      text: "Restore completed: 4 restored, 0 skipped, 3 symlinks put back. 1 item could not be given back to " +
        "its original owner - restore with administrator rights to apply ownership.", warning: true }],
    [null, { text: "Restore completed: 0 restored, 0 skipped.", warning: false }],
  ]);
});

test("a save with warnings is a saved job with a problem", () => {
  const success = { title: "Saved", message: "Photos was saved.", type: "success" };
  for (const saved of [{ warnings: [] }, { warnings: ["", 5, null] }, { warnings: "x" }, null, undefined]) {
    assert.equal(saveOutcome(saved, success), success, JSON.stringify(saved));
  }
  assert.deepEqual(saveOutcome({ warnings: ["The watcher could not start.", "", "The schedule was not set."] }, success), {
    title: "Saved, with a problem",
    message: "Photos was saved. The watcher could not start. The schedule was not set.",
    type: "warning",
  });
});
