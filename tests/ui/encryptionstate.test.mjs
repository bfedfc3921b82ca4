import { test } from "node:test";
import assert from "node:assert/strict";

import {
  clamp, describeRepository, disclosureLines, encryptionSaveRefusal, encryptionSetUpRefusal, encryptionSwitch,
  keyActions, keyIdText, nameHidingSwitch, slotHint, slotLabel,
} from "../../ui/js/encryptionstate.js";
import { HIDDEN_NAMES_TRADE } from "../../ui/js/encryptionsetup.js";
import { encryptionHint } from "../../ui/js/jobmodel.js";

// A `get_repository_key_state` reply for a folder that holds a key file, read from the drive.
function keyState(fields = {}) {
  return {
    configured: true, unlocked: false, keyIdShort: "a1b2c3d4", source: "destination",
    slots: [{ id: "s1", kind: "passphrase", createdAt: "2026-12-01T10:00:00Z" }],
    hasRecovery: true, hasLocalCopy: true, problem: null, ...fields,
  };
}

const NOT_ENCRYPTED = {
  tone: "none", canSetUp: true, headline: "Not encrypted",
  detail: "The copies in this folder are the same bytes as the files on this computer. Anyone who can read the drive can read them.",
};
const MISMATCH = "This folder has a TuckVault encryption key and holds encrypted copies, and encryption is switched off for this backup. Everything already encrypted stays encrypted and the key file stays where it is — but every copy the next run writes will be readable by anyone who can read the drive. Switch encryption back on above if that is not what you meant.";
const READY = "TuckVault is holding this backup’s key for as long as it is running.";
const LOCKED = "TuckVault is not holding this backup’s key. Unattended backups will still run if this computer was set up to keep it unlocked; otherwise they will stop and say so rather than writing your files unencrypted.";
const MIRROR = " The key file was read from this computer’s own copy, not from the drive.";
const NO_LOCAL = " This computer does not keep its own copy of the key file, so if the drive’s copy is lost, only the recovery key opens this backup.";

test("describeRepository in each of its states", () => {
  const cases = [
    ["no state", null, false, NOT_ENCRYPTED],
    ["no state, flag on", undefined, true, NOT_ENCRYPTED],
    ["read, not configured", keyState({ configured: false }), false, NOT_ENCRYPTED],
    ["could not tell", keyState({ configured: false, problem: "The key file could not be read: permission denied." }), false, {
      tone: "unknown", canSetUp: false, headline: "TuckVault could not tell whether this folder is encrypted",
      detail: "The key file could not be read: permission denied. Until this is resolved, do not set this folder up for encryption again — if it already holds an encryption key, starting over would make everything encrypted for the old one unreadable.",
    }],
    ["could not tell, flag on", keyState({ configured: false, problem: "Gone." }), true, {
      tone: "unknown", canSetUp: false, headline: "TuckVault could not tell whether this folder is encrypted",
      detail: "Gone. Until this is resolved, do not set this folder up for encryption again — if it already holds an encryption key, starting over would make everything encrypted for the old one unreadable.",
    }],
    ["configured, flag off, even unlocked", keyState({ unlocked: true }), false,
      { tone: "mismatch", canSetUp: false, headline: "Encrypted, but new copies will not be", detail: MISMATCH }],
    ["configured, flag on, unlocked", keyState({ unlocked: true }), true,
      { tone: "ready", canSetUp: false, headline: "Encrypted and unlocked", detail: READY }],
    ["configured, flag on, locked", keyState(), true,
      { tone: "locked", canSetUp: false, headline: "Encrypted and locked", detail: LOCKED }],
    ["read from this computer's copy", keyState({ source: "mirror", hasLocalCopy: false }), true,
      { tone: "locked", canSetUp: false, headline: "Encrypted and locked", detail: LOCKED + MIRROR }],
    ["no local copy", keyState({ unlocked: true, hasLocalCopy: false }), true,
      { tone: "ready", canSetUp: false, headline: "Encrypted and unlocked", detail: READY + NO_LOCAL }],
    ["no local copy, with a remark", keyState({ hasLocalCopy: false, problem: "The drive's copy is older." }), false,
      { tone: "mismatch", canSetUp: false, headline: "Encrypted, but new copies will not be",
        detail: `${MISMATCH}${NO_LOCAL} The drive's copy is older.` }],
  ];
  for (const [what, state, flag, expected] of cases) assert.deepEqual(describeRepository(state, flag), expected, what);
});

test("could not tell never offers set-up: the switch is disabled only while the flag is off", () => {
  const model = { destinationPath: "/media/b", encryptionEnabled: false, versioningEnabled: true };
  const unknown = keyState({ configured: false, problem: "Unreadable." });
  assert.deepEqual(encryptionSwitch(model, unknown), {
    disabled: true,
    hint: "TuckVault cannot read this folder’s encryption settings, so it will not set up a new key here. Reconnect the drive and reopen this screen.",
  });
  const on = { ...model, encryptionEnabled: true };
  assert.deepEqual(encryptionSwitch(on, unknown), { disabled: false, hint: encryptionHint(on) });
  for (const state of [null, keyState({ configured: false }), keyState()]) {
    assert.deepEqual(encryptionSwitch(model, state), { disabled: false, hint: encryptionHint(model) });
  }
  assert.deepEqual(encryptionSwitch({ ...model, destinationPath: "  " }, keyState()), {
    disabled: true,
    hint: "Choose a backup folder first. The encryption key lives in that folder, so there is nowhere to keep one until there is one.",
  });
});

test("an enabled cloud destination blocks encryption with its sentence", () => {
  const tail = ", and TuckVault cannot encrypt and copy to the cloud at the same time yet: cloud copies are uploaded from your original files, so they would be stored unencrypted even though the copy on your drive is encrypted. Nothing was set up. Turn the cloud destination off first if you want this backup encrypted.";
  const cases = [
    [[], null],
    [[{ name: "Off-site", enabled: false }], null],
    [[{ name: "Off-site", enabled: true }], `This backup copies to Off-site${tail}`],
    [[{ name: " ", enabled: true }, { name: "Drive", enabled: false }, { name: "B2", enabled: true }],
      `This backup copies to a cloud destination and B2${tail}`],
  ];
  for (const [cloudDestinations, sentence] of cases) assert.equal(encryptionSetUpRefusal({ cloudDestinations }), sentence);
});

test("Save is refused only for a flag on over a folder read as holding no key", () => {
  const refusal = "This job is set to encrypt its backups, but its backup folder has no TuckVault encryption key. Turn encryption off, or switch it on again to set a key up — a job in this state refuses to back up rather than writing your files unencrypted.";
  const cases = [
    [true, keyState({ configured: false }), refusal],
    [true, null, null],
    [true, keyState({ configured: false, problem: "Drive not connected." }), null],
    [true, keyState(), null],
    [false, keyState({ configured: false }), null],
  ];
  for (const [encryptionEnabled, state, expected] of cases) {
    assert.equal(encryptionSaveRefusal({ encryptionEnabled }, state), expected);
  }
});

test("ways in: labels and hints, an unknown kind listed and cut", () => {
  const cases = [
    ["passphrase", "Passphrase", "What you type to unlock this backup."],
    ["recovery", "Recovery key", "The 24 words written down when this was set up. They cannot be shown again."],
    ["machine", "This computer", "Lets backups run unattended on a computer. Anyone signed in to that computer can read the backup."],
    ["hardware", "A way in this version of TuckVault does not recognise (hardware)",
      "A newer version of TuckVault added this. Update TuckVault before changing anything here."],
    ["x".repeat(100), `A way in this version of TuckVault does not recognise (${"x".repeat(23)}…)`,
      "A newer version of TuckVault added this. Update TuckVault before changing anything here."],
    ["toString", "A way in this version of TuckVault does not recognise (toString)",
      "A newer version of TuckVault added this. Update TuckVault before changing anything here."],
  ];
  for (const [kind, label, hint] of cases) {
    assert.equal(slotLabel(kind), label);
    assert.equal(slotHint(kind), hint);
  }
});

test("clamp cuts at the limit, never inside a character", () => {
  const cases = [
    [[null], ""], [[undefined], ""], [["short"], "short"], [[12345, 4], "123…"],
    [["a".repeat(40)], "a".repeat(40)], [["a".repeat(41)], `${"a".repeat(39)}…`],
    [["😀😀😀", 2], "😀…"], [["<b>x</b>", 40], "<b>x</b>"],
  ];
  for (const [args, text] of cases) assert.equal(clamp(...args), text);
  assert.equal(keyIdText(keyState({ keyIdShort: "f".repeat(30) })), `${"f".repeat(23)}…`);
  assert.equal(keyIdText(keyState({ keyIdShort: null })), "");
  assert.equal(keyIdText(null), "");
});

test("the disclosure follows the name-hiding switch", () => {
  assert.deepEqual(disclosureLines(false), [
    "When encryption is on for this backup:",
    "Protected: The contents of your files, on the backup drive.",
    "Not protected: File names, folder names and the shape of your folders. File sizes and the dates files were changed. The fact that a particular file exists at all. They are recorded in the open beside the encrypted files.",
    "A backup kept unlocked on a computer is protected against someone taking the drive, not against someone signed in to that computer.",
  ]);
  assert.deepEqual(disclosureLines(true).slice(1, 3), [
    "Protected: The contents of your files, on the backup drive. And what they are called, and what your folders are called.",
    "Not protected: How many files there are, and roughly how big each one is.",
  ]);
});

test("the name-hiding switch and the key actions", () => {
  assert.deepEqual(nameHidingSwitch({ encryptionEnabled: false, compression: true }), {
    disabled: true,
    hint: "Turn on Encrypt backups first: the name each file is stored under comes from this folder’s encryption key.",
    strongest: false,
  });
  assert.deepEqual(nameHidingSwitch({ encryptionEnabled: true, compression: true, nameEncryption: true }), {
    disabled: true,
    hint: "TuckVault cannot hide the names and compress the files at the same time. Turn off compression to use this.",
    strongest: false,
  });
  assert.deepEqual(nameHidingSwitch({ encryptionEnabled: true, compression: false }),
    { disabled: false, hint: HIDDEN_NAMES_TRADE, strongest: true });
  const labels = (state) => keyActions(state).map((a) => `${a.action}:${a.label}`);
  assert.deepEqual(labels(keyState({ unlocked: true })),
    ["lock:Lock now", "changePassphrase:Change passphrase…", "replaceRecovery:New recovery key…"]);
  assert.deepEqual(labels(keyState()), ["unlock:Unlock…", "changePassphrase:Change passphrase…", "replaceRecovery:New recovery key…"]);
});
