// Which backup run the window follows, and what it says about runs. The window follows at most
// one run: one started here, one the core started and the window adopted, or a Backup All. The
// core sends a run's terminal event before the reply of the command that ran it, so ownership is
// held by ticket: a late reply can only release the run it started, never a newer one.
//
// Everything the page does goes through `deps`, so this module never touches the page:
//   invoke(cmd, args), jobName(jobId) -> name | null, hasJobs(),
//   showJob(jobId)        select the job and repaint the sidebar and the detail pane,
//   repaintRun(jobId)     repaint the sidebar, and the detail pane when that job is shown,
//   showProgress(view)    put a progress view on the shown job's screen,
//   showCancelling()      say on the running screen that the stop was asked for,
//   setStatus(text), showStatus(text, type), showToast(title, message, type),
//   jobCount() -> how many jobs a Backup All runs,
//   loadJobs() -> Promise, loadChecksFor(jobId) -> Promise, updateBackupAllButton(),
//   runEnded(jobId)       a run of that job has ended: what it changed is to be read again,
//   revealChecks(jobId)   bring the shown job's latest check into view, where its result is,
//   readyToRun(jobId) -> Promise<boolean>  asks what a run started here needs first (the
//                         passphrase of a locked backup); false leaves the run unstarted,
//   now() -> ms, sleep(ms) -> Promise, log(...parts).

import { filesText, formatBytes } from "./format.js";
import { nameInText } from "./names.js";
import { progressView } from "./progress.js";
import { isBusyRefusal, refusalText } from "./refusal.js";
import { describeBackupAll, describeCompletion } from "./runcomplete.js";
import { describeTestRestore } from "./testrestore.js";
import { describeVerification } from "./verifyresult.js";

// A run that ends at once would flash its running state too briefly to be read.
export const MIN_DISPLAY_MS = 1000;

// The line a finished run started here leaves, from the counters of its progress events.
export function finishedRunLine(stats, cancelled) {
  if (cancelled) return "Backup cancelled";
  if (stats.total === 0) return "No files to backup";
  if (stats.copied === 0) {
    return stats.total === 1 ? "1 file up to date \u2713" : `All ${stats.total} files up to date \u2713`;
  }
  return `${filesText(stats.copied)} synced \u2713`;
}

function count(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function createRunTracking(deps) {
  const state = {
    isBackupRunning: false,
    currentBackupJobId: null,
    backupAllRunning: false,
    // The names of the jobs whose runs were stopped inside the Backup All under way.
    stoppedInAll: [],
    // How many of its jobs the Backup All under way has backed up, and how many were refused.
    completedInAll: 0,
    refusedInAll: 0,
    runTicket: 0,
    activeRunTicket: null,
    activeRunAdopted: false,
    lastBackupStats: { copied: 0, skipped: 0, total: 0 },
    lastBackupCancelled: false,
    // The followed run's latest progress view, for a screen drawn in the middle of the run.
    progress: null,
    // The job whose followed run has just ended and been said here, until another run is
    // claimed: the core's own notice of that end, which comes after the event, says it again.
    endedHere: null,
  };

  function resetCounters() {
    state.lastBackupStats = { copied: 0, skipped: 0, total: 0 };
    state.lastBackupCancelled = false;
  }

  function claimRunState(jobId) {
    state.endedHere = null;
    state.runTicket += 1;
    state.activeRunTicket = state.runTicket;
    state.activeRunAdopted = false;
    state.isBackupRunning = true;
    state.currentBackupJobId = jobId;
    return state.runTicket;
  }

  // null releases whoever holds the state (a terminal event); a ticket releases only its own run.
  function releaseRunState(ticket) {
    if (ticket !== null && ticket !== state.activeRunTicket) return false;
    state.activeRunTicket = null;
    state.activeRunAdopted = false;
    state.isBackupRunning = false;
    state.currentBackupJobId = null;
    state.progress = null;
    return true;
  }

  function endBackupAll() {
    state.backupAllRunning = false;
    state.isBackupRunning = false;
  }

  function eventIsForTrackedRun(jobId) {
    return !state.currentBackupJobId || !jobId || jobId === state.currentBackupJobId;
  }

  // Whether the window itself says this job's run: it follows the run (alone or in a Backup
  // All), or it has just said the run's end.
  function saysRunOf(jobId) {
    if (!jobId) return false;
    if (state.isBackupRunning && (state.backupAllRunning || state.currentBackupJobId === jobId)) return true;
    return state.endedHere === jobId;
  }

  function adoptBackendRun(data) {
    const jobId = data?.jobId;
    if (!jobId) return false;
    // A run started here announces itself too; any other run while one is followed is not ours.
    if (state.isBackupRunning || state.backupAllRunning) return false;
    claimRunState(jobId);
    state.activeRunAdopted = true;
    resetCounters();
    const name = nameInText(deps.jobName(jobId) ?? (data.jobName || "a job"));
    deps.setStatus(
      data.backupType === "scheduled"
        ? `Scheduled backup of ${name} started`
        : `Backing up ${name}\u2026`,
    );
    deps.repaintRun(jobId);
    deps.updateBackupAllButton();
    return true;
  }

  function refuseSecondRun() {
    const name = state.currentBackupJobId ? deps.jobName(state.currentBackupJobId) : null;
    const shown = name === null ? null : nameInText(name);
    deps.showStatus(
      shown
        ? `Already backing up ${shown} \u2014 try again when it finishes`
        : "A backup is already running \u2014 try again when it finishes",
      "warning",
    );
  }

  // The estimate is asked for before the run starts, but the run does not wait for its answer:
  // over a large folder it walks the whole source and reads the whole record, seconds between
  // the press and the run. Its line is said only while this run is still the one followed, so a
  // late answer never writes over what the run's end or its refusal said.
  async function announceEstimate(jobId, ticket) {
    try {
      const estimate = await deps.invoke("estimate_backup", { jobId });
      if (state.activeRunTicket !== ticket) return;
      if (estimate.filesToCopy === 0) {
        deps.setStatus(`Checking ${filesText(estimate.totalFiles)}...`);
      } else {
        deps.setStatus(
          `Backing up ${filesText(estimate.filesToCopy)} (${formatBytes(estimate.bytesToCopy)})...`,
        );
      }
    } catch (err) {
      deps.log("estimate failed:", err);
    }
  }

  function reportStartFailure(err) {
    const text = refusalText(err);
    if (isBusyRefusal(err)) {
      deps.showStatus(text, "warning");
      deps.showToast("Backup not started", text, "warning");
    } else if (text.includes("cancelled")) {
      deps.setStatus("Backup cancelled");
    } else {
      deps.showStatus(`Backup failed: ${text}`, "error");
      deps.showToast("Backup failed", text, "error");
    }
  }

  async function runBackup(jobId) {
    if (state.isBackupRunning) {
      refuseSecondRun();
      return;
    }
    if (deps.readyToRun && !(await deps.readyToRun(jobId))) return;
    // Another run may have started while the person was asked.
    if (state.isBackupRunning) {
      refuseSecondRun();
      return;
    }
    const ticket = claimRunState(jobId);
    resetCounters();
    deps.updateBackupAllButton();
    deps.showJob(jobId);
    const startedAt = deps.now();
    announceEstimate(jobId, ticket);
    try {
      await deps.invoke("start_backup", { jobId, backupType: "manual" });
    } catch (err) {
      releaseRunState(ticket);
      reportStartFailure(err);
      await deps.loadJobs();
      deps.updateBackupAllButton();
      return;
    }
    const shown = deps.now() - startedAt;
    if (shown < MIN_DISPLAY_MS) await deps.sleep(MIN_DISPLAY_MS - shown);
    // When the terminal event already released the state, or a newer run owns it, the status
    // line belongs to whoever holds it now.
    if (releaseRunState(ticket)) {
      deps.setStatus(finishedRunLine(state.lastBackupStats, state.lastBackupCancelled));
    }
    await deps.loadJobs();
    deps.updateBackupAllButton();
  }

  async function cancelBackup(jobId) {
    // Set before the call: the stop is the user's whichever of the event and the reply comes first.
    state.lastBackupCancelled = true;
    try {
      await deps.invoke("cancel_backup", { jobId });
      deps.showCancelling();
    } catch (err) {
      deps.log("cancel failed:", err);
    }
  }

  async function runAllBackups() {
    if (state.isBackupRunning || !deps.hasJobs()) return;
    // No ticket: no per-job terminal event may end the state in the middle of the loop.
    state.isBackupRunning = true;
    state.backupAllRunning = true;
    state.stoppedInAll = [];
    state.completedInAll = 0;
    state.refusedInAll = 0;
    state.activeRunTicket = null;
    state.currentBackupJobId = null;
    state.activeRunAdopted = false;
    deps.updateBackupAllButton();
    deps.setStatus("Running all backups...");
    let outcome;
    try {
      outcome = await deps.invoke("start_all_backups");
    } catch (err) {
      endBackupAll();
      if (state.refusedInAll > 0) {
        // A job's run was refused, which ends the call: the jobs before it were backed up, and
        // the refusal itself is the banner's to say.
        const summary = describeBackupAll({ completed: state.completedInAll, refusedOf: deps.jobCount?.() ?? 0 });
        deps.showStatus(summary.text, summary.tone);
        await deps.loadJobs();
      } else {
        const text = refusalText(err);
        deps.showStatus(`Backup All failed: ${text}`, "error");
        deps.showToast("Backup All failed", text, "error");
      }
      deps.updateBackupAllButton();
      return;
    }
    endBackupAll();
    const summary = describeBackupAll({ ...outcome, stopped: state.stoppedInAll });
    if (summary.tone === "info") deps.setStatus(summary.text);
    else deps.showStatus(summary.text, summary.tone);
    await deps.loadJobs();
    deps.updateBackupAllButton();
  }

  async function verifyBackup(jobId) {
    if (state.isBackupRunning) return;
    // The start is told on the status line alone: a toast of it outlives the check and lies
    // over its result.
    deps.setStatus("Verifying backup integrity...");
    let result;
    try {
      result = await deps.invoke("verify_backup", { jobId });
    } catch (err) {
      const text = refusalText(err);
      if (isBusyRefusal(err)) {
        deps.showToast("Verification not started", text, "warning");
        deps.setStatus(text);
      } else {
        deps.showToast("Verification Failed", text, "error");
        deps.setStatus("Verification error");
      }
      return;
    }
    const { title, message, type } = describeVerification(result);
    deps.showToast(title, message, type);
    deps.setStatus(`${title}: ${message}`);
    await deps.loadChecksFor(jobId);
    deps.revealChecks?.(jobId);
  }

  async function checkByRestoring(job) {
    // Taken before any await: the screen that asked can change under us.
    const jobId = job.id;
    const name = nameInText(job.name);
    deps.showStatus(`Checking ${name} by restoring a few files...`, "info");
    let proof;
    try {
      proof = await deps.invoke("check_by_restoring", { jobId });
    } catch (err) {
      const text = refusalText(err);
      if (isBusyRefusal(err)) {
        deps.showStatus(text, "warning");
        deps.showToast("Check not started", text, "warning");
      } else {
        deps.showStatus(`Check error: ${text}`, "error");
      }
      return;
    }
    const { title, message, type } = describeTestRestore(proof);
    deps.showStatus(`${title} - ${message}`, type);
    deps.showToast(title, message, type);
    await deps.loadChecksFor(jobId);
  }

  function onProgress(payload) {
    const view = progressView(payload);
    const jobId = payload?.jobId ?? null;
    const followed = state.currentBackupJobId;
    if (followed && (!jobId || jobId === followed)) {
      state.progress = view;
      deps.showProgress(view, followed);
    }
    if (state.backupAllRunning) {
      deps.setStatus(`${view.percent ?? 0}% \u2014 ${payload?.fileName ? nameInText(payload.fileName) : "Processing..."}`);
    }
    // A queued run of another job never overwrites the counters of the run being followed.
    if (eventIsForTrackedRun(jobId)) {
      state.lastBackupStats = {
        copied: count(payload?.filesCopied),
        skipped: count(payload?.filesSkipped),
        total: count(payload?.total),
      };
    }
  }

  // Any job's run, followed or not, has written a history record and changed its backup, so
  // the list and the pane are read again when it ends.
  function afterTerminalEvent(jobId, said) {
    if (said && jobId) state.endedHere = jobId;
    if (jobId) deps.runEnded?.(jobId);
    deps.loadJobs();
    deps.updateBackupAllButton();
  }

  function onComplete(payload) {
    const forTracked = eventIsForTrackedRun(payload?.jobId);
    const adopted = state.activeRunAdopted;
    // Inside a Backup All only the command's reply ends the loop.
    if (forTracked && !state.backupAllRunning) releaseRunState(null);
    if (state.backupAllRunning) state.completedInAll += 1;
    if (forTracked) {
      const { text, tone } = describeCompletion(payload);
      if (tone === "info") deps.setStatus(text);
      else deps.showStatus(text, tone);
      // A run started here is reported by its own reply; an adopted one has only this event.
      if (adopted) deps.showToast("Backup complete", text, "success");
    }
    afterTerminalEvent(payload?.jobId, forTracked);
  }

  function onCancelled(payload) {
    const jobId = typeof payload === "string" ? payload : null;
    if (!eventIsForTrackedRun(jobId)) {
      afterTerminalEvent(jobId);
      return;
    }
    state.lastBackupCancelled = true;
    if (state.backupAllRunning && jobId) state.stoppedInAll.push(nameInText(deps.jobName(jobId) ?? "a job"));
    if (!state.backupAllRunning) releaseRunState(null);
    deps.setStatus("Cancelled");
    afterTerminalEvent(jobId, true);
  }

  function onFailed(payload) {
    if (!eventIsForTrackedRun(payload?.jobId)) {
      afterTerminalEvent(payload?.jobId);
      return;
    }
    const adopted = state.activeRunAdopted;
    // A run started here is said by its rejected call; one nobody followed, by no one here.
    const followed = state.isBackupRunning;
    if (state.backupAllRunning) state.refusedInAll += 1;
    if (!state.backupAllRunning) releaseRunState(null);
    // The core's notice of the refusal is a toast already, and its banner of standing problems
    // says it for as long as it holds: the status line only ends the run's "Backing up", and
    // steps back to "Ready" once the banner says the same.
    if (adopted) {
      const name = nameInText(payload?.jobName || "Backup");
      const message = payload?.message || "unknown error";
      deps.showStatus(`${name} failed: ${message}`, "error");
    }
    afterTerminalEvent(payload?.jobId, followed);
  }

  return {
    state,
    claimRunState,
    releaseRunState,
    eventIsForTrackedRun,
    saysRunOf,
    adoptBackendRun,
    runBackup,
    cancelBackup,
    runAllBackups,
    verifyBackup,
    checkByRestoring,
    onProgress,
    onComplete,
    onCancelled,
    onFailed,
  };
}
