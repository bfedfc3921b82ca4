// What the start-up banners and the first-run tour decide, kept apart from their drawing so the
// rules can be checked without a page.

import { countOf, filesText, momentText } from "./format.js";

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

// Whether the line offers to rebuild the job's record: the core says so of a refusal over a
// record that is there and does not parse, and of nothing else (a locked record waits on its key).
export function offersRecordRebuild(problem) {
  return problem?.kind === "blocked" && problem.rebuildRecord === true;
}

// The core sorts its list, so equal content gives an equal identity and an unchanged banner is
// left as it is. A line that comes to offer the rebuild is drawn again, with its button.
export function standingProblemsKey(problems) {
  return drawableProblems(problems)
    .map((p) => `${p.jobId} ${p.kind} ${p.reason}${offersRecordRebuild(p) ? " rebuild" : ""}`)
    .join("");
}

// What a rebuild of the record made of it, from the core's answer: the point in time it was
// rebuilt from, the files kept (each copy checked against that point) and those left out, which
// the next backup copies again. The job is named by the message's title.
export function rebuiltRecordText(answer, locales) {
  const when = momentText(answer?.takenAt, locales);
  const from = when ? `the point in time of ${when}` : "the newest point in time that reads whole";
  const leftOut = countOf(answer?.leftOut);
  const kept = `${filesText(countOf(answer?.files))} kept, each copy checked`;
  return `Rebuilt the record from ${from}: ${kept}${leftOut > 0 ? `; ${leftOut} left out for the next backup to copy again.` : "."}`;
}

// A failed first load leaves the job list empty too; that must not pass for a new installation.
export function shouldShowOnboarding(jobCount, seenFlag, jobsLoadedOk = true) {
  const seen = typeof seenFlag === "string" ? seenFlag !== "" : Boolean(seenFlag);
  return jobsLoadedOk === true && jobCount === 0 && !seen;
}
