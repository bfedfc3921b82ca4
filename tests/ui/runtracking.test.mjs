import { test } from "node:test";
import assert from "node:assert/strict";

import { createRunTracking, finishedRunLine, MIN_DISPLAY_MS } from "../../ui/js/runtracking.js";

const JOBS = { a: "Photos", b: "Documents" };

// A window around the tracker: every effect is recorded in order, commands answer from `replies`
// (a function of the arguments, so a reply can first send the run's events), and time moves only
// when the tracker sleeps.
function harness(replies = {}) {
  const log = [];
  const calls = [];
  let clock = 0;
  let onSleep = null;
  const deps = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const reply = replies[cmd];
      if (reply === undefined) return null;
      return typeof reply === "function" ? reply(args) : reply;
    },
    jobName: (id) => JOBS[id] ?? null,
    hasJobs: () => true,
    showJob: (id) => log.push(["showJob", id]),
    repaintRun: (id) => log.push(["repaintRun", id]),
    showProgress: (view, id) => log.push(["progress", id, view.percent]),
    showCancelling: () => log.push(["cancelling"]),
    setStatus: (text) => log.push(["status", text]),
    showStatus: (text, type = "info") => log.push(["showStatus", text, type]),
    showToast: (title, message, type = "info") => log.push(["toast", title, message, type]),
    loadJobs: async () => log.push(["loadJobs"]),
    loadChecksFor: async (id) => log.push(["loadChecks", id]),
    runEnded: (id) => log.push(["ended", id]),
    updateBackupAllButton: () => log.push(["button", runs.state.isBackupRunning]),
    now: () => clock,
    sleep: async (ms) => {
      log.push(["sleep", ms]);
      clock += ms;
      if (onSleep) await onSleep();
    },
    log: () => {},
  };
  const runs = createRunTracking(deps);
  return {
    runs,
    deps,
    log,
    calls,
    advance: (ms) => (clock += ms),
    whileSleeping: (fn) => (onSleep = fn),
    said: (kind) => log.filter((entry) => entry[0] === kind),
  };
}

function assertIdle(state) {
  assert.equal(state.isBackupRunning, false);
  assert.equal(state.currentBackupJobId, null);
  assert.equal(state.activeRunTicket, null);
  assert.equal(state.activeRunAdopted, false);
  assert.equal(state.backupAllRunning, false);
}

const COMPLETE_A = { jobId: "a", jobName: "Photos", status: "success", filesCopied: 3 };

test("a finished run's own line comes from its counters, first rule first", () => {
  const cases = [
    [{ copied: 3, skipped: 0, total: 5 }, true, "Backup cancelled"],
    [{ copied: 0, skipped: 0, total: 0 }, false, "No files to backup"],
    [{ copied: 0, skipped: 7, total: 7 }, false, "All 7 files up to date \u2713"],
    [{ copied: 4, skipped: 1, total: 5 }, false, "4 files synced \u2713"],
    [{ copied: 0, skipped: 1, total: 1 }, false, "1 file up to date \u2713"],
    [{ copied: 1, skipped: 0, total: 1 }, false, "1 file synced \u2713"],
  ];
  for (const [stats, cancelled, line] of cases) assert.equal(finishedRunLine(stats, cancelled), line);
});

test("a run's terminal event arriving before its reply: the event's sentence stays, no toast", async () => {
  let t;
  const h = harness({
    estimate_backup: { filesToCopy: 3, totalFiles: 10, bytesToCopy: 1536 },
    // The estimate answers while the run is under way.
    start_backup: async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
      h.advance(1500);
      t.onProgress({ jobId: "a", current: 3, total: 3, filesCopied: 3, filesSkipped: 0 });
      t.onComplete(COMPLETE_A);
      assertIdle(t.state);
      return null;
    },
  });
  t = h.runs;
  await t.runBackup("a");
  assert.deepEqual(h.calls.find((c) => c[0] === "start_backup"), ["start_backup", { jobId: "a", backupType: "manual" }]);
  const statuses = h.said("status").map((e) => e[1]);
  assert.equal(statuses[0], "Backing up 3 files (1.5 KB)...");
  assert.equal(statuses.at(-1), "Backup completed: 3 copied");
  assert.equal(h.said("toast").length, 0, "a run started here gets no toast");
  assert.equal(h.said("sleep").length, 0, "the run was shown for longer than the pad");
  assertIdle(t.state);
  assert.deepEqual(h.log.at(-2), ["loadJobs"]);
});

test("the run starts without waiting for the estimate, whose late answer says nothing", async () => {
  const estimates = [];
  let t;
  let started = null;
  const h = harness({
    estimate_backup: () => new Promise((resolve) => estimates.push(resolve)),
    start_backup: ({ jobId }) => {
      started = jobId;
      t.onComplete(COMPLETE_A);
      return null;
    },
  });
  t = h.runs;
  await t.runBackup("a");
  assert.deepEqual(h.calls.map((c) => c[0]).slice(0, 2), ["estimate_backup", "start_backup"]);
  assert.equal(started, "a", "the run was started while the estimate was still out");
  estimates[0]({ filesToCopy: 3, totalFiles: 10, bytesToCopy: 1536 });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(h.said("status").map((e) => e[1]), ["Backup completed: 3 copied"]);

  // An estimate that comes back after a later run has started is not that run's either.
  let later;
  const h2 = harness({
    estimate_backup: ({ jobId }) => new Promise((resolve) => {
      if (jobId === "a") later = resolve;
      else resolve({ filesToCopy: 0, totalFiles: 4, bytesToCopy: 0 });
    }),
    start_backup: ({ jobId }) => (jobId === "a" ? Promise.reject("busy: the folder is in use") : new Promise(() => {})),
  });
  await h2.runs.runBackup("a");
  h2.runs.runBackup("b");
  await new Promise((resolve) => setTimeout(resolve, 0));
  later({ filesToCopy: 9, totalFiles: 9, bytesToCopy: 90 });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(h2.runs.state.currentBackupJobId, "b");
  assert.deepEqual(h2.said("status").map((e) => e[1]), ["Checking 4 files..."]);
});

test("without a terminal event the run is held until the pad has passed, then said from its counters", async () => {
  let t;
  const h = harness({
    estimate_backup: { filesToCopy: 0, totalFiles: 12, bytesToCopy: 0 },
    start_backup: () => {
      h.advance(200);
      t.onProgress({ jobId: "a", current: 12, total: 12, filesCopied: 0, filesSkipped: 12 });
      return null;
    },
  });
  t = h.runs;
  h.whileSleeping(() => assert.equal(t.state.currentBackupJobId, "a", "still followed during the pad"));
  await t.runBackup("a");
  assert.deepEqual(h.said("sleep"), [["sleep", MIN_DISPLAY_MS - 200]]);
  assert.deepEqual(h.said("status").map((e) => e[1]), ["Checking 12 files...", "All 12 files up to date \u2713"]);
  assertIdle(t.state);
});

test("a new run started inside the older run's pad keeps its state and its status line", async () => {
  let t;
  let second;
  const h = harness({
    start_backup: ({ jobId }) => {
      if (jobId !== "a") return new Promise(() => {}); // the second run is still going
      t.onComplete(COMPLETE_A);
      return null;
    },
  });
  t = h.runs;
  h.whileSleeping(() => {
    h.whileSleeping(null);
    second = t.runBackup("b");
  });
  await t.runBackup("a");
  assert.equal(t.state.currentBackupJobId, "b");
  assert.equal(t.state.isBackupRunning, true);
  assert.equal(h.said("status").at(-1)[1], "Backup completed: 3 copied", "the old tail said nothing");
  assert.ok(second instanceof Promise);
});

test("a second run is turned away while one is followed, naming the followed job when it can", async () => {
  const h = harness({ start_backup: () => new Promise(() => {}) });
  const t = h.runs;
  assert.equal(t.adoptBackendRun({ jobId: "a", jobName: "Photos", backupType: "scheduled" }), true);
  await t.runBackup("b");
  assert.deepEqual(h.said("showStatus").at(-1), [
    "showStatus", "Already backing up Photos \u2014 try again when it finishes", "warning",
  ]);

  const all = harness({ start_all_backups: () => new Promise(() => {}) });
  all.runs.runAllBackups();
  await all.runs.runBackup("a");
  assert.deepEqual(all.said("showStatus").at(-1), [
    "showStatus", "A backup is already running \u2014 try again when it finishes", "warning",
  ]);
  for (const harnessed of [h, all]) {
    assert.equal(harnessed.calls.filter((c) => c[0] === "start_backup").length, 0);
  }
});

test("an adopted run is said by its events alone", () => {
  const cases = [
    [{ jobId: "a", jobName: "x", backupType: "scheduled" }, "Scheduled backup of Photos started"],
    [{ jobId: "zz", jobName: "Elsewhere", backupType: "watch" }, "Backing up Elsewhere\u2026"],
    [{ jobId: "zz", backupType: "manual" }, "Backing up a job\u2026"],
  ];
  for (const [payload, line] of cases) {
    const h = harness();
    assert.equal(h.runs.adoptBackendRun(payload), true);
    assert.equal(h.runs.state.activeRunAdopted, true);
    assert.deepEqual(h.said("status"), [["status", line]]);
    assert.deepEqual(h.said("repaintRun"), [["repaintRun", payload.jobId]]);
  }

  const h = harness();
  h.runs.adoptBackendRun({ jobId: "a", backupType: "scheduled" });
  h.runs.onComplete(COMPLETE_A);
  assertIdle(h.runs.state);
  assert.deepEqual(h.said("toast"), [["toast", "Backup complete", "Backup completed: 3 copied", "success"]]);

  const failed = harness();
  failed.runs.adoptBackendRun({ jobId: "a" });
  failed.runs.onFailed({ jobId: "a", jobName: "Photos", message: "" });
  assertIdle(failed.runs.state);
  assert.deepEqual(failed.said("showStatus"), [["showStatus", "Photos failed: unknown error", "error"]]);
  // The refusal's toast is the core's notice, and its banner keeps saying it: no second toast.
  assert.deepEqual(failed.said("toast"), []);
  assert.equal(failed.said("loadJobs").length, 1);
});

test("an adoption is declined without a job or while another run is followed", () => {
  const h = harness({ start_backup: () => new Promise(() => {}) });
  assert.equal(h.runs.adoptBackendRun({}), false);
  assert.equal(h.runs.adoptBackendRun(null), false);
  h.runs.runBackup("a"); // its own backup-started then arrives
  assert.equal(h.runs.adoptBackendRun({ jobId: "a" }), false);
  assert.equal(h.runs.adoptBackendRun({ jobId: "b" }), false);
  assert.equal(h.runs.state.currentBackupJobId, "a");
  assert.equal(h.runs.state.activeRunAdopted, false);
});

test("another job's queued run never touches the followed run's progress, counters or line", () => {
  const h = harness();
  const t = h.runs;
  t.adoptBackendRun({ jobId: "a" });
  t.onProgress({ jobId: "a", current: 2, total: 8, filesCopied: 2, filesSkipped: 0 });
  const before = h.log.length;
  t.onProgress({ jobId: "b", current: 50, total: 50, filesCopied: 50, filesSkipped: 0 });
  t.onComplete({ jobId: "b", status: "success", filesCopied: 50 });
  t.onCancelled("b");
  t.onFailed({ jobId: "b", message: "gone" });
  assert.deepEqual(t.state.lastBackupStats, { copied: 2, skipped: 0, total: 8 });
  assert.equal(t.state.currentBackupJobId, "a");
  // Each end is only read again (the other job's record and size), never said.
  assert.deepEqual(
    h.log.slice(before).map((e) => e[0]),
    ["ended", "loadJobs", "button", "ended", "loadJobs", "button", "ended", "loadJobs", "button"],
  );
  assert.deepEqual(h.said("ended").map((e) => e[1]), ["b", "b", "b"]);
  assert.deepEqual(h.said("progress"), [["progress", "a", 25]]);
});

test("a cancelled event of the followed run releases it and says so", () => {
  const h = harness();
  h.runs.adoptBackendRun({ jobId: "a" });
  h.runs.onCancelled("a");
  assertIdle(h.runs.state);
  assert.equal(h.runs.state.lastBackupCancelled, true);
  assert.deepEqual(h.said("status").at(-1), ["status", "Cancelled"]);
  assert.equal(h.said("loadJobs").length, 1);
});

test("a failure of a run started here is said by its rejected call, the state released first", async () => {
  const cases = [
    ["busy: Another backup is writing to this folder.", [
      ["showStatus", "Another backup is writing to this folder.", "warning"],
      ["toast", "Backup not started", "Another backup is writing to this folder.", "warning"],
    ]],
    ["Backup cancelled by the user", [["status", "Backup cancelled"]]],
    ["Busy: not a refusal", [
      ["showStatus", "Backup failed: Busy: not a refusal", "error"],
      ["toast", "Backup failed", "Busy: not a refusal", "error"],
    ]],
  ];
  for (const [refusal, said] of cases) {
    let t;
    const h = harness({
      estimate_backup: () => Promise.reject("no estimate"),
      start_backup: () => Promise.reject(refusal),
    });
    t = h.runs;
    const saidBefore = () => h.log.filter((e) => ["status", "showStatus", "toast"].includes(e[0]));
    await t.runBackup("a");
    assertIdle(t.state);
    assert.deepEqual(saidBefore(), said, refusal);
    assert.deepEqual(h.log.slice(-2), [["loadJobs"], ["button", false]]);
  }
});

test("Backup All holds the state through every per-job end; only its reply releases it", async () => {
  let t;
  const h = harness({
    start_all_backups: () => {
      t.onProgress({ current: 1, total: 4, fileName: "a.txt" });
      t.onProgress({ current: 2, total: 4 });
      t.onComplete(COMPLETE_A);
      t.onCancelled("b");
      assert.equal(t.state.isBackupRunning, true);
      assert.equal(t.state.backupAllRunning, true);
      return { completed: 1, skipped: 1 };
    },
  });
  t = h.runs;
  await t.runAllBackups();
  assertIdle(t.state);
  const statuses = h.log.filter((e) => e[0] === "status" || e[0] === "showStatus").map((e) => e[1]);
  assert.deepEqual(statuses, [
    "Running all backups...",
    "25% \u2014 a.txt",
    "50% \u2014 Processing...",
    "Backup completed: 3 copied",
    "Cancelled",
    "The backup of Documents was stopped; 1 of 3 jobs backed up, 1 skipped because it was busy",
  ]);
  // The button stays disabled until the reply.
  const button = h.said("button").map((e) => e[1]);
  assert.ok(button.slice(0, -2).every(Boolean), "disabled through the loop");
  assert.equal(button.at(-1), false);
});

test("Backup All does nothing without jobs or while a run is followed, and a failure is said", async () => {
  const empty = createRunTracking({ hasJobs: () => false, invoke: () => assert.fail("no call") });
  await empty.runAllBackups();
  assert.equal(empty.state.isBackupRunning, false);

  const h = harness({ start_all_backups: () => Promise.reject("The queue is closed.") });
  await h.runs.runAllBackups();
  assertIdle(h.runs.state);
  assert.deepEqual(h.said("showStatus"), [["showStatus", "Backup All failed: The queue is closed.", "error"]]);
  assert.deepEqual(h.said("toast"), [["toast", "Backup All failed", "The queue is closed.", "error"]]);
});

test("a Backup All that a refused job ended says how many of its jobs were backed up", async () => {
  let t;
  const h = harness({
    start_all_backups: () => {
      t.onComplete(COMPLETE_A);
      t.onComplete({ ...COMPLETE_A, jobId: "b" });
      t.onFailed({ jobId: "c", jobName: "Locked", message: "This backup is encrypted and this computer does not have its key." });
      return Promise.reject("This backup is encrypted and this computer does not have its key.");
    },
  });
  h.deps.jobCount = () => 3;
  t = h.runs;
  await t.runAllBackups();
  assertIdle(t.state);
  assert.deepEqual(h.said("showStatus").at(-1), ["showStatus", "2 of 3 jobs backed up", "warning"]);
  // The refusal is the banner's to say: neither a toast nor the status line repeats it.
  assert.deepEqual(h.said("toast"), []);
  assert.ok(!h.log.some((e) => String(e[1]).includes("does not have its key")), JSON.stringify(h.log));
});

test("cancelling marks the run before the call and says so on the screen when answered", async () => {
  const h = harness({ cancel_backup: () => {
    assert.equal(h.runs.state.lastBackupCancelled, true);
    return null;
  } });
  await h.runs.cancelBackup("a");
  assert.deepEqual(h.said("cancelling"), [["cancelling"]]);
  const failing = harness({ cancel_backup: () => Promise.reject("gone") });
  await failing.runs.cancelBackup("a");
  assert.equal(failing.said("cancelling").length, 0);
  assert.equal(failing.said("toast").length + failing.said("showStatus").length, 0, "only logged");
});

test("a busy refusal of a check is a warning, any other failure an error", async () => {
  const cases = [
    ["verifyBackup", "verify_backup", "busy: A restore is using this folder.", [
      ["toast", "Verification not started", "A restore is using this folder.", "warning"],
      ["status", "A restore is using this folder."],
    ]],
    ["verifyBackup", "verify_backup", "Folder missing", [
      ["toast", "Verification Failed", "Folder missing", "error"],
      ["status", "Verification error"],
    ]],
    ["checkByRestoring", "check_by_restoring", "busy: A backup is running.", [
      ["showStatus", "A backup is running.", "warning"],
      ["toast", "Check not started", "A backup is running.", "warning"],
    ]],
    ["checkByRestoring", "check_by_restoring", "Folder missing", [
      ["showStatus", "Check error: Folder missing", "error"],
    ]],
  ];
  for (const [op, cmd, refusal, said] of cases) {
    const h = harness({ [cmd]: () => Promise.reject(refusal) });
    await h.runs[op](op === "verifyBackup" ? "a" : { id: "a", name: "Photos" });
    const after = h.log.filter((e) => ["status", "showStatus", "toast"].includes(e[0])).slice(-said.length);
    assert.deepEqual(after, said, `${op}: ${refusal}`);
    assert.equal(h.said("loadChecks").length, 0);
  }
});

test("a verification is not started while a run is followed", async () => {
  const h = harness();
  h.runs.adoptBackendRun({ jobId: "a" });
  await h.runs.verifyBackup("b");
  assert.equal(h.calls.length, 0);
});
