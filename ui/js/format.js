const UNITS = ["B", "KB", "MB", "GB", "TB"];

// Only the toasts use this; everything else inserts text as text.
export function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/\u00a0/g, "&nbsp;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function formatBytes(bytes) {
  if (bytes === 0) return "0 B";
  // log of null or 0 is -Infinity, which the clamp turns into plain bytes.
  const raw = Math.floor(Math.log(bytes) / Math.log(1024));
  const index = Number.isNaN(raw) ? 0 : Math.min(Math.max(raw, 0), UNITS.length - 1);
  const value = (bytes ?? 0) / 1024 ** index;
  return `${value.toFixed(index > 0 ? 1 : 0)} ${UNITS[index]}`;
}

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;

export function timeAgo(time, now = Date.now()) {
  const then = new Date(time);
  const seconds = Math.floor((new Date(now).getTime() - then.getTime()) / 1000);
  if (seconds < MINUTE) return "just now";
  if (seconds < HOUR) return `${Math.floor(seconds / MINUTE)}m ago`;
  if (seconds < DAY) return `${Math.floor(seconds / HOUR)}h ago`;
  if (seconds < 2 * DAY) return "Yesterday";
  if (seconds < 7 * DAY) return `${Math.floor(seconds / DAY)}d ago`;
  return then.toLocaleDateString();
}

// How every count of a core report is read: a finite number above 0 as it is, anything else
// (absent, null, not a number, 0, negative) as 0, so a sentence never shows "NaN" or "-1".
export function countOf(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

// A count and its noun, singular for exactly one: "1 error", "2 errors", "0 files".
export function countText(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

export function filesText(n) {
  return countText(n, "file", "files");
}

// How the window writes a moment in full: the locale's short weekday, day, short month and year,
// then the time in hours and minutes.
const MOMENT_FORMAT = {
  weekday: "short",
  year: "numeric",
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
};

// Finer forms, for a moment that shares its minute (or its second) with another one.
const MOMENT_FORMATS = {
  minute: MOMENT_FORMAT,
  second: { ...MOMENT_FORMAT, second: "2-digit" },
  millisecond: { ...MOMENT_FORMAT, second: "2-digit", fractionalSecondDigits: 3 },
};

// The moment in the window's one written form, or null when the time does not parse. The core
// writes fractions to the nanosecond, which not every date parser takes: milliseconds are kept.
// `precision` ("minute", "second" or "millisecond") is how finely it must be told apart.
export function momentText(time, locales, precision = "minute") {
  if (time === null || time === undefined || time === "") return null;
  const when = new Date(typeof time === "string" ? time.replace(/(\.\d{3})\d+/, "$1") : time);
  const format = MOMENT_FORMATS[precision] ?? MOMENT_FORMAT;
  return Number.isNaN(when.getTime()) ? null : when.toLocaleString(locales, format);
}

// The core writes some sentences as paragraphs ("…not found: /x\n\nMake sure…"). A status line or
// a toast is one line, where the break would vanish and run two sentences together, so each
// paragraph is ended with a full stop unless it already ends a sentence.
export function oneLine(text) {
  const paragraphs = String(text ?? "")
    .split(/\s*\n\s*/)
    .filter((part) => part !== "");
  if (paragraphs.length < 2) return paragraphs[0] ?? "";
  return paragraphs.map((part, i) => (i === paragraphs.length - 1 || /[.!?…:]$/.test(part) ? part : `${part}.`)).join(" ");
}
