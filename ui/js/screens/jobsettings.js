// The full-pane editor of one backup job: seven sections behind a rail, all editing one form
// model, and one Save that hands the whole job back to the shell. The screen knows no record key:
// it reads and writes model fields and lets the job model convert.
//
// Typing never repaints: a repaint rebuilds every element and would destroy the box being typed
// into. Boxes write into the model and patch the few texts that follow them in place; switches,
// lists, buttons and chosen folders change the screen's shape and repaint.

import { clear, el } from "../dom.js";
import { countText } from "../format.js";
import { nameElement, nameInText } from "../names.js";
import { pathField } from "../pathfield.js";
import {
  APPEND_ONLY_ROW,
  HISTORY_HINT,
  RETENTION_TIERS,
  changeModeSentence,
  coverageSentence,
  jobToModel,
  modelToJob,
  retentionSentence,
  runsAutomatically,
  sectionCounts,
  validateModel,
} from "../jobmodel.js";
import { encryptionSaveRefusal, renderEncryptionSection } from "../encryptionstate.js";
import { staleSentence } from "../sourcesmodel.js";
import { isLinux, isWindows } from "../platform.js";
import { isBlank } from "../wholenumber.js";
import { button, hintLine, numberInput, row, select, tag, textInput, toggle, unit, warnLine } from "./setrows.js";
import { alertRows, driveRows, sourcesPane, sourcesUi } from "./sourcespane.js";

export const SECTIONS = ["General", "Sources", "Schedule", "Versions", "Exclusions", "Safety", "Destinations"];

const WARNING_SIGN = "\u26a0";
const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const CADENCES = [
  ["daily", "Daily"],
  ["weekly", "Weekly"],
  ["monthly", "Monthly"],
];
const CHANGE_MODES = [
  ["stamps", "Size and date"],
  ["sampled", "Size and date, plus reading some files"],
  ["always", "Size and date, plus reading every file"],
];


function sourceCount(model) {
  return Array.isArray(model.sources) ? model.sources.length : 0;
}

function titleText(model) {
  return isBlank(model.name) ? "Untitled job" : nameInText(model.name);
}

function subtitleText(model) {
  const n = sourceCount(model);
  return n > 0 ? countText(n, "source", "sources") : nameInText(model.sourcePath ?? "");
}

// The rail's badges; the sections without one answer null.
function badges(model) {
  const counts = sectionCounts(model);
  return {
    Sources: counts.sources > 0 ? String(counts.sources) : null,
    Schedule: runsAutomatically(model) ? null : WARNING_SIGN,
    Versions: model.versioningEnabled ? String(counts.versions) : null,
    Exclusions: counts.exclusions > 0 ? String(counts.exclusions) : null,
    Destinations: String(counts.destinations),
  };
}

// The texts that follow typing, each found by its data attribute and rewritten in place.
const PATCHES = {
  title: titleText,
  retention: retentionSentence,
  coverage: coverageSentence,
  changeMode: changeModeSentence,
};

// The chosen folder's box and its "Choose" button, which both open the picker.
function folderChoice(screen, which, field) {
  const choose = async () => {
    const path = await screen.handlers.onBrowse?.(which);
    if (!path) return;
    screen.model[field] = path;
    screen.repaint();
  };
  return [
    pathField({ field, path: screen.model[field], onChoose: choose }),
    button("Choose", choose, { action: `choose-${which}` }),
  ];
}

function generalRows(screen) {
  const { model } = screen;
  const n = sourceCount(model);
  const sourceRow =
    n > 0
      ? row("sourcePath", "What to back up", `This job backs up its ${countText(n, "source", "sources")}. See Sources.`, null)
      : row("sourcePath", "Folder to back up", null, folderChoice(screen, "source", "sourcePath"));
  return [
    row("name", "Name", "What this job is called in the sidebar.", textInput(model, "name", screen.typed)),
    sourceRow,
    // Only the dialog changes this box, so a chosen backup folder can be replaced but never emptied.
    row(
      "destinationPath",
      "Where it goes",
      "Leave empty if this job has no local destination.",
      folderChoice(screen, "destination", "destinationPath"),
    ),
  ];
}

function dayButtons(screen) {
  const { model } = screen;
  const days = Array.isArray(model.scheduleDays) ? model.scheduleDays : [];
  return DAY_NAMES.map((name, day) =>
    el("button", {
      type: "button",
      class: days.includes(day) ? "set-day on" : "set-day",
      dataset: { day: String(day) },
      text: name,
      onClick: () => {
        model.scheduleDays = days.includes(day) ? days.filter((d) => d !== day) : [...days, day];
        screen.repaint();
      },
    }),
  );
}

function timerRows(screen) {
  const { model } = screen;
  const rows = [
    row("scheduleType", "How often", null, [
      select(model, "scheduleType", CADENCES, screen.repaint),
      textInput(model, "scheduleTime", screen.typed, { class: "set-in set-in-time" }),
    ]),
  ];
  if (model.scheduleType === "weekly") rows.push(row("scheduleDays", "On these days", null, dayButtons(screen)));
  if (model.scheduleType === "monthly") {
    rows.push(row("dayOfMonth", "Day of the month", null, numberInput(model, "dayOfMonth", screen.typed)));
  }
  return rows;
}

function scheduleRows(screen) {
  const { model } = screen;
  const withSources = sourceCount(model) > 0;
  // A job with sources that already watches still gets the switch, so it can be turned off.
  const watchRow =
    withSources && !model.autoSync
      ? row(
          "autoSync",
          "Back up when files change",
          "Not for a job with sources: a database or an app is not a folder to watch. Use a timer.",
          null,
        )
      : row(
          "autoSync",
          "Back up when files change",
          "Watches the folder and copies shortly after edits stop.",
          toggle(model, "autoSync", screen.repaint),
        );
  return [
    watchRow,
    model.autoSync
      ? row("syncDelaySecs", "Wait for quiet", "A burst of edits becomes one backup instead of hundreds.", [
          numberInput(model, "syncDelaySecs", screen.typed),
          unit("seconds"),
        ])
      : null,
    row(
      "scheduleEnabled",
      "Also back up on a timer",
      "Runs even if nothing changed, so you always have a fresh copy.",
      toggle(model, "scheduleEnabled", screen.repaint),
    ),
    ...(model.scheduleEnabled ? timerRows(screen) : []),
    ...alertRows(model, screen.env),
    // Running only when asked is a legitimate choice; it has to be a visible one.
    runsAutomatically(model)
      ? null
      : warnLine("This job will run only when you ask it to. Nothing will back it up on its own."),
  ];
}

function versionRows(screen) {
  const { model } = screen;
  const rows = [row("versioningEnabled", "Keep a history", HISTORY_HINT, toggle(model, "versioningEnabled", screen.repaint))];
  if (model.versioningEnabled) {
    for (const tier of RETENTION_TIERS) {
      rows.push(row(tier.field, tier.label, tier.hint, [numberInput(model, tier.field, screen.typed), unit(tier.unit)]));
    }
    rows.push(hintLine(retentionSentence(model), "retention"));
  }
  return rows;
}

function exclusionRows(screen) {
  const { model } = screen;
  const area = el("textarea", {
    class: "set-in set-area",
    rows: "8",
    dataset: { field: "exclusionText" },
    value: model.exclusionText ?? "",
    onInput: (event) => {
      model.exclusionText = event.target.value;
      screen.typed();
    },
  });
  return [
    row("exclusionText", "Skip these", "One pattern per line. Matches file and folder names.", area),
    // The examples stand three spaces apart, which the page would otherwise fold into one.
    el("div", { class: "set-hint", style: "white-space: pre-wrap", text: "Examples: *.tmp   node_modules   **/.git   target" }),
  ];
}

function changeRows(screen) {
  const { model } = screen;
  // Any other stored mode shows as the first choice, which is how it is saved.
  const modeList = select(model, "changeMode", CHANGE_MODES, screen.repaint);
  return [
    row(
      "changeMode",
      "Notice changed files by",
      "Size and date is a look at the folder; reading is a read of every file it names.",
      modeList,
    ),
    model.changeMode === "sampled"
      ? row(
          "changeSharePercent",
          "Reading",
          "How much of the backup one run reads. It carries on from where the last run stopped.",
          [numberInput(model, "changeSharePercent", screen.typed), unit("% each run")],
        )
      : null,
    hintLine(changeModeSentence(model), "changeMode"),
  ];
}

function verificationRows(screen) {
  const { model } = screen;
  const rows = [
    row(
      "verificationEnabled",
      "Check this backup on its own",
      "Re-reads a share of the backup every so often and compares it against what was recorded, so a drive going bad is found before you need the files.",
      toggle(model, "verificationEnabled", screen.repaint),
    ),
  ];
  if (model.verificationEnabled) {
    rows.push(
      row("verifyEveryDays", "Check every", "A check reads part of the backup, so this is not a full read of the drive.", [
        numberInput(model, "verifyEveryDays", screen.typed),
        unit("days"),
      ]),
      row(
        "verifySharePercent",
        "Reading",
        "How much of the backup one check reads. It carries on from where the last one stopped, so every file is reached in turn rather than by chance.",
        [numberInput(model, "verifySharePercent", screen.typed), unit("% each time")],
      ),
      hintLine(coverageSentence(model), "coverage"),
    );
  }
  return rows;
}

// Key actions repaint without touching the refusals; the switch clears them or sets its own.
function encryptionStateRows(screen) {
  const section = el("div", { dataset: { section: "encryption" } });
  renderEncryptionSection(section, screen.model, screen.handlers.encryptionState?.() ?? null, {
    onEncryption: (what, arg) => screen.handlers.onEncryption?.(what, arg) ?? Promise.resolve(false),
    repaint: () => screen.paint(),
    setRefusal: (text) => {
      if (text) screen.refusals = [text];
      else screen.clearRefusals();
    },
  });
  return [section];
}

function safetyRows(screen) {
  const { model } = screen;
  const compressedNote = model.compression ? " Files that get compressed are stored changed, so those are not compared." : "";
  return [
    row(
      "verifyAfterBackup",
      "Check the copy afterwards",
      "Reads each copied file back and compares it to the original, which catches a drive that writes bad data. Only files this backup copies are checked, so it costs almost nothing once a backup is up to date \u2014 but it roughly doubles the time of a first, full one." +
        compressedNote,
      toggle(model, "verifyAfterBackup", screen.repaint),
    ),
    row("compression", "Compress backups", "Saves space on the destination drive.", toggle(model, "compression", screen.repaint)),
    // The drive-arrival trigger of this row works only on Windows; Linux offers it in Destinations.
    screen.platform.windows
      ? row(
          "autoBackupOnConnect",
          "Back up when this drive connects",
          "Starts a backup as soon as the destination drive is plugged in.",
          toggle(model, "autoBackupOnConnect", screen.repaint),
          tag("Windows only", "plat"),
        )
      : null,
    // Never disabled: whether the folder was already written to is a fact about a drive, and the
    // save refuses a setting that contradicts it, naming both sides.
    row("appendOnly", APPEND_ONLY_ROW.label, APPEND_ONLY_ROW.hint, toggle(model, "appendOnly", screen.repaint)),
    ...changeRows(screen),
    ...verificationRows(screen),
    ...encryptionStateRows(screen),
  ];
}

function cloudHint(dest) {
  if (dest.bucket && typeof dest.bucket === "object") {
    return `${dest.bucket.bucket ?? ""} \u00b7 ${dest.bucket.region ?? ""}`;
  }
  return dest.folder_path ?? "";
}

// Retention cannot reach a bucket whose key cannot delete; the screen says so instead of refusing.
function appendOnlyBucketWarning(dest) {
  if (dest.bucket?.append_only !== true) return null;
  const name = isBlank(dest.name) ? "this bucket" : nameInText(dest.name);
  return warnLine(
    `This key cannot delete, so nothing is ever removed from \u201c${name}\u201d. The history settings thin the local backup only; use the bucket\u2019s own lifecycle rules to thin that side.`,
  );
}

function cloudRows(screen) {
  const destinations = Array.isArray(screen.model.cloudDestinations) ? screen.model.cloudDestinations : [];
  return destinations.flatMap((dest) => {
    const line = row(
      "cloud",
      isBlank(dest.name) ? "Cloud destination" : nameElement(dest.name),
      cloudHint(dest),
      button("Edit", () => screen.handlers.onCloud?.(dest.id), { action: "edit-cloud" }),
      dest.enabled ? tag("On", "plat") : tag("Off", "soon"),
    );
    line.dataset.cloud = dest.id ?? "";
    return [line, appendOnlyBucketWarning(dest)];
  });
}

function destinationRows(screen) {
  const { model } = screen;
  return [
    isBlank(model.destinationPath)
      ? hintLine("No local destination set. Choose one in General.")
      : row("primary", model.destinationPath, "Local drive.", null, tag("Primary", "plat")),
    ...driveRows(model, screen.sourcesUi, screen.env),
    ...cloudRows(screen),
    row(
      "addCloud",
      "Add cloud storage",
      "Google Drive, Amazon S3, or Backblaze B2.",
      button("Add", () => screen.handlers.onCloud?.(null), { action: "add-cloud" }),
    ),
  ];
}

const SECTION_ROWS = {
  General: generalRows,
  Sources: (screen) => sourcesPane(screen.model, screen.sourcesUi, screen.env),
  Schedule: scheduleRows,
  Versions: versionRows,
  Exclusions: exclusionRows,
  Safety: safetyRows,
  Destinations: destinationRows,
};

function head(screen) {
  return el("div", { class: "set-head" }, [
    el("div", {}, [
      el("h2", { class: "set-title", dataset: { patch: "title" }, text: titleText(screen.model) }),
      el("div", { class: "set-sub", text: subtitleText(screen.model) }),
    ]),
    button("Cancel", () => screen.handlers.onCancel?.(), { class: "set-b-cancel", action: "cancel" }),
    button("Save changes", () => screen.save(), { class: "set-b-save", action: "save" }),
  ]);
}

function refusalBanner(refusals) {
  return el(
    "div",
    { class: "set-errors", role: "alert" },
    refusals.map((text) => el("div", { text })),
  );
}

function rail(screen) {
  const marks = badges(screen.model);
  const items = SECTIONS.map((name) =>
    el(
      "button",
      {
        type: "button",
        class: name === screen.section ? "set-rail-i on" : "set-rail-i",
        dataset: { section: name },
        // Moving to the section that holds an error is not fixing it: the refusals stay.
        onClick: () => {
          screen.section = name;
          screen.paint();
        },
      },
      [el("span", { text: name }), marks[name] ? el("span", { class: "set-badge", dataset: { badge: name }, text: marks[name] }) : null],
    ),
  );
  return el("nav", { class: "set-rail" }, items);
}

// A repaint of the section on screen (a switch flipped, a key unlocked, a passphrase changed)
// keeps the place the person had scrolled to; only a move to another section starts at its top.
function paintScreen(screen) {
  const { container } = screen;
  const before = container.querySelector(".set-pane");
  const keptScroll = before?.dataset.pane === screen.section ? before.scrollTop : 0;
  clear(container);
  const rows = SECTION_ROWS[screen.section](screen).filter(Boolean);
  const pane = el("div", { class: "set-pane", dataset: { pane: screen.section } }, rows);
  container.append(
    el("div", { class: "set-panel", dataset: { job: screen.model.id ?? "" } }, [
      head(screen),
      screen.refusals.length > 0 ? refusalBanner(screen.refusals) : null,
      el("div", { class: "set-body" }, [rail(screen), pane]),
    ]),
  );
  pane.scrollTop = keptScroll;
}

// Rewrites, without a repaint, every text that follows the boxes being typed into.
function patchScreen(screen) {
  const { container, model } = screen;
  for (const [name, text] of Object.entries(PATCHES)) {
    const node = container.querySelector(`[data-patch="${name}"]`);
    if (node) node.textContent = text(model);
  }
  const stale = container.querySelector('[data-hint="staleAfterDays"]');
  if (stale) stale.textContent = staleSentence(model);
  const marks = badges(model);
  for (const name of ["Versions", "Exclusions"]) {
    const item = container.querySelector(`.set-rail-i[data-section="${name}"]`);
    if (!item) continue;
    let badge = item.querySelector(".set-badge");
    if (!marks[name]) badge?.remove();
    else if (badge) badge.textContent = marks[name];
    else item.append(el("span", { class: "set-badge", dataset: { badge: name }, text: marks[name] }));
  }
}

function platformOf(handlers) {
  return {
    windows: typeof handlers.isWindows === "boolean" ? handlers.isWindows : isWindows(),
    linux: typeof handlers.isLinux === "boolean" ? handlers.isLinux : isLinux(),
  };
}

// The base job is looked up at Save, not at opening: the save replaces the stored job wholesale,
// and runs that finished while the screen was open wrote stamps a stale base would rewind. The
// lookup may answer a promise: a run stamps its job only after its last event, so the shell's
// cached list can still be without them.
async function saveScreen(screen, openedWith) {
  const keyRefusal = encryptionSaveRefusal(screen.model, screen.handlers.encryptionState?.() ?? null);
  const errors = [...validateModel(screen.model).errors, ...(keyRefusal ? [keyRefusal] : [])];
  if (errors.length > 0) {
    screen.refusals = errors;
    screen.paint();
    return;
  }
  screen.clearRefusals();
  const base = (await screen.handlers.resolveJob?.(screen.model.id)) ?? openedWith;
  return screen.handlers.onSave?.(modelToJob(base, screen.model));
}

export function renderJobSettings(container, job, handlers = {}) {
  const screen = {
    container,
    handlers,
    model: jobToModel(job),
    section: "General",
    refusals: [],
    sourcesUi: sourcesUi(),
    platform: platformOf(handlers),
  };
  screen.paint = () => paintScreen(screen);
  // The banner is taken out directly: an edit must not cost the box its caret.
  screen.clearRefusals = () => {
    screen.refusals = [];
    container.querySelector(".set-errors")?.remove();
  };
  screen.repaint = () => {
    screen.clearRefusals();
    screen.paint();
  };
  screen.typed = () => {
    screen.clearRefusals();
    patchScreen(screen);
  };
  screen.save = () => saveScreen(screen, job);
  screen.env = {
    handlers,
    repaint: screen.repaint,
    typed: screen.typed,
    isLinux: screen.platform.linux,
  };
  screen.paint();
  return {
    model: screen.model,
    refreshEncryption: () => {
      if (screen.section === "Safety") screen.paint();
    },
  };
}
