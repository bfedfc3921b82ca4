// The window's controller. It holds every piece of state the screens share, is the only module
// that talks to the core (through the bridge object the shell injects) and to local storage, and
// decides what the detail pane shows. Screens get handler functions, never the bridge.

import { el, clear } from "./js/dom.js";
import { formatBytes, timeAgo } from "./js/format.js";
import { refusalText } from "./js/refusal.js";
import { describeRestoreResult } from "./js/restoreresult.js";
import { createRunTracking } from "./js/runtracking.js";
import { recoveryBannerAction, shouldShowOnboarding, standingProblemsKey } from "./js/startupbanners.js";
import { renderAppSettings } from "./js/screens/appsettings.js";
import { renderOnboarding } from "./js/screens/onboarding.js";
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
