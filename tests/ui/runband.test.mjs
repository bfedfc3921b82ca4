import { test } from "node:test";
import assert from "node:assert/strict";

import { bandOf, bandSummary, buildBand, dayTitle, runState } from "../../ui/js/runband.js";

// The band works on the computer's local days; Node reads TZ afresh whenever it is assigned.
function inZone(zone, body) {
  const saved = process.env.TZ;
  process.env.TZ = zone;
  try {
    body();
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
}

// A local wall-clock time in the current zone, as the core's UTC text.
function local(y, m, d, h = 12, min = 0) {
  return new Date(y, m - 1, d, h, min).toISOString();
}

const ok = (startedAt) => ({ startedAt, status: "success", filesCopied: 3 });

function states(cells) {
  return cells.map((c) => c.state);
}

function assertConsecutive(cells, lastDate) {
  assert.equal(cells.length, 30);
  assert.equal(cells.at(-1).date, lastDate);
  for (let i = 1; i < cells.length; i++) {
    const gap = Date.parse(`${cells[i].date}T00:00Z`) - Date.parse(`${cells[i - 1].date}T00:00Z`);
    assert.equal(gap, 86400000, `${cells[i - 1].date} then ${cells[i].date}`);
  }
}

test("a record's run state, and the worst run of a day wins unless a later success put it right", () => {
  const cases = [
    [{ status: "failed", filesCopied: 5 }, "fail"],
    [{ status: "partial_failure" }, "warn"],
    [{ status: "cancelled", filesCopied: 9 }, "quiet"],
    [{ status: "success", filesCopied: 1 }, "ok"],
    [{ status: "success", filesCopied: 0 }, "quiet"],
    [{ status: "success" }, "quiet"],
  ];
  for (const [record, state] of cases) assert.equal(runState(record), state, JSON.stringify(record));

  inZone("Europe/Berlin", () => {
    const now = new Date(2026, 5, 15, 18, 0);
    const day = (h, status, filesCopied) => ({ startedAt: local(2026, 6, 15, h), status, filesCopied });
    const days = [
      [[day(9, "failed"), day(10, "success", 4)], "warn", 2],
      [[day(9, "failed"), day(10, "success", 0)], "warn", 2],
      [[day(9, "success", 4), day(10, "failed")], "fail", 2],
      [[day(9, "failed"), day(10, "cancelled", 3)], "fail", 2],
      [[day(9, "failed"), day(10, "success", 4), day(11, "failed")], "fail", 3],
      [[day(9, "cancelled", 7), day(10, "success", 4)], "ok", 2],
      [[day(9, "success", 4), day(10, "cancelled", 7)], "ok", 2],
      [[day(9, "cancelled", 7)], "quiet", 1],
      [[day(9, "success", 0)], "quiet", 1],
      [[day(9, "success", 4), day(10, "partial_failure", 1), day(11, "success", 2)], "warn", 3],
    ];
    for (const [records, state, runs] of days) {
      // History comes newest first.
      const today = buildBand([...records].reverse(), now).at(-1);
      assert.deepEqual(today, { date: "2026-06-15", state, runs }, JSON.stringify(records));
    }
  });
});

test("days before the oldest record are unknown, never 'did not run'", () => {
  inZone("Europe/Berlin", () => {
    const now = new Date(2026, 5, 15, 18, 0);

    const empty = buildBand([], now);
    assert.deepEqual(states(empty), Array(30).fill("unknown"));
    assert.deepEqual(bandSummary(empty), { ran: 0, total: 30, unknown: 30 });
    assert.deepEqual(states(buildBand(undefined, now)), Array(30).fill("unknown"));
    assert.deepEqual(states(buildBand([{ startedAt: "not a time", status: "failed" }], now)), Array(30).fill("unknown"));

    const first = buildBand([ok(local(2026, 6, 15, 9))], now);
    assert.deepEqual(states(first), [...Array(29).fill("unknown"), "ok"]);
    assert.deepEqual(bandSummary(first), { ran: 1, total: 30, unknown: 29 });

    // The older run is late in its day: its day start, not its instant, bounds what is known.
    const gap = buildBand([ok(local(2026, 6, 15, 8)), { startedAt: "garbage" }, ok(local(2026, 6, 12, 23, 50))], now);
    assert.deepEqual(states(gap).slice(-4), ["ok", "none", "none", "ok"]);
    assert.deepEqual(states(gap).slice(0, 26), Array(26).fill("unknown"));
    assert.deepEqual(bandSummary(gap), { ran: 2, total: 30, unknown: 26 });

    const reachesBack = buildBand([ok(local(2026, 6, 15, 8)), ok(local(2026, 5, 6, 8))], now);
    assert.deepEqual(states(reachesBack), [...Array(29).fill("none"), "ok"]);
    assert.equal(bandSummary(reachesBack).unknown, 0);

    assert.equal(buildBand([], now, 7).length, 7);
  });
});

test("a run near midnight counts on its local day, not its UTC day", () => {
  const cases = [
    // zone, local start (already the next or still the previous day in UTC), now
    ["America/Los_Angeles", [2026, 6, 14, 23, 30], [2026, 6, 15, 10, 0]],
    ["Asia/Tokyo", [2026, 6, 15, 0, 30], [2026, 6, 15, 10, 0]],
  ];
  for (const [zone, start, now] of cases) {
    inZone(zone, () => {
      const startedAt = local(...start);
      assert.notEqual(startedAt.slice(0, 10), `2026-06-${String(start[2]).padStart(2, "0")}`);
      const cells = buildBand([ok(startedAt)], new Date(...[now[0], now[1] - 1, ...now.slice(2)]));
      const day = cells.find((c) => c.runs > 0);
      assert.equal(day.date, `2026-06-${String(start[2]).padStart(2, "0")}`, zone);
    });
  }
});

test("the band holds 30 consecutive dates across daylight-saving changes", () => {
  const cases = [
    // zone, now (local), today's date
    ["Europe/Berlin", [2026, 3, 30, 0, 30], "2026-03-30"],
    ["Europe/Berlin", [2026, 4, 20, 23, 59], "2026-04-20"],
    ["Europe/Berlin", [2026, 10, 26, 0, 10], "2026-10-26"],
    ["America/New_York", [2026, 3, 9, 0, 5], "2026-03-09"],
    ["America/New_York", [2026, 11, 2, 23, 30], "2026-11-02"],
    ["America/Santiago", [2026, 9, 7, 1, 0], "2026-09-07"],
    ["Australia/Lord_Howe", [2026, 4, 6, 0, 15], "2026-04-06"],
  ];
  for (const [zone, [y, m, d, h, min], today] of cases) {
    inZone(zone, () => {
      const now = new Date(y, m - 1, d, h, min);
      const runs = [ok(now.toISOString()), ok(local(y, m, d - 40))];
      const cells = buildBand(runs, now);
      assertConsecutive(cells, today);
      assert.deepEqual(states(cells), [...Array(29).fill("none"), "ok"], zone);
    });
  }
});

test("a day cell's tooltip", () => {
  const cases = [
    [{ date: "2026-06-01", state: "unknown", runs: 0 }, "2026-06-01: no record kept"],
    [{ date: "2026-06-02", state: "none", runs: 0 }, "2026-06-02: did not run"],
    [{ date: "2026-06-03", state: "ok", runs: 1 }, "2026-06-03: 1 run"],
    [{ date: "2026-06-04", state: "fail", runs: 3 }, "2026-06-04: 3 runs"],
  ];
  for (const [cell, title] of cases) assert.equal(dayTitle(cell), title);
});

// Each record's day read from its own local date, the plain way: the band must agree with it
// for runs at every hour, near midnight and across the change to and from daylight-saving time.
function plainDays(records) {
  const days = new Map();
  for (const r of records) {
    const d = new Date(Date.parse(r.startedAt));
    const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    days.set(key, (days.get(key) ?? 0) + 1);
  }
  return days;
}

test("every record lands on its local day, in zones with and without daylight-saving time", () => {
  for (const zone of ["America/New_York", "Europe/Berlin", "Australia/Lord_Howe", "America/Santiago", "Asia/Kolkata"]) {
    inZone(zone, () => {
      for (const now of [new Date(2025, 2, 31, 0, 10), new Date(2025, 10, 3, 23, 50), new Date(2025, 3, 7, 1, 30)]) {
        const records = [];
        // Every 97 minutes over 40 days before `now`, and a few minutes either side of midnights.
        for (let t = now.getTime() - 40 * 86400e3; t <= now.getTime(); t += 97 * 60e3) records.push(ok(new Date(t).toISOString()));
        for (let d = 0; d < 30; d++) {
          const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() - d).getTime();
          records.push(ok(new Date(midnight - 60e3).toISOString()), ok(new Date(midnight).toISOString()));
        }
        const plain = plainDays(records);
        const cells = buildBand(records, now.getTime());
        assert.equal(cells.length, 30);
        for (const cell of cells) assert.equal(cell.runs, plain.get(cell.date) ?? 0, `${zone} ${cell.date}`);
        assert.ok(cells.every((c) => c.state !== "unknown"));
      }
    });
  }
});

test("every form of start time is read as Date.parse reads it", () => {
  inZone("Asia/Kolkata", () => {
    const now = new Date(2025, 0, 31, 12).getTime();
    const texts = [
      "2025-01-20T22:00:00Z", "2025-01-20T22:00:00.123Z", "2025-01-20T22:00:00.123456Z",
      "2025-01-20T22:00:00.123456789+01:00", "2025-01-20T20:00:00-05:30", "2025-01-29T19:00:00+00:00",
      "2025-01-30T18:29:59.999Z", "2025-01-10t09:00:00Z", "2025-01-10 09:00:00Z", "2025-01-10T09:00:00.1Z",
      "2025-01-10T24:00:00Z", "2025-13-01T00:00:00Z", "2025-02-30T09:00:00Z", "2025-01-10", "0099-01-05T00:00:00Z",
      "2025-01-10T09:00:00+0100", "2025-01-10T09:00:00", "garbage",
    ];
    for (const text of texts) {
      const time = Date.parse(text);
      const expected = Number.isNaN(time) ? [] : [ok(new Date(time).toISOString())];
      assert.deepEqual(buildBand([ok(text)], now), buildBand(expected, now), text);
    }
  });
});

test("a kept band is the one built for the same list on the same local day, and is rebuilt the next day", () => {
  inZone("Europe/Berlin", () => {
    const records = [ok(local(2026, 3, 27, 23, 30)), { startedAt: local(2026, 3, 20, 8), status: "failed" }];
    const morning = new Date(2026, 2, 28, 0, 5).getTime();
    const evening = new Date(2026, 2, 28, 23, 55).getTime();
    const nextDay = new Date(2026, 2, 29, 0, 5).getTime();
    const first = bandOf(records, morning);
    assert.deepEqual(first, buildBand(records, morning));
    assert.equal(bandOf(records, evening), first);
    // Another list with the same records is not taken for this one.
    assert.deepEqual(bandOf([...records, ok(local(2026, 3, 28, 9))], evening).at(-1).runs, 1);
    const later = bandOf(records, nextDay);
    assert.deepEqual(later, buildBand(records, nextDay));
    assert.equal(later.at(-1).date, "2026-03-29");
    assert.deepEqual(bandOf(records, morning, 7), buildBand(records, morning, 7));
    assert.deepEqual(bandOf(undefined, morning), buildBand(undefined, morning));
  });
});
