// The app settings screen's rules that need no page: the start-at-log-in wording and whether a
// switch's change was stored.

import { isLinux, isWindows } from "./platform.js";

// Only a platform recognised for certain is named.
export function startAtLoginLabel(userAgent) {
  if (isWindows(userAgent)) return "Start with Windows";
  if (isLinux(userAgent)) return "Start when I log in";
  return "Start with the system";
}

// The answer of a switch's handler: exactly false means the change was not stored; anything else,
// nothing included, counts as stored.
export function toggleWasStored(answer) {
  return answer !== false;
}

export function lastCheckedText(lastChecked) {
  return typeof lastChecked === "string" && lastChecked !== ""
    ? `Last checked ${lastChecked}`
    : "Never checked";
}
