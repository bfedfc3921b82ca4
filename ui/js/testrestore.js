import { filesText } from "./format.js";

const SCRATCH_LEFT =
  "TuckVault could not remove the folder it restored into, so a readable copy of those files " +
  "may still be on this computer.";

function kindOf(entry) {
  const kind = entry?.verdict?.kind;
  return typeof kind === "string" ? kind : "";
}

function whyOf(entry) {
  const why = entry?.verdict?.why;
  return typeof why === "string" ? why : "";
}

function names(list) {
  const shown = list.slice(0, 3).map((entry) => entry?.key).join(", ");
  return list.length > 3 ? `${shown} and ${list.length - 3} more` : shown;
}

function groupByVerdict(tried) {
  const groups = {
    matchedSource: [], openedAndComplete: [], copiedBack: [], differed: [], failed: [], unchecked: [],
  };
  for (const entry of tried) {
    const kind = kindOf(entry);
    if (Object.hasOwn(groups, kind)) groups[kind].push(entry);
  }
  return groups;
}

const them = (list) => (list.length === 1 ? "it" : "them");

// What was put back and compared, and what came of it, in three degrees of success; only a match
// with the source still on this computer earns "correct".
function goodNews(g) {
  const news = [];
  if (g.matchedSource.length > 0) {
    const list = g.matchedSource;
    news.push(`Put back ${names(list)} and compared ${them(list)} with the original on this computer: the same, byte for byte`);
  }
  if (g.openedAndComplete.length > 0) {
    news.push(`Put back ${names(g.openedAndComplete)}: decrypted and complete, so this backup opens`);
  }
  if (g.copiedBack.length > 0) {
    const list = g.copiedBack;
    news.push(`Put back ${names(list)}: ${list.length === 1 ? "it came" : "they came"} back, with no original left here to compare ${them(list)} with`);
  }
  if (news.length === 0) return "";
  return `${news.map((part, i) => (i === 0 ? part : `p${part.slice(1)}`)).join("; ")}.`;
}

// Kinds of file this backup simply holds none of (every file has a checksum, an extension, its
// own stored name): nothing was missed, so they are neither told nor held against the check.
const NOTHING_OF_THE_KIND = new Set(["neverChecksummed", "noExtension", "storedNameDiffers"]);

const realGaps = (gaps) => gaps.filter((gap) => !NOTHING_OF_THE_KIND.has(gap?.stratum));

function gapsText(gaps) {
  const whys = gaps.map((gap) => gap?.why).filter((why) => typeof why === "string" && why !== "");
  return whys.length > 0 ? `Not everything was covered — ${whys.join("; ")}.` : "";
}

function uncheckedText(unchecked) {
  if (unchecked.length === 0) return "";
  const why = whyOf(unchecked[0]) || "nothing was concluded about it.";
  return `${filesText(unchecked.length)} could not be checked this time: ${why}`;
}

function problemParts(g) {
  const parts = [];
  if (g.differed.length > 0) {
    parts.push(
      `${filesText(g.differed.length)} came back different from the original: ${names(g.differed)}. ` +
        "The copy in the backup is not what was put there.",
    );
  }
  if (g.failed.length > 0) {
    const why = whyOf(g.failed[0]);
    parts.push(
      `${filesText(g.failed.length)} could not be restored at all: ${names(g.failed)}.${why ? ` ${why}` : ""}`,
    );
  }
  return parts;
}

function message(parts) {
  return parts.filter((part) => part !== "").join(" ");
}

export function describeTestRestore(proof) {
  const p = proof ?? {};
  const tried = Array.isArray(p.tried) ? p.tried : [];
  const gaps = realGaps(Array.isArray(p.nothingToTry) ? p.nothingToTry : []);
  const g = groupByVerdict(tried);
  const scratchLeft = p.scratchCleaned === false;
  const scratch = scratchLeft ? SCRATCH_LEFT : "";
  const covered = gapsText(gaps);
  const unchecked = uncheckedText(g.unchecked);

  // A problem is the headline, however many files passed.
  if (g.differed.length > 0 || g.failed.length > 0) {
    return {
      title:
        g.differed.length > 0
          ? "This backup did not come back correctly"
          : "Part of this backup could not be restored",
      message: message([...problemParts(g), goodNews(g), covered, unchecked, scratch]),
      type: "error",
    };
  }
  if (tried.length === 0) {
    return {
      title: "Nothing was checked",
      message: message(["There was nothing in this backup to check.", covered, scratch]),
      type: "warning",
    };
  }
  const text = message([goodNews(g), covered, unchecked, scratch]);
  const matched = g.matchedSource.length > 0;
  const opened = g.openedAndComplete.length > 0;
  // A check that concluded nothing is not a pass.
  if (!matched && !opened && g.copiedBack.length === 0) {
    return { title: "Nothing was checked", message: text, type: "warning" };
  }
  const caveats = gaps.length > 0 || g.unchecked.length > 0 || scratchLeft;
  return {
    title: matched ? "This backup came back correct" : "This backup came back",
    // Files that only came back prove nothing about whether they are right: never a success.
    type: !caveats && (matched || opened) ? "success" : "warning",
    message: text,
  };
}
