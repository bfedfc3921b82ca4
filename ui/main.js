// The window's controller. It holds every piece of state the screens share and the bridge object
// the shell injects: it alone reaches the core and local storage, and decides what the detail
// pane shows. Each dialog flow lives in a module of its own under js/flows/ and gets the handlers
// it needs from here, as the screens do; none is handed the bridge.

import { refreshAgo } from "./js/agotext.js";
import { installDialogKeys } from "./js/dialog.js";
import { el } from "./js/dom.js";
import { filesText } from "./js/format.js";
import { nameInText } from "./js/names.js";
import { refusalText } from "./js/refusal.js";
import { bandOf } from "./js/runband.js";
import { createRunTracking } from "./js/runtracking.js";
import { shouldShowOnboarding } from "./js/startupbanners.js";
import { installTooltips } from "./js/tooltips.js";
import { renderJobDetail, renderProgress } from "./js/screens/detail.js";
import { renderSidebarList } from "./js/screens/sidebar.js";
import { createAddJobFlow } from "./js/flows/addjobflow.js";
import { createAppSettingsFlow } from "./js/flows/appsettingsflow.js";
import { createCloudFlow } from "./js/flows/cloudflow.js";
import { createDeletionFlow } from "./js/flows/deletionflow.js";
import { createEncryptionFlow } from "./js/flows/encryptionflow.js";
import { createJobSettingsFlow } from "./js/flows/jobsettingsflow.js";
import { createMessages } from "./js/flows/messages.js";
import { createNotices } from "./js/flows/notices.js";
import { createRansomwareFlow } from "./js/flows/ransomwareflow.js";
import { createRestoreFlow } from "./js/flows/restoreflow.js";
import { createStartupFlow, onboardedFlag } from "./js/flows/startupflow.js";
import { createUpdates } from "./js/flows/updates.js";

const HISTORY_LIMIT = 500;
// How long the first paint waits for the shown job's size and for the fonts: a backup drive
// that is slow to answer shows a dash instead of holding back the whole window.
const FIRST_PAINT_WAIT_MS = 400;
// The latest the window shows itself, whatever is still to come.
const FIRST_PAINT_LATEST_MS = 1500;
const CHECKS_LIMIT = 4;
// How often relative times ("5m ago") are brought up to date while the window is open.
const CLOCK_MS = 15000;
// The repaint guard's test: a pane holding one of these is a screen with input of its own.
const FULL_PANE_SCREENS = ".set-panel, .add-panel, .ob, .snap";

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
  const saveDialog = typeof bridge.dialog?.save === "function" ? (options) => bridge.dialog.save(options) : null;

  const detailPanel = byId("detail-panel");
  const detailEmpty = byId("detail-empty");
  const backupAllButton = byId("btn-backup-all");

  let jobs = [];
  let selectedJobId = null;
  let jobHistoryCache = {};
  let jobChecksCache = {};
  const unlisteners = [];

  // The backup size is asked once per job, and again only after a run of that job has ended:
  // summing a large record is a long parse, and this screen is drawn on every selection and
  // refresh. The answer before stays on screen until the new one lands.
  const backupSizeCache = {};
  const backupSizeAsked = new Set();
  let editingJobId = null;
  let jobSettingsScreen = null;

  // The last key state read for each job; a failed read keeps the answer before it.
  // What is being done to a job as a whole (its deletion), said on its screen until it is done.
  const underWay = {};

  const repositoryKeyState = {};
  const keyState = (jobId) => repositoryKeyState[jobId] ?? null;

  const { setStatus, showStatus, holdStatus, showToast, settle } = createMessages(statusLine);

  // ---- the detail pane ----

  function jobById(jobId) {
    return jobs.find((job) => job.id === jobId) ?? null;
  }

  const jobName = (jobId) => jobById(jobId)?.name ?? null;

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
      ? "Press + at the top left to pick a folder and say where its copies should go."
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
    settle();
  }

  // The local day the list was last drawn for: its band moves on when the day changes.
  let drawnDay = null;

  function renderSidebar() {
    const now = Date.now();
    drawnDay = new Date(now).toDateString();
    renderSidebarList(byId("job-list"), jobs, jobHistoryCache, selectedJobId, now, {
      onSelect: selectJob,
      runningJobId: runs.state.currentBackupJobId,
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

  // The action under the keyboard's focus in the pane, for its redrawing to take the focus.
  function focusedAction() {
    const active = document.activeElement;
    return detailPanel.contains(active) ? active.dataset.action ?? null : null;
  }

  // A background refresh never destroys an open editor, wizard, tour or browser, and leaves the
  // focus on the same action it found it on.
  function renderDetail() {
    if (settingsPanelOpen()) return;
    const action = focusedAction();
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
      onEdit: () => jobSettings.openJobSettings(job.id),
      onRestore: () => restore.open(job),
      onBrowseSnapshots: () => restore.openSnapshots(job),
      onDelete: () => deletion.deleteJob(job.id, job.name),
      underWay: underWay[job.id] ?? null,
    };
    const records = jobHistoryCache[job.id] ?? [];
    const checks = jobChecksCache[job.id] ?? [];
    const host = mountHost();
    renderJobDetail(host, job, records, Date.now(), handlers, checks, backupSizeCache[job.id] ?? null);
    if (action) host.querySelector(`[data-action="${CSS.escape(action)}"]:not(:disabled)`)?.focus({ preventScroll: true });
    settle();
    askForBackupSize(job.id);
  }

  // A failure leaves the cache as it was, so the figure stays a dash rather than a zero, or stays
  // what was read before, and the job stays asked, so a drive that is asleep is not woken on every
  // repaint. A record that cannot be read now (a run that failed, a key locked since, a drive
  // gone) takes nothing from what the backup was read to hold: that figure stays.
  async function askForBackupSize(jobId) {
    if (backupSizeAsked.has(jobId)) return;
    backupSizeAsked.add(jobId);
    let answer;
    try {
      answer = await invoke("backup_size", { jobId });
    } catch (err) {
      console.warn("backup_size failed:", err);
      return;
    }
    if (answer?.record === "present" || backupSizeCache[jobId]?.record !== "present") backupSizeCache[jobId] = answer;
    if (jobId === selectedJobId && !settingsPanelOpen()) renderDetail();
  }

  // Nothing typed into the job settings is dropped without asking: whatever would take the pane
  // from an edited, unsaved screen asks first, and a No leaves the screen as it was.
  // While the question is open, a second press elsewhere asks nothing and goes nowhere.
  let askingToLeave = false;

  async function mayLeaveEditor() {
    if (askingToLeave) return false;
    if (!editingJobId || !settingsPanelOpen() || !jobSettingsScreen?.unsaved?.()) return true;
    const question = `Your changes to the settings of ${nameInText(jobSettingsScreen.name ?? "this job")} are not saved. Leave them unsaved?`;
    askingToLeave = true;
    try {
      if (typeof bridge.dialog?.ask === "function") {
        return Boolean(await bridge.dialog.ask(question, { title: "Leave without saving?", kind: "warning" }));
      }
      return Boolean(await window.confirm(question));
    } catch (err) {
      console.warn("could not ask about unsaved changes:", err);
      return false;
    } finally {
      askingToLeave = false;
    }
  }

  // A way onto another screen that first asks about unsaved job settings.
  const leavingEditor = (go) => async (...args) => {
    if (await mayLeaveEditor()) return go(...args);
  };

  const selectJob = leavingEditor(showSelectedJob);

  // Another job's detail starts at its top, with its name in view; the place scrolled to in the
  // job before belongs to that job's screen.
  function showSelectedJob(jobId) {
    closeSettingsPanel();
    if (jobId !== selectedJobId) detailPanel.scrollTop = 0;
    selectedJobId = jobId;
    renderSidebar();
    renderDetail();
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

  const browse = (which) => openFolderDialog(folderTitle(which));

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

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The banners asked for with the latest load of jobs: the first paint waits for them.
  let bannersAsked = Promise.resolve();

  // `first`: the load the window's first paint shows, which carries the shown job's size too.
  // Once the list is in, its histories, the shown job's size and the banners are asked for
  // together: each is a round trip to the core, and one after another they added up to most of
  // what the first screen waited for on a busy machine.
  async function loadJobs({ first = false } = {}) {
    try {
      const list = await invoke("get_jobs");
      jobs = Array.isArray(list) ? list : [];
      keepSelectionValid();
      bannersAsked = startup.refreshBanners().then(settle);
      const sized = first && selectedJobId ? Promise.race([askForBackupSize(selectedJobId), sleep(FIRST_PAINT_WAIT_MS)]) : null;
      await Promise.all([loadHistory(), sized]);
      renderSidebar();
      renderDetail();
      updateBackupAllButton();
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
    jobName,
    hasJobs: () => jobs.length > 0,
    jobCount: () => jobs.filter((job) => job.enabled !== false).length,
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
    readyToRun: (jobId) => unlockedForBackup(jobId),
    revealChecks: (jobId) => {
      if (jobId === selectedJobId && !settingsPanelOpen()) scrollPaneTo(detailPanel.querySelector(".dp-checks"));
    },
    now: () => Date.now(),
    sleep,
    log: (...parts) => console.warn(...parts),
  });

  // The pane scrolls, and only the pane, until `node` is in view: a check's result lands in the
  // block at the foot of the detail, below the fold of a small window.
  function scrollPaneTo(node) {
    if (!node) return;
    const box = node.getBoundingClientRect();
    const pane = detailPanel.getBoundingClientRect();
    if (box.bottom > pane.bottom) detailPanel.scrollTop += Math.min(box.bottom - pane.bottom, box.top - pane.top);
  }

  // A backup of an encrypted backup whose key is locked asks for the passphrase there and then,
  // as a restore does, rather than fail with a sentence that sends the person to the settings.
  // A key state that cannot be read asks nothing: the core then says why it cannot run.
  async function unlockedForBackup(jobId) {
    const job = jobById(jobId);
    if (!job?.encryption_enabled || !job.destination_path) return true;
    const state = await encryption.refreshKeyState(jobId);
    if (!state?.configured || state.unlocked) return true;
    return encryption.askToUnlock(job, "This backup is encrypted. Unlock it and the backup will start.");
  }

  // ---- the flows ----

  const paneDeps = { openFullPane, closeSettingsPanel, renderDetail };

  const encryption = createEncryptionFlow({
    invoke,
    keyStates: repositoryKeyState,
    keyStateRead: (jobId) => {
      if (editingJobId === jobId && settingsPanelOpen()) jobSettingsScreen?.refreshEncryption();
    },
    saveDialog,
    showToast,
    holdStatus,
    unlocked: () => refreshBanners(),
  });

  const restore = createRestoreFlow({
    ...paneDeps,
    invoke,
    jobById,
    keyState,
    refreshKeyState: encryption.refreshKeyState,
    askToUnlock: encryption.askToUnlock,
    openFolderDialog,
    saveDialog,
    setStatus,
    showStatus,
    holdStatus,
    checkByRestoring: (job) => runs.checkByRestoring(job),
  });

  const cloud = createCloudFlow({
    invoke,
    setStatus,
    loadJobs,
    keepEditing: (jobId) => {
      editingJobId = jobId;
    },
    focusWindow: () => Promise.resolve(bridge.window?.getCurrentWindow?.()?.setFocus?.()).catch(() => {}),
  });

  const deletion = createDeletionFlow({
    invoke,
    jobById,
    keyState,
    showToast,
    setStatus,
    loadJobs,
    forget: (jobId) => {
      if (selectedJobId === jobId) selectedJobId = null;
    },
    showUnderWay: (jobId, words) => {
      if (words) underWay[jobId] = words;
      else delete underWay[jobId];
      if (jobId === selectedJobId) renderDetail();
    },
    deleteButton: (jobId) => (jobId === selectedJobId ? detailPanel.querySelector('.detail-content [data-action="delete"]') : null),
  });

  const jobSettings = createJobSettingsFlow({
    ...paneDeps,
    invoke,
    jobById,
    keyState,
    refreshKeyState: encryption.refreshKeyState,
    onEncryption: encryption.handleAction,
    openCloudFor: cloud.openCloudFor,
    browse,
    showToast,
    loadJobs,
    editing: (jobId, screen) => {
      editingJobId = jobId;
      jobSettingsScreen = screen;
    },
  });

  const addJob = createAddJobFlow({
    ...paneDeps,
    invoke,
    browse,
    showToast,
    showNewJob: async (jobId) => {
      closeSettingsPanel();
      selectedJobId = jobId;
      await loadJobs();
    },
    runBackup: (jobId) => runs.runBackup(jobId),
  });

  const updates = createUpdates({ invoke, listen, showToast });

  const appSettings = createAppSettingsFlow({
    ...paneDeps,
    invoke,
    app: bridge.app,
    autostart: bridge.autostart,
    showToast,
    loadJobs,
    checkForUpdates: updates.checkForUpdates,
    lastCheckedAgo: updates.lastCheckedAgo,
    checksForUpdates: updates.checksForUpdates,
    welcomeAfterReset: () => startup.welcomeAfterReset(),
  });

  const startup = createStartupFlow({
    ...paneDeps,
    invoke,
    showToast,
    loadJobs,
    jobName,
    jobCount: () => jobs.length,
    selectJob,
    openAddJob: () => addJob.openAddJob(),
  });

  const ransomware = createRansomwareFlow({ invoke, jobById, setStatus });
  const refreshBanners = () => startup.refreshBanners().then(settle);
  const notices = createNotices({
    showStatus,
    showToast,
    saysRunOf: runs.saysRunOf,
    noTrayIcon: () => startup.noTrayIcon(),
    refreshBanners,
  });

  // ---- events ----

  const LISTENERS = {
    "backup-started": (p) => runs.adoptBackendRun(p),
    "backup-progress": (p) => runs.onProgress(p),
    "backup-complete": (p) => {
      runs.onComplete(p);
      notices.afterRun(p?.jobId);
    },
    "backup-cancelled": (p) => {
      runs.onCancelled(p);
      notices.afterRun(typeof p === "string" ? p : null);
    },
    "backup-failed": (p) => runs.onFailed(p),
    "backup-error": notices.onBackupError,
    "backup-warning": notices.onBackupWarning,
    notification: notices.onNotification,
    "file-changed": (p) => setStatus(`Changes detected: ${filesText(p?.changedCount)}`),
    "drive-connected": notices.onDriveConnected,
    "verification-progress": (p) => setStatus(`Verifying: ${p?.current}/${p?.total} files (${p?.percentage}%)`),
    "restore-progress": restore.onProgress,
    "restore-complete": restore.onComplete,
    "restore-cancelled": restore.onCancelled,
    "ransomware-warning": ransomware.onWarning,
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

  // Ctrl+A selects what a field holds; outside a field the window is not a document, and
  // selecting every word of it only paints the screen over.
  function selectAllInFieldsOnly(event) {
    if (event.key?.toLowerCase() !== "a" || !(event.ctrlKey || event.metaKey) || event.altKey) return;
    if (event.target.closest?.('input, textarea, select, [contenteditable="true"]')) return;
    event.preventDefault();
  }

  function bindButtons() {
    installDialogKeys();
    document.addEventListener("keydown", selectAllInFieldsOnly);
    installTooltips();
    byId("btn-add-job").addEventListener("click", leavingEditor(() => addJob.openAddJob()));
    backupAllButton.addEventListener("click", () => runs.runAllBackups());
    const openAppSettings = leavingEditor(() => appSettings.openAppSettings());
    byId("btn-settings").addEventListener("click", (event) => {
      event.stopPropagation();
      openAppSettings();
    });
    restore.bind();
    cloud.bind();
    ransomware.bind();
  }

  function showWindow() {
    document.documentElement.classList.remove("starting");
  }

  async function start() {
    const latest = setTimeout(showWindow, FIRST_PAINT_LATEST_MS);
    const fonts = Promise.all([...document.fonts].map((face) => face.load().catch(() => {})));
    bindButtons();
    window.addEventListener("beforeunload", () => unlisteners.forEach((unlisten) => unlisten()));
    // Each listener is in place on the page before its request leaves, and the shell takes the
    // requests in the order they were sent, so the jobs need not wait for the replies.
    const listening = registerListeners();
    const loaded = await loadJobs({ first: true });
    await listening;
    if (shouldShowOnboarding(jobs.length, onboardedFlag(), loaded)) startup.openOnboarding();
    // A load that failed asked for no banners; the recovery banner may say why.
    const banners = loaded ? bannersAsked : startup.refreshBanners();
    await Promise.race([Promise.all([fonts, banners]), sleep(FIRST_PAINT_WAIT_MS)]);
    if (loaded) setStatus("Ready");
    settle();
    clearTimeout(latest);
    showWindow();
    updates.checkForUpdates(false);
    setInterval(keepTime, CLOCK_MS);
  }

  start();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
