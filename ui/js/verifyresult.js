import { countOf, filesText } from "./format.js";

function damageSentence(r) {
  const mismatched = countOf(r.mismatched);
  const missing = countOf(r.missing);
  const damage = [];
  if (mismatched > 0) damage.push(`${filesText(mismatched)} changed since being backed up`);
  if (missing > 0) damage.push(`${filesText(missing)} missing from the backup folder`);
  if (damage.length === 0) return "";
  return `${damage.join(", ")}, out of ${filesText(countOf(r.total))} checked.`;
}

// Points in time the full check found that a restore can no longer give back whole.
function historySentence(r) {
  const lost = Array.isArray(r.unrestorablePoints) ? r.unrestorablePoints.length : 0;
  if (lost === 0) return "";
  return lost === 1
    ? "1 point in time can no longer be restored whole: a version it needs is damaged or missing."
    : `${lost} points in time can no longer be restored whole: versions they need are damaged or missing.`;
}

function keyProblem(r) {
  const text = r.encryptionKeyProblem;
  return typeof text === "string" && text.trim() !== "" ? text : "";
}

function lowerFirst(text) {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

// A missing key outranks every good verdict: a backup whose files all match but whose key is
// gone verifies perfectly and restores nothing. Files are still reported, as an independent fact.
function cannotBeOpened(key, damage, verifiedOk) {
  let message = key;
  if (damage !== "") message += ` The files were also checked, and ${lowerFirst(damage)}`;
  else if (verifiedOk > 0) {
    message += ` The files themselves were checked: ${filesText(verifiedOk)} matched their checksums.`;
  }
  return { title: "This backup cannot be opened", message, type: "warning" };
}

function uncheckedList(r) {
  const skipped = countOf(r.skipped);
  const notCheckable = countOf(r.notCheckable);
  const list = [];
  if (skipped > 0) list.push(`${skipped} had no checksum stored`);
  if (notCheckable > 0) list.push(`${notCheckable} are recorded under a name TuckVault will not open`);
  return list;
}

export function describeVerification(result) {
  const r = result ?? {};
  const total = countOf(r.total);
  if (total === 0) {
    return {
      title: "Nothing to check",
      message: "This backup has no record of any files yet. Run a backup first.",
      type: "info",
    };
  }
  const damage = [damageSentence(r), historySentence(r)].filter((t) => t !== "").join(" ");
  const verifiedOk = countOf(r.verifiedOk);
  const key = keyProblem(r);
  if (key !== "") return cannotBeOpened(key, damage, verifiedOk);
  if (damage !== "") return { title: "Verification found problems", message: damage, type: "warning" };
  if (verifiedOk === 0) {
    return {
      title: "Nothing could be checked",
      message:
        `None of the ${filesText(total)} in this backup could be checked, so nothing was read. ` +
        "A backup records a checksum for each file as it copies it, so running one and checking " +
        "again is usually enough. This is not a pass — the backup has not been checked.",
      type: "warning",
    };
  }
  const seconds = countOf(r.durationSecs);
  const matched = `${filesText(verifiedOk)} matched their checksums${seconds > 0 ? ` (${seconds}s)` : ""}`;
  const unchecked = uncheckedList(r);
  if (unchecked.length > 0) {
    return {
      title: "Verification passed, in part",
      message: `${matched}. ${unchecked.join(", ")}, so they were not checked.`,
      type: "warning",
    };
  }
  return { title: "Verification passed", message: `${matched}.`, type: "success" };
}
