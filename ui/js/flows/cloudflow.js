// The cloud destination dialog: a bucket is tested and saved here, a drive account is signed
// into by the core, which keeps the refresh token to itself.
//
// deps: invoke(cmd, args), setStatus(text), loadJobs() -> Promise,
//   keepEditing(jobId) (the job settings screen stays that job's while the dialog is open),
//   focusWindow() (back to the front after the browser's sign-in).

import { showDialog, hideDialog } from "../dialog.js";
import {
  bucketPayload,
  describeProbe,
  destinationToModel,
  newDestination,
  probePayload,
  renderCloudDest,
  usesABucket,
  validateDestination,
} from "../clouddest.js";
import { refusalText } from "../refusal.js";

const byId = (id) => document.getElementById(id);

function sayAboutCloud(said) {
  const line = byId("cloud-said");
  line.textContent = said?.text ?? "";
  line.classList.toggle("hidden", !said);
  line.classList.toggle("cloud-good", Boolean(said?.ok));
}

function cloudMainLabel(model) {
  if (!usesABucket(model.provider)) return "Connect & Authorize";
  return model.id ? "Save changes" : "Add this bucket";
}

function closeCloudDialog() {
  hideDialog(byId("cloud-modal"));
}

export function createCloudFlow(deps) {
  const { invoke, setStatus } = deps;
  let cloudJobId = null;
  let cloudModel = null;

  function paintCloudDialog() {
    renderCloudDest(byId("cloud-body"), cloudModel, { onProviderChange: paintCloudDialog });
    sayAboutCloud(null);
    byId("cloud-test-btn").classList.toggle("hidden", !usesABucket(cloudModel.provider));
    byId("cloud-connect-btn").textContent = cloudMainLabel(cloudModel);
  }

  // `existing` is a model of a saved destination, or null for a new one.
  function openCloudDialog(job, existing) {
    cloudJobId = job.id;
    deps.keepEditing(job.id);
    cloudModel = existing ?? newDestination("google_drive");
    paintCloudDialog();
    showDialog(byId("cloud-modal"));
  }

  // The job settings screen's way in: a destination's id, or none for a new destination.
  function openCloudFor(job, destinationId) {
    const row = destinationId ? job.cloud_destinations?.find((entry) => entry.id === destinationId) : null;
    openCloudDialog(job, row ? destinationToModel(row) : null);
  }

  // Local validation stops a test or a save before anything is sent; the first problem shows.
  function cloudProblem() {
    const problems = validateDestination(cloudModel);
    if (problems.length === 0) return false;
    sayAboutCloud({ ok: false, text: problems[0] });
    return true;
  }

  async function testBucket() {
    if (cloudProblem()) return;
    const testButton = byId("cloud-test-btn");
    testButton.disabled = true;
    testButton.textContent = "Testing\u2026";
    try {
      sayAboutCloud(describeProbe(await invoke("test_bucket_destination", probePayload(cloudJobId, cloudModel))));
    } catch (err) {
      sayAboutCloud({ ok: false, text: refusalText(err) });
    } finally {
      testButton.disabled = false;
      testButton.textContent = "Test this bucket";
    }
  }

  async function saveBucket() {
    try {
      await invoke("save_bucket_destination", bucketPayload(cloudJobId, cloudModel));
    } catch (err) {
      sayAboutCloud({ ok: false, text: refusalText(err) });
      return;
    }
    closeCloudDialog();
    setStatus("Cloud destination saved");
    await deps.loadJobs();
  }

  // The refresh token never reaches the page: one command signs in, stores it and adds the
  // destination. It always adds a new one, so the model's id is never sent.
  async function connectDrive(mainButton) {
    const { provider, name, folderPath } = cloudModel;
    setStatus("Opening browser for authorization...");
    mainButton.textContent = "Authorizing...";
    try {
      await invoke("connect_and_add_cloud_destination", { jobId: cloudJobId, provider, name, folderPath });
    } catch (err) {
      const text = refusalText(err);
      setStatus(`Cloud connection failed: ${text}`);
      window.alert(`Cloud connection failed:\n${text}`);
      return;
    } finally {
      mainButton.textContent = "Connect & Authorize";
    }
    deps.focusWindow();
    closeCloudDialog();
    setStatus("Cloud destination connected successfully!");
    await deps.loadJobs();
  }

  async function cloudMainAction() {
    if (cloudProblem()) return;
    const mainButton = byId("cloud-connect-btn");
    mainButton.disabled = true;
    try {
      if (usesABucket(cloudModel.provider)) await saveBucket();
      else await connectDrive(mainButton);
    } finally {
      mainButton.disabled = false;
    }
  }

  function bind() {
    byId("cloud-cancel-btn").addEventListener("click", closeCloudDialog);
    byId("cloud-test-btn").addEventListener("click", testBucket);
    byId("cloud-connect-btn").addEventListener("click", cloudMainAction);
  }

  return { openCloudFor, bind };
}
