// The 30-day run band. Its one hard rule: a day before the oldest record held is "unknown",
// never "none", so the band never claims a job did not run when the window simply holds no
// record of that day. All day arithmetic is on local calendar dates, never on multiples of
// 24 hours, so the band stays 30 distinct dates across daylight-saving changes.

const RANK = { fail: 4, warn: 3, ok: 2, quiet: 1 };

// A cancelled run still ran, but is never shown as a clean success; its low rank lets a later
// successful run colour the day.
export function runState(record) {
  if (record?.status === "failed") return "fail";
  if (record?.status === "partial_failure") return "warn";
  if (record?.status === "cancelled") return "quiet";
  const copied = record?.filesCopied;
  return typeof copied === "number" && copied > 0 ? "ok" : "quiet";
}

// Two digits at `at` as a number, or NaN.
function digits2(text, at) {
  const a = text.charCodeAt(at) - 48;
  const b = text.charCodeAt(at + 1) - 48;
  return a >= 0 && a <= 9 && b >= 0 && b <= 9 ? a * 10 + b : NaN;
}

function isDigit(text, at) {
  const c = text.charCodeAt(at);
  return c >= 48 && c <= 57;
}

// The form the core writes, "2025-01-31T09:00:00", optionally a fraction of 3, 6 or 9 digits,
// then "Z" or "+01:00", read by position: the general parser is most of a band's cost over
// hundreds of records. null for any other text, which goes to Date.parse; so do days past the
// 28th, so that a date that does not exist is refused as Date.parse refuses it.
function quickTime(text) {
  if (text.length < 20 || text[4] !== "-" || text[7] !== "-" || text[10] !== "T" || text[13] !== ":" || text[16] !== ":") {
    return null;
  }
  const year = digits2(text, 0) * 100 + digits2(text, 2);
  const month = digits2(text, 5);
  const day = digits2(text, 8);
  const hour = digits2(text, 11);
  const minute = digits2(text, 14);
  const second = digits2(text, 17);
  if (!(year >= 1000 && month >= 1 && month <= 12 && day >= 1 && day <= 28 && hour <= 23 && minute <= 59 && second <= 59)) {
    return null;
  }
  let at = 19;
  let millis = 0;
  if (text[at] === ".") {
    let end = at + 1;
    while (end < text.length && isDigit(text, end)) end++;
    const count = end - at - 1;
    if (count !== 3 && count !== 6 && count !== 9) return null;
    millis = digits2(text, at + 1) * 10 + (text.charCodeAt(at + 3) - 48);
    at = end;
  }
  let offset = 0;
  if (text[at] === "+" || text[at] === "-") {
    if (text.length !== at + 6 || text[at + 3] !== ":") return null;
    const hours = digits2(text, at + 1);
    const minutes = digits2(text, at + 4);
    if (!(hours <= 23 && minutes <= 59)) return null;
    offset = (text[at] === "+" ? 1 : -1) * (hours * 60 + minutes) * 60000;
  } else if (text[at] !== "Z" || text.length !== at + 1) return null;
  return Date.UTC(year, month - 1, day, hour, minute, second, millis) - offset;
}

function startTime(record) {
  const text = record?.startedAt;
  if (typeof text !== "string") return NaN;
  return quickTime(text) ?? Date.parse(text);
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

function localDate(date) {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

function dayStart(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// The first moment of each shown day, oldest first, and of the day after today: a record lies on
// shown day i when it started at or after starts[i] and before starts[i + 1]. Placing a time
// between these bounds gives its local calendar day without turning every record into a local
// date, which is most of the cost of a band over hundreds of records.
function dayStarts(now, days) {
  const today = new Date(now ?? Date.now());
  const starts = [];
  for (let i = days - 1; i >= -1; i--) {
    starts.push(new Date(today.getFullYear(), today.getMonth(), today.getDate() - i).getTime());
  }
  return starts;
}

function dayIndex(starts, time) {
  let low = 0;
  let high = starts.length - 1;
  while (high - low > 1) {
    const mid = (low + high) >> 1;
    if (time < starts[mid]) high = mid;
    else low = mid;
  }
  return low;
}

// A day takes its worst run, except that a failure put right by a later successful run that
// day is no longer red: the job works again, and the day shows the trouble it had as a warning.
function dayState({ state, failedAt, succeededAt }) {
  if (failedAt === -Infinity) return state;
  if (succeededAt < failedAt) return "fail";
  return RANK[state] > RANK.warn ? state : "warn";
}

// One pass over the records: the buckets of the shown days and the earliest start of all.
function bucketByDay(records, starts) {
  const days = starts.length - 1;
  const buckets = new Array(days).fill(null);
  let earliest = Infinity;
  for (const record of records) {
    const time = startTime(record);
    if (!Number.isFinite(time)) continue;
    if (time < earliest) earliest = time;
    if (time < starts[0] || time >= starts[days]) continue;
    const i = dayIndex(starts, time);
    const bucket = (buckets[i] ??= { state: null, runs: 0, failedAt: -Infinity, succeededAt: -Infinity });
    bucket.runs += 1;
    const state = runState(record);
    if (state === "fail") bucket.failedAt = Math.max(bucket.failedAt, time);
    else if (bucket.state === null || RANK[state] > RANK[bucket.state]) bucket.state = state;
    if (record.status === "success") bucket.succeededAt = Math.max(bucket.succeededAt, time);
  }
  for (const bucket of buckets) if (bucket) bucket.state = dayState(bucket);
  // The start of the earliest record's day: the day start only grows with the time, so the
  // earliest record's is the smallest of all.
  const oldest = Number.isFinite(earliest) ? dayStart(new Date(earliest)) : Infinity;
  return { buckets, oldest };
}

export function buildBand(records, now, days = 30) {
  const starts = dayStarts(now, days);
  const { buckets, oldest } = bucketByDay(records ?? [], starts);
  const cells = [];
  for (let i = 0; i < days; i++) {
    const date = localDate(new Date(starts[i]));
    const bucket = buckets[i];
    if (bucket) cells.push({ date, state: bucket.state, runs: bucket.runs });
    else {
      // `oldest` stays Infinity when no record has a time at all.
      const unknown = starts[i] < oldest;
      cells.push({ date, state: unknown ? "unknown" : "none", runs: 0 });
    }
  }
  return cells;
}

// The band of a records list as last built for the same local day. The band reads nothing of
// `now` but its calendar date, so within a day the cells are the same; the controller replaces a
// job's records list on every reload and never changes one in place, so the list itself is the
// key. Building a band over hundreds of records is most of the job list's drawing, and the list
// and the detail pane draw the same one.
const bands = new WeakMap();

export function bandOf(records, now, days = 30) {
  if (!Array.isArray(records)) return buildBand(records, now, days);
  const day = localDate(new Date(now ?? Date.now()));
  const known = bands.get(records);
  if (known && known.day === day && known.days === days) return known.cells;
  const cells = buildBand(records, now, days);
  bands.set(records, { day, days, cells });
  return cells;
}

export function bandSummary(cells) {
  let ran = 0;
  let unknown = 0;
  for (const cell of cells) {
    if (cell.state === "unknown") unknown += 1;
    else if (cell.state !== "none") ran += 1;
  }
  return { ran, total: cells.length, unknown };
}

// The tooltip of one day cell.
export function dayTitle(cell) {
  if (cell.state === "unknown") return `${cell.date}: no record kept`;
  if (cell.state === "none") return `${cell.date}: did not run`;
  return `${cell.date}: ${cell.runs}${cell.runs === 1 ? " run" : " runs"}`;
}
