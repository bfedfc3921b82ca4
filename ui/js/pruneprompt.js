// The wording of a prune of an add-only folder, and the one place that decides whether removing
// is offered at all. The plan reports what was true when it was asked; the core works out again
// what the kept count means when it acts, so no sentence promises the plan is what will happen.

import { countOf, formatBytes } from "./format.js";

// The core refuses keeping nothing as well; the window never sends 0.
export const FEWEST_KEPT = 1;

// Pre-filled so that going straight through removes nothing.
export function prefilledKeep(momentsShown) {
  return Math.max(countOf(momentsShown), FEWEST_KEPT);
}

// What is sent for a typed value: not a number, zero and negatives all give FEWEST_KEPT.
export function keepToAsk(typed) {
  const n = Number(typed);
  return Math.max(FEWEST_KEPT, Number.isFinite(n) ? Math.floor(n) : 0);
}

// The browser's own words for what a prune removes.
function points(n) {
  return `${n} ${n === 1 ? "point in time" : "points in time"}`;
}

function copies(count, bytes) {
  return count === 1 ? `1 stored copy (${formatBytes(bytes)})` : `${count} stored copies (${formatBytes(bytes)})`;
}

function isReport(value) {
  return typeof value === "object" && value !== null;
}

function planned(tone, title, text, canProceed = false) {
  return { tone, title, text, canProceed };
}

// A refusal must never read as nothing to do: a plan built on a partial view of what names what
// would propose removing copies something still needs.
export function describePrunePlan(plan, keep) {
  if (!isReport(plan)) {
    return planned("warn", "Nothing to show", "TuckVault did not say what pruning would remove, so nothing is offered.");
  }
  if (plan.notAddOnly === true) {
    return planned("info", "This folder is not add-only",
      "This backup folder keeps one copy of each file and thins its own history by the history settings. Pruning by hand is for a folder that never removes anything, and this is not one.");
  }
  if (plan.refused === true) {
    return planned("warn", "TuckVault cannot say what this would remove",
      "Part of this folder could not be read, so what is still needed is not known and nothing is offered for removal. If this backup is locked, unlock it and try again.");
  }
  const n = Array.isArray(plan.snapshots) ? plan.snapshots.length : 0;
  if (n === 0) {
    return planned("info", "Nothing would be removed",
      `This backup has ${points(keep)} or fewer, so there is nothing older to take out.`);
  }
  const blobs = countOf(plan.blobs);
  const stored = blobs === 0 ? "no stored copies" : copies(blobs, countOf(plan.bytes));
  return planned("warn", `This would remove ${points(n)}`,
    `The oldest ${points(n)} would go, with ${stored}. ${points(keep)} would be kept. Files the kept points in time still name stay where they are. This cannot be undone.`,
    true);
}

export function removeLabel(plan) {
  return `Remove ${plan.snapshots.length} and free the space`;
}

function removedPhrase(done) {
  const n = countOf(done.snapshotsRemoved);
  if (n === 0) return "Nothing was removed.";
  const blobs = countOf(done.blobsRemoved);
  // No copy going is ordinary: every file those points in time named is still named by a kept one.
  const stored = blobs === 0 ? "no stored copies with them" : copies(blobs, countOf(done.bytesFreed));
  return `Removed ${points(n)} and ${stored}.`;
}

// A prune that stopped part way is worded as what was removed, never as done.
export function describePruneDone(done) {
  if (!isReport(done)) return { tone: "warn", text: "TuckVault did not say what was removed." };
  if (done.notAddOnly === true) return { tone: "info", text: "This folder is not add-only, so nothing was removed." };
  if (done.refused === true) {
    return {
      tone: "warn",
      text: `The prune stopped: part of this folder could not be read. ${removedPhrase(done)} Nothing else was taken out.`,
    };
  }
  if (countOf(done.snapshotsRemoved) === 0) return { tone: "info", text: "Nothing was removed." };
  return { tone: "good", text: removedPhrase(done) };
}

// A failure of either command; one that carries no text still says something.
export function pruneFailureText(text) {
  return text ? String(text) : "That could not be read.";
}
