// The job settings screen as the controller opens it: what it may ask the core, and saving.
//
// deps: invoke(cmd, args), jobById(jobId), keyState(jobId), refreshKeyState(jobId),
//   onEncryption(job, what, arg) -> Promise, openCloudFor(job, destinationId),
//   browse(which) -> Promise<path | null>, showToast(title, message, type),
//   openFullPane(draw), closeSettingsPanel(), renderDetail(), loadJobs() -> Promise,
//   editing(jobId, screen) (the screen now open, for a key state that lands later).

import { nameInText } from "../names.js";
import { refusalText } from "../refusal.js";
import { saveOutcome } from "../savemessage.js";
import { renderJobSettings } from "../screens/jobsettings.js";

async function quietly(invoke, cmd, jobId) {
  try {
    await invoke(cmd, { jobId });
  } catch (err) {
    console.warn(`${cmd} failed:`, err);
  }
}

// update_job already brings the watcher and scheduler into line; these calls only make sure,
// and what the backend could not do arrives as the save's warnings instead.
export async function followAutomation(invoke, record, stopToo) {
  if (record.schedule?.enabled) await quietly(invoke, "start_scheduler", record.id);
  else if (stopToo) await quietly(invoke, "stop_scheduler", record.id);
  if (record.auto_sync) await quietly(invoke, "start_watching_job", record.id);
  else if (stopToo) await quietly(invoke, "stop_watching_job", record.id);
}

export function createJobSettingsFlow(deps) {
  const { invoke } = deps;

  // Saving never starts a backup, not even when watching was just switched on.
  async function saveJob(record) {
    let saved;
    try {
      saved = await invoke("update_job", { job: record });
    } catch (err) {
      deps.showToast("Could not save", refusalText(err), "error");
      return;
    }
    await followAutomation(invoke, record, true);
    // Closed before the reload: the repaint guard would otherwise keep the screen.
    deps.closeSettingsPanel();
    await deps.loadJobs();
    const success = { title: "Saved", message: `Changes to ${nameInText(record.name)} were saved.`, type: "success" };
    const outcome = saveOutcome(saved, success);
    deps.showToast(outcome.title, outcome.message, outcome.type);
  }

  // The job as the core holds it now; the cached one when the core cannot be asked.
  async function currentJob(jobId) {
    try {
      return (await invoke("get_job", { jobId })) ?? deps.jobById(jobId);
    } catch (err) {
      console.warn("get_job failed:", err);
      return deps.jobById(jobId);
    }
  }

  function handlers(job) {
    return {
      encryptionState: () => deps.keyState(job.id),
      onEncryption: (what, arg) => deps.onEncryption(job, what, arg),
      resolveJob: (id) => currentJob(id),
      onCancel: () => {
        deps.closeSettingsPanel();
        deps.renderDetail();
      },
      onCloud: (destinationId) => deps.openCloudFor(job, destinationId),
      onBrowse: deps.browse,
      onListComposeProjects: () => invoke("list_compose_projects"),
      onGuessPostgres: (project) => invoke("guess_postgres", { project }),
      onSaveHaToken: (sourceId, token) => invoke("save_home_assistant_token", { sourceId, token }),
      onCheckHa: (url, sourceId) => invoke("check_home_assistant", { url, sourceId }),
      onAllowFolder: (folder) => invoke("allow_privileged_folder", { folder }),
      onDriveOfFolder: (folder) => invoke("drive_of_folder", { folder }),
      onSave: saveJob,
    };
  }

  // The key state is read only after the screen is up: a drive that may be asleep must not
  // hold it back.
  function openJobSettings(jobId) {
    const job = deps.jobById(jobId);
    if (!job) return;
    deps.openFullPane((host) => {
      const screen = renderJobSettings(host, job, handlers(job));
      // What the screen showed when it opened: any difference is an edit not saved yet.
      const opened = JSON.stringify(screen.model);
      deps.editing(jobId, { ...screen, unsaved: () => JSON.stringify(screen.model) !== opened, name: job.name });
    });
    if (job.destination_path?.trim()) deps.refreshKeyState(jobId);
  }

  return { openJobSettings };
}
