// Putting files back: the restore dialog (a whole backup, or one point in time of a folder),
// the point-in-time browser that restores one file, and the restore events that fill the dialog's
// progress.
//
// deps: invoke(cmd, args), jobById(jobId), keyState(jobId) -> the last key state read | null,
//   refreshKeyState(jobId), askToUnlock(job, why) -> Promise<boolean>,
//   openFolderDialog(title) -> Promise<path | null>, saveDialog (the bridge's save dialog) | null,
//   setStatus(text), showStatus(text, type), holdStatus(text, type),
//   openFullPane(draw), closeSettingsPanel(), renderDetail(), checkByRestoring(job).

import { el } from "../dom.js";
import { oneLine } from "../format.js";
import { showDialog, hideDialog } from "../dialog.js";
import { isBusyRefusal, refusalText } from "../refusal.js";
import { describeMoment, describeRestoreEnd, describeRestoreResult } from "../restoreresult.js";
import { nameElement, nameInText } from "../names.js";
import { showPath } from "../pathfield.js";
import { renderSnapshots } from "../screens/snapshots.js";

const RESTORE_FOLDER_PROMPT = "Select restore folder";

const byId = (id) => document.getElementById(id);

function describeTheMoment(moment) {
  const paragraph = byId("restore-moment");
  const text = describeMoment(moment);
  paragraph.textContent = text ?? "";
  paragraph.classList.toggle("hidden", text === null);
}

// The choices a restore was started with make way for its progress, then for its result: the
// dialog keeps the height it opened with (it holds its place on screen) and never needs a
// scroll bar to show what the restore did.
function showChoices(shown) {
  for (const group of byId("restore-modal").querySelectorAll(".form-group")) group.classList.toggle("hidden", !shown);
}

// While a restore runs its own Cancel, beside its progress, is the one that stops it: the
// footer offers neither a second Restore nor a second Cancel, only Close, which leaves the
// restore running. The choices it was started with cannot change under it.
function showRestoreProgress(shown) {
  byId("restore-progress-section").classList.toggle("hidden", !shown);
  showChoices(!shown);
  byId("btn-restore-start").disabled = shown;
  for (const id of ["btn-restore-start", "btn-restore-one"]) byId(id).classList.toggle("hidden", shown);
  for (const id of ["restore-location", "restore-conflict", "restore-custom-path-input", "btn-browse-restore"]) {
    byId(id).disabled = shown;
  }
  byId("btn-restore-cancel").textContent = shown ? "Close" : "Cancel";
}

function resetRestoreProgress() {
  byId("restore-progress-fill").style.width = "0%";
  byId("restore-progress-text").textContent = "0%";
  byId("restore-progress-files").textContent = "0 / 0 files";
  byId("restore-progress-file").textContent = "Scanning files...";
}

function showCustomPath(shown) {
  byId("restore-custom-path").style.display = shown ? "block" : "none";
  sayNoFolder(false);
}

// A restore asked for into a folder not yet chosen is told under the folder's box: the status
// line lies under the dialog's backdrop, where it cannot be read.
function sayNoFolder(shown) {
  byId("restore-no-folder")?.remove();
  if (!shown) return;
  byId("restore-custom-path").append(
    el("p", { id: "restore-no-folder", class: "set-errors", role: "alert", text: "Please select a restore location" }),
  );
  byId("btn-browse-restore").focus({ preventScroll: true });
}

const OUTCOME_EDGE = { info: "var(--success)", warning: "var(--warning)", error: "var(--error)" };

// A finished restore is told in its own dialog, which stays open on it: that is where the person
// is looking, and a line at the foot of the window goes back to "Ready" before it is read.
// Restore is put away and Cancel becomes Close, so only looking at the result is left.
function showRestoreOutcome({ text, type }) {
  byId("restore-outcome")?.remove();
  const paragraph = el("p", {
    id: "restore-outcome",
    class: "restore-moment",
    role: "status",
    style: `border-left-color: ${OUTCOME_EDGE[type] ?? OUTCOME_EDGE.info}`,
    text: oneLine(text),
  });
  byId("restore-modal").querySelector(".modal-actions").before(paragraph);
  showChoices(false);
  byId("btn-restore-start").classList.add("hidden");
  byId("btn-restore-one").classList.add("hidden");
  const close = byId("btn-restore-cancel");
  close.textContent = "Close";
  close.focus();
}

function clearRestoreOutcome() {
  byId("restore-outcome")?.remove();
  showChoices(true);
  byId("btn-restore-start").classList.remove("hidden");
  byId("btn-restore-one").classList.remove("hidden");
  byId("btn-restore-cancel").textContent = "Cancel";
}

// Where the files went, said after the counts of a restore that was not cancelled.
function whereSentence(restoreTo) {
  return restoreTo ? ` The files are in ${nameInText(restoreTo)}.` : " The files are back in the folders they came from.";
}

function restoreFailure(err) {
  const text = refusalText(err);
  if (isBusyRefusal(err)) return { text, type: "warning" };
  if (text.includes("cancelled")) return { text: "Restore cancelled", type: "warning" };
  return { text: `Restore error: ${text}`, type: "error" };
}

export function createRestoreFlow(deps) {
  const { invoke, showStatus } = deps;
  let currentRestoreJobId = null;
  let currentRestoreMoment = null;
  // The terminal event of each running restore, by job, for its reply to word the result by.
  const restoreEnds = new Map();

  function openRestoreModal(job, moment = null) {
    currentRestoreJobId = job.id;
    currentRestoreMoment = moment;
    clearRestoreOutcome();
    describeTheMoment(moment);
    byId("restore-job-name").replaceChildren(nameElement(job.name ?? ""));
    byId("restore-location").value = "original";
    showCustomPath(false);
    showPath(byId("restore-custom-path-input"), "", RESTORE_FOLDER_PROMPT);
    byId("restore-conflict").value = "skip_newer";
    showRestoreProgress(false);
    showDialog(byId("restore-modal"));
    if (job.destination_path) deps.refreshKeyState(job.id);
  }

  // Only a backup known to be encrypted and locked is offered an unlock; with the state not yet
  // read the core itself refuses, before writing anything.
  async function unlockedForRestore(jobId) {
    const job = deps.jobById(jobId);
    const state = job ? deps.keyState(jobId) : null;
    if (!state?.configured || state.unlocked) return true;
    return deps.askToUnlock(
      job,
      "This backup is encrypted. Unlock it and the restore will decrypt the files as it puts them back.",
    );
  }

  function closeRestoreModal() {
    hideDialog(byId("restore-modal"));
    currentRestoreJobId = null;
    currentRestoreMoment = null;
    describeTheMoment(null);
    clearRestoreOutcome();
  }

  // The restore the dialog is following, so that its own terminal event is told once, by the
  // dialog, and not on the status line as well.
  let followedRestore = null;

  async function startRestore() {
    // Copied before any await: closing or reopening the dialog meanwhile cannot turn this
    // request into one for another job or another day.
    const jobId = currentRestoreJobId;
    const moment = currentRestoreMoment;
    if (!jobId) return;
    let restoreTo = null;
    if (byId("restore-location").value === "custom") {
      restoreTo = byId("restore-custom-path-input").dataset.path.trim();
      if (!restoreTo) {
        sayNoFolder(true);
        return;
      }
    }
    const conflictResolution = byId("restore-conflict").value;
    // Asked before the progress shows: a prompt cancelled gives the focus back to Restore,
    // still where it was pressed.
    if (!(await unlockedForRestore(jobId))) return;
    showRestoreProgress(true);
    resetRestoreProgress();
    restoreEnds.delete(jobId);
    followedRestore = jobId;
    let outcome;
    try {
      await invoke("start_restore", {
        jobId,
        restoreTo,
        conflictResolution,
        snapshotId: moment?.snapshotId ?? null,
        onlyUnder: moment?.onlyUnder || null,
      });
      const end = restoreEnds.get(jobId) ?? null;
      outcome = describeRestoreEnd(end);
      if (!end?.cancelled) outcome.text += whereSentence(restoreTo);
    } catch (err) {
      outcome = restoreFailure(err);
    } finally {
      followedRestore = null;
      restoreEnds.delete(jobId);
      showRestoreProgress(false);
    }
    // A dialog closed while the restore ran leaves its result on the status line, until the next.
    if (currentRestoreJobId === jobId && !byId("restore-modal").classList.contains("hidden")) showRestoreOutcome(outcome);
    else deps.holdStatus(outcome.text, outcome.type);
  }

  async function cancelRunningRestore() {
    if (!currentRestoreJobId) return;
    try {
      await invoke("cancel_restore", { jobId: currentRestoreJobId });
      byId("restore-progress-file").textContent = "Cancelling...";
    } catch (err) {
      console.warn("cancel_restore failed:", err);
    }
  }

  async function browseForRestoreFolder() {
    const folder = await deps.openFolderDialog("Select restore location");
    if (!folder) return;
    showPath(byId("restore-custom-path-input"), folder, RESTORE_FOLDER_PROMPT);
    sayNoFolder(false);
  }

  function restoreOneFileFirst() {
    const job = deps.jobById(currentRestoreJobId);
    if (!job) return;
    closeRestoreModal();
    openSnapshots(job);
  }

  function bind() {
    byId("restore-location").addEventListener("change", (event) => {
      showCustomPath(event.target.value === "custom");
    });
    byId("btn-browse-restore").addEventListener("click", browseForRestoreFolder);
    byId("restore-custom-path-input").addEventListener("click", browseForRestoreFolder);
    byId("btn-restore-start").addEventListener("click", startRestore);
    byId("btn-restore-cancel-running").addEventListener("click", cancelRunningRestore);
    byId("btn-restore-cancel").addEventListener("click", closeRestoreModal);
    byId("btn-restore-one").addEventListener("click", restoreOneFileFirst);
  }

  // ---- the point-in-time browser ----

  async function chooseWhereToSave(suggestedName) {
    if (typeof deps.saveDialog !== "function") {
      showStatus("This build is missing the dialog plugin, so there is nowhere to put the restored file.", "error");
      return null;
    }
    return deps.saveDialog({ title: "Save the restored copy as", defaultPath: suggestedName });
  }

  function unlockForOneFile(jobId, sealed) {
    const job = deps.jobById(jobId);
    const state = deps.keyState(jobId);
    if (!sealed || !job || !state?.configured || state.unlocked) return Promise.resolve(true);
    return deps.askToUnlock(job, "That file is encrypted. Unlock this backup and TuckVault will decrypt a copy of it for you.");
  }

  function openSnapshots(job) {
    const byJob = (cmd) => (jobId) => invoke(cmd, { jobId });
    deps.openFullPane((host) =>
      renderSnapshots(host, job, {
        listSnapshots: byJob("list_snapshots"),
        listEntries: (jobId, snapshotId, dir, contains) =>
          invoke("list_snapshot_entries", { jobId, snapshotId, dir, contains }),
        onClose: () => {
          deps.closeSettingsPanel();
          deps.renderDetail();
        },
        chooseWhereToSave,
        unlockIfNeeded: (jobId, sealed) => unlockForOneFile(jobId, sealed),
        restoreFile: ({ jobId, snapshotId, path, saveTo }) =>
          invoke("restore_one_file", { jobId, file: path, saveTo, snapshotId }),
        reportElsewhere: (message, kind) => showStatus(message, kind),
        onRestoreTree: (moment) => openRestoreModal(job, moment),
        onCheck: () => deps.checkByRestoring(job),
        storeSize: byJob("version_store_stats"),
        backupSize: byJob("backup_size"),
        reclaimOffer: byJob("old_versions_offer"),
        planPrune: (jobId, keep) => invoke("plan_add_only_prune", { jobId, keep }),
        carryOutPrune: (jobId, keep) => invoke("carry_out_add_only_prune", { jobId, keep }),
      }),
    );
  }

  // ---- restore events ----

  function onProgress(payload) {
    const percent = `${payload?.percentage}%`;
    byId("restore-progress-fill").style.width = percent;
    byId("restore-progress-text").textContent = percent;
    byId("restore-progress-files").textContent = `${payload?.current} / ${payload?.total} files`;
    byId("restore-progress-file").replaceChildren(nameElement(payload?.fileName ?? ""));
  }

  function onComplete(payload) {
    if (payload?.jobId) restoreEnds.set(payload.jobId, { payload });
    if (payload?.jobId && payload.jobId === followedRestore) return;
    const { text, warning } = describeRestoreResult(payload);
    if (warning) showStatus(text, "warning");
    else deps.setStatus(text);
  }

  // Its payload is the job's id. Heard only so that the restore's reply does not call a
  // cancelled restore a success.
  function onCancelled(payload) {
    if (typeof payload === "string") restoreEnds.set(payload, { cancelled: true });
  }

  return { open: openRestoreModal, openSnapshots, bind, onProgress, onComplete, onCancelled };
}
