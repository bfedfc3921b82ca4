import { test } from "node:test";
import assert from "node:assert/strict";

import { describeMoment, describeRestoreEnd } from "../../ui/js/restoreresult.js";
import { countText } from "../../ui/js/format.js";
import {
  CURRENT,
  coverLine,
  dayLabel,
  historyLine,
  movedNote,
  restoredAfterword,
  restoredTitle,
  sizeLabel,
  suggestedName,
  timeLabel,
  timeLabels,
  whenLabel,
} from "../../ui/js/screens/snapshots.js";

function table(fn, cases) {
  for (const [input, expected] of cases) assert.deepEqual(fn(...input), expected, JSON.stringify(input));
}

const SINCE = " Anything created since is left where it is \u2014 this puts files back, it does not take anything away.";
const AT_PICKED = "Putting back what this backup held at the point in time you picked.";

test("the restore dialog names the day, the folder and what it leaves alone", () => {
  const takenAt = "2024-03-05T09:07:00Z";
  const day = new Date(takenAt).toLocaleString("en-GB", {
    weekday: "short", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
  });
  table((moment) => describeMoment(moment, "en-GB"), [
    [[null], null],
    [[{ snapshotId: "s1", takenAt, onlyUnder: "" }], `Putting back what this backup held on ${day}.${SINCE}`],
    [
      [{ snapshotId: "s1", takenAt, onlyUnder: "Photos/2023" }],
      `Putting back what this backup held on ${day}. Only "Photos/2023" and what was inside it.${SINCE}`,
    ],
    // The backup as it stands, picked in the browser, has no time of its own.
    [[{ snapshotId: null, takenAt: null, onlyUnder: "" }], `${AT_PICKED}${SINCE}`],
    [[{ snapshotId: "s1", takenAt: "yesterday-ish", onlyUnder: "" }], `${AT_PICKED}${SINCE}`],
  ]);
  // A point in time that shares its minute with another is named to the second, as the rail
  // names it, or to the millisecond when it shares its second.
  const finer = (extra) => new Date("2024-03-05T09:07:41.250Z").toLocaleString("en-GB", {
    weekday: "short", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", ...extra,
  });
  table((moment) => describeMoment(moment, "en-GB"), [
    [[{ snapshotId: "s2", takenAt: "2024-03-05T09:07:41.250123456Z", onlyUnder: "", precision: "second" }],
      `Putting back what this backup held on ${finer({ second: "2-digit" })}.${SINCE}`],
    [[{ snapshotId: "s2", takenAt: "2024-03-05T09:07:41.250123456Z", onlyUnder: "", precision: "millisecond" }],
      `Putting back what this backup held on ${finer({ second: "2-digit", fractionalSecondDigits: 3 })}.${SINCE}`],
  ]);
});

test("a restore's reply is worded by its terminal event, never as a success after a cancel or errors", () => {
  table(describeRestoreEnd, [
    [[{ cancelled: true }], { text: "Restore cancelled", type: "warning" }],
    [
      [{ payload: { status: "partial_failure", filesRestored: 3, filesSkipped: 0, errorsCount: 2 } }],
      { text: "Restore completed with 2 errors. 3 restored, 0 skipped.", type: "warning" },
    ],
    [
      [{ payload: { status: "success", filesRestored: 2, filesSkipped: 1, errorsCount: 0 } }],
      { text: "Restore completed: 2 restored, 1 skipped.", type: "info" },
    ],
    // Without events nothing else is known about the restore.
    [[null], { text: "Restore completed successfully", type: "info" }],
  ]);
});

test("the browser's labels: locale dates, dashes for what is not there, plain-digit counts", () => {
  const date = new Date(2024, 2, 5, 9, 7);
  assert.equal(dayLabel(date), date.toLocaleDateString(undefined, { weekday: "short", year: "numeric", month: "short", day: "numeric" }));
  assert.equal(timeLabel(date), date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }));
  assert.equal(whenLabel(date.getTime() / 1000), date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }));
  table((x) => [dayLabel(x), timeLabel(x)], [
    [[new Date("nope")], ["Unknown day", "\u2014"]],
    [[undefined], ["Unknown day", "\u2014"]],
  ]);
  table(whenLabel, [[[null], "\u2014"], [[undefined], "\u2014"], [["1700000000"], "\u2014"], [[NaN], "\u2014"]]);
  table(sizeLabel, [[[null], "\u2014"], [[undefined], "\u2014"], [[0], "0 B"], [[2048], "2.0 KB"]]);
  table(countText, [
    [[1, "file", "files"], "1 file"],
    [[0, "file", "files"], "0 files"],
    [[12345, "file", "files"], "12345 files"],
  ]);
  assert.equal(CURRENT, "current");
});

test("points in time that share a minute are told apart by their seconds, and only those", () => {
  const at = (h, m, sec) => new Date(2024, 2, 5, h, m, sec);
  const minutes = (d) => d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  const seconds = (d) => d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const dates = [at(9, 20, 41), at(9, 20, 5), at(9, 19, 59), at(8, 20, 5), new Date("nope")];
  assert.deepEqual(timeLabels(dates), [seconds(dates[0]), seconds(dates[1]), minutes(dates[2]), minutes(dates[3]), "\u2014"]);
  assert.notEqual(timeLabels(dates)[0], timeLabels(dates)[1]);
  // The same minute on another day is another minute.
  const days = [new Date(2024, 2, 5, 9, 20, 1), new Date(2024, 2, 6, 9, 20, 1)];
  assert.deepEqual(timeLabels(days), days.map(minutes));
  assert.deepEqual(timeLabels([]), []);
  // Two runs started back to back can share the second too.
  const twin = [new Date(2024, 2, 5, 9, 20, 1, 120), new Date(2024, 2, 5, 9, 20, 1, 870), at(9, 20, 30)];
  const labels = timeLabels(twin);
  assert.equal(new Set(labels).size, 3);
  assert.equal(labels[2], seconds(twin[2]));
});

test("the suggested name is the path's last part, on either separator", () => {
  table(suggestedName, [
    [["letters/to-ann.txt"], "to-ann.txt"],
    [["C:\\Users\\ann\\notes.txt"], "notes.txt"],
    [["plain.txt"], "plain.txt"],
    [["folder/"], "restored-file"],
    [[""], "restored-file"],
  ]);
});

test("a folder that did not exist then names the folder shown instead", () => {
  table(movedNote, [
    [["Photos/2023", "Photos"], '"Photos/2023" did not exist at this point in time. Showing Photos.'],
    [["Photos", ""], '"Photos" did not exist at this point in time. Showing the top of the backup.'],
  ]);
});

test("a one-file result says how it came out, and a disagreeing record only when it disagrees", () => {
  const plain = ". Open it to be sure it is what you expect.";
  const sealed =
    ". That came out of ciphertext on the drive, so this backup really does open. Open the file to be sure it is what you expect.";
  const differs =
    " TuckVault\u2019s record says this file should be a different length. The copy that came out is intact \u2014 the record is what disagrees with it.";
  table((reply) => [restoredTitle(reply), restoredAfterword(reply)], [
    [[{ wasEncrypted: true, wasCompressed: true, matchesRecordedSize: true }], ["Decrypted and restored", sealed]],
    [[{ wasEncrypted: false, wasCompressed: true, matchesRecordedSize: null }], ["Decompressed and restored", plain]],
    [[{ wasEncrypted: false, wasCompressed: false, matchesRecordedSize: false }], ["Restored", plain + differs]],
  ]);
});

test("the header's figures say nothing of what is not known, and never a zero in its place", () => {
  // A number and its unit or noun are held together by a no-break space.
  table(historyLine, [
    [[0, null], null],
    [[1, null], "1\u00a0point in time"],
    [[3, null], "3\u00a0points in time"],
    [[3, { blobs: 1, bytes: 2048 }], "3\u00a0points in time \u00b7 1\u00a0kept copy, 2.0\u00a0KB"],
    [[0, { blobs: 4, bytes: 0 }], "4\u00a0kept copies, 0\u00a0B"],
    [[12, { blobs: 40, bytes: 10380902 }], "12\u00a0points in time \u00b7 40\u00a0kept copies, 9.9\u00a0MB"],
  ]);
  table(coverLine, [
    [[null, null], null],
    [[{ files: 1, sourceBytes: 10 }, null], "Covers 1\u00a0file, 10\u00a0B of your data"],
    [
      [{ files: 3, sourceBytes: 1024 }, { bytes: 2048 }],
      "Covers 3\u00a0files, 1.0\u00a0KB of your data \u00b7 2.0\u00a0KB can be reclaimed from the old version folder",
    ],
    [[null, { bytes: 5 }], "5\u00a0B can be reclaimed from the old version folder"],
  ]);
});
