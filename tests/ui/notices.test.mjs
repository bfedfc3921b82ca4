import { test } from "node:test";
import assert from "node:assert/strict";

import { createNotices, runNotice } from "../../ui/js/flows/notices.js";
import { createRunTracking } from "../../ui/js/runtracking.js";

// The page offers no web notifications here: only the toasts are looked at.
globalThis.window ??= {};

const JOBS = { a: "Photos", b: "Letters" };

// The core's notices as it sends them (title, message, type, sign).
const notice = (jobId, title, message, notificationType, icon) => ({ jobId, jobName: JOBS[jobId], title, message, notificationType, icon });
const started = (id) => notice(id, `Backup: ${JOBS[id]}`, "Starting backup...", "info", "\u25B6");
const scheduled = (id) => notice(id, `Scheduled Backup: ${JOBS[id]}`, "Starting backup...", "info", "\u23F0");
const finished = (id) => notice(id, JOBS[id], "3 files backed up, 0 unchanged (0s)", "success", "\u2713");
const withErrors = (id) => notice(id, JOBS[id], "Completed with 2 errors", "warning", "\u26A0\uFE0F");
const stopped = (id) => notice(id, `Cancelled: ${JOBS[id]}`, "Backup was cancelled", "info", "\u23F9");
const unplug = (id) => notice(id, JOBS[id], "The drive can be unplugged.", "success", "\u23CF");
const overdue = (id) => notice(id, JOBS[id], "No complete backup for 9 days.", "warning", "\u26A0");
const refused = (id) => notice(id, JOBS[id], "The backup folder is gone.", "error", "\u{1F6D1}");

// The run tracker and the notices as the controller wires them; every toast is recorded.
function wired(replies = {}) {
  const toasts = [];
  const statuses = [];
  const runs = createRunTracking({
    invoke: async (cmd, args) => (typeof replies[cmd] === "function" ? replies[cmd](args) : replies[cmd] ?? null),
    jobName: (id) => JOBS[id] ?? null,
    hasJobs: () => true,
    showJob: () => {},
    repaintRun: () => {},
    showProgress: () => {},
    showCancelling: () => {},
    setStatus: (text) => statuses.push(text),
    showStatus: (text) => statuses.push(text),
    showToast: (title, message) => toasts.push([title, message]),
    loadJobs: async () => {},
    loadChecksFor: async () => {},
    updateBackupAllButton: () => {},
    now: () => 0,
    sleep: async () => {},
    log: () => {},
  });
  const notices = createNotices({
    showStatus: (text) => statuses.push(text),
    showToast: (title, message) => toasts.push([title, message]),
    saysRunOf: runs.saysRunOf,
  });
  return { runs, notices, toasts, statuses };
}

test("a run's own notices are told apart from the others", () => {
  const cases = [
    [started("a"), "start"],
    [scheduled("a"), "start"],
    [finished("a"), "end"],
    [withErrors("a"), "end"],
    [stopped("a"), "end"],
    [unplug("a"), null],
    [overdue("a"), null],
    [refused("a"), null],
    [{ ...finished("a"), icon: "\u2713\uFE0F" }, "end"],
  ];
  for (const [payload, kind] of cases) assert.equal(runNotice(payload), kind, payload.message);
});

test("a run started here is said on the status line and in the pane, never again in a toast", async () => {
  for (const end of [finished, withErrors, stopped]) {
    let w;
    w = wired({
      start_backup: () => {
        // The order the core sends them in: the start notice, the run's events, its end notice.
        w.notices.onNotification(started("a"));
        w.runs.adoptBackendRun({ jobId: "a", backupType: "manual" });
        if (end === stopped) w.runs.onCancelled("a");
        else w.runs.onComplete({ jobId: "a", status: "success", filesCopied: 3 });
        w.notices.onNotification(end("a"));
      },
    });
    await w.runs.runBackup("a");
    assert.deepEqual(w.toasts, [], end("a").message);
    assert.ok(!w.statuses.some((line) => line.includes("Starting backup")), w.statuses.join(" | "));
  }
});

test("an adopted run ends in one toast, and a run of another job meanwhile in its own", () => {
  const w = wired();
  w.notices.onNotification(scheduled("a"));
  w.runs.adoptBackendRun({ jobId: "a", backupType: "scheduled" });
  // A queued run of another job starts and ends while the first is followed.
  w.notices.onNotification(started("b"));
  w.runs.adoptBackendRun({ jobId: "b", backupType: "auto" });
  w.runs.onComplete({ jobId: "b", status: "success", filesCopied: 3 });
  w.notices.onNotification(finished("b"));
  w.runs.onComplete({ jobId: "a", status: "success", filesCopied: 3 });
  w.notices.onNotification(finished("a"));
  assert.deepEqual(w.toasts, [
    ["Letters", "3 files backed up, 0 unchanged (0s)"],
    ["Backup complete", "Backup completed: 3 copied"],
  ]);
});

test("what a notice says beyond the run's own start and end is always a toast", () => {
  const w = wired();
  w.runs.adoptBackendRun({ jobId: "a", backupType: "scheduled" });
  w.notices.onNotification(refused("a"));
  w.runs.onComplete({ jobId: "a", status: "success", filesCopied: 3 });
  w.notices.onNotification(finished("a"));
  w.notices.onNotification(unplug("a"));
  w.notices.onNotification(overdue("a"));
  // Once the window follows another run, a later run of this job is not said here: its end is
  // the notice's to tell.
  w.runs.claimRunState("b");
  w.notices.onNotification(finished("a"));
  assert.deepEqual(
    w.toasts.map(([, message]) => message),
    [
      "The backup folder is gone.",
      "Backup completed: 3 copied",
      "The drive can be unplugged.",
      "No complete backup for 9 days.",
      "3 files backed up, 0 unchanged (0s)",
    ],
  );
});

test("what a flagged run found is told again at its end, once, and no other notice is", () => {
  const { runs, notices, toasts } = wired();
  const flagged = notice("a", "Suspicious activity before backing up Photos",
    "MEDIUM risk \u2014 Found 6 files with known ransomware extensions. The backup went ahead; earlier versions are kept if versioning is on.",
    "warning", "\u26A0");
  runs.adoptBackendRun({ jobId: "a", backupType: "manual" });
  notices.onNotification(flagged);
  notices.onNotification(overdue("b"));
  runs.onComplete({ jobId: "a", status: "success", filesCopied: 6, filesSkipped: 0 });
  notices.afterRun("a");
  notices.afterRun("b");
  notices.afterRun("a");
  const told = toasts.filter(([title]) => title === flagged.title);
  assert.equal(told.length, 2, JSON.stringify(toasts));
  // The run's own end came between them: the finding is the last word.
  assert.deepEqual(toasts.at(-1), [flagged.title, flagged.message]);
  assert.equal(toasts.filter(([, message]) => message === overdue("b").message).length, 1);
});
