// The window's controller. It holds every piece of state the screens share, is the only module
// that talks to the core (through the bridge object the shell injects) and to local storage, and
// decides what the detail pane shows. Screens get handler functions, never the bridge.

import { settingsPayload } from "./js/addjobmodel.js";
import { el, clear } from "./js/dom.js";
import { formatBytes, timeAgo } from "./js/format.js";
import { refusalText } from "./js/refusal.js";
import { renderEncryptionSetup, renderNewRecoveryKey, renderPassphraseChange, recoverySheetFileName } from "./js/encryptionsetup.js";
import { describeRestoreResult } from "./js/restoreresult.js";
import { saveOutcome } from "./js/savemessage.js";
import { createRunTracking } from "./js/runtracking.js";
import { recoveryBannerAction, shouldShowOnboarding, standingProblemsKey } from "./js/startupbanners.js";
import { renderAddJob } from "./js/screens/addjob.js";
import { renderAppSettings } from "./js/screens/appsettings.js";
import { renderJobDetail, renderProgress } from "./js/screens/detail.js";
import { renderJobSettings } from "./js/screens/jobsettings.js";
import { renderOnboarding } from "./js/screens/onboarding.js";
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

  // The backup size is asked once per job for as long as the page lives: summing a large
  // record is a long parse, and this screen is drawn on every selection and refresh.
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

  // The last key state read for each job; a failed read keeps the answer before it.
  const repositoryKeyState = {};
  // The encryption dialog's open screen: its dismiss() forgets what that screen holds.
  let openWizard = null;

  // ---- status line and toasts ----

  function setStatus(text) {
    statusLine.textContent = text;
  }

  // Each call arms its own timer; a later call does not cancel an earlier one.
  function showStatus(text, type = "info") {
    statusLine.textContent = text;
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

  function showToast(title, message, type = "info") {
    const toast = el("div", { class: `toast toast-${type}` }, [
      el("div", { class: "toast-title", text: title ?? "" }),
      el("div", { class: "toast-message", text: message ?? "" }),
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

  function renderSidebar() {
    renderSidebarList(byId("job-list"), jobs, jobHistoryCache, selectedJobId, Date.now(), {
      onSelect: selectJob,
    });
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
      onRun: () => runs.runBackup(job.id),
      onCancel: () => runs.cancelBackup(job.id),
      onVerify: () => runs.verifyBackup(job.id),
      onEdit: () => openJobSettings(job.id),
      onRestore: () => notAvailable("Restoring files"),
      onBrowseSnapshots: () => notAvailable("Browsing history"),
      onDelete: () => notAvailable("Deleting a job"),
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
    const success = { title: "Saved", message: `Changes to ${record.name} were saved.`, type: "success" };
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
      onCloud: () => notAvailable("Cloud destinations"),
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
        `${job.name} was created with default settings \u2014 the choices you made could not be applied (${refusalText(err)}). You can set them in the job\u2019s settings.`,
        "error",
      );
      return;
    }
    await showNewJob(job.id);
    const outcome = saveOutcome(saved, { title: "Job created", message: `${job.name} is set up.`, type: "success" });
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
          onClick: () => banner.remove(),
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
    byId("unlock-modal")?.classList.add("hidden");
  }

  // Unhidden before the focus: focusing inside a hidden element does nothing, and a passphrase
  // must never be typed into whatever had focus behind the overlay.
  function openUnlockPrompt(options) {
    const host = byId("unlock-body");
    if (!host) return false;
    clear(host);
    const prompt = renderUnlockPrompt(host, options);
    byId("unlock-modal").classList.remove("hidden");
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
    byId("encryption-modal").classList.add("hidden");
  }

  function openEncryptionModal() {
    const host = byId("encryption-body");
    clear(host);
    byId("encryption-modal").classList.remove("hidden");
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
    statusLine.textContent = text;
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
            `The new passphrase opens ${job.name}. Nothing already encrypted had to be rewritten, and the recovery key still works.`,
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
        `That way into ${job.name} no longer opens this copy of the key file. It is not revoked: anyone holding an older copy of the file and that secret can still open the backup they have.`,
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
    byId("ransomware-modal").classList.remove("hidden");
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
    byId("ransomware-modal").classList.add("hidden");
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
    showToast(`${payload?.icon ?? ""} ${payload?.title ?? ""}`, payload?.message, type);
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
    byId("restore-progress-file").textContent = payload?.fileName ?? "";
  }

  function onRestoreComplete(payload) {
    const { text, warning } = describeRestoreResult(payload);
    if (warning) showStatus(text, "warning");
    else setStatus(text);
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
    "file-changed": (p) => setStatus(`Changes detected: ${p?.changedCount} files`),
    "drive-connected": onDriveConnected,
    "verification-progress": (p) => setStatus(`Verifying: ${p?.current}/${p?.total} files (${p?.percentage}%)`),
    "restore-progress": onRestoreProgress,
    "restore-complete": onRestoreComplete,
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
    byId("btn-add-job").addEventListener("click", openAddJob);
    backupAllButton.addEventListener("click", () => runs.runAllBackups());
    byId("btn-settings").addEventListener("click", (event) => {
      event.stopPropagation();
      openAppSettings();
    });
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
  }

  start();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
