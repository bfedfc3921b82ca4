// What a job's backup folder holds as to encryption, and what the job will do with it. Two facts
// meet here and must not be confused: the key state is a fact about a folder, the job's
// `encryption_enabled` flag a fact about the job. Several of these sentences are the only warning
// a user gets before losing access to their files, so none may claim more than the core reported.

import {
  HIDDEN_NAMES_TRADE, NOT_PROTECTED, NOT_PROTECTED_WITH_HIDDEN_NAMES, PROTECTED,
} from "./encryptionsetup.js";
import { append, el } from "./dom.js";
import { momentText } from "./format.js";
import { nameInText } from "./names.js";
import { button, row, tag, toggle } from "./screens/setrows.js";
import { encryptionHint } from "./jobmodel.js";
import { isBlank } from "./wholenumber.js";

// Slot ids, kinds and dates come off a removable drive: every such string is cut before display.
export function clamp(value, max = 40) {
  const chars = Array.from(value === null || value === undefined ? "" : String(value));
  return chars.length > max ? `${chars.slice(0, max - 1).join("")}…` : chars.join("");
}

const SLOT_KINDS = {
  passphrase: { label: "Passphrase", hint: "What you type to unlock this backup." },
  recovery: {
    label: "Recovery key",
    hint: "The 24 words written down when this was set up. They cannot be shown again.",
  },
  machine: {
    label: "This computer",
    hint: "Lets backups run unattended on a computer. Anyone signed in to that computer can read the backup.",
  },
};

// An unrecognised kind is listed rather than hidden.
export function slotLabel(kind) {
  return Object.hasOwn(SLOT_KINDS, kind)
    ? SLOT_KINDS[kind].label
    : `A way in this version of TuckVault does not recognise (${clamp(kind, 24)})`;
}

export function slotHint(kind) {
  return Object.hasOwn(SLOT_KINDS, kind)
    ? SLOT_KINDS[kind].hint
    : "A newer version of TuckVault added this. Update TuckVault before changing anything here.";
}

function hasProblem(state) {
  return typeof state?.problem === "string" && state.problem !== "";
}

function isConfigured(state) {
  return state?.configured === true;
}

export function keyIdText(state) {
  return isBlank(state?.keyIdShort) ? "" : clamp(state.keyIdShort, 24);
}

function remarks(state) {
  const where = state.source === "mirror" ? " The key file was read from this computer’s own copy, not from the drive." : "";
  const noLocal = state.hasLocalCopy === false && state.source === "destination"
    ? " This computer does not keep its own copy of the key file, so if the drive’s copy is lost, only the recovery key opens this backup."
    : "";
  const extra = hasProblem(state) ? ` ${state.problem}` : "";
  return where + noLocal + extra;
}

// `configured` false means two things with opposite remedies: with a problem the program could not
// tell, and a new key over a merely unreadable key file would make every encrypted file on the
// drive unopenable, so only the plain "not encrypted" state offers a set-up.
export function describeRepository(state, encryptionEnabled) {
  if (!isConfigured(state) && !hasProblem(state)) {
    return {
      tone: "none",
      canSetUp: true,
      headline: "Not encrypted",
      detail: "The copies in this folder are the same bytes as the files on this computer. Anyone who can read the drive can read them.",
    };
  }
  if (!isConfigured(state)) {
    return {
      tone: "unknown",
      canSetUp: false,
      headline: "TuckVault could not tell whether this folder is encrypted",
      detail: `${state.problem} Until this is resolved, do not set this folder up for encryption again — if it already holds an encryption key, starting over would make everything encrypted for the old one unreadable.`,
    };
  }
  // Tested before locked and unlocked are told apart: whether the key is held does not matter
  // when nothing will be sealed with it.
  if (!encryptionEnabled) {
    return {
      tone: "mismatch",
      canSetUp: false,
      headline: "Encrypted, but new copies will not be",
      detail: `This folder has a TuckVault encryption key and holds encrypted copies, and encryption is switched off for this backup. Everything already encrypted stays encrypted and the key file stays where it is — but every copy the next run writes will be readable by anyone who can read the drive. Switch encryption back on above if that is not what you meant.${remarks(state)}`,
    };
  }
  if (state.unlocked === true) {
    return {
      tone: "ready",
      canSetUp: false,
      headline: "Encrypted and unlocked",
      detail: `TuckVault is holding this backup’s key for as long as it is running.${remarks(state)}`,
    };
  }
  return {
    tone: "locked",
    canSetUp: false,
    headline: "Encrypted and locked",
    detail: `TuckVault is not holding this backup’s key. Unattended backups will still run if this computer was set up to keep it unlocked; otherwise they will stop and say so rather than writing your files unencrypted.${remarks(state)}`,
  };
}

// The "Encrypt backups" switch. A job whose flag is on can always switch it off, even with the
// drive unreadable: that is the one edit that lets it back up again.
export function encryptionSwitch(model, state) {
  if (isBlank(model.destinationPath)) {
    return {
      disabled: true,
      hint: "Choose a backup folder first. The encryption key lives in that folder, so there is nowhere to keep one until there is one.",
    };
  }
  const couldNotTell = !isConfigured(state) && hasProblem(state);
  if (couldNotTell && !model.encryptionEnabled) {
    return {
      disabled: true,
      hint: "TuckVault cannot read this folder’s encryption settings, so it will not set up a new key here. Reconnect the drive and reopen this screen.",
    };
  }
  return { disabled: false, hint: encryptionHint(model) };
}

// Drawn only under a configured folder: under "Not encrypted" it would state the opposite.
export function disclosureLines(nameEncryption) {
  return [
    "When encryption is on for this backup:",
    `Protected: ${PROTECTED}${nameEncryption ? " And what they are called, and what your folders are called." : ""}`,
    `Not protected: ${nameEncryption ? NOT_PROTECTED_WITH_HIDDEN_NAMES
      : `${NOT_PROTECTED.join(" ")} They are recorded in the open beside the encrypted files.`}`,
    "A backup kept unlocked on a computer is protected against someone taking the drive, not against someone signed in to that computer.",
  ];
}

export function nameHidingSwitch(model) {
  if (!model.encryptionEnabled) {
    return {
      disabled: true,
      hint: "Turn on Encrypt backups first: the name each file is stored under comes from this folder’s encryption key.",
      strongest: false,
    };
  }
  if (model.compression) {
    return {
      disabled: true,
      hint: "TuckVault cannot hide the names and compress the files at the same time. Turn off compression to use this.",
      strongest: false,
    };
  }
  return { disabled: false, hint: HIDDEN_NAMES_TRADE, strongest: true };
}

export function keyActions(state) {
  return [
    state?.unlocked === true ? { action: "lock", label: "Lock now" } : { action: "unlock", label: "Unlock…" },
    { action: "changePassphrase", label: "Change passphrase…" },
    { action: "replaceRecovery", label: "New recovery key…" },
  ];
}

// Asked before a set-up: by the time the backend refused the combination at save, a key file,
// this computer's key and a recovery key that can never be issued again would exist for nothing.
export function encryptionSetUpRefusal(model) {
  const clouds = (model.cloudDestinations ?? []).filter((d) => d?.enabled === true);
  if (clouds.length === 0) return null;
  const names = clouds.map((d) => (isBlank(d.name) ? "a cloud destination" : nameInText(d.name))).join(" and ");
  return `This backup copies to ${names}, and TuckVault cannot encrypt and copy to the cloud at the same time yet: cloud copies are uploaded from your original files, so they would be stored unencrypted even though the copy on your drive is encrypted. Nothing was set up. Turn the cloud destination off first if you want this backup encrypted.`;
}

// No refusal without a cached state or with a problem: with the drive unplugged every job would
// otherwise become impossible to save.
export function encryptionSaveRefusal(model, state) {
  if (!model.encryptionEnabled || !state || isConfigured(state) || hasProblem(state)) return null;
  return "This job is set to encrypt its backups, but its backup folder has no TuckVault encryption key. Turn encryption off, or switch it on again to set a key up — a job in this state refuses to back up rather than writing your files unencrypted.";
}

// ---- the encryption rows of the job settings screen ----
// Drawn on every paint of the Safety section from the cached key state (or none) and the form
// model. The switch edits the model; everything else goes through the screen's handlers:
// `onEncryption(what, slotId)` (a promise), `repaint()` and `setRefusal(text or null)`.

// Not the screen's plain toggle: that writes the model as soon as it is clicked, and this flag may
// go on only once a set-up has answered exactly true.
function encryptionToggle(on, disabled, onChange) {
  const box = el("input", {
    type: "checkbox",
    checked: on,
    disabled,
    dataset: { field: "encryptionEnabled" },
    onChange: (event) => onChange(event.target.checked),
  });
  return el("label", { class: disabled ? "set-toggle is-off" : "set-toggle" }, [box, el("span"), on ? "On" : "Off"]);
}

// Turning encryption on: the cloud refusal first, then on at once over a folder that already has
// a key, else the set-up wizard, whose answer must be exactly true. Turning it off touches
// nothing already written.
async function switchEncryption(model, state, on, handlers) {
  handlers.setRefusal(null);
  if (!on) {
    model.encryptionEnabled = false;
    handlers.repaint();
    return;
  }
  const refusal = encryptionSetUpRefusal(model);
  if (refusal) {
    model.encryptionEnabled = false;
    handlers.setRefusal(refusal);
    handlers.repaint();
    return;
  }
  if (state?.configured === true) {
    model.encryptionEnabled = true;
    handlers.repaint();
    return;
  }
  let answer = false;
  try {
    answer = await handlers.onEncryption("setUp");
  } catch {
    answer = false;
  }
  model.encryptionEnabled = answer === true;
  handlers.repaint();
}

// Every key action changes the key file; the shell refreshes the cached state as part of it, so
// the repaint, whether the action worked or not, shows what the drive now says.
async function runKeyAction(handlers, what, slotId) {
  try {
    await handlers.onEncryption(what, slotId);
  } catch {
    // The shell has reported it.
  }
  handlers.repaint();
}

function stateBlock(view, state) {
  const keyId = keyIdText(state);
  return el("div", { class: `enc-state enc-state-${view.tone}`, dataset: { tone: view.tone } }, [
    el("div", { class: "set-label" }, [
      view.headline,
      keyId ? el("span", { class: "set-hint", style: "margin-left: 8px; font-family: var(--font-data)", text: keyId }) : null,
    ]),
    el("div", { class: "set-hint", text: view.detail }),
  ]);
}

function disclosure(model) {
  const [intro, ...facts] = disclosureLines(model.nameEncryption === true);
  return el("div", { class: "enc-state", dataset: { role: "disclosure" } }, [
    el("div", { class: "set-label", text: intro }),
    facts.map((line) => el("div", { class: "set-hint", text: line })),
  ]);
}

// A change repaints: the disclosure above it states other facts with names hidden.
function nameHidingRow(model, handlers) {
  const rule = nameHidingSwitch(model);
  const control = toggle(model, "nameEncryption", handlers.repaint, rule.disabled);
  return row("nameEncryption", "Hide the file names", rule.hint, control, rule.strongest ? tag("Strongest", "ok") : null);
}

function slotRows(state, handlers) {
  return (state.slots ?? []).map((slot) => {
    const hint = [slotHint(slot?.kind)];
    // Written as every other moment of the window is; a time that does not parse is left out.
    const added = momentText(slot?.createdAt);
    if (added) hint.push(`Added ${added}`);
    const forget = button("Forget this way in", () => runKeyAction(handlers, "forgetSlot", slot?.id), {
      action: "forgetSlot",
    });
    return row("slot", slotLabel(slot?.kind), hint.join(" "), forget);
  });
}

function keyActionRow(state, handlers) {
  const buttons = keyActions(state).map(({ action, label }) =>
    button(label, () => runKeyAction(handlers, action), { action }),
  );
  return el("div", { class: "set-ctl", dataset: { row: "keyActions" }, style: "margin: 10px 0" }, buttons);
}

export function renderEncryptionSection(container, model, state, handlers) {
  const rule = encryptionSwitch(model, state);
  const control = encryptionToggle(model.encryptionEnabled === true, rule.disabled, (on) =>
    switchEncryption(model, state, on, handlers),
  );
  container.append(row("encryptionEnabled", "Encrypt backups", rule.hint, control));
  if (isBlank(model.destinationPath)) return;
  container.append(stateBlock(describeRepository(state, model.encryptionEnabled === true), state));
  if (state?.configured !== true) return;
  append(container, disclosure(model), nameHidingRow(model, handlers), slotRows(state, handlers), keyActionRow(state, handlers));
}
