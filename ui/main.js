// The window's controller. It holds every piece of state the screens share, is the only module
// that talks to the core (through the bridge object the shell injects) and to local storage, and
// decides what the detail pane shows. Screens get handler functions, never the bridge.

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
import { deleteJobAftermath, describeDeleteOutcome, renderDeleteChoice } from "./js/deleteprompt.js";
import { formatBytes, timeAgo } from "./js/format.js";
import { isBusyRefusal, refusalText } from "./js/refusal.js";
import { describeMoment, describeRestoreEnd, describeRestoreResult } from "./js/restoreresult.js";
import { createRunTracking } from "./js/runtracking.js";
import { recoveryBannerAction, shouldShowOnboarding, standingProblemsKey } from "./js/startupbanners.js";
import { renderAppSettings } from "./js/screens/appsettings.js";
import { renderOnboarding } from "./js/screens/onboarding.js";
import { renderSnapshots } from "./js/screens/snapshots.js";
import { renderRecoveryBanner } from "./js/screens/recoverybanner.js";
import { renderSidebarList } from "./js/screens/sidebar.js";
import { renderStandingProblems } from "./js/screens/standingproblems.js";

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

// Until the job detail screen exists, the pane shows the job's name and route with the run
// actions, so that a run can still be started, followed and stopped from the window.
function actionButton(cls, action, text, onClick) {
  return el("button", { type: "button", class: cls, dataset: { action }, text, onClick });
}

function progressBlock() {
  return el("div", { class: "dp-progress", dataset: { role: "progress" } }, [
    el("div", { class: "dp-bar" }, [
      el("div", { class: "dp-bar-fill indeterminate", dataset: { role: "progress-fill" } }),
    ]),
    el("div", { dataset: { role: "progress-label" }, text: "Starting\u2026" }),
    el("div", { dataset: { role: "progress-file" } }),
  ]);
}

function renderJobDetail(container, job, _records, _now, handlers) {
  clear(container);
  const destination = job.destination_path?.trim() || "No destination set";
  const actions = handlers.isRunning
    ? [actionButton("dp-b-cancel", "cancel", "Cancel", handlers.onCancel)]
    : [
        actionButton("dp-b-run", "run", "Back up now", handlers.onRun),
        actionButton("dp-b", "verify", "Check integrity", handlers.onVerify),
      ];
  const hasFolder = Boolean(job.destination_path?.trim());
  actions.push(
    Object.assign(actionButton("dp-b", "restore", "Restore files", handlers.onRestore), { disabled: !hasFolder }),
    Object.assign(actionButton("dp-b", "snapshots", "Browse history", handlers.onBrowseSnapshots), {
      disabled: !hasFolder,
    }),
    actionButton("dp-b", "cloud", "Add cloud storage", handlers.onCloud),
    actionButton("dp-b-quiet", "delete", "Delete", handlers.onDelete),
  );
  container.append(
    el("div", { class: "dp-plate" }, [
      el("div", { class: "dp-title", text: job.name }),
      el("div", { class: "dp-route", text: `${job.source_path ?? ""} \u2192 ${destination}` }),
      el("p", { text: "The full job screen is not available in this version." }),
    ]),
    el("div", { class: "dp-actions" }, actions),
  );
  if (handlers.isRunning) container.append(progressBlock());
}

// Answers false when the screen shows no progress yet, so the caller repaints instead.
function renderProgress(container, view) {
  const label = container.querySelector('[data-role="progress-label"]');
  if (!label) return false;
  const fill = container.querySelector('[data-role="progress-fill"]');
  fill.classList.toggle("indeterminate", view.percent === null);
  fill.style.width = view.percent === null ? "" : `${view.percent}%`;
  label.textContent = view.label;
  container.querySelector('[data-role="progress-file"]').textContent = view.detail;
  return true;
}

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
      onRestore: () => openRestoreModal(job),
      onBrowseSnapshots: () => openSnapshots(job),
      onDelete: () => deleteJob(job.id, job.name),
      onCloud: () => openCloudFor(job, null),
    };
    const records = jobHistoryCache[job.id] ?? [];
    renderJobDetail(mountHost(), job, records, Date.now(), handlers, jobChecksCache[job.id] ?? []);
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

  function openAddJob() {
    notAvailable("Adding a backup job");
    renderDetail();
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

  // ---- file dialogs ----

  async function openFolderDialog(title) {
    if (typeof bridge.dialog?.open !== "function") {
      window.alert(
        "Could not open the folder picker: this build is missing the dialog plugin. " +
          "Reinstall or update TuckVault, then try again.",
      );
      return null;
    }
    try {
      return (await bridge.dialog.open({ directory: true, multiple: false, title })) ?? null;
    } catch (err) {
      window.alert(
        `Could not open the folder picker: ${refusalText(err)}\n\nTry again, or check that the folder still exists.`,
      );
      return null;
    }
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
    byId("restore-job-name").textContent = job.name ?? "";
    byId("restore-location").value = "original";
    showCustomPath(false);
    byId("restore-custom-path-input").value = "";
    byId("restore-conflict").value = "skip_newer";
    showRestoreProgress(false);
    byId("restore-modal").classList.remove("hidden");
  }

  function closeRestoreModal() {
    byId("restore-modal").classList.add("hidden");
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
      restoreTo = byId("restore-custom-path-input").value.trim();
      if (!restoreTo) {
        showStatus("Please select a restore location", "error");
        return;
      }
    }
    const conflictResolution = byId("restore-conflict").value;
    showRestoreProgress(true);
    resetRestoreProgress();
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
    if (folder) byId("restore-custom-path-input").value = folder;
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
    cloudModel = existing ?? newDestination("google_drive");
    paintCloudDialog();
    byId("cloud-modal").classList.remove("hidden");
  }

  // The job settings screen's way in: a destination's id, or none for a new destination.
  function openCloudFor(job, destinationId) {
    const row = destinationId ? job.cloud_destinations?.find((entry) => entry.id === destinationId) : null;
    openCloudFromDetail(job, row ? destinationToModel(row) : null);
  }

  function closeCloudDialog() {
    byId("cloud-modal").classList.add("hidden");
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

  // The folder is a repository when its key state says so; that state lives with the unlock
  // prompt, and until it has been read the answer is "not known" (null), never a guess.
  function knownEncrypted(_jobId) {
    return null;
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
      overlay.classList.add("hidden");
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
    overlay.classList.remove("hidden");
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
    "file-changed": (p) => setStatus(`Changes detected: ${p?.changedCount} files`),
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
  }

  start();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
