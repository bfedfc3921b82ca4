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

function startTime(record) {
  const text = record?.startedAt;
  return typeof text === "string" ? Date.parse(text) : NaN;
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

function bucketByDay(records) {
  const buckets = new Map();
  let oldest = Infinity;
  for (const record of records) {
    const time = startTime(record);
    if (!Number.isFinite(time)) continue;
    const started = new Date(time);
    oldest = Math.min(oldest, dayStart(started));
    const key = localDate(started);
    const state = runState(record);
    const bucket = buckets.get(key);
    if (!bucket) buckets.set(key, { state, runs: 1 });
    else {
      bucket.runs += 1;
      if (RANK[state] > RANK[bucket.state]) bucket.state = state;
    }
  }
  return { buckets, oldest };
}

export function buildBand(records, now, days = 30) {
  const { buckets, oldest } = bucketByDay(records ?? []);
  const today = new Date(now ?? Date.now());
  const cells = [];
  for (let i = days - 1; i >= 0; i--) {
    const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
    const date = localDate(day);
    const bucket = buckets.get(date);
    if (bucket) cells.push({ date, state: bucket.state, runs: bucket.runs });
    else {
      // `oldest` stays Infinity when no record has a time at all.
      const unknown = dayStart(day) < oldest;
      cells.push({ date, state: unknown ? "unknown" : "none", runs: 0 });
    }
  }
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
