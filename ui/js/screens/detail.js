// The job detail screen: the plate, the five figures, the actions, the progress of a running
// backup, the version stack and the last checks. It keeps no state between draws.

import { agoElement } from "../agotext.js";
import { clear, el } from "../dom.js";
import { nameElement } from "../names.js";
import { jobToModel, retentionTotal } from "../jobmodel.js";
import {
  checkTime,
  checksHeading,
  DASH,
  durationText,
  figures,
  heldLine,
  layerNotBackedUp,
  layerOutcome,
  layerReason,
  routeSource,
  summarise,
  triggerLabel,
} from "../jobsummary.js";
import { bandOf } from "../runband.js";
import { describeTestRestore } from "../testrestore.js";
import { describeVerification } from "../verifyresult.js";

const MAX_LAYERS = 8;
const MAX_CHECKS = 4;

function plate(job, summary, size, now) {
  const route = el("div", { class: "dp-route" }, [
    nameElement(routeSource(job), {}, "span"),
    el("span", { text: "\u2192" }),
    nameElement(summary.destinationLabel, {}, "span"),
    summary.isConfigured ? null : el("span", { class: "dp-pill warn", text: "Not set" }),
  ]);
  const held = heldLine(size);
  const status = summary.lastRunState
    ? [summary.statusLine, " \u00b7 ", agoElement("span", {}, summary.lastRunAt, now)]
    : summary.statusLine;
  const statusClass = summary.lastRunState ? `dp-status is-${summary.lastRunState}` : "dp-status";
  return el("div", { class: "dp-plate" }, [
    el("h2", { class: "dp-title" }, nameElement(job.name ?? "")),
    route,
    held ? el("div", { class: "dp-held", text: held }) : null,
    el("div", { class: statusClass }, status),
  ]);
}

function figureStrip(summary, size, now) {
  const cells = figures(summary, size, now).map((f) =>
    el("div", { class: "dp-kpi" }, [
      el("div", { class: "dp-kpi-l", text: f.label }),
      f.time
        ? agoElement("div", { class: "dp-kpi-v", dataset: { kpi: f.kpi } }, f.time, now)
        : el("div", { class: "dp-kpi-v", dataset: { kpi: f.kpi }, text: f.value }),
    ]),
  );
  return el("div", { class: "dp-kpis" }, cells);
}

function actionButton(cls, action, text, onClick, disabled = false, tips = null) {
  const title = tips ? (disabled ? tips[1] : tips[0]) : null;
  return el("button", { type: "button", class: cls, dataset: { action }, text, disabled, title, onClick });
}

function actions(job, summary, handlers, firstRun) {
  // During the first run there is nothing yet to restore, look through or check.
  const noBackup = !summary.isConfigured || firstRun;
  const call = (name, ...args) => () => handlers[name]?.(...args);
  const runOrCancel = handlers.isRunning
    ? actionButton("dp-b-cancel", "cancel", "Cancel", call("onCancel", job.id))
    : actionButton("dp-b-run", "run", "Back up now", call("onRun", job.id));
  const row = el("div", { class: "dp-acts" }, [
    runOrCancel,
    actionButton("dp-b", "restore", "Restore files", call("onRestore", job.id), noBackup, [
      "Restore from this backup",
      "There is no backup to restore from yet",
    ]),
    actionButton("dp-b", "snapshots", "Browse history", call("onBrowseSnapshots", job.id), noBackup, [
      "See what this backup held at a point in time",
      "There is no backup to look through yet",
    ]),
    actionButton("dp-b", "verify", "Check integrity", call("onVerify", job.id), noBackup, [
      "Verify every copied file",
      "There is no backup to check yet",
    ]),
    actionButton("dp-b", "edit", "Edit", call("onEdit", job.id)),
    // The delete dialog asks for confirmation itself; no second question is added here.
    actionButton("dp-b-quiet", "delete", "Delete", call("onDelete", job.id, job.name)),
  ]);
  // Work on the whole job is under way (its deletion): nothing else may start on it meanwhile.
  if (handlers.underWay) for (const button of row.querySelectorAll("button")) button.disabled = true;
  return row;
}

// The bar and its words always come from the same view, so they cannot disagree.
function showView(bar, label, file, view) {
  const known = view.percent !== null && view.percent !== undefined;
  bar.classList.toggle("indeterminate", !known);
  bar.style.width = known ? `${view.percent}%` : "100%";
  label.textContent = view.label;
  if (file) file.replaceChildren(nameElement(view.detail));
}

// A screen drawn in the middle of a run shows where the run has got to, not "Starting…".
function progressBlock(view) {
  const bar = el("div", { class: "dp-bar-fill", dataset: { role: "bar" } });
  const label = el("div", { class: "dp-progress-l", dataset: { role: "progress-label" }, text: "Starting\u2026" });
  const file = el("div", { class: "dp-progress-f", dataset: { role: "progress-file" } });
  if (view) showView(bar, label, file, view);
  return el("div", { class: "dp-progress" }, [el("div", { class: "dp-bar" }, [bar]), label, file]);
}

function sectionHeading(title, right) {
  return el("div", { class: "dp-sect" }, [el("span", { text: title }), el("span", { class: "dp-sect-r", text: right })]);
}

function nothingYet(title, hint) {
  return el("div", { class: "dp-none" }, [el("div", { text: title }), el("div", { text: hint })]);
}

// The retention sum is a ceiling, not a count: the tiers overlap. It is the same number the job
// settings show beside their Versions section. An add-only folder removes nothing, so the
// history settings do not apply to it.
function stackHeading(job) {
  if (job.append_only === true) return "add-only: keeps everything";
  if (job.versioning?.enabled !== true) return "versioning off";
  return `keeping up to ${retentionTotal(jobToModel(job))} snapshots`;
}

function layer(record, index, now) {
  const outcome = layerOutcome(record);
  const why = layerReason(record);
  const missed = layerNotBackedUp(record);
  const cls = ["dp-layer", index === 0 ? "top" : null, outcome.mark].filter(Boolean).join(" ");
  return el("div", { class: cls, dataset: { layer: String(index) } }, [
    agoElement("span", {}, record.startedAt, now),
    el("span", { text: outcome.text }),
    el("span", { text: triggerLabel(record.backupType) }),
    el("span", { text: durationText(record) }),
    why ? el("div", { class: "dp-layer-why", text: why }) : null,
    missed ? el("div", { class: "dp-layer-why", dataset: { role: "not-backed-up" }, text: missed }) : null,
  ]);
}

// A job's first run is under way until its record lands: the screen says so rather than ask
// for the press that started it.
const FIRST_RUN = "First backup under way";

function versionStack(job, records, now, running) {
  let body;
  if (records.length > 0) body = records.slice(0, MAX_LAYERS).map((record, i) => layer(record, i, now));
  else if (running) body = nothingYet(FIRST_RUN, "Its copy shows here as the first version when it finishes.");
  else body = nothingYet("Never backed up", "Press Back up now to make the first copy.");
  return el("div", { class: "dp-stack-wrap" }, [sectionHeading("Version stack", stackHeading(job)), body]);
}

function checkWords(record) {
  if (record?.kind === "restore") return { kind: "restore", words: describeTestRestore(record.restore) };
  return { kind: "checksums", words: describeVerification(record?.checksums) };
}

const CHECK_KIND_LINE = {
  restore: "Put a few files back and compared them",
  checksums: "Re-read every recorded checksum",
};

function check(record, now) {
  const { kind, words } = checkWords(record);
  const cls = record?.foundAProblem === true ? "dp-check bad" : "dp-check";
  return el("div", { class: cls, dataset: { check: record?.id ?? "", kind } }, [
    el("div", {}, [
      el("span", { class: "dp-check-t", text: words.title }),
      checkTime(record?.startedAt, now) === DASH
        ? el("span", { text: DASH })
        : agoElement("span", {}, record.startedAt, now),
    ]),
    el("div", { class: "dp-check-d", text: words.message }),
    el("div", { class: "dp-check-k", text: CHECK_KIND_LINE[kind] }),
  ]);
}

// Never checked and checked-and-clean are different states: the empty block never says the
// backup is fine. A run that reads back what it copied has checked those copies, not the
// backup: the block says which check has not been made, so the two never contradict.
const CHECK_HINT =
  "Check integrity re-reads every recorded checksum. Browse history has a stronger one that puts a few files back and compares them.";

function checksBlock(job, checks, now) {
  const readsBack = job.verify_after_backup === true;
  const body =
    checks.length === 0
      ? nothingYet(
          readsBack ? "No check of the whole backup yet" : "This backup has never been checked",
          readsBack ? `Each run reads back only the files it copied. ${CHECK_HINT}` : CHECK_HINT,
        )
      : checks.slice(0, MAX_CHECKS).map((record) => check(record, now));
  return el("div", { class: "dp-stack-wrap dp-checks" }, [sectionHeading("Checks", checksHeading(checks, readsBack)), body]);
}

export function renderJobDetail(container, job, records, now, handlers, checks, size) {
  clear(container);
  const history = Array.isArray(records) ? records : [];
  const checkList = Array.isArray(checks) ? checks : [];
  const running = handlers?.isRunning === true;
  const firstRun = running && history.length === 0;
  const summed = summarise(job, history, bandOf(history, now));
  const summary = firstRun ? { ...summed, statusLine: FIRST_RUN } : summed;
  const sizeReply = size ?? null;
  const parts = [
    plate(job, summary, sizeReply, now),
    figureStrip(summary, sizeReply, now),
    actions(job, summary, handlers ?? {}, firstRun),
    handlers?.underWay ? progressBlock({ percent: null, label: handlers.underWay, detail: "" }) : null,
    running && !handlers.underWay ? progressBlock(handlers.progress) : null,
    versionStack(job, history, now, running),
    checksBlock(job, checkList, now),
  ];
  // Whose screen this is, for whoever brings a job into view.
  container.dataset.job = job.id ?? "";
  container.append(...parts.filter(Boolean));
}

// Updates the progress block in place; false tells the caller the screen shows none yet and
// must be redrawn once. Redrawing on every event would rebuild the screen several times a second.
export function renderProgress(container, view) {
  const bar = container.querySelector('[data-role="bar"]');
  const label = container.querySelector('[data-role="progress-label"]');
  if (!bar || !label) return false;
  showView(bar, label, container.querySelector('[data-role="progress-file"]'), view);
  return true;
}
