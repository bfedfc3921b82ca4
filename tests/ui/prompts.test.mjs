import { test } from "node:test";
import assert from "node:assert/strict";

import {
  FEWEST_KEPT, describePruneDone, describePrunePlan, keepToAsk, prefilledKeep, pruneFailureText, removeLabel,
} from "../../ui/js/pruneprompt.js";
import {
  PROVIDERS, appendOnlyBucketNote, bucketPayload, defaultEndpoint, describeProbe, destinationToModel, newDestination,
  probePayload, usesABucket, validateDestination,
} from "../../ui/js/clouddest.js";
import { deleteJobAftermath, describeDeleteOutcome, keyFileHint } from "../../ui/js/deleteprompt.js";
import {
  MIN_PASSPHRASE, mismatchNote, passphraseAccepted, passphraseChangeReady, passphraseCounter, recoverySheetFileName,
  recoveryWordList,
} from "../../ui/js/encryptionsetup.js";
import { offersRecovery, promptTitle, switchLinkText, unlockRefusal } from "../../ui/js/unlockprompt.js";

const moments = (n) => Array.from({ length: n }, (_, i) => ({ id: `s${i}` }));

test("prune: the count asked for and the one pre-filled", () => {
  assert.equal(FEWEST_KEPT, 1);
  const asked = [[0, 1], [-4, 1], ["", 1], [null, 1], ["abc", 1], [2.7, 2], ["2.7", 2], [5, 5], [Infinity, 1]];
  for (const [typed, keep] of asked) assert.equal(keepToAsk(typed), keep, String(typed));
  assert.deepEqual([prefilledKeep(0), prefilledKeep(1), prefilledKeep(12)], [1, 1, 12]);
});

test("prune: a plan in words, and whether removing is offered", () => {
  const removes = (n, blobs, bytes, keep, text) =>
    [{ snapshots: moments(n), blobs, bytes }, keep, { tone: "warn", title: `This would remove ${n === 1 ? "1 point in time" : `${n} points in time`}`, text, canProceed: true }];
  const cases = [
    [undefined, 3, { tone: "warn", title: "Nothing to show", text: "TuckVault did not say what pruning would remove, so nothing is offered.", canProceed: false }],
    ["plan", 3, { tone: "warn", title: "Nothing to show", text: "TuckVault did not say what pruning would remove, so nothing is offered.", canProceed: false }],
    [{ notAddOnly: true, refused: true, snapshots: moments(2) }, 3, {
      tone: "info", title: "This folder is not add-only",
      text: "This backup folder keeps one copy of each file and thins its own history by the history settings. Pruning by hand is for a folder that never removes anything, and this is not one.",
      canProceed: false }],
    [{ refused: true, snapshots: moments(2), blobs: 4 }, 3, {
      tone: "warn", title: "TuckVault cannot say what this would remove",
      text: "Part of this folder could not be read, so what is still needed is not known and nothing is offered for removal. If this backup is locked, unlock it and try again.",
      canProceed: false }],
    [{ snapshots: [], blobs: 0, bytes: 0 }, 12, {
      tone: "info", title: "Nothing would be removed",
      text: "This backup has 12 points in time or fewer, so there is nothing older to take out.", canProceed: false }],
    [{ blobs: 0 }, 1, {
      tone: "info", title: "Nothing would be removed",
      text: "This backup has 1 point in time or fewer, so there is nothing older to take out.", canProceed: false }],
    removes(1, 0, 0, 3, "The oldest 1 point in time would go, with no stored copies. 3 points in time would be kept. Files the kept points in time still name stay where they are. This cannot be undone."),
    removes(4, 1, 1536, 1, "The oldest 4 points in time would go, with 1 stored copy (1.5 KB). 1 point in time would be kept. Files the kept points in time still name stay where they are. This cannot be undone."),
    removes(2, 30, 1048576, 5, "The oldest 2 points in time would go, with 30 stored copies (1.0 MB). 5 points in time would be kept. Files the kept points in time still name stay where they are. This cannot be undone."),
  ];
  for (const [plan, keep, expected] of cases) assert.deepEqual(describePrunePlan(plan, keep), expected, JSON.stringify(plan));
  assert.equal(removeLabel({ snapshots: moments(4) }), "Remove 4 and free the space");
});

test("prune: the result in words, never 'done' after a stop", () => {
  const cases = [
    [null, { tone: "warn", text: "TuckVault did not say what was removed." }],
    [{ notAddOnly: true, snapshotsRemoved: 2 }, { tone: "info", text: "This folder is not add-only, so nothing was removed." }],
    [{ refused: true, snapshotsRemoved: 0 }, { tone: "warn",
      text: "The prune stopped: part of this folder could not be read. Nothing was removed. Nothing else was taken out." }],
    [{ refused: true, snapshotsRemoved: 2, blobsRemoved: 0, bytesFreed: 0 }, { tone: "warn",
      text: "The prune stopped: part of this folder could not be read. Removed 2 points in time and no stored copies with them. Nothing else was taken out." }],
    [{ snapshotsRemoved: 0, blobsRemoved: 0 }, { tone: "info", text: "Nothing was removed." }],
    [{}, { tone: "info", text: "Nothing was removed." }],
    [{ snapshotsRemoved: 1, blobsRemoved: 0, bytesFreed: 0 }, { tone: "good", text: "Removed 1 point in time and no stored copies with them." }],
    [{ snapshotsRemoved: 3, blobsRemoved: 1, bytesFreed: 1023 }, { tone: "good", text: "Removed 3 points in time and 1 stored copy (1023 B)." }],
    [{ snapshotsRemoved: 3, blobsRemoved: 7, bytesFreed: 1048575 }, { tone: "good", text: "Removed 3 points in time and 7 stored copies (1024.0 KB)." }],
  ];
  for (const [done, expected] of cases) assert.deepEqual(describePruneDone(done), expected, JSON.stringify(done));
  assert.equal(pruneFailureText("No backup folder."), "No backup folder.");
  assert.equal(pruneFailureText(""), "That could not be read.");
});

function bucketModel(fields = {}) {
  return {
    ...newDestination("s3"), name: "Off-site", folderPath: "/TuckVault", bucket: "my-backups", region: "eu-west-2",
    accessKeyId: "AKIAEXAMPLE", secretAccessKey: "s3cret", ...fields,
  };
}

test("cloud: providers and the models of a new and a saved destination", () => {
  assert.deepEqual(PROVIDERS.map((p) => p.value), ["google_drive", "s3", "b2"]);
  assert.deepEqual(["google_drive", "s3", "b2", "onedrive", undefined].map(usesABucket), [false, true, true, false, false]);
  assert.deepEqual(newDestination(), {
    id: null, provider: "google_drive", name: "", folderPath: "/TuckVault", endpoint: "", region: "", bucket: "",
    accessKeyId: "", secretAccessKey: "", appendOnly: false,
  });
  assert.equal(newDestination("b2").provider, "b2");
  assert.deepEqual(destinationToModel({
    id: "c1", provider: "B2", name: "Cold", enabled: true, folder_path: "/p", refresh_token: "",
    bucket: { endpoint: "https://e", region: "us-west-004", bucket: "b", access_key_id: "k", append_only: true },
  }), {
    id: "c1", provider: "b2", name: "Cold", folderPath: "/p", endpoint: "https://e", region: "us-west-004", bucket: "b",
    accessKeyId: "k", secretAccessKey: "", appendOnly: true,
  });
  const drive = destinationToModel({ id: "c2", provider: "OneDrive", enabled: true, refresh_token: "" });
  assert.deepEqual([drive.provider, drive.name, drive.folderPath, drive.bucket], ["google_drive", "", "/TuckVault", ""]);
});

test("cloud: validateDestination lists every problem in field order", () => {
  const secret = "Give the secret access key. It is stored in this computer’s credential store, not in TuckVault’s settings file.";
  const cases = [
    ["a complete bucket", bucketModel(), []],
    ["a new bucket without its secret", bucketModel({ secretAccessKey: "" }), [secret]],
    ["an existing bucket without its secret", bucketModel({ id: "c1", secretAccessKey: "" }), []],
    ["an empty bucket form", { ...newDestination("b2"), folderPath: " " }, [
      "Give this destination a name.", "Give a prefix for the files inside the bucket.", "Name the bucket.",
      "Give the region. It is part of the signature, not just the address.", "Give the access key ID.", secret]],
    ["an empty cloud drive form", { ...newDestination("google_drive"), folderPath: "" },
      ["Give this destination a name.", "Give a folder path."]],
    ["a cloud drive ignores bucket fields", { ...newDestination("google_drive"), name: "My Google Drive" }, []],
  ];
  for (const [what, model, problems] of cases) assert.deepEqual(validateDestination(model), problems, what);
});

test("cloud: the payloads, the default endpoint and the append-only note", () => {
  assert.deepEqual(bucketPayload("job-1", bucketModel({ name: " Off-site ", folderPath: " /tv ", region: " eu-west-2 ", bucket: " b ", accessKeyId: " k ", secretAccessKey: " s " })), {
    jobId: "job-1", destinationId: null, provider: "s3", folderPath: "/tv", name: "Off-site",
    settings: { endpoint: "https://s3.eu-west-2.amazonaws.com", region: "eu-west-2", bucket: "b", access_key_id: "k", append_only: false },
    secretAccessKey: " s ",
  });
  const edited = bucketModel({ id: "c1", provider: "b2", region: "us-west-004", endpoint: " http://127.0.0.1:4568 ", secretAccessKey: "", appendOnly: true });
  assert.deepEqual(probePayload("job-1", edited), {
    jobId: "job-1", destinationId: "c1", provider: "b2", folderPath: "/TuckVault",
    settings: { endpoint: "http://127.0.0.1:4568", region: "us-west-004", bucket: "my-backups", access_key_id: "AKIAEXAMPLE", append_only: true },
    secretAccessKey: "",
  });
  const endpoints = [
    ["s3", "eu-west-2", "https://s3.eu-west-2.amazonaws.com"], ["b2", " us-west-004 ", "https://s3.us-west-004.backblazeb2.com"],
    ["s3", " ", ""], ["google_drive", "eu-west-2", ""],
  ];
  for (const [provider, region, endpoint] of endpoints) assert.equal(defaultEndpoint(provider, region), endpoint);
  assert.equal(appendOnlyBucketNote(edited),
    "This key cannot delete, so TuckVault will never remove anything from this bucket — including old versions. The history settings do not reach it. Use the bucket’s own lifecycle rules if you want it thinned.");
  assert.equal(appendOnlyBucketNote({ ...edited, appendOnly: false }), null);
  assert.equal(appendOnlyBucketNote({ ...edited, provider: "google_drive" }), null);
});

test("cloud: a bucket test in words", () => {
  const probe = (fields) => ({ wrote: true, readBack: true, deleted: true, deleteRefused: false, leftBehind: null, problem: null, ...fields });
  const cases = [
    [null, { ok: false, text: "TuckVault did not say what it found." }],
    [probe({ wrote: false, readBack: false, deleted: false, problem: "Could not upload a test object: access denied." }),
      { ok: false, text: "Could not upload a test object: access denied." }],
    [probe({ deleted: false, problem: "Could not remove the test object: timeout.", leftBehind: "tv/.tuckvault-probe-1a2b3c4d" }),
      { ok: false, text: "Could not remove the test object: timeout. A test object was left at “tv/.tuckvault-probe-1a2b3c4d”; this key could not remove it." }],
    [probe({ wrote: false, readBack: false, deleted: false }), { ok: false, text: "Nothing could be uploaded to this bucket." }],
    [probe({ readBack: false, leftBehind: null }), { ok: false,
      text: "The test object uploaded, but what came back was not what went up. TuckVault compares checksums on every run, so this destination would re-upload everything every time." }],
    [probe({ deleted: false, deleteRefused: true, leftBehind: "tv/.tuckvault-probe-1a2b3c4d" }), { ok: true,
      text: "Uploaded and read back, and the delete was refused — so this key cannot remove anything, which is what an append-only key is for. A 43-byte test object stays in the bucket at “tv/.tuckvault-probe-1a2b3c4d”; this key cannot remove it." }],
    [probe({}), { ok: true, text: "Uploaded, read back and removed again. This destination works." }],
  ];
  for (const [found, expected] of cases) assert.deepEqual(describeProbe(found), expected, JSON.stringify(found));
});

const report = (fields) => ({
  outcome: "deleted", destination: "/media/ann/Backup", deleted: 0, rejected: 0, errors: 0, leftBehind: 0,
  leftBehindUncertain: false, encryptionKeyFileLeft: false, encryptionKeyRemoved: false, versionsRemoved: false,
  sharedWith: null, ...fields,
});

test("delete: the refusals and the other outcomes", () => {
  const kept = (message) => ({ title: "Job deleted, backup kept", message, type: "warning" });
  const where = "/media/ann/Backup";
  const cases = [
    [undefined, { title: "Job deleted", message: "\"Photos\" no longer appears in TuckVault. Its backup files were not touched.", type: "success" }],
    [report({ outcome: "noDestination", destination: null }),
      { title: "Job deleted", message: "\"Photos\" had no backup folder, so there were no copies to delete.", type: "success" }],
    [report({ outcome: "destinationMissing" }),
      kept(`${where} could not be reached, so nothing was deleted. If it is on a drive that is not connected, its backup copies are still there.`)],
    [report({ outcome: "noManifest", destination: " " }), kept("the backup folder holds no TuckVault record of what was copied there, so nothing was deleted. TuckVault only removes files it can prove it wrote. Delete the folder yourself if you no longer need it.")],
    [report({ outcome: "recordLocked" }), kept(`${where} holds an encrypted record of what was copied there, and TuckVault is not holding the key for it — so it cannot tell which files are its own and nothing was deleted. Unlock this backup folder and delete the files from it, or leave the folder as it is.`)],
    [report({ outcome: "addOnlyFolder" }), kept(`${where} is set up so that TuckVault never removes or replaces anything in it, so nothing was deleted. Another backup may be relying on that. Remove the files yourself if you no longer need them.`)],
    [report({ outcome: "recordDamaged" }), kept(`${where} holds a TuckVault record of what was copied there and it could not be read, so nothing was deleted. Something is wrong with the drive rather than with the backup — check it before removing anything from that folder yourself.`)],
    [report({ outcome: "sharedDestination", sharedWith: "Music" }), kept(`${where} is also the backup folder for "Music". TuckVault keeps one record per folder, so it cannot tell which files belong to which job — nothing was deleted. Point the two jobs at separate folders, or delete the files yourself.`)],
    [report({ outcome: "sharedDestination" }), kept(`${where} is also the backup folder for another job. TuckVault keeps one record per folder, so it cannot tell which files belong to which job — nothing was deleted. Point the two jobs at separate folders, or delete the files yourself.`)],
    [report({ outcome: "storedUnderOtherNames" }), kept(`This job is set to compress or encrypt its backup, and the record in ${where} was written before TuckVault started noting the names it stores files under. It cannot match its record to the files on disk, so nothing was deleted. Delete the folder yourself if you no longer need it.`)],
    [report({ outcome: "unsafeDestination" }), kept(`${where} is a drive or system folder, so TuckVault will not delete inside it. Remove the files yourself if you no longer need them.`)],
    ...["somethingNew", undefined, "constructor"].map((outcome) => [report({ outcome, deleted: 5 }), {
      title: "Job deleted, backup unconfirmed",
      message: `TuckVault could not confirm what happened to the files in ${where}. Check the folder before assuming they are gone.`,
      type: "warning" }]),
  ];
  for (const [r, expected] of cases) assert.deepEqual(describeDeleteOutcome("Photos", r), expected, r?.outcome);
});

test("delete: a deletion is called clean only when nothing at all remains", () => {
  const clean = (message) => ({ title: "Job and backup deleted", message, type: "success" });
  const remains = (message) => ({ title: "Job deleted, some files remain", message, type: "warning" });
  const where = "/media/ann/Backup";
  const cases = [
    [{}, clean(`There was nothing left to delete in ${where}.`)],
    [{ deleted: 1 }, clean(`Deleted 1 file from ${where}.`)],
    [{ deleted: 12, encryptionKeyRemoved: true, versionsRemoved: true }, clean(`Deleted 12 files from ${where}. TuckVault's encryption key file for this folder was deleted with the backup. If any file encrypted for it still exists anywhere else, nothing can open it now.`)],
    [{ encryptionKeyFileLeft: true }, remains(`There was nothing left to delete in ${where}. TuckVault's encryption key file for this folder was left in place. It is the only thing that opens files encrypted for this backup, so check that no copy of them is still needed before removing it.`)],
    [{ leftBehind: 1, leftBehindUncertain: true }, remains(`No files were deleted from ${where}. At least 1 file TuckVault did not record copying was left in place. It may belong to another job, so check the folder before removing anything. Some folders could not be read, so there may be more than that.`)],
    [{ deleted: 3, leftBehind: 2 }, remains(`Deleted 3 files from ${where}. 2 files TuckVault did not record copying were left in place. They may belong to another job, so check the folder before removing anything.`)],
    [{ deleted: 3, leftBehindUncertain: true }, remains(`Deleted 3 files from ${where}. Some folders could not be read, so TuckVault cannot confirm nothing was left behind.`)],
    [{ rejected: 1, errors: 1 }, remains(`No files were deleted from ${where}. 1 entry in the backup record did not look safe to follow and was skipped. 1 file could not be deleted. Close anything using it and try again.`)],
    [{ deleted: 2, rejected: 3, errors: 4, encryptionKeyFileLeft: true, leftBehind: 5 }, remains(`Deleted 2 files from ${where}. 5 files TuckVault did not record copying were left in place. They may belong to another job, so check the folder before removing anything. TuckVault's encryption key file for this folder was left in place. It is the only thing that opens files encrypted for this backup, so check that no copy of them is still needed before removing it. 3 entries in the backup record did not look safe to follow and were skipped. 4 files could not be deleted. Close anything using them and try again.`)],
    // Missing or unreadable counts read as 0, and a flag counts only when exactly true.
    [{ deleted: "7", leftBehind: NaN, errors: null, rejected: undefined, leftBehindUncertain: "yes", encryptionKeyFileLeft: 1 },
      clean(`There was nothing left to delete in ${where}.`)],
    [{ destination: null, deleted: 2 }, clean("Deleted 2 files from the backup folder.")],
  ];
  for (const [fields, expected] of cases) assert.deepEqual(describeDeleteOutcome("Photos", report(fields)), expected, JSON.stringify(fields));
});

test("delete: the key-file hint and what a failed job deletion says happened", () => {
  assert.match(keyFileHint(true), /^TuckVault's encryption key file for this folder goes too/);
  assert.match(keyFileHint(null), /^If this folder holds a TuckVault encryption key, that goes too/);
  assert.equal(keyFileHint(undefined), keyFileHint(null));
  assert.equal(keyFileHint(false), null);
  const cases = [
    [false, null, " Nothing else was changed."],
    [true, report({ deleted: 3 }), " Its backup files were already deleted."],
    [true, report({ versionsRemoved: true }), " Its backup files were already deleted."],
    [true, report({ outcome: "noManifest" }), " No backup files were deleted."],
  ];
  for (const [asked, r, text] of cases) assert.equal(deleteJobAftermath(asked, r), text);
});

test("passphrase fields: the counter, the mismatch note and when Continue is allowed", () => {
  assert.equal(MIN_PASSPHRASE, 15);
  const fourteen = "a".repeat(14);
  const fifteen = "a".repeat(15);
  const counters = [
    ["", { text: "15 more characters", ok: false }],
    [fourteen, { text: "1 more character", ok: false }],
    [fifteen, { text: "15 characters", ok: true }],
    [`${fifteen}bc`, { text: "17 characters", ok: true }],
    // Characters outside the basic plane count twice here; the core has the last word.
    ["😀".repeat(7) + "a", { text: "15 characters", ok: true }],
  ];
  for (const [typed, counter] of counters) assert.deepEqual(passphraseCounter(typed), counter);
  const pairs = [
    [fourteen, fourteen, "", false],
    [fifteen, "", "", false],
    [fifteen, "a", "The two do not match yet.", false],
    [fifteen, fifteen, "", true],
    [`${fifteen} `, fifteen, "The two do not match yet.", false],
  ];
  for (const [first, again, note, accepted] of pairs) {
    assert.equal(mismatchNote(first, again), note);
    assert.equal(passphraseAccepted(first, again), accepted);
  }
  assert.equal(passphraseChangeReady("old", fifteen, fifteen), true);
  assert.equal(passphraseChangeReady("", fifteen, fifteen), false);
  assert.equal(passphraseChangeReady("old", fourteen, fourteen), false);
});

test("the recovery sheet's words and file name", () => {
  assert.deepEqual(recoveryWordList(" able\tbaker\n charlie  delta "), ["able", "baker", "charlie", "delta"]);
  assert.deepEqual(recoveryWordList(""), []);
  assert.equal(recoverySheetFileName("a1b2c3d4"), "tuckvault-recovery-a1b2c3d4.txt");
  assert.equal(recoverySheetFileName(""), "tuckvault-recovery-key.txt");
  assert.equal(recoverySheetFileName(null), "tuckvault-recovery-key.txt");
});

test("the unlock prompt: refusals in the page, the title and the link to the other way in", () => {
  const refusals = [
    ["passphrase", "", "Type the passphrase for this backup."],
    ["passphrase", "   ", "Type the passphrase for this backup."],
    ["recovery", " \n\t", "Type the 24 words from your recovery sheet."],
    ["passphrase", "correct horse ", null],
    ["recovery", "able baker", null],
  ];
  for (const [mode, secret, refusal] of refusals) assert.equal(unlockRefusal(mode, secret), refusal);
  assert.equal(promptTitle("Photos"), "Unlock Photos");
  assert.equal(promptTitle(""), "Unlock this backup");
  const links = [
    ["passphrase", true, "Use a recovery key instead"],
    ["passphrase", undefined, "Use a recovery key instead"],
    ["passphrase", false, null],
    ["recovery", false, "Use the passphrase instead"],
  ];
  for (const [mode, hasRecovery, text] of links) assert.equal(switchLinkText(mode, hasRecovery), text);
  assert.deepEqual([offersRecovery(undefined), offersRecovery({ hasRecovery: true }), offersRecovery({ hasRecovery: false })],
    [true, true, false]);
});
