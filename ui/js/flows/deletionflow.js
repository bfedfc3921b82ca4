// Deleting a job, with or without its backup files: the question, then the core's two steps.
//
// deps: invoke(cmd, args), jobById(jobId), keyState(jobId) -> the last key state read | null,
//   showToast(title, message, type), setStatus(text), loadJobs() -> Promise,
//   forget(jobId) (the job is gone: it is no longer the selected one),
//   showUnderWay(jobId, words | null) (the job's screen says what is being done to it, or no
//   longer), deleteButton(jobId) -> the Delete on the job's screen | null.

import { showDialog, hideDialog } from "../dialog.js";
import {
  DELETE_CHOICE_BUTTONS,
  DRIVE_ABSENT_BUTTONS,
  deleteJobAftermath,
  describeDeleteOutcome,
  renderDeleteChoice,
  renderDriveAbsent,
} from "../deleteprompt.js";
import { nameInText } from "../names.js";
import { isBusyRefusal, refusalText } from "../refusal.js";

const byId = (id) => document.getElementById(id);

export function createDeletionFlow(deps) {
  const { invoke } = deps;

  // The folder is a repository when its cached key state says so; never read means not known
  // (null), never a guess, and it is not fetched here: a dialog that repaints a beat late, with
  // a Delete button in it, is how somebody deletes what they did not mean to.
  function knownEncrypted(jobId) {
    const state = deps.keyState(jobId);
    return state ? state.configured === true : null;
  }

  // The watcher was stopped for the deletion; a job that is still there and watches its folder
  // gets it back, or its changes would go unnoticed until the next start.
  async function rewatch(jobId, watches) {
    if (!watches) return;
    try {
      await invoke("start_watching_job", { jobId });
    } catch (err) {
      console.warn("start_watching_job failed:", err);
    }
  }

  async function deletionRefused(jobId, watches, title, err, aftermath) {
    await rewatch(jobId, watches);
    deps.showUnderWay(jobId, null);
    deps.showToast(title, `${refusalText(err)}${aftermath}`, isBusyRefusal(err) ? "warning" : "error");
    await deps.loadJobs();
  }

  // Files first, then the job: the folder's path lives only on the job, so this order is what
  // makes a retry possible after the file pass fails.
  async function carryOutDeletion(jobId, jobName, wantsFiles, watches) {
    // A large backup takes seconds to empty: the job's screen says so from the first moment.
    const name = nameInText(jobName);
    const words = wantsFiles ? `Deleting ${name} and its backup files\u2026` : `Deleting ${name}\u2026`;
    deps.showUnderWay(jobId, words);
    deps.setStatus(words);
    try {
      await invoke("stop_watching_job", { jobId });
    } catch (err) {
      console.warn("stop_watching_job failed:", err);
    }
    let report = null;
    if (wantsFiles) {
      try {
        report = await invoke("delete_backup_files", { jobId });
      } catch (err) {
        const aftermath = " The job was left in place so you can try again.";
        await deletionRefused(jobId, watches, "Could not delete the backup files", err, aftermath);
        return;
      }
      // The job is the only record of where its copies are: while its drive is away it stays,
      // unless the person lets it go alone.
      if (report?.outcome === "destinationMissing") {
        await rewatch(jobId, watches);
        deps.showUnderWay(jobId, null);
        deps.setStatus("Ready");
        askWithoutTheDrive(jobId, jobName, report.destination, watches);
        return;
      }
    }
    try {
      await invoke("delete_job", { jobId });
    } catch (err) {
      const aftermath = deleteJobAftermath(wantsFiles, report);
      await deletionRefused(jobId, watches, "Could not delete the job", err, aftermath);
      return;
    }
    deps.forget(jobId);
    deps.showUnderWay(jobId, null);
    await deps.loadJobs();
    const { title, message, type } = describeDeleteOutcome(jobName, report);
    // The line first: a toast with no free place to stand gives its sentence to the status line,
    // and a "Deleted" written after it would put that sentence out of sight.
    deps.setStatus("Deleted");
    deps.showToast(title, message, type);
  }

  // Shows the dialog with the body `render` drew and the buttons' `words`; `confirm` runs once
  // the dialog is closed by its dangerous button. `returnTo` as for showDialog.
  function openDialog(render, words, confirm, returnTo = null) {
    const overlay = byId("delete-confirm-overlay");
    const no = byId("delete-confirm-no");
    const yes = byId("delete-confirm-yes");
    const drawn = render(byId("delete-confirm-body"));
    no.textContent = words.no;
    yes.textContent = words.yes;
    // Assigned, not added: each opening replaces the handlers of the one before.
    const close = () => {
      hideDialog(overlay);
      overlay.onclick = null;
      no.onclick = null;
      yes.onclick = null;
    };
    no.onclick = close;
    overlay.onclick = (event) => {
      if (event.target === overlay) close();
    };
    yes.onclick = () => {
      const answer = drawn?.wantsFiles();
      close();
      confirm(answer);
    };
    // The focus starts on the safe button: Enter on an opened delete dialog must never delete.
    showDialog(overlay, { focus: no, returnTo });
  }

  // Asked once the job's screen was drawn again, deletion over: the focus goes back to its
  // Delete, where the first question was asked from.
  function askWithoutTheDrive(jobId, jobName, destination, watches) {
    openDialog((host) => renderDriveAbsent(host, { jobName, destination }), DRIVE_ABSENT_BUTTONS,
      () => carryOutDeletion(jobId, jobName, false, watches), () => deps.deleteButton(jobId));
  }

  function deleteJob(jobId, jobName) {
    const job = deps.jobById(jobId);
    const render = (host) => renderDeleteChoice(host, {
      jobName,
      destination: job?.destination_path ?? "",
      encrypted: knownEncrypted(jobId),
    });
    openDialog(render, DELETE_CHOICE_BUTTONS,
      (wantsFiles) => carryOutDeletion(jobId, jobName, wantsFiles, Boolean(job?.auto_sync)));
  }

  return { deleteJob };
}
