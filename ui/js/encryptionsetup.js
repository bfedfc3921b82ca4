// The encryption dialogs' fixed texts and the rules of their passphrase fields. The disclosure
// texts are held once here for both the set-up wizard and the job settings screen.

import { append, clear, el } from "./dom.js";
import { nameElement, nameInText } from "./names.js";
import { isLinux, isWindows } from "./platform.js";
import { refusalText } from "./refusal.js";

// Nothing rate-limits a guess: anyone with the drive can try passphrases offline as fast as the
// key derivation runs, and only length scales against that. Counted as the typed text's length.
export const MIN_PASSPHRASE = 15;

export const PROTECTED = "The contents of your files, on the backup drive.";

export const NOT_PROTECTED = Object.freeze([
  "File names, folder names and the shape of your folders.",
  "File sizes and the dates files were changed.",
  "The fact that a particular file exists at all.",
]);

export const NOT_PROTECTED_WITH_HIDDEN_NAMES = "How many files there are, and roughly how big each one is.";

export const HIDDEN_NAMES_TRADE =
  "If this folder’s record is ever lost, TuckVault can still give you every file back using your key — but not what they were called. They come back in a folder called “recovered-without-names”, each under a long code.";

// Names the account the way this computer calls it; a platform not positively identified gets
// the neutral word.
export function machineSlotDisclosure(userAgent) {
  const account = isLinux(userAgent) ? "Linux account" : isWindows(userAgent) ? "Windows account" : "user account";
  return `This protects the drive, not this computer. Anyone signed in to this ${account} can read the backup without the passphrase. Turn it off and TuckVault will only be able to encrypt when you have unlocked the backup by hand this session \u2014 which means scheduled and automatic backups will stop rather than store your files unencrypted.`;
}

export const NO_RECOVERY_KEY_HANDED_BACK =
  "TuckVault did not hand back a recovery key, so this backup has not been set up for encryption. Nothing was changed.";

// The counter beside the passphrase label; `ok` picks its style.
export function passphraseCounter(passphrase) {
  const length = String(passphrase ?? "").length;
  const missing = MIN_PASSPHRASE - length;
  if (missing > 0) return { text: `${missing} more ${missing === 1 ? "character" : "characters"}`, ok: false };
  return { text: `${length} characters`, ok: true };
}

export function mismatchNote(passphrase, again) {
  const second = String(again ?? "");
  return second !== "" && second !== String(passphrase ?? "") ? "The two do not match yet." : "";
}

export function passphraseAccepted(passphrase, again) {
  const first = String(passphrase ?? "");
  return first.length >= MIN_PASSPHRASE && String(again ?? "") === first;
}

export function passphraseChangeReady(current, next, again) {
  return String(current ?? "") !== "" && passphraseAccepted(next, again);
}

export function recoverySheetFileName(keyIdShort) {
  return `tuckvault-recovery-${keyIdShort || "key"}.txt`;
}

// Split on any white space, so the sheet never shows one enormous word whatever the separator.
export function recoveryWordList(words) {
  return String(words ?? "").split(/\s+/).filter((w) => w !== "");
}

// ---- the dialogs ----
// Each screen draws into the encryption dialog's host and talks to no command: every side effect
// is a callback of the caller. The recovery words live only in the closure of the screen that
// shows them and in the sheet drawn from them; `dismiss()` drops both.

const STEPS = ["what", "passphrase", "machine", "sheet"];

const KEEP_THESE = "I have written down or saved these 24 words somewhere safe";

function actions(...buttons) {
  return el("div", { class: "modal-actions" }, buttons);
}

// A step of the dialog: its words scroll inside the dialog, and its closing buttons stay under
// them on the dialog's bottom edge, so a step taller than the window never hides Done below it.
// A redraw of the same step keeps the place scrolled to.
function drawStep(host, parts, keepScroll = false) {
  const kept = keepScroll ? host.querySelector(":scope > .enc-step")?.scrollTop ?? 0 : 0;
  clear(host);
  const all = parts.flat(Infinity).filter(Boolean);
  const foot = all.at(-1)?.classList?.contains("modal-actions") ? all.pop() : null;
  const words = el("div", { class: "enc-step" }, all);
  append(host, words, foot);
  words.scrollTop = kept;
}

function actionButton(text, action, onClick, primary = false) {
  return el("button", {
    type: "button",
    class: primary ? "btn-primary" : "btn-secondary",
    dataset: { action },
    text,
    onClick,
  });
}

// The dialog's keys (js/dialog.js): Enter in a field presses the default button, Escape the
// cancel one. Only steps that commit nothing get a default, and only steps that can be left a
// cancel.
function byEnter(button) {
  button.dataset.default = "";
  return button;
}

function byEscape(button) {
  button.dataset.escape = "";
  return button;
}

function dots(current) {
  const at = STEPS.indexOf(current);
  return el(
    "div",
    { class: "enc-dots" },
    STEPS.map((step, i) => el("span", { class: i === at ? "enc-dot on" : i < at ? "enc-dot done" : "enc-dot" })),
  );
}

function note(cls, role) {
  const line = el("div", { class: cls, dataset: { role } });
  line.hidden = true;
  return line;
}

function say(line, text) {
  line.textContent = text ?? "";
  line.hidden = !text;
}

// A masked field that keeps its text in `values[key]`; typing patches, never redraws.
function secretInput(values, key, autocomplete, onInput) {
  return el("input", {
    type: "password",
    autocomplete,
    spellcheck: "false",
    value: values[key] ?? "",
    dataset: { field: key },
    onInput: (event) => {
      values[key] = event.target.value;
      onInput();
    },
  });
}

function labelled(text, input, aside) {
  const id = `enc-${input.dataset.field}`;
  input.id = id;
  return el("div", { class: "form-group" }, [
    el("label", { for: id }, [text, aside ? " " : null, aside]),
    input,
  ]);
}

function counterPatch(counter, passphrase) {
  const { text, ok } = passphraseCounter(passphrase);
  counter.textContent = text;
  counter.style.color = ok ? "var(--success)" : "var(--text-muted)";
}

// The "new passphrase" pair shared by the wizard and the change form: the counter, the mismatch
// note and a readiness callback patched on every keystroke.
function newPassphraseFields(values, label, onPatch) {
  const counter = el("span", { class: "set-hint", dataset: { role: "counter" } });
  const mismatch = el("span", { class: "set-hint", dataset: { role: "mismatch" }, style: "color: var(--warning)" });
  const patch = () => {
    counterPatch(counter, values.next);
    mismatch.textContent = mismatchNote(values.next, values.again);
    onPatch();
  };
  const fields = [
    labelled(label, secretInput(values, "next", "new-password", patch), counter),
    labelled("Type it again", secretInput(values, "again", "new-password", patch), mismatch),
  ];
  return { fields, patch };
}

function wordGrid(list) {
  return el(
    "ol",
    { class: "enc-words", style: "margin: 0; list-style: none" },
    list.map((word, i) => el("li", {}, [el("span", { class: "set-hint", text: `${i + 1}. ` }), word])),
  );
}

// The sheet as the screen shows it; with the core's sheet text it also carries that text, which
// is what prints, so the paper and the saved file say the same.
export function renderRecoverySheet(host, { words, keyIdShort, jobName, sheetText }) {
  clear(host);
  const list = recoveryWordList(words);
  const forLine = el("p", {}, ["For ", jobName ? nameElement(jobName) : "this backup"]);
  if (keyIdShort) {
    forLine.append("  \u00b7  encryption id ", el("span", { style: "font-family: var(--font-data)", text: keyIdShort }));
  }
  const papered = typeof sheetText === "string" && sheetText.trim() !== "";
  host.classList.toggle("enc-sheet-papered", papered);
  append(host,
    el("div", { class: "enc-sheet" }, [el("p", { class: "set-label", text: "TuckVault recovery key" }), forLine, wordGrid(list)]),
    papered ? el("pre", { class: "enc-sheet-print", text: sheetText }) : null,
  );
  return { wordCount: list.length };
}

// Save, print and the confirmation switch under a sheet. None of them redraws the words.
function sheetControls({ onSave, onPrint, onDone, savedLine, failureLine }) {
  const done = actionButton("Done", "done", () => onDone(), true);
  done.disabled = true;
  const box = el("input", {
    type: "checkbox",
    dataset: { field: "stored" },
    onChange: (event) => {
      done.disabled = !event.target.checked;
    },
  });
  // Dialog buttons, options and explanations are left off the printed page: only the sheet prints.
  const buttons = el("div", { class: "modal-actions", style: "justify-content: flex-start; margin: 12px 0" }, [
    actionButton("Save to a file\u2026", "save-sheet", onSave),
    actionButton("Print", "print-sheet", onPrint),
  ]);
  return [
    buttons,
    savedLine,
    failureLine,
    el("label", { class: "enc-opt" }, [box, KEEP_THESE]),
    el("div", {
      class: "set-hint enc-explain",
      text: "Closing this without them means the passphrase is the only way in. If it is ever forgotten, the backup is gone.",
    }),
    actions(done),
  ];
}

function savedText(line, path) {
  clear(line);
  line.append("Saved to ", el("span", { style: "font-family: var(--font-data)", text: path }),
    ". That file is a copy of the key to this backup \u2014 keep it somewhere you would keep a spare house key.");
  line.hidden = false;
}

// The set-up wizard: "what", "passphrase", "machine", "sheet". Only a step change redraws; the
// sheet step is drawn once and then only patched.
export function renderEncryptionSetup(host, options) {
  const { jobName, destination, onCreate, onSaveSheet, onPrintSheet, onFinish, onCancel } = options;
  let step = "what";
  let values = { next: "", again: "" };
  let keepUnlocked = true;
  let busy = false;
  let failure = null;
  let issued = null;

  function go(next) {
    step = next;
    paint();
  }

  function whatStep() {
    return [
      el("p", { class: "set-label", text: "Encrypting this backup" }),
      el("p", {
        class: "enc-explain",
        text: `TuckVault can encrypt the copies it writes to ${destination ? nameInText(destination) : "the backup folder"}. Before you turn it on, here is exactly what that does and does not cover.`,
      }),
      el("div", { class: "enc-state" }, [
        el("div", { class: "set-label", text: "Protected" }),
        el("div", { class: "set-hint", text: PROTECTED }),
        el("div", { class: "set-label", style: "margin-top: 8px", text: "Not protected" }),
        NOT_PROTECTED.map((line) => el("div", { class: "set-hint", text: line })),
      ]),
      el("div", {
        class: "enc-warn",
        text: "There is no reset and no back door. If you lose both the passphrase and the recovery key, every encrypted file in that folder stays closed forever \u2014 TuckVault cannot open it for you.",
      }),
      actions(byEscape(actionButton("Cancel", "cancel", () => onCancel())), byEnter(actionButton("Continue", "continue", () => go("passphrase"), true))),
    ];
  }

  function passphraseStep() {
    const next = byEnter(actionButton("Continue", "continue", () => go("machine"), true));
    const { fields, patch } = newPassphraseFields(values, "Passphrase", () => {
      next.disabled = !passphraseAccepted(values.next, values.again);
    });
    patch();
    return [
      el("p", { class: "set-label", text: "Choose a passphrase" }),
      el("p", {
        class: "enc-explain",
        text: "This is what unlocks the backup. Nobody can guess it for you and nobody can reset it \u2014 pick a sentence you will still know in a year rather than a word with symbols in it.",
      }),
      fields,
      el("div", {
        class: "set-hint",
        text: "At least 15 characters. Anyone who has the backup drive can try passphrases against it as fast as their computer allows, so length is what protects you, not punctuation.",
      }),
      actions(actionButton("Back", "back", () => go("what")), next),
    ];
  }

  async function create() {
    if (busy) return;
    busy = true;
    failure = null;
    paint();
    let answer = null;
    try {
      answer = await onCreate(values.next, keepUnlocked);
      if (!answer?.recoveryWords) failure = NO_RECOVERY_KEY_HANDED_BACK;
    } catch (err) {
      failure = refusalText(err);
    }
    busy = false;
    if (failure) {
      paint();
      return;
    }
    issued = answer;
    values = { next: "", again: "" };
    go("sheet");
  }

  function machineStep() {
    // The switch patches its own step rather than redrawing it: the box keeps the focus and the
    // label stays the one under the pointer.
    const patch = () => {
      option.className = keepUnlocked ? "enc-opt on" : "enc-opt";
      warning.className = keepUnlocked ? "enc-warn enc-warn-kept" : "enc-warn";
      if (keepUnlocked) warning.setAttribute("aria-hidden", "true");
      else warning.removeAttribute("aria-hidden");
    };
    const box = el("input", {
      type: "checkbox",
      checked: keepUnlocked,
      dataset: { field: "keepUnlocked" },
      onChange: (event) => {
        keepUnlocked = event.target.checked;
        patch();
      },
    });
    const option = el("label", {}, [box, "Keep this backup unlocked on this computer"]);
    // Its room is kept while the switch is on, so flipping the switch never changes the
    // dialog's height and moves it away from under the pointer.
    const warning = el("div", {
      text: "With this off, a scheduled or automatic backup that cannot reach the key will stop and tell you, rather than quietly writing your files unencrypted.",
    });
    patch();
    const back = actionButton("Back", "back", () => {
      failure = null;
      go("passphrase");
    });
    const setUp = actionButton(busy ? "Setting up\u2026" : "Set up encryption", "set-up", create, true);
    back.disabled = busy;
    setUp.disabled = busy;
    const failureLine = note("enc-error", "failure");
    say(failureLine, failure);
    return [
      el("p", { class: "set-label", text: "Unattended backups" }),
      el("p", {
        class: "enc-explain",
        text: "Almost every backup TuckVault runs happens while you are not watching \u2014 on a schedule, when files change, or when the drive is plugged in. Those runs have nobody to ask for a passphrase.",
      }),
      option,
      el("div", { class: "set-hint", text: machineSlotDisclosure() }),
      warning,
      failureLine,
      actions(back, setUp),
    ];
  }

  function sheetStep() {
    const sheetHost = el("div");
    renderRecoverySheet(sheetHost, {
      words: issued.recoveryWords,
      keyIdShort: issued.keyIdShort,
      jobName,
      sheetText: issued.sheetText,
    });
    const savedLine = note("set-hint enc-explain", "saved");
    const failureLine = note("enc-error enc-explain", "failure");
    const onSave = async () => {
      if (!issued) return;
      try {
        const path = await onSaveSheet(issued.recoveryWords, issued.keyIdShort);
        if (path) {
          savedText(savedLine, path);
          say(failureLine, null);
        } else say(savedLine, null);
      } catch (err) {
        say(failureLine, refusalText(err));
      }
    };
    const onPrint = async () => {
      try {
        await onPrintSheet();
        say(failureLine, null);
      } catch (err) {
        say(failureLine, refusalText(err));
      }
    };
    return [
      el("p", { class: "set-label", text: "Write this down now" }),
      el("p", {
        class: "enc-explain",
        text: "These 24 words are the other way into this backup. TuckVault does not keep a copy and cannot show them to you again \u2014 not now, not after entering your passphrase, not ever. This screen is the only time they exist.",
      }),
      sheetHost,
      sheetControls({ onSave, onPrint, onDone: onFinish, savedLine, failureLine }),
    ];
  }

  const STEP_BODIES = { what: whatStep, passphrase: passphraseStep, machine: machineStep, sheet: sheetStep };

  let drawn = null;
  function paint() {
    drawStep(host, [dots(step), STEP_BODIES[step]()], drawn === step);
    drawn = step;
  }

  paint();
  return {
    step: () => step,
    dismiss: () => {
      issued = null;
      values = { next: "", again: "" };
      failure = null;
      clear(host);
    },
  };
}

// The sheet of a recovery key issued on its own (a replacement): it ends only through "Done".
export function renderNewRecoveryKey(host, { issued, jobName, onSave, onPrint, onDone }) {
  const sheetHost = el("div");
  renderRecoverySheet(sheetHost, {
    words: issued.recoveryWords,
    keyIdShort: issued.keyIdShort,
    jobName,
    sheetText: issued.sheetText,
  });
  drawStep(host, [
    el("p", { class: "set-label", text: "Your new recovery key" }),
    el("p", {
      class: "enc-explain",
      text: "Write these down now. TuckVault does not keep a copy and cannot show them to you again. The old recovery key no longer opens this copy of the key file.",
    }),
    sheetHost,
    sheetControls({ onSave, onPrint, onDone, savedLine: null, failureLine: null }),
  ]);
}

// The passphrase change form. Its three values live in its fields and in this closure only.
export function renderPassphraseChange(host, { jobName, onChange, onCancel }) {
  const values = { current: "", next: "", again: "" };
  let busy = false;
  const change = byEnter(actionButton("Change passphrase", "change", submit, true));
  const errorLine = note("enc-error", "failure");
  const ready = () => passphraseChangeReady(values.current, values.next, values.again);
  const refresh = () => {
    change.disabled = busy || !ready();
  };
  const { fields, patch } = newPassphraseFields(values, "New passphrase", refresh);

  async function submit() {
    if (busy || !ready()) return;
    busy = true;
    say(errorLine, null);
    change.textContent = "Changing\u2026";
    refresh();
    try {
      await onChange(values.current, values.next);
    } catch (err) {
      say(errorLine, refusalText(err));
    }
    busy = false;
    change.textContent = "Change passphrase";
    refresh();
  }

  drawStep(host, [
    el("p", { class: "set-label", text: `Change the passphrase for ${jobName ? nameInText(jobName) : "this backup"}` }),
    el("p", {
      class: "enc-explain",
      text: "Nothing already encrypted has to be rewritten \u2014 the passphrase wraps the backup\u2019s key rather than encrypting the files itself. The recovery key is unaffected and still works.",
    }),
    // The refusal is said under the passphrase it is about, above the fold of a small window.
    labelled("Current passphrase", secretInput(values, "current", "current-password", refresh)),
    errorLine,
    fields,
    actions(byEscape(actionButton("Cancel", "cancel", () => onCancel())), change),
  ]);
  patch();
  return { ready };
}
