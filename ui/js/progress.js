// Longest file name shown whole under the progress bar, in characters.
export const MAX_PATH = 48;

function shorten(name) {
  const chars = Array.from(name);
  if (chars.length <= MAX_PATH) return name;
  // Cut from the left so the file's own name stays visible.
  return "…" + chars.slice(chars.length - (MAX_PATH - 1)).join("");
}

// The payload's own percentage is ignored: "how far along" is defined once, here, and a
// missing total must show as scanning rather than as 0%.
export function progressView(payload) {
  const current = Number(payload?.current);
  const total = Number(payload?.total);
  const totalKnown = Number.isFinite(total) && total > 0;
  const percent =
    totalKnown && Number.isFinite(current)
      ? Math.min(100, Math.max(0, Math.floor((current / total) * 100 + 0.5)))
      : null;
  const label =
    percent === null
      ? `Scanning… ${Number.isFinite(current) ? current : 0} files so far`
      : `${percent}% · ${current} of ${total} files`;
  const fileName = payload?.fileName;
  const detail = typeof fileName === "string" && fileName !== "" ? shorten(fileName) : "";
  return { percent, label, detail };
}
