// The window's controller. It holds every piece of state the screens share, is the only module
// that talks to the core (through the bridge object the shell injects) and to local storage, and
// decides what the detail pane shows. Screens get handler functions, never the bridge.

import { settingsPayload } from "./js/addjobmodel.js";
import { refreshAgo } from "./js/agotext.js";
import { el, clear } from "./js/dom.js";
import {
  bucketPayload,
  describeProbe,
  destinationToModel,
  newDestination,
  probePayload,
  renderCloudDest,
  usesABucket,
  validateDestination,
} from "./js/clouddest.js";
import { hideDialog, installDialogKeys, showDialog } from "./js/dialog.js";
import { deleteJobAftermath, describeDeleteOutcome, renderDeleteChoice } from "./js/deleteprompt.js";
import { filesText, formatBytes, oneLine, timeAgo } from "./js/format.js";
import { isBusyRefusal, refusalText } from "./js/refusal.js";
import { renderEncryptionSetup, renderNewRecoveryKey, renderPassphraseChange, recoverySheetFileName } from "./js/encryptionsetup.js";
import { describeMoment, describeRestoreEnd, describeRestoreResult } from "./js/restoreresult.js";
import { nameElement, nameInText } from "./js/names.js";
import { showPath } from "./js/pathfield.js";
import { saveOutcome } from "./js/savemessage.js";
import { toastSign } from "./js/signs.js";
import { bandOf } from "./js/runband.js";
import { createRunTracking } from "./js/runtracking.js";
import { recoveryBannerAction, shouldShowOnboarding, standingProblemsKey } from "./js/startupbanners.js";
import { renderAddJob } from "./js/screens/addjob.js";
import { renderAppSettings } from "./js/screens/appsettings.js";
import { renderJobDetail, renderProgress } from "./js/screens/detail.js";
import { renderJobSettings } from "./js/screens/jobsettings.js";
import { renderOnboarding } from "./js/screens/onboarding.js";
import { renderSnapshots } from "./js/screens/snapshots.js";
import { renderRecoveryBanner } from "./js/screens/recoverybanner.js";
import { renderSidebarList } from "./js/screens/sidebar.js";
import { renderStandingProblems } from "./js/screens/standingproblems.js";
import { offersRecovery, renderUnlockPrompt } from "./js/unlockprompt.js";

const ONBOARDED_KEY = "tuckvault.onboarded";
const STATUS_MS = 5000;
const TOAST_SHOW_MS = 10;
const TOAST_MS = 5000;
const TOAST_FADE_MS = 300;
const HISTORY_LIMIT = 500;
const CHECKS_LIMIT = 4;
const RESTORE_FOLDER_PROMPT = "Select restore folder";
// How often relative times ("5m ago") are brought up to date while the window is open.
const CLOCK_MS = 15000;
// The repaint guard's test: a pane holding one of these is a screen with input of its own.
const FULL_PANE_SCREENS = ".set-panel, .add-panel, .ob, .snap";

// The update banner is styled inline: it is the one element inserted above the layout, taking
// its own height so that it pushes the window's content down rather than covering it.
const UPDATE_BANNER_STYLE = [
  "flex: none",
  "padding: 10px 16px",
  "font-size: 13px",
  "display: flex",
  "align-items: center",
  "gap: 12px",
  "box-shadow: var(--shadow-md)",
  "background: var(--bg-elevated)",
  "color: var(--text)",
  "border-bottom: 1px solid var(--border-strong)",
].join("; ");
const UPDATE_INSTALL_STYLE = [
  "padding: 5px 12px",
  "border: none",
  "border-radius: var(--radius-sm)",
  "background: var(--accent-gradient)",
  "color: var(--bg-base)",
  "font-size: 12px",
].join("; ");

const byId = (id) => document.getElementById(id);

// The folder dialog's title for each place a folder is chosen; anything else is a backup folder.
const FOLDER_TITLES = {
  source: "Choose the folder to back up",
  sourceFolder: "Choose the folder for this source",
};
const folderTitle = (which) => FOLDER_TITLES[which] ?? "Choose where backups go";

function boot() {
  const statusLine = byId("status");
  statusLine.textContent = "Starting...";
  const bridge = window.__TUCKVAULT__;
  if (!bridge) {
    statusLine.textContent = "Error: window.__TUCKVAULT__ is not available";
    statusLine.className = "status-error";
    return;
  }
  if (typeof bridge.core?.invoke !== "function") {
    statusLine.textContent = "Error: invoke not available";
    return;
  }
  const invoke = (cmd, args = {}) => bridge.core.invoke(cmd, args);
  const listen = typeof bridge.event?.listen === "function" ? bridge.event.listen : null;

  const detailPanel = byId("detail-panel");
  const detailEmpty = byId("detail-empty");
  const backupAllButton = byId("btn-backup-all");

  let jobs = [];
  let selectedJobId = null;
  let jobHistoryCache = {};
  let jobChecksCache = {};
  let lastUpdateCheckAt = null;
  const unlisteners = [];

  // The backup size is asked once per job, and again only after a run of that job has ended:
  // summing a large record is a long parse, and this screen is drawn on every selection and
  // refresh. The answer before stays on screen until the new one lands.
  const backupSizeCache = {};
  const backupSizeAsked = new Set();
  let editingJobId = null;
  let jobSettingsScreen = null;

  // Start-up banners.
  let recoveryHost = null;
  let recoveryShown = null;
  let recoveryDismissed = null;
  let problemsHost = null;
  let problemsShown = "";

  let ransomwareJobId = null;
  let currentRestoreJobId = null;
  let currentRestoreMoment = null;
  // The terminal event of each running restore, by job, for its reply to word the result by.
  const restoreEnds = new Map();

  // The last key state read for each job; a failed read keeps the answer before it.
  const repositoryKeyState = {};
  // The encryption dialog's open screen: its dismiss() forgets what that screen holds.
  let openWizard = null;

  // ---- status line and toasts ----

  // The status line is one line: a sentence of the core in paragraphs is joined as sentences.
  function setStatus(text) {
    statusLine.textContent = oneLine(text);
  }

  // Each call arms its own timer; a later call does not cancel an earlier one.
  function showStatus(text, type = "info") {
    statusLine.textContent = oneLine(text);
    statusLine.className = `status-${type}`;
    setTimeout(() => {
      statusLine.textContent = "Ready";
      statusLine.className = "";
    }, STATUS_MS);
  }

  function toastContainer() {
    let container = byId("toast-container");
    if (!container) {
      container = el("div", { id: "toast-container", class: "toast-container" });
      document.body.append(container);
    }
    return container;
  }

  // `sign`: the core's sign for a notification, drawn as a shape of our own.
  function showToast(title, message, type = "info", sign = null) {
    const toast = el("div", { class: `toast toast-${type}` }, [
      el("div", { class: "toast-title" }, [toastSign(sign), oneLine(title)]),
      el("div", { class: "toast-message", text: oneLine(message) }),
    ]);
    toastContainer().append(toast);
    setTimeout(() => toast.classList.add("toast-show"), TOAST_SHOW_MS);
    setTimeout(() => {
      toast.classList.remove("toast-show");
      setTimeout(() => toast.remove(), TOAST_FADE_MS);
    }, TOAST_MS);
  }

  // ---- the detail pane ----

  function jobById(jobId) {
    return jobs.find((job) => job.id === jobId) ?? null;
  }

  function settingsPanelOpen() {
    return detailPanel.querySelector(FULL_PANE_SCREENS) !== null;
  }

  function removeHost() {
    detailPanel.querySelector(".detail-content")?.remove();
  }

  function mountHost() {
    const host = el("div", { class: "detail-content" });
    detailPanel.append(host);
    return host;
  }

  function showDetailEmpty() {
    const none = jobs.length === 0;
    byId("detail-empty-title").textContent = none ? "No backup jobs yet" : "Select a job";
    byId("detail-empty-hint").textContent = none
      ? "Press Add job to pick a folder and say where its copies should go."
      : "Choose a backup job on the left to see its history.";
    detailEmpty.style.display = "flex";
  }

  function hideDetailEmpty() {
    detailEmpty.style.display = "none";
  }

  function renderNothingSelected() {
    removeHost();
    showDetailEmpty();
  }

  // The only sanctioned way past the repaint guard.
  function closeSettingsPanel() {
    editingJobId = null;
    if (settingsPanelOpen()) removeHost();
  }

  // Every full-pane screen is mounted the same way; whatever it needs from the core is fetched
  // before this runs, so no await falls between mounting and drawing.
  function openFullPane(draw) {
    closeSettingsPanel();
    hideDetailEmpty();
    removeHost();
    draw(mountHost());
  }

  // The local day the list was last drawn for: its band moves on when the day changes.
  let drawnDay = null;

  function renderSidebar() {
    const now = Date.now();
    drawnDay = new Date(now).toDateString();
    renderSidebarList(byId("job-list"), jobs, jobHistoryCache, selectedJobId, now, {
      onSelect: selectJob,
    });
  }

  // Relative times are rewritten in place; after midnight the list and the pane are drawn again,
  // since every band has moved by a day.
  function keepTime() {
    const now = Date.now();
    if (new Date(now).toDateString() !== drawnDay) {
      renderSidebar();
      renderDetail();
      return;
    }
    refreshAgo(byId("job-list"), now);
    refreshAgo(detailPanel, now);
  }

  // A background refresh never destroys an open editor, wizard, tour or browser.
  function renderDetail() {
    if (settingsPanelOpen()) return;
    removeHost();
    if (!selectedJobId) {
      renderNothingSelected();
      return;
    }
    const job = jobById(selectedJobId);
    if (!job) {
      showDetailEmpty();
      return;
    }
    hideDetailEmpty();
    const handlers = {
      isRunning: runs.state.currentBackupJobId === job.id,
      progress: runs.state.progress,
      onRun: () => runs.runBackup(job.id),
      onCancel: () => runs.cancelBackup(job.id),
      onVerify: () => runs.verifyBackup(job.id),
      onEdit: () => openJobSettings(job.id),
      onRestore: () => openRestoreModal(job),
      onBrowseSnapshots: () => openSnapshots(job),
      onDelete: () => deleteJob(job.id, job.name),
    };
    const records = jobHistoryCache[job.id] ?? [];
    const checks = jobChecksCache[job.id] ?? [];
    renderJobDetail(mountHost(), job, records, Date.now(), handlers, checks, backupSizeCache[job.id] ?? null);
    askForBackupSize(job.id);
  }

  // A failure leaves no cache entry, so the figure stays a dash rather than a zero, and the job
  // stays asked, so a drive that is asleep is not woken on every repaint.
  async function askForBackupSize(jobId) {
    if (backupSizeAsked.has(jobId)) return;
    backupSizeAsked.add(jobId);
    try {
      backupSizeCache[jobId] = await invoke("backup_size", { jobId });
    } catch (err) {
      console.warn("backup_size failed:", err);
      return;
    }
    if (jobId === selectedJobId && !settingsPanelOpen()) renderDetail();
  }

  function selectJob(jobId) {
    closeSettingsPanel();
    selectedJobId = jobId;
    renderSidebar();
    renderDetail();
  }

  // ---- screens that later versions bring ----

  function notAvailable(what) {
    showStatus(`${what} is not available in this version`, "warning");
  }

  // ---- folder picker ----

  async function openFolderDialog(title) {
    if (typeof bridge.dialog?.open !== "function") {
      window.alert(
        "Could not open the folder picker: this build is missing the dialog plugin. Reinstall or update TuckVault, then try again.",
      );
      return null;
    }
    try {
      return await bridge.dialog.open({ directory: true, title });
    } catch (err) {
      window.alert(
        `Could not open the folder picker: ${refusalText(err)}\n\nTry again, or check that the folder still exists.`,
      );
      return null;
    }
  }

  // ---- job settings ----

  // update_job already brings the watcher and scheduler into line; these calls only make sure,
  // and what the backend could not do arrives as the save's warnings instead.
  async function quietly(cmd, jobId) {
    try {
      await invoke(cmd, { jobId });
    } catch (err) {
      console.warn(`${cmd} failed:`, err);
    }
  }

  async function followAutomation(record, stopToo) {
    if (record.schedule?.enabled) await quietly("start_scheduler", record.id);
    else if (stopToo) await quietly("stop_scheduler", record.id);
    if (record.auto_sync) await quietly("start_watching_job", record.id);
    else if (stopToo) await quietly("stop_watching_job", record.id);
  }

  // Saving never starts a backup, not even when watching was just switched on.
  async function saveJob(record) {
    let saved;
    try {
      saved = await invoke("update_job", { job: record });
    } catch (err) {
      showToast("Could not save", refusalText(err), "error");
      return;
    }
    await followAutomation(record, true);
    // Closed before the reload: the repaint guard would otherwise keep the screen.
    closeSettingsPanel();
    await loadJobs();
    const success = { title: "Saved", message: `Changes to ${nameInText(record.name)} were saved.`, type: "success" };
    const outcome = saveOutcome(saved, success);
    showToast(outcome.title, outcome.message, outcome.type);
  }

  // The job as the core holds it now; the cached one when the core cannot be asked.
  async function currentJob(jobId) {
    try {
      return (await invoke("get_job", { jobId })) ?? jobById(jobId);
    } catch (err) {
      console.warn("get_job failed:", err);
      return jobById(jobId);
    }
  }

  function jobSettingsHandlers(job) {
    return {
      encryptionState: () => repositoryKeyState[job.id] ?? null,
      onEncryption: (what, arg) => handleEncryptionAction(job, what, arg),
      resolveJob: (id) => currentJob(id),
      onCancel: () => {
        closeSettingsPanel();
        renderDetail();
      },
      onCloud: (destinationId) => openCloudFor(job, destinationId),
      onBrowse: (which) => openFolderDialog(folderTitle(which)),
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
    const job = jobById(jobId);
    if (!job) return;
    openFullPane((host) => {
      editingJobId = jobId;
      jobSettingsScreen = renderJobSettings(host, job, jobSettingsHandlers(job));
    });
    if (job.destination_path?.trim()) refreshRepositoryKeyState(jobId);
  }

  // ---- add-job wizard ----

  async function showNewJob(jobId) {
    closeSettingsPanel();
    selectedJobId = jobId;
    await loadJobs();
  }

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
      await followAutomation(settings, false);
    } catch (err) {
      await showNewJob(job.id);
      showToast(
        "Job created, but not set up",
        `${nameInText(job.name)} was created with default settings \u2014 the choices you made could not be applied (${refusalText(err)}). You can set them in the job\u2019s settings.`,
        "error",
      );
      return;
    }
    await showNewJob(job.id);
    const outcome = saveOutcome(saved, { title: "Job created", message: `${nameInText(job.name)} is set up.`, type: "success" });
    showToast(outcome.title, outcome.message, outcome.type);
    runs.runBackup(job.id);
  }

  function openAddJob() {
    openFullPane((host) =>
      renderAddJob(host, {
        onCancel: () => {
          closeSettingsPanel();
          renderDetail();
        },
        onBrowse: (which) => openFolderDialog(folderTitle(which)),
        onCreate: createJob,
      }),
    );
  }

  // ---- loading ----

  // A failed request, or a null answer, counts as an empty list: that job shows as never run or
  // never checked, and the other jobs are unaffected.
  const settledList = (settled) =>
    settled.status === "fulfilled" && Array.isArray(settled.value) ? settled.value : [];

  async function loadHistoryOf(job, history, checks) {
    const [records, lastChecks] = await Promise.allSettled([
      invoke("get_backup_history", { jobId: job.id, limit: HISTORY_LIMIT }),
      invoke("get_checks", { jobId: job.id, limit: CHECKS_LIMIT }),
    ]);
    history[job.id] = settledList(records);
    checks[job.id] = settledList(lastChecks);
    // The band is built while the other jobs' replies are still on their way, so the list drawn
    // after the last reply only makes its elements.
    bandOf(history[job.id], Date.now());
  }

  // A repaint while the replies are still landing draws a job with no history yet.
  async function loadHistory() {
    jobHistoryCache = {};
    jobChecksCache = {};
    const history = jobHistoryCache;
    const checks = jobChecksCache;
    await Promise.all(jobs.map((job) => loadHistoryOf(job, history, checks)));
  }

  function keepSelectionValid() {
    if (selectedJobId && !jobById(selectedJobId)) selectedJobId = jobs[0]?.id ?? null;
    if (!selectedJobId && jobs.length > 0) selectedJobId = jobs[0].id;
  }

  async function loadJobs() {
    try {
      const list = await invoke("get_jobs");
      jobs = Array.isArray(list) ? list : [];
      await loadHistory();
      keepSelectionValid();
      renderSidebar();
      renderDetail();
      updateBackupAllButton();
      refreshRecoveryBanner();
      return true;
    } catch (err) {
      setStatus(`Error loading: ${refusalText(err)}`);
      return false;
    }
  }

  async function loadChecksFor(jobId) {
    let checks = [];
    try {
      const answer = await invoke("get_checks", { jobId, limit: CHECKS_LIMIT });
      if (Array.isArray(answer)) checks = answer;
    } catch (err) {
      console.warn("get_checks failed:", err);
    }
    jobChecksCache[jobId] = checks;
    if (jobId === selectedJobId && !settingsPanelOpen()) renderDetail();
  }

  // ---- runs ----

  function updateBackupAllButton() {
    backupAllButton.disabled = runs.state.isBackupRunning || jobs.length === 0;
  }

  function showRunProgress(view, jobId) {
    if (jobId !== selectedJobId || settingsPanelOpen()) return;
    const host = detailPanel.querySelector(".detail-content");
    if (!host || !renderProgress(host, view)) renderDetail();
  }

  const runs = createRunTracking({
    invoke,
    jobName: (jobId) => jobById(jobId)?.name ?? null,
    hasJobs: () => jobs.length > 0,
    showJob: (jobId) => {
      selectedJobId = jobId;
      renderSidebar();
      renderDetail();
    },
    repaintRun: (jobId) => {
      renderSidebar();
      if (jobId === selectedJobId) renderDetail();
    },
    showProgress: showRunProgress,
    showCancelling: () => {
      const line = detailPanel.querySelector('.detail-content [data-role="progress-file"]');
      if (line) line.textContent = "Cancelling\u2026";
    },
    setStatus,
    showStatus,
    showToast,
    loadJobs,
    loadChecksFor,
    updateBackupAllButton,
    // The size the run changed is asked again at the next draw of its job.
    runEnded: (jobId) => backupSizeAsked.delete(jobId),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    log: (...parts) => console.warn(...parts),
  });

  // ---- update check and banner ----

  async function checkForUpdates(manual) {
    let info;
    try {
      info = await invoke("check_for_update");
    } catch (err) {
      if (manual) showToast("Update check failed", refusalText(err), "error");
      else console.warn("update check failed:", err);
      return;
    }
    lastUpdateCheckAt = Date.now();
    if (info?.available) showUpdateBanner(info);
    else if (manual) {
      showToast("Up to date", `You have the latest version (v${info?.currentVersion}).`, "success");
    }
  }

  function downloadText(event) {
    const { downloaded, total } = event?.payload ?? {};
    if (total) return `Downloading ${Math.round((downloaded / total) * 100)}%`;
    return `Downloading ${formatBytes(downloaded)}\u2026`;
  }

  async function installUpdate(button, message) {
    button.disabled = true;
    button.textContent = "Downloading\u2026";
    let unlisten = null;
    if (listen) {
      try {
        unlisten = await listen("update-download-progress", (event) => {
          button.textContent = downloadText(event);
        });
      } catch (err) {
        console.warn("could not follow the download:", err);
      }
    }
    try {
      await invoke("install_update");
    } catch (err) {
      button.disabled = false;
      button.textContent = "Install & Restart";
      // The commonest refusal, a backup still running, is a wait-and-retry answer: it stays in
      // the banner rather than in a toast that goes away.
      const text = refusalText(err);
      const at = text.indexOf("Error: ");
      message.textContent = at === -1 ? text : text.slice(at + "Error: ".length);
      message.style.color = "var(--warning)";
    } finally {
      unlisten?.();
    }
  }

  function showUpdateBanner(info) {
    if (byId("update-banner")) return;
    const message = el("span", {
      style: "flex: 1",
      text: `Update available: v${info.newVersion} (you have v${info.currentVersion}).`,
    });
    const install = el("button", {
      type: "button",
      style: UPDATE_INSTALL_STYLE,
      text: "Install & Restart",
    });
    install.addEventListener("click", () => installUpdate(install, message));
    const banner = el(
      "div",
      {
        id: "update-banner",
        style: UPDATE_BANNER_STYLE,
      },
      [
        message,
        install,
        el("button", {
          type: "button",
          style: "background: transparent; border: none; color: inherit; font-size: 12px",
          text: "Later",
          // While the package downloads, "Later" stops the download; the banner stays to say so.
          onClick: () => {
            if (!install.disabled) return banner.remove();
            invoke("cancel_update").catch((err) => console.warn("could not cancel:", err));
          },
        }),
      ],
    );
    document.body.prepend(banner);
  }

  // ---- start-up banners and onboarding ----

  function bodyHost(id) {
    const host = el("div", { id });
    document.body.append(host);
    return host;
  }

  async function resetFromBanner() {
    try {
      await invoke("reset_settings");
    } catch (err) {
      showToast("Could not reset", refusalText(err), "error");
      return;
    }
    recoveryDismissed = null;
    await loadJobs();
    await refreshRecoveryBanner();
  }

  function dismissRecovery() {
    recoveryDismissed = recoveryShown;
    recoveryShown = null;
    if (recoveryHost) clear(recoveryHost);
  }

  function applyRecoveryStatus(status) {
    const action = recoveryBannerAction(status, recoveryShown, recoveryDismissed);
    if (action === "clear") {
      if (recoveryHost) clear(recoveryHost);
      recoveryShown = null;
    } else if (action === "render") {
      recoveryHost ??= bodyHost("recovery-banner-host");
      recoveryShown = status;
      renderRecoveryBanner(recoveryHost, status, { onReset: resetFromBanner, onDismiss: dismissRecovery });
    }
  }

  function renderStandingProblemsBanner(problems) {
    const key = standingProblemsKey(problems);
    if (key === problemsShown) return;
    problemsShown = key;
    problemsHost ??= bodyHost("standing-problems-host");
    renderStandingProblems(problemsHost, problems, {
      jobName: (jobId) => jobById(jobId)?.name ?? null,
      onOpen: selectJob,
    });
  }

  async function refreshRecoveryBanner() {
    let warnings;
    try {
      warnings = await invoke("get_startup_warnings");
    } catch (err) {
      console.warn("recovery status check failed:", err);
      return;
    }
    renderStandingProblemsBanner(warnings?.standingProblems);
    applyRecoveryStatus(warnings?.configRecovery || "ok");
  }

  function onboardedFlag() {
    try {
      return window.localStorage.getItem(ONBOARDED_KEY);
    } catch {
      return null;
    }
  }

  // The flag is the window's own preference; storage that refuses it only means the tour may
  // show again at the next start.
  function markOnboardingSeen() {
    try {
      window.localStorage.setItem(ONBOARDED_KEY, "1");
    } catch {
      // Storage unavailable.
    }
  }

  function openOnboarding() {
    openFullPane((host) =>
      renderOnboarding(host, {
        onStart: () => {
          markOnboardingSeen();
          closeSettingsPanel();
          openAddJob();
        },
        onSkip: () => {
          markOnboardingSeen();
          closeSettingsPanel();
          renderDetail();
        },
      }),
    );
  }

  // ---- app settings ----

  async function readSetting(cmd) {
    try {
      const value = await invoke(cmd);
      return typeof value === "boolean" ? value : true;
    } catch (err) {
      console.warn(`${cmd} failed:`, err);
      return true;
    }
  }

  async function readVersion() {
    try {
      if (typeof bridge.app?.getVersion === "function") return `v${await bridge.app.getVersion()}`;
    } catch (err) {
      console.warn("version read failed:", err);
    }
    return "unknown";
  }

  async function readAutostart() {
    try {
      if (typeof bridge.autostart?.isEnabled === "function") return Boolean(await bridge.autostart.isEnabled());
    } catch (err) {
      console.warn("autostart read failed:", err);
    }
    return false;
  }

  async function toggleAutostart(enabled) {
    const autostart = bridge.autostart;
    if (typeof autostart?.enable !== "function" || typeof autostart?.disable !== "function") {
      showToast(
        "Could not change startup",
        "This build lacks the start-at-log-in facility, so nothing was changed. " +
          "Reinstall or update TuckVault to use this setting.",
        "error",
      );
      return false;
    }
    return storeSetting(() => (enabled ? autostart.enable() : autostart.disable()));
  }

  async function storeSetting(call) {
    try {
      await call();
      return true;
    } catch (err) {
      showToast("Could not save that setting", refusalText(err), "error");
      return false;
    }
  }

  function toggleAppSetting(key, enabled) {
    if (key === "autostart") return toggleAutostart(enabled);
    const cmd = key === "notifications" ? "toggle_desktop_notifications" : "toggle_ransomware_protection";
    return storeSetting(() => invoke(cmd, { enabled }));
  }

  async function resetFromAppSettings() {
    try {
      await invoke("reset_settings");
    } catch (err) {
      showToast("Could not reset", refusalText(err), "error");
      return;
    }
    closeSettingsPanel();
    await loadJobs();
    renderDetail();
    showToast("Settings reset", "TuckVault is back to a clean state.", "success");
  }

  const lastCheckedAgo = () => (lastUpdateCheckAt === null ? null : timeAgo(lastUpdateCheckAt));

  // Every read finishes before the screen is mounted: while one is pending the repaint guard
  // sees no screen, and a background repaint would detach a mount made earlier.
  async function openAppSettings() {
    const version = await readVersion();
    const notifications = await readSetting("get_desktop_notifications");
    const ransomware = await readSetting("get_ransomware_protection");
    const autostart = await readAutostart();
    const values = { version, notifications, ransomware, autostart, lastChecked: lastCheckedAgo() };
    openFullPane((host) =>
      renderAppSettings(host, values, {
        onClose: () => {
          closeSettingsPanel();
          renderDetail();
        },
        onCheckUpdates: async () => {
          await checkForUpdates(true);
          return lastCheckedAgo();
        },
        onReset: resetFromAppSettings,
        onToggle: toggleAppSetting,
      }),
    );
  }

  // ---- restore dialog ----

  function describeTheMoment(moment) {
    const paragraph = byId("restore-moment");
    const text = describeMoment(moment);
    paragraph.textContent = text ?? "";
    paragraph.classList.toggle("hidden", text === null);
  }

  function showRestoreProgress(shown) {
    byId("restore-progress-section").classList.toggle("hidden", !shown);
    byId("btn-restore-start").disabled = shown;
  }

  function resetRestoreProgress() {
    byId("restore-progress-fill").style.width = "0%";
    byId("restore-progress-text").textContent = "0%";
    byId("restore-progress-files").textContent = "0 / 0 files";
    byId("restore-progress-file").textContent = "Scanning files...";
  }

  function showCustomPath(shown) {
    byId("restore-custom-path").style.display = shown ? "block" : "none";
  }

  function openRestoreModal(job, moment = null) {
    currentRestoreJobId = job.id;
    currentRestoreMoment = moment;
    describeTheMoment(moment);
    byId("restore-job-name").replaceChildren(nameElement(job.name ?? ""));
    byId("restore-location").value = "original";
    showCustomPath(false);
    showPath(byId("restore-custom-path-input"), "", RESTORE_FOLDER_PROMPT);
    byId("restore-conflict").value = "skip_newer";
    showRestoreProgress(false);
    showDialog(byId("restore-modal"));
    if (job.destination_path) refreshRepositoryKeyState(job.id);
  }

  // Only a backup known to be encrypted and locked is offered an unlock; with the state not yet
  // read the core itself refuses, before writing anything.
  async function unlockedForRestore(jobId) {
    const job = jobById(jobId);
    const state = job ? repositoryKeyState[jobId] : null;
    if (!state?.configured || state.unlocked) return true;
    return askToUnlock(
      job,
      "This backup is encrypted. Unlock it and the restore will decrypt the files as it puts them back.",
    );
  }

  function closeRestoreModal() {
    hideDialog(byId("restore-modal"));
    currentRestoreJobId = null;
    currentRestoreMoment = null;
    describeTheMoment(null);
  }

  function showRestoreFailure(err) {
    const text = refusalText(err);
    if (isBusyRefusal(err)) {
      showStatus(text, "warning");
      showToast("Restore not started", text, "warning");
    } else if (text.includes("cancelled")) showStatus("Restore cancelled", "warning");
    else showStatus(`Restore error: ${text}`, "error");
  }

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
        showStatus("Please select a restore location", "error");
        return;
      }
    }
    const conflictResolution = byId("restore-conflict").value;
    showRestoreProgress(true);
    resetRestoreProgress();
    if (!(await unlockedForRestore(jobId))) {
      showRestoreProgress(false);
      return;
    }
    restoreEnds.delete(jobId);
    try {
      await invoke("start_restore", {
        jobId,
        restoreTo,
        conflictResolution,
        snapshotId: moment?.snapshotId ?? null,
        onlyUnder: moment?.onlyUnder || null,
      });
      const { text, type } = describeRestoreEnd(restoreEnds.get(jobId) ?? null);
      showStatus(text, type);
    } catch (err) {
      showRestoreFailure(err);
    } finally {
      restoreEnds.delete(jobId);
      showRestoreProgress(false);
      closeRestoreModal();
    }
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
    const folder = await openFolderDialog("Select restore location");
    if (folder) showPath(byId("restore-custom-path-input"), folder, RESTORE_FOLDER_PROMPT);
  }

  function restoreOneFileFirst() {
    const job = jobById(currentRestoreJobId);
    if (!job) return;
    closeRestoreModal();
    openSnapshots(job);
  }

  function bindRestoreDialog() {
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

  // ---- point-in-time browser ----

  async function chooseWhereToSave(suggestedName) {
    if (typeof bridge.dialog?.save !== "function") {
      showStatus(
        "This build is missing the dialog plugin, so there is nowhere to put the restored file.",
        "error",
      );
      return null;
    }
    return bridge.dialog.save({ title: "Save the restored copy as", defaultPath: suggestedName });
  }

  function unlockForOneFile(jobId, sealed) {
    const job = jobById(jobId);
    const state = repositoryKeyState[jobId];
    if (!sealed || !job || !state?.configured || state.unlocked) return Promise.resolve(true);
    return askToUnlock(job, "That file is encrypted. Unlock this backup and TuckVault will decrypt a copy of it for you.");
  }

  function openSnapshots(job) {
    const byJob = (cmd) => (jobId) => invoke(cmd, { jobId });
    openFullPane((host) =>
      renderSnapshots(host, job, {
        listSnapshots: byJob("list_snapshots"),
        listEntries: (jobId, snapshotId, dir, contains) =>
          invoke("list_snapshot_entries", { jobId, snapshotId, dir, contains }),
        onClose: () => {
          closeSettingsPanel();
          renderDetail();
        },
        chooseWhereToSave,
        unlockIfNeeded: (jobId, sealed) => unlockForOneFile(jobId, sealed),
        restoreFile: ({ jobId, snapshotId, path, saveTo }) =>
          invoke("restore_one_file", { jobId, file: path, saveTo, snapshotId }),
        reportElsewhere: (message, kind) => showStatus(message, kind),
        onRestoreTree: (moment) => openRestoreModal(job, moment),
        onCheck: () => runs.checkByRestoring(job),
        storeSize: byJob("version_store_stats"),
        backupSize: byJob("backup_size"),
        reclaimOffer: byJob("old_versions_offer"),
        planPrune: (jobId, keep) => invoke("plan_add_only_prune", { jobId, keep }),
        carryOutPrune: (jobId, keep) => invoke("carry_out_add_only_prune", { jobId, keep }),
      }),
    );
  }

  // ---- cloud destination dialog ----

  let cloudJobId = null;
  let cloudModel = null;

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

  function paintCloudDialog() {
    renderCloudDest(byId("cloud-body"), cloudModel, { onProviderChange: paintCloudDialog });
    sayAboutCloud(null);
    byId("cloud-test-btn").classList.toggle("hidden", !usesABucket(cloudModel.provider));
    byId("cloud-connect-btn").textContent = cloudMainLabel(cloudModel);
  }

  // `existing` is a model of a saved destination, or null for a new one.
  function openCloudFromDetail(job, existing) {
    cloudJobId = job.id;
    editingJobId = job.id;
    cloudModel = existing ?? newDestination("google_drive");
    paintCloudDialog();
    showDialog(byId("cloud-modal"));
  }

  // The job settings screen's way in: a destination's id, or none for a new destination.
  function openCloudFor(job, destinationId) {
    const row = destinationId ? job.cloud_destinations?.find((entry) => entry.id === destinationId) : null;
    openCloudFromDetail(job, row ? destinationToModel(row) : null);
  }

  function closeCloudDialog() {
    hideDialog(byId("cloud-modal"));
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
    await loadJobs();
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
    Promise.resolve(bridge.window?.getCurrentWindow?.()?.setFocus?.()).catch(() => {});
    closeCloudDialog();
    setStatus("Cloud destination connected successfully!");
    await loadJobs();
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

  function bindCloudDialog() {
    byId("cloud-cancel-btn").addEventListener("click", closeCloudDialog);
    byId("cloud-test-btn").addEventListener("click", testBucket);
    byId("cloud-connect-btn").addEventListener("click", cloudMainAction);
  }

  // ---- delete dialog ----

  // The folder is a repository when its cached key state says so; never read means not known
  // (null), never a guess, and it is not fetched here: a dialog that repaints a beat late, with
  // a Delete button in it, is how somebody deletes what they did not mean to.
  function knownEncrypted(jobId) {
    const state = repositoryKeyState[jobId];
    return state ? state.configured === true : null;
  }

  function deleteJob(jobId, jobName) {
    const job = jobById(jobId);
    const overlay = byId("delete-confirm-overlay");
    const no = byId("delete-confirm-no");
    const yes = byId("delete-confirm-yes");
    const choice = renderDeleteChoice(byId("delete-confirm-body"), {
      jobName,
      destination: job?.destination_path ?? "",
      encrypted: knownEncrypted(jobId),
    });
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
      const wantsFiles = choice.wantsFiles();
      close();
      carryOutDeletion(jobId, jobName, wantsFiles, Boolean(job?.auto_sync));
    };
    // The focus starts on Cancel: Enter on an opened delete dialog must never delete.
    showDialog(overlay, { focus: no });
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
    showToast(title, `${refusalText(err)}${aftermath}`, isBusyRefusal(err) ? "warning" : "error");
    await loadJobs();
  }

  // Files first, then the job: the folder's path lives only on the job, so this order is what
  // makes a retry possible after the file pass fails.
  async function carryOutDeletion(jobId, jobName, wantsFiles, watches) {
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
    }
    try {
      await invoke("delete_job", { jobId });
    } catch (err) {
      const aftermath = deleteJobAftermath(wantsFiles, report);
      await deletionRefused(jobId, watches, "Could not delete the job", err, aftermath);
      return;
    }
    if (selectedJobId === jobId) selectedJobId = null;
    await loadJobs();
    const { title, message, type } = describeDeleteOutcome(jobName, report);
    showToast(title, message, type);
    setStatus("Deleted");
  }

  // ---- encryption: the key state, unlocking and the key dialogs ----
  // The recovery words travel only from the issuing reply into the sheet on screen and into the
  // two commands that print or save it; no toast, log line or stored value ever carries them.

  const NO_DIALOG_PLUGIN =
    "This build is missing the dialog plugin, so the recovery key cannot be saved to a file. Write the words down instead.";
  const REPLACE_RECOVERY_WHY =
    "Type this backup\u2019s passphrase to issue a new recovery key. The old one stops opening this copy of the key file \u2014 but it is not revoked: anyone holding an older copy of that file and the old words can still open the backup they have.";

  // Filled on demand, never on a timer: each read opens a file on what is usually an external drive.
  async function refreshRepositoryKeyState(jobId) {
    try {
      repositoryKeyState[jobId] = await invoke("get_repository_key_state", { jobId });
      if (editingJobId === jobId && settingsPanelOpen()) jobSettingsScreen?.refreshEncryption();
    } catch (err) {
      console.warn("get_repository_key_state failed:", refusalText(err));
    }
    return repositoryKeyState[jobId] ?? null;
  }

  // Emptying the host destroys the field, and the secret typed into it.
  function closeUnlockModal() {
    const host = byId("unlock-body");
    if (host) clear(host);
    const overlay = byId("unlock-modal");
    if (overlay) hideDialog(overlay);
  }

  // Unhidden before the focus: focusing inside a hidden element does nothing, and a passphrase
  // must never be typed into whatever had focus behind the overlay.
  function openUnlockPrompt(options) {
    const host = byId("unlock-body");
    if (!host) return false;
    clear(host);
    const prompt = renderUnlockPrompt(host, options);
    showDialog(byId("unlock-modal"));
    prompt.focus();
    return true;
  }

  function askToUnlock(job, why) {
    return new Promise((resolve) => {
      const shown = openUnlockPrompt({
        jobName: job.name,
        hasRecovery: offersRecovery(repositoryKeyState[job.id]),
        why,
        onUnlock: async (kind, secret) => {
          await invoke("unlock_repository_key", { jobId: job.id, kind, secret });
          await refreshRepositoryKeyState(job.id);
          closeUnlockModal();
          resolve(true);
        },
        onCancel: () => {
          closeUnlockModal();
          resolve(false);
        },
      });
      if (!shown) resolve(false);
    });
  }

  function closeEncryptionModal() {
    openWizard?.dismiss();
    openWizard = null;
    hideDialog(byId("encryption-modal"));
  }

  function openEncryptionModal() {
    const host = byId("encryption-body");
    clear(host);
    showDialog(byId("encryption-modal"));
    return host;
  }

  // A sheet text that cannot be fetched is no error on screen: the sheet still shows and prints.
  async function recoverySheetText(jobId, words, keyIdShort) {
    try {
      return await invoke("recovery_sheet_text", { jobId, recoveryWords: words, keyIdShort: keyIdShort ?? "" });
    } catch (err) {
      console.warn("recovery_sheet_text failed:", refusalText(err));
      return null;
    }
  }

  // The core writes the file; the page only asks where. A failure the window raises itself is an
  // Error, a refusal of the core its sentence.
  async function saveRecoverySheet(jobId, words, keyIdShort) {
    if (typeof bridge.dialog?.save !== "function") throw new Error(NO_DIALOG_PLUGIN);
    const saveTo = await bridge.dialog.save({
      title: "Save the recovery key",
      defaultPath: recoverySheetFileName(keyIdShort),
      filters: [{ name: "Text", extensions: ["txt"] }],
    });
    if (!saveTo) return null;
    return invoke("save_recovery_sheet", { jobId, saveTo, recoveryWords: words, keyIdShort: keyIdShort ?? "" });
  }

  function runEncryptionSetup(job) {
    return new Promise((resolve) => {
      let created = false;
      const finish = () => {
        closeEncryptionModal();
        resolve(created);
      };
      openWizard = renderEncryptionSetup(openEncryptionModal(), {
        jobName: job.name,
        destination: job.destination_path ?? "",
        onCreate: async (passphrase, keepUnlocked) => {
          const issued = await invoke("set_up_repository_key", {
            jobId: job.id,
            passphrase,
            keepUnlockedOnThisComputer: keepUnlocked,
          });
          created = true;
          await refreshRepositoryKeyState(job.id);
          if (!issued?.recoveryWords) return issued;
          const sheetText = await recoverySheetText(job.id, issued.recoveryWords, issued.keyIdShort);
          return { ...issued, sheetText };
        },
        onSaveSheet: (words, keyIdShort) => saveRecoverySheet(job.id, words, keyIdShort),
        onPrintSheet: () => invoke("print_this_window"),
        onFinish: finish,
        onCancel: finish,
      });
    });
  }

  // A message that may name a path stays on the status line until the next one, never in a toast.
  function holdStatus(text, type) {
    statusLine.textContent = oneLine(text);
    statusLine.className = `status-${type}`;
  }

  const sheetFailure = (err) => (err instanceof Error ? `Error: ${err.message}` : refusalText(err));

  // The sheet text is fetched before anything is drawn, so the words are drawn once.
  async function showRecoverySheetOnly(job, issued) {
    const sheetText = await recoverySheetText(job.id, issued?.recoveryWords, issued?.keyIdShort);
    let held = { ...issued, sheetText };
    closeEncryptionModal();
    const host = openEncryptionModal();
    openWizard = {
      dismiss: () => {
        held = null;
        clear(host);
      },
    };
    renderNewRecoveryKey(host, {
      issued: held,
      jobName: job.name,
      onSave: async () => {
        if (!held) return;
        try {
          if (await saveRecoverySheet(job.id, held.recoveryWords, held.keyIdShort)) holdStatus("Recovery key saved", "success");
        } catch (err) {
          holdStatus(sheetFailure(err), "error");
        }
      },
      onPrint: async () => {
        try {
          await invoke("print_this_window");
        } catch (err) {
          holdStatus(sheetFailure(err), "error");
        }
      },
      onDone: closeEncryptionModal,
    });
  }

  function runReplaceRecovery(job) {
    return new Promise((resolve) => {
      const shown = openUnlockPrompt({
        jobName: job.name,
        hasRecovery: false,
        why: REPLACE_RECOVERY_WHY,
        onUnlock: async (_kind, passphrase) => {
          const issued = await invoke("replace_recovery_key", { jobId: job.id, passphrase });
          closeUnlockModal();
          await refreshRepositoryKeyState(job.id);
          await showRecoverySheetOnly(job, issued);
          resolve(true);
        },
        onCancel: () => {
          closeUnlockModal();
          resolve(false);
        },
      });
      if (!shown) resolve(false);
    });
  }

  function runChangePassphrase(job) {
    return new Promise((resolve) => {
      const host = openEncryptionModal();
      openWizard = { dismiss: () => clear(host) };
      renderPassphraseChange(host, {
        jobName: job.name,
        onChange: async (current, next) => {
          await invoke("change_repository_passphrase", { jobId: job.id, current, next });
          closeEncryptionModal();
          await refreshRepositoryKeyState(job.id);
          showToast(
            "Passphrase changed",
            `The new passphrase opens ${nameInText(job.name)}. Nothing already encrypted had to be rewritten, and the recovery key still works.`,
            "success",
          );
          resolve(true);
        },
        onCancel: () => {
          closeEncryptionModal();
          resolve(false);
        },
      });
      host.querySelector("input")?.focus();
    });
  }

  async function lockKey(job) {
    try {
      await invoke("lock_repository_key", { jobId: job.id });
    } catch (err) {
      showToast("Could not lock this backup", refusalText(err), "warning");
    }
    await refreshRepositoryKeyState(job.id);
    return true;
  }

  // Forgetting a way in re-encrypts nothing, so it is never called revoking.
  async function forgetSlot(job, slotId) {
    try {
      await invoke("forget_repository_slot", { jobId: job.id, slotId });
      showToast(
        "Removed",
        `That way into ${nameInText(job.name)} no longer opens this copy of the key file. It is not revoked: anyone holding an older copy of the file and that secret can still open the backup they have.`,
        "success",
      );
    } catch (err) {
      showToast("Could not remove that way in", refusalText(err), "warning");
    }
    await refreshRepositoryKeyState(job.id);
    return true;
  }

  // The job settings screen's one entry point; it repaints when the promise settles.
  function handleEncryptionAction(job, what, arg) {
    switch (what) {
      case "setUp":
        return runEncryptionSetup(job);
      case "unlock":
        return askToUnlock(job);
      case "lock":
        return lockKey(job);
      case "changePassphrase":
        return runChangePassphrase(job);
      case "replaceRecovery":
        return runReplaceRecovery(job);
      case "forgetSlot":
        return forgetSlot(job, arg);
      default:
        return Promise.resolve(false);
    }
  }

  // ---- ransomware question ----

  function onRansomwareWarning(payload) {
    const risk = String(payload?.riskLevel ?? "").toUpperCase();
    const reasons = Array.isArray(payload?.reasons) ? payload.reasons : [];
    if (!payload?.awaitingAnswer) {
      showToast(
        "Suspicious activity before an automatic backup",
        `${risk} risk \u2014 ${reasons.length} warning(s). ` +
          "The backup went ahead; earlier versions are kept if versioning is on.",
        "warning",
      );
      return;
    }
    ransomwareJobId = payload.jobId;
    byId("ransomware-message").textContent =
      `Risk level: ${risk} \u2014 ${reasons.length} warning(s) detected before backup.`;
    const list = byId("ransomware-reasons");
    clear(list);
    const items = reasons.map((reason) => el("li", { text: String(reason) }));
    list.append(el("ul", { class: "risk-reasons-list" }, items));
    // Abort is where the focus starts: no key may answer "proceed" by itself.
    showDialog(byId("ransomware-modal"), { focus: byId("ransomware-abort") });
  }

  // The core goes on only on "proceed"; any other answer, or none within its wait, cancels.
  async function answerRansomware(action) {
    if (ransomwareJobId) {
      try {
        await invoke("ransomware_acknowledge", { jobId: ransomwareJobId, action });
      } catch (err) {
        console.warn("ransomware answer failed:", err);
      }
    }
    hideDialog(byId("ransomware-modal"));
    ransomwareJobId = null;
  }

  // ---- other events ----

  function onBackupError(payload) {
    const parts = [payload?.errorType, payload?.message];
    if (payload?.filePath) parts.push(payload.filePath);
    console.warn("backup error:", ...parts);
    if (payload?.severity === "error") showStatus(`Backup error: ${payload.message}`, "error");
  }

  function onNotification(payload) {
    const type = payload?.notificationType || "info";
    showToast(payload?.title ?? "", payload?.message, type, payload?.icon);
    const WebNotification = window.Notification;
    if (!WebNotification) return;
    if (WebNotification.permission === "default") {
      Promise.resolve(WebNotification.requestPermission?.()).catch((err) =>
        console.warn("notification permission request failed:", err),
      );
    } else if (WebNotification.permission === "granted" && (type === "success" || type === "error")) {
      new WebNotification(payload.title, { body: payload.message, tag: payload.jobId });
    }
  }

  function onDriveConnected(payload) {
    const matching = payload?.matchingJobs;
    if (!Array.isArray(matching) || matching.length === 0) return;
    showToast("Drive Connected", `${payload.driveLetter}: detected \u2014 backing up ${matching.join(", ")}`, "info");
  }

  function onRestoreProgress(payload) {
    const percent = `${payload?.percentage}%`;
    byId("restore-progress-fill").style.width = percent;
    byId("restore-progress-text").textContent = percent;
    byId("restore-progress-files").textContent = `${payload?.current} / ${payload?.total} files`;
    byId("restore-progress-file").replaceChildren(nameElement(payload?.fileName ?? ""));
  }

  function onRestoreComplete(payload) {
    if (payload?.jobId) restoreEnds.set(payload.jobId, { payload });
    const { text, warning } = describeRestoreResult(payload);
    if (warning) showStatus(text, "warning");
    else setStatus(text);
  }

  // Its payload is the job's id. Heard only so that the restore's reply does not call a
  // cancelled restore a success.
  function onRestoreCancelled(payload) {
    if (typeof payload === "string") restoreEnds.set(payload, { cancelled: true });
  }

  const LISTENERS = {
    "backup-started": (p) => runs.adoptBackendRun(p),
    "backup-progress": (p) => runs.onProgress(p),
    "backup-complete": (p) => runs.onComplete(p),
    "backup-cancelled": (p) => runs.onCancelled(p),
    "backup-failed": (p) => runs.onFailed(p),
    "backup-error": onBackupError,
    "backup-warning": (p) => showToast("Warning", p?.message || "Backup warning", "warning"),
    notification: onNotification,
    "file-changed": (p) => setStatus(`Changes detected: ${filesText(p?.changedCount)}`),
    "drive-connected": onDriveConnected,
    "verification-progress": (p) => setStatus(`Verifying: ${p?.current}/${p?.total} files (${p?.percentage}%)`),
    "restore-progress": onRestoreProgress,
    "restore-complete": onRestoreComplete,
    "restore-cancelled": onRestoreCancelled,
    "ransomware-warning": onRansomwareWarning,
  };

  async function registerListeners() {
    if (!listen) return;
    const subscriptions = Object.entries(LISTENERS).map(async ([name, handle]) => {
      try {
        unlisteners.push(await listen(name, (event) => handle(event?.payload)));
      } catch (err) {
        console.warn(`could not listen to ${name}:`, err);
      }
    });
    await Promise.all(subscriptions);
  }

  function bindButtons() {
    installDialogKeys();
    byId("btn-add-job").addEventListener("click", openAddJob);
    backupAllButton.addEventListener("click", () => runs.runAllBackups());
    byId("btn-settings").addEventListener("click", (event) => {
      event.stopPropagation();
      openAppSettings();
    });
    bindRestoreDialog();
    bindCloudDialog();
    byId("ransomware-abort").addEventListener("click", () => answerRansomware("abort"));
    byId("ransomware-proceed").addEventListener("click", () => answerRansomware("proceed"));
  }

  async function start() {
    bindButtons();
    window.addEventListener("beforeunload", () => unlisteners.forEach((unlisten) => unlisten()));
    await registerListeners();
    const loaded = await loadJobs();
    if (shouldShowOnboarding(jobs.length, onboardedFlag(), loaded)) openOnboarding();
    refreshRecoveryBanner();
    checkForUpdates(false);
    if (loaded) setStatus("Ready");
    setInterval(keepTime, CLOCK_MS);
  }

  start();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
