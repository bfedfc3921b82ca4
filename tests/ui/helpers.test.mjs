import { test } from "node:test";
import assert from "node:assert/strict";

import { BUSY_MARKER, isBusyRefusal, refusalText } from "../../ui/js/refusal.js";
import { escapeHtml, formatBytes, timeAgo } from "../../ui/js/format.js";
import { MAX_PATH, progressView } from "../../ui/js/progress.js";
import { isLinux, isWindows } from "../../ui/js/platform.js";

test("a busy refusal is told apart from a failure by the exact prefix", () => {
  assert.equal(BUSY_MARKER, "busy: ");
  const cases = [
    // [rejection, is a refusal, text shown]
    ["busy: A backup of this job is running.", true, "A backup of this job is running."],
    [new Error("busy: An update is being installed."), true, "An update is being installed."],
    ["Busy: A backup of this job is running.", false, "Busy: A backup of this job is running."],
    [" busy: A backup of this job is running.", false, " busy: A backup of this job is running."],
    ["The drive is busy: try again", false, "The drive is busy: try again"],
    ["busy:no space", false, "busy:no space"],
    [new Error("Disk full"), false, "Disk full"],
    [null, false, ""],
    [undefined, false, ""],
    [42, false, "42"],
  ];
  for (const [err, refusal, text] of cases) {
    assert.equal(isBusyRefusal(err), refusal, String(err));
    assert.equal(refusalText(err), text, String(err));
  }
});

test("formatBytes steps by 1024 with one decimal above bytes", () => {
  const cases = [
    [0, "0 B"], [1, "1 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [1048575, "1024.0 KB"], [1048576, "1.0 MB"], [1024 ** 3 * 2.5, "2.5 GB"],
    [1024 ** 4, "1.0 TB"], [1024 ** 5, "1024.0 TB"], [null, "0 B"],
  ];
  for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, String(bytes));
});

test("timeAgo picks the first rule that applies", () => {
  const now = Date.parse("2026-06-15T12:00:00Z");
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    [0, "just now"], [59, "just now"], [-3600, "just now"], [60, "1m ago"], [3599, "59m ago"],
    [3600, "1h ago"], [86399, "23h ago"], [86400, "Yesterday"], [172799, "Yesterday"],
    [172800, "2d ago"], [604799, "6d ago"],
  ];
  for (const [seconds, text] of cases) assert.equal(timeAgo(ago(seconds), now), text, String(seconds));
  // A week or more shows the date itself, in the locale's form.
  const week = ago(604800);
  assert.equal(timeAgo(week, now), new Date(week).toLocaleDateString());
  assert.doesNotMatch(timeAgo(week, now), /ago/);
  // Fractions of a second round down.
  assert.equal(timeAgo(new Date(now - 59999).toISOString(), now), "just now");
});

test("progressView defines how far along from current and total alone", () => {
  const cases = [
    [{ current: 120, total: 0, percentage: 50 }, null, "Scanning… 120 files so far"],
    [{ current: 150, total: 120 }, 100, "100% · 150 of 120 files"],
    [{ current: 1, total: 8 }, 13, "13% · 1 of 8 files"],
    [{ current: 0, total: 8, percentage: 99 }, 0, "0% · 0 of 8 files"],
    [{ current: "x", total: null }, null, "Scanning… 0 files so far"],
    [{}, null, "Scanning… 0 files so far"],
    [null, null, "Scanning… 0 files so far"],
  ];
  for (const [payload, percent, label] of cases) {
    const view = progressView(payload);
    assert.equal(view.percent, percent, JSON.stringify(payload));
    assert.equal(view.label, label, JSON.stringify(payload));
    assert.equal(view.detail, "");
  }
});

test("progressView cuts long file names from the left", () => {
  assert.equal(MAX_PATH, 48);
  const exact = "a".repeat(47) + "b";
  assert.equal(progressView({ fileName: exact }).detail, exact);
  const long = "/home/user/" + "d".repeat(40) + "/report.pdf";
  assert.equal(long.length, 62);
  const detail = progressView({ fileName: long }).detail;
  assert.equal(detail, "…" + long.slice(-47));
  assert.equal(detail.length, 48);
  assert.ok(detail.endsWith("/report.pdf"));
});

test("platforms are claimed only when positively identified", () => {
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  const android = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36";
  const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
  const cases = [
    [linux, false, true], [windows, true, false], [android, false, false],
    [mac, false, false], ["", false, false],
  ];
  for (const [ua, win, lin] of cases) {
    assert.equal(isWindows(ua), win, ua);
    assert.equal(isLinux(ua), lin, ua);
  }
});

test("escapeHtml is safe inside content and quoted attributes", () => {
  assert.equal(
    escapeHtml(`<a href="x">Tom & Jerry's\u00a0</a>`),
    "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&nbsp;&lt;/a&gt;",
  );
});
