// The point-in-time browser: what one job's backup folder held at a moment the user picks (or
// holds now), its folders, a search, one file handed back through a save dialog, and the bigger
// actions of a moment handed to whoever owns them. Nothing here writes into the backup.
//
// Every answer can land after the user moved on, so each kind is fenced: listings by a ticket and
// the moment they were asked about, one-file results by their moment, figures and prune steps by
// the screen still being in the document.

import { el, clear } from "../dom.js";
import { countOf, countText, filesText, formatBytes } from "../format.js";
import { nameElement, nameInText } from "../names.js";
import { refusalText } from "../refusal.js";
import {
  FEWEST_KEPT,
  describePruneDone,
  describePrunePlan,
  keepToAsk,
  prefilledKeep,
  pruneFailureText,
  removeLabel,
} from "../pruneprompt.js";

// The backup as it stands. Listings take the word; restores take null for it, since a restore
// command would look for a point in time of that name.
export const CURRENT = "current";
export const SEARCH_DEBOUNCE_MS = 180;

const DAY_FORMAT = { weekday: "short", year: "numeric", month: "short", day: "numeric" };
const TIME_FORMAT = { hour: "2-digit", minute: "2-digit" };
const TIME_TO_THE_SECOND = { hour: "2-digit", minute: "2-digit", second: "2-digit" };
const TIME_TO_THE_MILLISECOND = { ...TIME_TO_THE_SECOND, fractionalSecondDigits: 3 };
const FILE_DATE_FORMAT = { year: "numeric", month: "short", day: "numeric" };
const NOT_READ = "That could not be read.";

const isValidDate = (date) => date instanceof Date && !Number.isNaN(date.getTime());

// One formatter per shape, made on first use: building a locale formatter per call (which
// toLocaleDateString does) costs more than drawing the row it is for, times 500 rows.
const formatters = new Map();
function formatted(date, options) {
  if (!formatters.has(options)) formatters.set(options, new Intl.DateTimeFormat(undefined, options));
  return formatters.get(options).format(date);
}

export function dayLabel(date) {
  return isValidDate(date) ? formatted(date, DAY_FORMAT) : "Unknown day";
}

export function timeLabel(date, toTheSecond = false, toTheMillisecond = false) {
  if (!isValidDate(date)) return "\u2014";
  return formatted(date, toTheMillisecond ? TIME_TO_THE_MILLISECOND : toTheSecond ? TIME_TO_THE_SECOND : TIME_FORMAT);
}

// How many of `dates` fall in each span of `ms`, and the span of one date.
function spans(dates, ms) {
  const of = (date) => (isValidDate(date) ? Math.floor(date.getTime() / ms) : null);
  const count = new Map();
  for (const span of dates.map(of)) {
    if (span !== null) count.set(span, (count.get(span) ?? 0) + 1);
  }
  return (date) => count.get(of(date)) ?? 0;
}

// How finely each of `dates` is told, in the order given: to the minute, except where two
// points in time fall in one minute and would read alike; those are told to the second, and two
// of one second (runs started back to back) to the millisecond.
export function timePrecisions(dates) {
  const inMinute = spans(dates, 60000);
  const inSecond = spans(dates, 1000);
  return dates.map((date) => (inSecond(date) > 1 ? "millisecond" : inMinute(date) > 1 ? "second" : "minute"));
}

// The rail's times, as finely as timePrecisions says.
export function timeLabels(dates) {
  const precisions = timePrecisions(dates);
  return dates.map((date, i) => timeLabel(date, precisions[i] !== "minute", precisions[i] === "millisecond"));
}

export function whenLabel(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "\u2014";
  const date = new Date(seconds * 1000);
  return isValidDate(date) ? formatted(date, FILE_DATE_FORMAT) : "\u2014";
}

// A folder has no size of its own, and a zero would make it look empty.
export function sizeLabel(bytes) {
  return bytes === null || bytes === undefined ? "\u2014" : formatBytes(bytes);
}

const forTheWire = (id) => (id === CURRENT ? null : id);
const failureText = (err) => refusalText(err) || NOT_READ;

export function suggestedName(path) {
  return String(path ?? "").split(/[\\/]/).pop() || "restored-file";
}

const LOST_RECORD_NOTES = {
  missing:
    "TuckVault cannot find this backup\u2019s record of what it holds, so there is nothing to list. The files " +
    "themselves may be perfectly fine \u2014 the record is a separate file, and it is the one that is gone. Do not " +
    "run a backup to fix this: type a file\u2019s path above exactly as it appears in the backup folder and " +
    "TuckVault will try to hand that file back.",
  locked:
    "This backup\u2019s record of what it holds is encrypted, and TuckVault is not holding the key for it in this " +
    "session \u2014 so it cannot list what is here. Nothing is wrong with the backup. Unlock this backup in its " +
    "settings and open this window again, or type a file\u2019s path above exactly as it appears in the backup " +
    "folder to try that one file.",
  damaged:
    "TuckVault found this backup\u2019s record of what it holds and could not read it, so there is nothing to " +
    "list. The files themselves may be perfectly fine. Type a file\u2019s path above exactly as it appears in the " +
    "backup folder and TuckVault will try to hand that file back.",
};

// "{requested}" did not exist at this point in time. Showing {dir}.
export function movedNote(requestedDir, dir) {
  return `"${requestedDir}" did not exist at this point in time. Showing ${dir || "the top of the backup"}.`;
}

export function restoredTitle(reply) {
  if (reply?.wasEncrypted) return "Decrypted and restored";
  if (reply?.wasCompressed) return "Decompressed and restored";
  return "Restored";
}

export function restoredAfterword(reply) {
  let text = reply?.wasEncrypted
    ? ". That came out of ciphertext on the drive, so this backup really does open. Open the file to be sure it is what you expect."
    : ". Open it to be sure it is what you expect.";
  // null means the record does not name the file, which is no disagreement.
  if (reply?.matchesRecordedSize === false) {
    text +=
      " TuckVault\u2019s record says this file should be a different length. The copy that came out is intact " +
      "\u2014 the record is what disagrees with it.";
  }
  return text;
}

// A header line wraps in a narrow window, but never between a number and its unit or noun
// ("9.9 / MB" on two lines reads as two figures).
const keptTogether = (text) => text.replace(/(\d) (?=\p{L})/gu, "$1\u00a0");

export function historyLine(momentCount, storeSize) {
  const moments = momentCount > 0 ? countText(momentCount, "point in time", "points in time") : "";
  if (!storeSize) return moments ? keptTogether(moments) : null;
  const kept = `${countText(countOf(storeSize.blobs), "kept copy", "kept copies")}, ${formatBytes(storeSize.bytes)}`;
  return keptTogether(moments ? `${moments} \u00b7 ${kept}` : kept);
}

export function coverLine(backupSize, reclaim) {
  const parts = [];
  if (backupSize) {
    parts.push(`Covers ${filesText(countOf(backupSize.files))}, ${formatBytes(backupSize.sourceBytes)} of your data`);
  }
  if (reclaim) parts.push(`${formatBytes(reclaim.bytes)} can be reclaimed from the old version folder`);
  return parts.length ? keptTogether(parts.join(" \u00b7 ")) : null;
}

// What the figure requests are allowed to put on screen; anything else draws nothing, never 0.
const FIGURES = {
  storeSize: (v) => (typeof v?.bytes === "number" ? v : null),
  backupSize: (v) => (v?.record === "present" && typeof v?.sourceBytes === "number" ? v : null),
  reclaim: (v) => (v?.available === true && countOf(v?.bytes) > 0 ? v : null),
};
const FIGURE_HANDLERS = { storeSize: "storeSize", backupSize: "backupSize", reclaim: "reclaimOffer" };

// Up to 500 rows, most of them below the fold: laid out only when scrolled near, at the height
// a row takes (the sheet gives it, by the window's width), so drawing a full listing costs what
// its visible part costs.
const ROW_STYLE = "content-visibility: auto";

// A folder row is a button that must look like the file rows around it, the separator above
// every row but the first included.
const folderRowStyle = (first) =>
  `${ROW_STYLE}; width: 100%; border: 0 solid var(--border-subtle); border-top-width: ${first ? 0 : 1}px; ` +
  "background: transparent; text-align: left";

const button = (cls, text, onClick, title) => el("button", { type: "button", class: cls, text, title, onClick });

export function renderSnapshots(container, job, handlers) {
  const s = {
    snapshots: undefined,
    snapshotsError: null,
    selectedId: null,
    dir: "",
    search: "",
    listing: null,
    listingError: null,
    loading: false,
    restore: null,
    ticket: 0,
    prune: null,
    storeSize: null,
    backupSize: null,
    reclaim: null,
  };
  let searchTimer = null;
  const root = el("div", { class: "snap" });
  const canRestoreFiles = Boolean(handlers.restoreFile && handlers.chooseWhereToSave);
  const canPrune = Boolean(handlers.planPrune && handlers.carryOutPrune && job.append_only);

  // ---- requests ----

  function fetchFigures() {
    for (const [field, name] of Object.entries(FIGURE_HANDLERS)) {
      if (!handlers[name]) continue;
      Promise.resolve()
        .then(() => handlers[name](job.id))
        .then((value) => {
          s[field] = FIGURES[field](value);
        })
        .catch(() => {})
        .finally(() => {
          if (root.isConnected) repaint();
        });
    }
  }

  async function load() {
    fetchFigures();
    let list;
    try {
      list = await handlers.listSnapshots(job.id);
    } catch (err) {
      s.snapshots = [];
      s.snapshotsError = failureText(err);
      s.selectedId = null;
      repaint();
      return;
    }
    s.snapshots = Array.isArray(list) ? list : [];
    s.snapshotsError = null;
    s.selectedId ??= s.snapshots[0]?.id ?? CURRENT;
    repaint();
    openDir("", "");
  }

  async function openDir(dir, contains) {
    const ticket = ++s.ticket;
    const moment = s.selectedId;
    s.dir = dir;
    s.loading = true;
    s.listingError = null;
    repaint();
    let listing = null;
    let failure = null;
    try {
      listing = await handlers.listEntries(job.id, moment, dir, contains ?? "");
    } catch (err) {
      failure = failureText(err);
    }
    // A moment change and a folder change can be in flight together, hence both tests.
    if (ticket !== s.ticket || moment !== s.selectedId) return;
    s.loading = false;
    if (failure !== null) {
      s.listingError = failure;
      s.listing = null;
    } else {
      s.listing = listing;
      // The core answers a folder that did not exist then with its deepest ancestor that did.
      s.dir = listing?.dir ?? dir;
    }
    repaint();
  }

  function pick(id) {
    if (id === s.selectedId) return;
    s.selectedId = id;
    s.restore = null;
    openDir(s.dir, s.search);
  }

  function goTo(dir) {
    clearTimeout(searchTimer);
    s.search = "";
    openDir(dir, "");
  }

  function typed(text) {
    s.search = text;
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => openDir(s.dir, s.search), SEARCH_DEBOUNCE_MS);
  }

  function retryRail() {
    s.snapshots = undefined;
    s.snapshotsError = null;
    repaint();
    load();
  }

  // ---- one file back ----

  // The result goes on screen only while it is about the moment shown; otherwise it is said
  // elsewhere, since a strip under another moment would be read as being about that one.
  function say(restore, elsewhere) {
    if (root.isConnected && s.selectedId === restore.moment) {
      s.restore = restore;
      repaint();
    } else if (elsewhere) handlers.reportElsewhere?.(elsewhere.message, elsewhere.kind);
  }

  async function restoreOne(row) {
    // Taken once: the rail stays clickable while the save dialog or an unlock prompt is open.
    const jobId = job.id;
    const moment = s.selectedId;
    if (moment === null || !canRestoreFiles) return;
    const path = row.path;
    let saveTo;
    try {
      saveTo = await handlers.chooseWhereToSave(suggestedName(path));
    } catch (err) {
      say({ moment, path, phase: "failed", text: failureText(err) }, null);
      return;
    }
    if (!saveTo) return;
    const working = { moment, path, phase: "working" };
    say(working, null);
    if (row.sealed && handlers.unlockIfNeeded && !(await handlers.unlockIfNeeded(jobId, true))) {
      if (s.restore === working) s.restore = null;
      repaint();
      return;
    }
    try {
      const reply = await handlers.restoreFile({ jobId, snapshotId: forTheWire(moment), path, saveTo });
      say(
        { moment, path, phase: "done", reply },
        { message: `Restored ${nameInText(path)} to ${nameInText(reply?.writtenTo)}`, kind: "success" },
      );
    } catch (err) {
      const text = failureText(err);
      say({ moment, path, phase: "failed", text }, { message: text, kind: "error" });
    }
  }

  function dismissRestore() {
    s.restore = null;
    repaint();
  }

  // ---- whole trees ----

  function handOver(onlyUnder) {
    const id = s.selectedId;
    if (id === CURRENT) {
      handlers.onRestoreTree({ snapshotId: null, takenAt: null, onlyUnder });
      return;
    }
    const at = s.snapshots?.findIndex((moment) => moment.id === id) ?? -1;
    if (at === -1) return;
    // The dialog names the moment as finely as the rail does, or two of one minute read alike.
    const precision = timePrecisions(s.snapshots.map((moment) => new Date(moment.takenAt)))[at];
    handlers.onRestoreTree({ snapshotId: id, takenAt: s.snapshots[at].takenAt ?? null, onlyUnder, precision });
  }

  // ---- prune ----

  function openPrune() {
    s.prune = { stage: "ask", keep: prefilledKeep(s.snapshots?.length ?? 0) };
    repaint();
  }

  function closePrune() {
    s.prune = null;
    repaint();
  }

  // A late answer is applied only to the strip that asked, still at the stage that asked.
  const stillAsking = (strip) => root.isConnected && s.prune === strip;

  async function askPlan() {
    const keep = keepToAsk(s.prune.keep);
    const strip = { stage: "planning", keep };
    s.prune = strip;
    repaint();
    try {
      const plan = await handlers.planPrune(job.id, keep);
      if (stillAsking(strip)) s.prune = { stage: "planned", keep, plan };
    } catch (err) {
      if (stillAsking(strip)) s.prune = { stage: "failed", keep, text: pruneFailureText(refusalText(err)) };
    }
    if (root.isConnected && s.prune !== strip) repaint();
  }

  async function carryOut() {
    const keep = s.prune.keep;
    const strip = { stage: "pruning", keep };
    s.prune = strip;
    repaint();
    let done;
    try {
      done = await handlers.carryOutPrune(job.id, keep);
    } catch (err) {
      if (!stillAsking(strip)) return;
      s.prune = { stage: "failed", keep, text: pruneFailureText(refusalText(err)) };
      repaint();
      return;
    }
    if (!stillAsking(strip)) return;
    s.prune = { stage: "done", keep, done };
    // A rail that still listed a removed moment would offer a restore of something gone.
    s.snapshots = undefined;
    s.selectedId = null;
    s.listing = null;
    repaint();
    load();
  }

  const TONE_CLASS = { good: "snap-done", warn: "snap-bad", info: "snap-prune" };

  function pruneStrip() {
    const p = s.prune;
    if (!p) return null;
    const title = (text) => el("div", { class: "set-label", text });
    const para = (text) => el("p", { text });
    const actions = (...buttons) => el("div", { class: "modal-actions" }, buttons);
    const close = (text) => button("btn-secondary", text, closePrune);
    if (p.stage === "ask") {
      const field = el("input", {
        type: "number",
        min: String(FEWEST_KEPT),
        value: String(p.keep),
        id: "snap-prune-keep",
        dataset: { role: "keep" },
      });
      field.addEventListener("input", () => {
        p.keep = field.value === "" ? NaN : Number(field.value);
      });
      return el("div", { class: "snap-prune", dataset: { role: "prune" } }, [
        title("Prune this add-only folder"),
        para(
          "This folder never removes anything on its own. Choose how many of the newest points in time to keep, " +
            "and TuckVault will say what taking the rest out would remove before it removes any of it.",
        ),
        el("label", { for: "snap-prune-keep", text: "Points in time to keep" }),
        field,
        actions(button("btn-primary", "See what this would remove", askPlan), close("Cancel")),
      ]);
    }
    if (p.stage === "planning" || p.stage === "pruning") {
      const text = p.stage === "planning" ? "Working out what this would remove\u2026" : "Removing\u2026";
      return el("div", { class: "snap-prune", dataset: { role: "prune" } }, [para(text)]);
    }
    if (p.stage === "planned") {
      const said = describePrunePlan(p.plan, p.keep);
      const buttons = said.canProceed
        ? [button("btn-danger", removeLabel(p.plan), carryOut), close("Cancel")]
        : [close("Close")];
      return el("div", { class: TONE_CLASS[said.tone] ?? "snap-prune", dataset: { role: "prune" } }, [
        title(said.title),
        para(said.text),
        actions(...buttons),
      ]);
    }
    if (p.stage === "done") {
      const said = describePruneDone(p.done);
      return el("div", { class: TONE_CLASS[said.tone] ?? "snap-prune", dataset: { role: "prune" } }, [
        para(said.text),
        actions(close("Close")),
      ]);
    }
    return el("div", { class: "snap-bad", dataset: { role: "prune" } }, [
      title("Nothing was removed"),
      para(p.text),
      actions(close("Close")),
    ]);
  }

  // ---- drawing ----

  // A header line wraps only between its phrases ("7 points in time · 7 kept copies, 1.2 MB"),
  // each phrase kept whole with the separator after it.
  const phrases = (line) =>
    line.split(/(?<= \u00b7) /u).map((phrase) => el("span", { class: "snap-phrase", text: phrase }));

  function header() {
    // Both lines are always drawn, an empty one holding its place too: a figure that one visit
    // has and the next has not (a drive busy with a run) would move the browser by a line.
    const history = historyLine(s.snapshots?.length ?? 0, s.storeSize) ?? "\u00a0";
    const cover = coverLine(s.backupSize, s.reclaim) ?? "\u00a0";
    const destination = job.destination_path?.trim() || "No backup folder";
    const buttons = [];
    if (handlers.onCheck) {
      buttons.push(
        button("dp-b", "Check by restoring", () => handlers.onCheck(),
          "Put a few files back somewhere temporary and say what came of it"),
      );
    }
    // Drawn before the points in time are in, not pressable until one is chosen: a button that
    // came later would push the browser down.
    if (handlers.onRestoreTree) {
      const restoreAll = button("dp-b", "Restore everything from this point", () => handOver(""),
        "Put back what this backup held at the moment shown");
      restoreAll.disabled = s.selectedId === null;
      buttons.push(restoreAll);
    }
    if (canPrune) {
      buttons.push(
        button("dp-b", "Prune\u2026", openPrune, "Remove the oldest points in time from this add-only folder"),
      );
    }
    buttons.push(button("snap-back", "Back", () => handlers.onClose()));
    return el("div", { class: "snap-head" }, [
      el("div", {}, [
        el("h2", { class: "snap-title" }, nameElement(job.name || "Untitled job")),
        el("div", { class: "snap-sub" }, nameElement(destination)),
        el("div", { class: "snap-sub", dataset: { role: "history" } }, phrases(history)),
        el("div", { class: "snap-sub", dataset: { role: "cover" } }, phrases(cover)),
      ]),
      ...buttons,
    ]);
  }

  function railRow(id, label, sealed) {
    const on = s.selectedId === id;
    return el(
      "button",
      { type: "button", class: on ? "snap-pt is-on" : "snap-pt", dataset: { id }, onClick: () => pick(id) },
      [el("span", { text: label }), sealed && el("span", { class: "snap-tag", text: "Encrypted" })],
    );
  }

  function rail() {
    const host = el("div", { class: "snap-rail", dataset: { role: "rail" } });
    if (s.snapshots === undefined) {
      host.append(el("div", { class: "snap-day", text: "Looking\u2026" }));
      return host;
    }
    if (s.snapshotsError !== null) {
      host.append(
        el("div", { class: "snap-bad", text: s.snapshotsError }),
        button("btn-secondary", "Try again", retryRail),
      );
      return host;
    }
    host.append(railRow(CURRENT, "Current contents", false));
    if (s.snapshots.length === 0) {
      host.append(
        el("p", {
          class: "set-hint",
          text:
            "No points in time yet. One is recorded each time a backup finishes without problems, with " +
            '"Keep a history" switched on.',
        }),
      );
      return host;
    }
    let day = null;
    const dates = s.snapshots.map((moment) => new Date(moment.takenAt));
    const times = timeLabels(dates);
    s.snapshots.forEach((moment, i) => {
      const when = dates[i];
      const thisDay = isValidDate(when) ? when.toDateString() : "";
      if (thisDay !== day) {
        day = thisDay;
        host.append(el("div", { class: "snap-day", text: dayLabel(when) }));
      }
      host.append(railRow(moment.id, times[i], moment.sealed === true));
    });
    return host;
  }

  function crumbs() {
    // A search looks through every folder of the point in time, so the bar names no folder and
    // offers no folder's restore while one is set.
    if (s.search) {
      return el("div", { class: "snap-crumbs", dataset: { role: "crumbs" } }, [
        el("span", { dataset: { role: "scope" }, text: "Searching every folder" }),
      ]);
    }
    const bar = el("div", { class: "snap-crumbs", dataset: { role: "crumbs" } }, [
      button("", "Top", () => goTo("")),
    ]);
    const parts = s.dir ? s.dir.split("/") : [];
    parts.forEach((part, i) => {
      const path = parts.slice(0, i + 1).join("/");
      bar.append(el("span", { text: "/" }), el("button", { type: "button", dataset: { path }, onClick: () => goTo(path) }, nameElement(part)));
    });
    // At the top the header's button is the same action.
    if (s.dir && handlers.onRestoreTree && s.selectedId !== null) {
      bar.append(
        button("dp-b", "Restore this folder", () => handOver(s.dir), "Put back what this folder held at the moment shown"),
      );
    }
    return bar;
  }

  function restoreStrip() {
    const r = s.restore;
    if (!r || r.moment !== s.selectedId) return null;
    const dismiss = button("btn-secondary", "Dismiss", dismissRestore);
    if (r.phase === "working") {
      return el("div", { class: "snap-restore", dataset: { role: "restore" } }, ["Restoring ", nameElement(r.path), "\u2026"]);
    }
    if (r.phase === "failed") {
      return el("div", { class: "snap-bad", dataset: { role: "restore" } }, [el("p", { text: r.text }), dismiss]);
    }
    return el("div", { class: "snap-done", dataset: { role: "restore" } }, [
      el("div", { class: "set-label", text: restoredTitle(r.reply) }),
      el("p", {}, [
        `${formatBytes(r.reply?.bytes ?? 0)} written to `,
        nameElement(String(r.reply?.writtenTo ?? ""), { style: "font-family: var(--font-data)" }),
        restoredAfterword(r.reply),
      ]),
      dismiss,
    ]);
  }

  // A search finds files all over the tree: each is named by its whole path, which gives way in
  // its folders, so the file's own name stays in view and rows that share their folders differ.
  function rowName(row) {
    if (!s.search) return nameElement(row.name, { class: "snap-name" }, "span");
    const cut = row.path.lastIndexOf("/") + 1;
    return el("span", { class: "snap-name snap-found", title: row.path }, [
      cut > 0 ? nameElement(row.path.slice(0, cut), { class: "snap-found-dir" }, "span") : null,
      nameElement(row.path.slice(cut), { class: "snap-found-base" }, "span"),
    ]);
  }

  function restoreButton(row) {
    const restore = button("dp-b", "Restore", () => restoreOne(row), "Save a copy of this file as it was at this point in time");
    restore.dataset.role = "restore-file";
    return restore;
  }

  function fileRow(row) {
    return el("div", { class: "snap-row", style: ROW_STYLE, dataset: { path: row.path } }, [
      rowName(row),
      row.sealed && el("span", { class: "snap-tag", text: "Encrypted" }),
      el("span", { class: "snap-size", text: sizeLabel(row.bytes) }),
      el("span", { class: "snap-time", text: whenLabel(row.mtime) }),
      canRestoreFiles && restoreButton(row),
    ]);
  }

  function folderRow(row, first) {
    return el("button", { type: "button", class: "snap-row", style: folderRowStyle(first), dataset: { path: row.path, dir: "1" }, onClick: () => goTo(row.path) }, [
      rowName(row),
      el("span", { class: "snap-size", text: "Folder" }),
    ]);
  }

  function lostRecord(record) {
    const parts = [el("div", { class: "snap-lost", text: LOST_RECORD_NOTES[record] })];
    const typedPath = s.search.trim();
    if (typedPath && canRestoreFiles) {
      // Nothing is known about a typed name, so it counts as sealed: an unlock offer that was
      // not needed costs less than a refusal the user cannot act on.
      parts.push(button("btn-primary", `Restore \u201c${nameInText(typedPath)}\u201d`, () => restoreOne({ path: typedPath, sealed: true })));
    }
    return parts;
  }

  function listingPane() {
    const pane = el("div", { dataset: { role: "listing" } });
    const listing = s.listing;
    if (s.listingError !== null) pane.append(el("div", { class: "snap-bad", text: s.listingError }));
    else if (s.loading || !listing) pane.append(el("p", { class: "set-hint", text: "Looking\u2026" }));
    else if (LOST_RECORD_NOTES[listing.record]) pane.append(...lostRecord(listing.record));
    else {
      if (listing.requestedDir && listing.requestedDir !== listing.dir) {
        pane.append(el("div", { class: "snap-moved", text: movedNote(listing.requestedDir, listing.dir) }));
      }
      const rows = Array.isArray(listing.rows) ? listing.rows : [];
      if (rows.length === 0) {
        pane.append(el("p", { class: "set-hint", text: s.search ? "Nothing here matches that." : "This folder was empty." }));
      } else {
        pane.append(el("div", { class: "snap-list" }, rows.map((row, i) => (row.isDir ? folderRow(row, i === 0) : fileRow(row)))));
      }
      if (listing.truncated === true) {
        pane.append(
          el("p", {
            class: "set-hint",
            dataset: { role: "capped" },
            text: `Showing ${rows.length} of ${countOf(listing.matched)}. Narrow the search to see the rest.`,
          }),
        );
      }
      const total = countOf(listing.totalFiles);
      pane.append(
        el("p", { class: "set-hint", dataset: { role: "total" }, text: `${countText(total, "file", "files")} in this point in time` }),
      );
    }
    return pane;
  }

  function main() {
    const search = el("input", {
      type: "search",
      class: "snap-search",
      placeholder: "Search this point in time",
      value: s.search,
      dataset: { role: "search" },
    });
    search.addEventListener("input", () => typed(search.value));
    // The search box, the folder bar and what a restore says stay in view; only the listing
    // scrolls, so a long folder never takes the way out of it out of sight.
    return el("div", { class: "snap-main" }, [
      search,
      crumbs(),
      restoreStrip(),
      el("div", { class: "snap-scroll", dataset: { role: "scroll" } }, [listingPane()]),
    ]);
  }

  // The search box (or the prune count) can hold the caret while a listing lands; a repaint
  // rebuilds everything, so it puts the caret back where it was.
  function focusedField() {
    const active = document.activeElement;
    if (!active || !root.contains(active) || !active.dataset?.role) return null;
    let range = null;
    try {
      if (active.selectionStart !== null) range = [active.selectionStart, active.selectionEnd, active.selectionDirection];
    } catch {
      range = null;
    }
    return { role: active.dataset.role, range, path: active.closest("[data-path]")?.dataset.path ?? null };
  }

  // A file's Restore button keeps the focus on that file: the strip a restore puts above the
  // list moves the rows down, and Enter on the button now under the focus would restore another.
  function refocus(noted) {
    if (!noted) return;
    const within = noted.path === null ? root : [...root.querySelectorAll("[data-path]")].find((node) => node.dataset.path === noted.path);
    const field = within?.querySelector(`[data-role="${noted.role}"]`);
    if (!field) return;
    field.focus();
    try {
      if (noted.range) field.setSelectionRange(...noted.range);
    } catch {
      // Number fields cannot report or take a range; focus alone is what is left.
    }
  }

  // Where the rail and the listing were scrolled to, for the repaint to put back; a listing that
  // another one replaced starts at its top.
  const SCROLLERS = ['[data-role="rail"]', '[data-role="scroll"]'];
  let drawnListing = null;
  const scrolled = () =>
    SCROLLERS.map((selector, i) => (i === 1 && s.listing !== drawnListing ? 0 : root.querySelector(selector)?.scrollTop ?? 0));

  function repaint() {
    const noted = focusedField();
    const places = scrolled();
    drawnListing = s.listing;
    clear(root);
    root.append(...[header(), pruneStrip(), el("div", { class: "snap-body" }, [rail(), main()])].filter(Boolean));
    SCROLLERS.forEach((selector, i) => {
      const node = root.querySelector(selector);
      if (node) node.scrollTop = places[i];
    });
    refocus(noted);
  }

  container.append(root);
  repaint();
  load();
  return root;
}
