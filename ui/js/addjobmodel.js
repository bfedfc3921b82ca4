// The add-job wizard's answers, its step checks and the two payloads that create a job:
// `create_job` takes only a name and the folders, and a follow-up `update_job` applies the rest.

import { isClockTime, jobToModel, normalisePath, retentionTotal } from "./jobmodel.js";
import { isBlank, isWholeIn, toInt } from "./wholenumber.js";

export const STEPS = ["What to protect", "Where it goes", "When it runs"];

export const RUN_MODES = [
  {
    mode: "watch",
    title: "Whenever files change",
    text: "TuckVault watches the folder and backs up shortly after you stop editing.",
    tag: "Recommended",
  },
  {
    mode: "schedule",
    title: "On a schedule",
    text: "Runs at a fixed time. Best for large folders you would rather not copy during the day.",
    tag: "Daily, weekly or monthly",
  },
  { mode: "manual", title: "Only when I ask", text: "Nothing happens until you press Back up now.", tag: "Manual" },
];

// What every job made here gets; the last step states these, so they are a promise.
export const DEFAULTS = Object.freeze({
  versioning: Object.freeze({
    enabled: true,
    max_versions: 5,
    keep_last: 10,
    keep_daily: 7,
    keep_weekly: 4,
    keep_monthly: 6,
  }),
  // The backend's default is 30; 5 suits the watching this wizard recommends.
  syncDelaySecs: 5,
  scheduleTime: "02:00",
  verifyAfterBackup: true,
  compression: false,
  encryption: false,
  // The patterns `create_job` gives a new job, in the backend's order; the wizard leaves them as
  // they are and only names them.
  exclusionPatterns: Object.freeze([
    "*.tmp", "*.log", "node_modules", "**/.git", "target", ".next", ".turbo", "dist", ".venv", "venv",
    "__pycache__", "*.pyc", ".pytest_cache", ".mypy_cache", ".ruff_cache",
  ]),
});

export function newDraft() {
  return {
    sourcePath: "",
    destinationPath: "",
    name: "",
    runMode: "watch",
    syncDelaySecs: DEFAULTS.syncDelaySecs,
    scheduleType: "daily",
    scheduleTime: DEFAULTS.scheduleTime,
    scheduleDays: [],
    dayOfMonth: 1,
    // Decided for a folder before anything is written into it: the wizard is where an add-only
    // backup is made, since its first run writes the folder.
    appendOnly: false,
  };
}

// The folder's last path segment, with trailing separators of either kind ignored.
export function nameFromPath(path) {
  const trimmed = String(path ?? "").replace(/[/\\]+$/, "");
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
}

// The chips and note under the run-mode cards, read from the defaults they describe.
// The history is counted as the job's own screens count it, so the wizard's "up to" is the number
// the job shows once made.
// An add-only backup keeps everything, so it promises no count, and it is the one choice made
// here that cannot be undone.
export function everythingElse(draft = null) {
  const v = DEFAULTS.versioning;
  const upTo = retentionTotal(jobToModel({ versioning: v }));
  const addOnly = draft?.appendOnly === true;
  return {
    chips: [
      addOnly
        ? "Keeps every version of every file, and never removes one"
        : `Keeps up to ${upTo} snapshots: the last ${v.keep_last} runs, then ${v.keep_daily} daily, ${v.keep_weekly} weekly and ${v.keep_monthly} monthly`,
      `Skips ${DEFAULTS.exclusionPatterns.join(", ")}`,
      DEFAULTS.verifyAfterBackup && "Checks the copy afterwards",
      !DEFAULTS.compression && "No compression",
    ].filter(Boolean),
    note: addOnly
      ? "Change any of it later in the job’s settings, except “Never remove anything”: once the first backup has written the folder, it stays add-only."
      : "Change any of it later in the job’s settings. Nothing here is permanent.",
  };
}

const PASS = { ok: true, message: "" };

function fail(message) {
  return { ok: false, message };
}

function whatToProtect(draft) {
  if (isBlank(draft.sourcePath)) return fail("Choose the folder you want backed up.");
  if (isBlank(draft.name)) return fail("Give this backup job a name.");
  return PASS;
}

// A blank backup folder passes: the job just has nowhere to copy to yet.
function whereItGoes(draft) {
  const same = !isBlank(draft.destinationPath) &&
    normalisePath(draft.destinationPath) === normalisePath(draft.sourcePath);
  return same
    ? fail("The backup cannot go into the same folder it is copying from. Choose a different destination.")
    : PASS;
}

function whenItRuns(draft) {
  if (draft.runMode === "watch") {
    return isWholeIn(draft.syncDelaySecs, 1, 3600) ? PASS : fail("Wait for quiet must be between 1 and 3600 seconds.");
  }
  if (draft.runMode !== "schedule") return PASS;
  // Untrimmed on purpose: the box holds exactly what is sent.
  if (!isClockTime(draft.scheduleTime)) return fail("Enter a time as HH:MM, for example 02:00.");
  if (draft.scheduleType === "weekly" && (draft.scheduleDays ?? []).length === 0) {
    return fail("Pick at least one day, or it will never run.");
  }
  if (draft.scheduleType === "monthly" && !isWholeIn(draft.dayOfMonth, 1, 31)) {
    return fail("Pick a day of the month between 1 and 31 — months shorter than that will just skip it.");
  }
  return PASS;
}

const CHECKS = [whatToProtect, whereItGoes, whenItRuns];

export function stepValid(draft, step) {
  return CHECKS[step] ? CHECKS[step](draft) : PASS;
}

export function createPayload(draft) {
  return {
    name: String(draft.name ?? "").trim(),
    sourcePath: String(draft.sourcePath ?? "").trim(),
    destinationPath: isBlank(draft.destinationPath) ? null : String(draft.destinationPath).trim(),
  };
}

function scheduleOf(draft) {
  const scheduled = draft.runMode === "schedule";
  const type = scheduled ? draft.scheduleType : "daily";
  return {
    enabled: scheduled,
    scheduleType: type,
    time: scheduled ? draft.scheduleTime : DEFAULTS.scheduleTime,
    days: scheduled && type === "weekly" ? [...(draft.scheduleDays ?? [])] : [],
    dayOfMonth: scheduled && type === "monthly" ? toInt(draft.dayOfMonth, 1) : null,
  };
}

// The created job with what the wizard asked about; every other key, the exclusion patterns
// included, stays as `create_job` made it.
export function settingsPayload(job, draft) {
  const watching = draft.runMode === "watch";
  return {
    ...job,
    versioning: { ...job.versioning, ...DEFAULTS.versioning },
    auto_sync: watching,
    sync_delay_secs: watching ? Number(draft.syncDelaySecs) : DEFAULTS.syncDelaySecs,
    schedule: scheduleOf(draft),
    verify_after_backup: DEFAULTS.verifyAfterBackup,
    compression: DEFAULTS.compression,
    encryption_enabled: DEFAULTS.encryption,
    cloud_destinations: [...(job.cloud_destinations ?? [])],
    ...(draft.appendOnly === true ? { append_only: true } : {}),
  };
}
