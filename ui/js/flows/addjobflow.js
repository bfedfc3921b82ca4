// The add-job wizard as the controller opens it, and creating the job it describes.
//
// deps: invoke(cmd, args), browse(which) -> Promise<path | null>, showToast(title, message, type),
//   openFullPane(draw), closeSettingsPanel(), renderDetail(),
//   showNewJob(jobId) -> Promise (select the new job and load the list), runBackup(jobId).

import { settingsPayload } from "../addjobmodel.js";
import { oneLine } from "../format.js";
import { nameInText } from "../names.js";
import { refusalText } from "../refusal.js";
import { saveOutcome } from "../savemessage.js";
import { renderAddJob } from "../screens/addjob.js";
import { followAutomation } from "./jobsettingsflow.js";

export function createAddJobFlow(deps) {
  const { invoke, showToast } = deps;

  // The job exists once create_job answers; a failed follow-up leaves it with the backend's
  // defaults, shown and selected, and starts no backup the chosen settings were meant to govern.
  async function createJob(payload, answers) {
    let job;
    try {
      job = await invoke("create_job", payload);
    } catch (err) {
      showToast("Could not create the job", refusalText(err), "error");
      return;
    }
    let saved;
    try {
      const settings = settingsPayload(job, answers);
      saved = await invoke("update_job", { job: settings });
      await followAutomation(invoke, settings, false);
    } catch (err) {
      await deps.showNewJob(job.id);
      showToast(
        "Job created, but not set up",
        `${nameInText(job.name)} was created with default settings \u2014 the choices you made could not be applied (${refusalText(err)}). You can set them in the job\u2019s settings.`,
        "error",
      );
      return;
    }
    await deps.showNewJob(job.id);
    const outcome = saveOutcome(saved, { title: "Job created", message: `${nameInText(job.name)} is set up.`, type: "success" });
    showToast(outcome.title, outcome.message, outcome.type);
    deps.runBackup(job.id);
  }

  // A check that cannot be made lets the folder through: the run still checks it.
  async function checkFolder(sourcePath, folder) {
    try {
      const refusal = await invoke("check_backup_folder", { sourcePath: sourcePath ?? "", folder });
      return typeof refusal === "string" ? oneLine(refusal) : null;
    } catch (err) {
      console.warn("check_backup_folder failed:", refusalText(err));
      return null;
    }
  }

  function openAddJob() {
    deps.openFullPane((host) =>
      renderAddJob(host, {
        onCancel: () => {
          deps.closeSettingsPanel();
          deps.renderDetail();
        },
        onBrowse: deps.browse,
        checkFolder,
        onCreate: createJob,
      }),
    );
  }

  return { openAddJob };
}
