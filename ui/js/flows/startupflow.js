// What the window shows of itself at start: the banner of a settings file that had to be
// recovered, the banner of standing problems (a job that is not running), and the first-run tour.
//
// deps: invoke(cmd, args), showToast(title, message, type), loadJobs() -> Promise,
//   jobName(jobId) -> name | null, jobCount() -> number, selectJob(jobId),
//   openFullPane(draw), closeSettingsPanel(), renderDetail(), openAddJob().
// noTrayIcon() is told when the desktop turned out to have no tray for the icon.

import { el, clear } from "../dom.js";
import { nameInText } from "../names.js";
import { refusalText } from "../refusal.js";
import { rebuiltRecordText, recoveryBannerAction, standingProblemsKey } from "../startupbanners.js";
import { renderOnboarding, showNoTray } from "../screens/onboarding.js";
import { renderRecoveryBanner } from "../screens/recoverybanner.js";
import { renderStandingProblems } from "../screens/standingproblems.js";

const ONBOARDED_KEY = "tuckvault.onboarded";

function bodyHost(id) {
  const host = el("div", { id });
  document.body.append(host);
  return host;
}

export function onboardedFlag() {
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

// A reset returns the program to a clean state, and the window's own mark of the tour goes with
// it: otherwise the person who reset would never meet the tour again.
function forgetOnboardingSeen() {
  try {
    window.localStorage.removeItem(ONBOARDED_KEY);
  } catch {
    // Storage unavailable: the tour counts as not seen anyway.
  }
}

export function createStartupFlow(deps) {
  let recoveryHost = null;
  let recoveryShown = null;
  let recoveryDismissed = null;
  let problemsHost = null;
  let problemsShown = "";

  async function resetFromBanner() {
    try {
      await deps.invoke("reset_settings");
    } catch (err) {
      deps.showToast("Could not reset", refusalText(err), "error");
      return;
    }
    recoveryDismissed = null;
    await deps.loadJobs();
    welcomeAfterReset();
    await refreshBanners();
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

  // The record rebuilt, the core no longer holds the refusal: the banner is read again and its
  // line goes, and the next run reads the record. True when it was rebuilt.
  async function rebuildRecord(jobId) {
    let answer;
    try {
      answer = await deps.invoke("rebuild_backup_record", { jobId });
    } catch (err) {
      deps.showToast("Could not rebuild the record", refusalText(err), "error");
      return false;
    }
    const name = deps.jobName(jobId);
    deps.showToast(name ? nameInText(name) : "Record rebuilt", rebuiltRecordText(answer), "success");
    await refreshBanners();
    return true;
  }

  // The core remembers a job's problem after the job is gone (deleted, or every job dropped by a
  // reset): a banner goes with the job it was about.
  function renderStandingProblemsBanner(reported) {
    const problems = Array.isArray(reported) ? reported.filter((p) => deps.jobName(p?.jobId) !== null) : [];
    const key = standingProblemsKey(problems);
    if (key === problemsShown) return;
    problemsShown = key;
    problemsHost ??= bodyHost("standing-problems-host");
    renderStandingProblems(problemsHost, problems, {
      jobName: deps.jobName,
      onOpen: deps.selectJob,
      onRebuild: rebuildRecord,
    });
  }

  async function refreshBanners() {
    let warnings;
    try {
      warnings = await deps.invoke("get_startup_warnings");
    } catch (err) {
      console.warn("recovery status check failed:", err);
      return;
    }
    renderStandingProblemsBanner(warnings?.standingProblems);
    applyRecoveryStatus(warnings?.configRecovery || "ok");
  }

  // The shell tells a missing tray a few seconds after start, often with the tour already open.
  let trayShown = true;

  function noTrayIcon() {
    trayShown = false;
    showNoTray(document.getElementById("detail-panel"));
  }

  function openOnboarding() {
    deps.openFullPane((host) =>
      renderOnboarding(host, {
        trayShown,
        onStart: () => {
          markOnboardingSeen();
          deps.closeSettingsPanel();
          deps.openAddJob();
        },
        onSkip: () => {
          markOnboardingSeen();
          deps.closeSettingsPanel();
          deps.renderDetail();
        },
      }),
    );
  }

  // After a reset that left no job, the tour opens again as at a first start.
  function welcomeAfterReset() {
    forgetOnboardingSeen();
    if (deps.jobCount() === 0) openOnboarding();
  }

  return { refreshBanners, openOnboarding, welcomeAfterReset, noTrayIcon };
}
