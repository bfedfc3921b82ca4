// What the core says of its own accord, outside any flow the window started: errors and warnings
// of a run, its notifications, a drive that arrived.
//
// deps: showStatus(text, type), showToast(title, message, type, sign),
//   saysRunOf(jobId) -> whether the window itself says that job's run (follows it, or has just
//   said its end), noTrayIcon() -> the desktop has no tray for the icon, refreshBanners() (read
//   the standing problems again).

import { textFromOutside } from "../names.js";

const START_MESSAGE = "Starting backup...";
// The shell's notice of a desktop with no tray host: closing the window quits there.
const NO_TRAY_TITLE = "No tray icon on this desktop";
// The signs of a run's own end: completed, cancelled; a run that ended with errors has the
// general warning sign, and is told apart by its words.
const END_SIGNS = new Set(["\u2713", "\u23F9"]);
const ENDED_WITH_ERRORS = /^Completed with \d+ errors?$/;

// Which of a run's own notices this is: "start", "end", or null for any other notice (a refusal,
// a key problem, a drive that may be unplugged, an overdue job), which says something new.
export function runNotice(payload) {
  const message = payload?.message ?? "";
  if (message === START_MESSAGE) return "start";
  const sign = String(payload?.icon ?? "").replace(/\uFE0F/g, "");
  if (END_SIGNS.has(sign) || (sign === "\u26A0" && ENDED_WITH_ERRORS.test(message))) return "end";
  return null;
}

// A run's start is said on the status line by the run it belongs to ("Backing up …"), and a
// toast of it would outlive a run of a second. Its end is a toast only where the window says
// nothing of that run itself: a run it followed has its end on the status line and in the pane.
function saidElsewhere(payload, saysRunOf) {
  const kind = runNotice(payload);
  return kind === "start" || (kind === "end" && saysRunOf(payload?.jobId ?? null));
}

// A notice of what a run found on its way (a flagged source) is told again when that run ends:
// the run's own end, said after it, must not be the last word the person sees.
const toldAgainAtEnd = (payload) => payload?.notificationType === "warning" && String(payload?.title ?? "").startsWith("Suspicious activity");

export function createNotices({ showStatus, showToast, saysRunOf, noTrayIcon, refreshBanners }) {
  // By job: the notice to tell again when the job's run ends.
  const atEnd = new Map();

  function onBackupError(payload) {
    const parts = [payload?.errorType, payload?.message];
    if (payload?.filePath) parts.push(payload.filePath);
    console.warn("backup error:", ...parts);
    if (payload?.severity === "error") showStatus(`Backup error: ${payload.message}`, "error");
  }

  function onBackupWarning(payload) {
    showToast("Warning", payload?.message || "Backup warning", "warning");
  }

  function onNotification(payload) {
    const type = payload?.notificationType || "info";
    if (payload?.title === NO_TRAY_TITLE) noTrayIcon?.();
    if (toldAgainAtEnd(payload) && payload?.jobId) atEnd.set(payload.jobId, payload);
    if (!saidElsewhere(payload, saysRunOf)) showToastOf(payload, type);
    offerWebNotification(payload, type);
  }

  // After the window has said a run's end (on any of its terminal events).
  function afterRun(jobId) {
    const payload = atEnd.get(jobId);
    if (!payload) return;
    atEnd.delete(jobId);
    showToastOf(payload, payload.notificationType);
  }

  function showToastOf(payload, type) {
    // A job's name may hold direction controls: its marks are shown, as everywhere else.
    const names = [payload?.jobName];
    showToast(textFromOutside(payload?.title ?? "", names), textFromOutside(payload?.message, names), type, payload?.icon);
  }

  function offerWebNotification(payload, type) {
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
    // A refusal that waited on a drive goes when the drive comes back.
    refreshBanners?.();
    const matching = payload?.matchingJobs;
    if (!Array.isArray(matching) || matching.length === 0) return;
    showToast("Drive Connected", `${payload.driveLetter}: detected \u2014 backing up ${matching.join(", ")}`, "info");
  }

  return { onBackupError, onBackupWarning, onNotification, onDriveConnected, afterRun };
}
