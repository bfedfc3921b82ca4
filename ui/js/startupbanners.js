// What the start-up banners and the first-run tour decide, kept apart from their drawing so the
// rules can be checked without a page.

const RECOVERY_WARNINGS = ["recovered", "degraded"];

// Membership, never "anything but ok": an unexpected word can only come from a mismatched core,
// and describing it as either warning would tell the user something untrue.
export function isRecoveryWarning(status) {
  return RECOVERY_WARNINGS.includes(status);
}

export function shouldShowRecoveryBanner(status, dismissedStatus) {
  return isRecoveryWarning(status) && status !== dismissedStatus;
}

// "none" | "clear" | "render". The refresh runs on every load of jobs, so an unchanged banner is
// never rebuilt: a button being pressed must not vanish under the pointer.
export function recoveryBannerAction(status, shownStatus, dismissedStatus) {
  if (!shouldShowRecoveryBanner(status, dismissedStatus)) {
    return shownStatus === null || shownStatus === undefined ? "none" : "clear";
  }
  return status === shownStatus ? "none" : "render";
}

export function recoveryMessage(status) {
  if (status === "degraded") {
    return (
      "Your settings file was corrupted and no backup was available. TuckVault is running on " +
      "defaults and cannot save settings changes until you reset. The damaged file was kept as " +
      "config.json.corrupt-*."
    );
  }
  return (
    "Your settings were corrupted and automatically restored from backup. The damaged file was " +
    "kept as config.json.corrupt-*."
  );
}

const HEADLINES = {
  blocked: "This backup is not running",
  key: "Check this backup\u2019s encryption key",
  check: "A check of this backup found a problem",
};

export function standingProblemHeadline(kind) {
  return Object.hasOwn(HEADLINES, kind) ? HEADLINES[kind] : null;
}

// An empty or invented line would take the place of a real warning, so only items with a known
// kind and a sentence are drawn.
export function drawableProblems(problems) {
  if (!Array.isArray(problems)) return [];
  return problems.filter(
    (p) =>
      p !== null &&
      typeof p === "object" &&
      standingProblemHeadline(p.kind) !== null &&
      typeof p.reason === "string" &&
      p.reason !== "",
  );
}

// The core sorts its list, so equal content gives an equal identity and an unchanged banner is
// left as it is.
export function standingProblemsKey(problems) {
  return drawableProblems(problems)
    .map((p) => `${p.jobId} ${p.kind} ${p.reason}`)
    .join("");
}

// A failed first load leaves the job list empty too; that must not pass for a new installation.
export function shouldShowOnboarding(jobCount, seenFlag, jobsLoadedOk = true) {
  const seen = typeof seenFlag === "string" ? seenFlag !== "" : Boolean(seenFlag);
  return jobsLoadedOk === true && jobCount === 0 && !seen;
}
