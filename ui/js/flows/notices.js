// What the core says of its own accord, outside any flow the window started: errors and warnings
// of a run, its notifications, a drive that arrived.
//
// deps: showStatus(text, type), showToast(title, message, type, sign).

import { textFromOutside } from "../names.js";

export function createNotices({ showStatus, showToast }) {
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
    // A job's name may hold direction controls: its marks are shown, as everywhere else.
    const names = [payload?.jobName];
    showToast(textFromOutside(payload?.title ?? "", names), textFromOutside(payload?.message, names), type, payload?.icon);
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

  return { onBackupError, onBackupWarning, onNotification, onDriveConnected };
}
