import { test } from "node:test";
import assert from "node:assert/strict";

import {
  DASH,
  checkTime,
  checksHeading,
  durationText,
  figures,
  heldLine,
  layerNotBackedUp,
  layerOutcome,
  layerReason,
  routeSource,
  summarise,
  triggerLabel,
} from "../../ui/js/jobsummary.js";
import { buildBand } from "../../ui/js/runband.js";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const hoursAgo = (h) => new Date(NOW - h * 3600e3).toISOString();
const job = { id: "j", name: "Docs", source_path: "/home/u/Docs", destination_path: " /mnt/b " };

function summaryOf(records, theJob = job) {
  return summarise(theJob, records, buildBand(records, NOW));
}

test("the headline sentence and state follow the latest record, cancelled first", () => {
  const cases = [
    [null, "Never backed up", null],
    [{ status: "cancelled", errorsCount: 2, filesSkipped: 3, filesCopied: 12 }, "Stopped before it finished", "warn"],
    // Stopped at the ransomware question: nothing was copied, so nothing was left half done.
    [{ status: "cancelled", filesCopied: 0, filesSkipped: 0, errorsCount: 0 }, "Stopped before anything was copied", "warn"],
    [{ status: "failed", errorsCount: 3, filesCopied: 4 }, "Last backup failed \u2014 3 errors", "fail"],
    // One of anything is singular.
    [{ status: "failed", errorsCount: 1, filesCopied: 1 }, "Last backup failed \u2014 1 error", "fail"],
    [{ status: "partial_failure", errorsCount: 1 }, "Finished with 1 problem", "warn"],
    [{ status: "partial_failure", filesSkipped: 1 }, "1 file skipped \u2014 open or locked", "warn"],
    [{ status: "success", filesCopied: 1 }, "1 file copied", "ok"],
    [{ status: "failed", cloudFilesUploaded: 2 }, "Last backup failed", "fail"],
    [{ status: "partial_failure", errorsCount: 2, filesSkipped: 4 }, "Finished with 2 problems", "warn"],
    [{ status: "partial_failure", errorsCount: 0, filesSkipped: 4 }, "4 files skipped \u2014 open or locked", "warn"],
    [{ status: "partial_failure" }, "Finished with problems", "warn"],
    // Files the run could not read are named as such, never as skipped (read as unchanged).
    [{ status: "partial_failure", errorsCount: 0, filesSkipped: 4, filesNotBackedUp: 1 }, "1 file could not be backed up", "warn"],
    [{ status: "partial_failure", errorsCount: 2, filesNotBackedUp: 3 }, "Finished with 2 problems", "warn"],
    [{ status: "success", filesCopied: 7 }, "7 files copied", "ok"],
    [{ status: "success", filesCopied: 0, filesSkipped: 3 }, "Nothing had changed", "quiet"],
    [{ status: "success", filesCopied: 0, cloudFilesUploaded: 2 }, "Nothing had changed", "quiet"],
    // An empty folder's first run found nothing to compare: nothing "had changed" about it.
    [{ status: "success", filesCopied: 0 }, "No files to back up", "quiet"],
    [{ status: "something new", filesCopied: 2 }, "2 files copied", "ok"],
  ];
  for (const [record, sentence, state] of cases) {
    const records = record ? [{ startedAt: hoursAgo(2), ...record }] : [];
    const s = summaryOf(records);
    assert.equal(s.statusLine, sentence, JSON.stringify(record));
    assert.equal(s.lastRunState, state, JSON.stringify(record));
  }
});

test("a refused run is no backup: the headline and the last backup are those of the run before", () => {
  const refusal = { startedAt: hoursAgo(0), status: "failed", errorsCount: 1, filesCopied: 0, errorMessages: ["This backup is encrypted and this computer does not have its key."] };
  const earlier = { startedAt: hoursAgo(3), status: "success", filesCopied: 5, bytesCopied: 2048 };
  const s = summaryOf([refusal, earlier]);
  assert.equal(s.statusLine, "5 files copied");
  assert.equal(s.lastRunState, "ok");
  assert.equal(s.lastRunAt, earlier.startedAt);
  const byKpi = Object.fromEntries(figures(s, null, NOW).map((f) => [f.kpi, f.value]));
  assert.equal(byKpi.last, "3h ago");
  assert.equal(byKpi.files, "5");
  // Refused from its first run on, a job has never been backed up.
  const never = summaryOf([refusal, { ...refusal, startedAt: hoursAgo(1) }]);
  assert.equal(never.statusLine, "Never backed up");
  assert.equal(never.lastRunAt, null);
  assert.equal(figures(never, null, NOW).find((f) => f.kpi === "last").value, DASH);
});

test("a job never run shows dashes in every figure it cannot know, never zeros", () => {
  const s = summaryOf([]);
  assert.equal(s.copiedLastRun, null);
  assert.equal(s.lastRunAt, null);
  const values = figures(s, null, NOW).map((f) => [f.kpi, f.value]);
  assert.deepEqual(values, [
    ["held", DASH],
    ["files", DASH],
    ["stored", DASH],
    ["last", DASH],
    ["ran", DASH],
  ]);
});

test("the figures of a job with history", () => {
  const records = [
    { startedAt: hoursAgo(2), status: "success", filesCopied: 5, bytesCopied: 1536 },
    { startedAt: hoursAgo(30), status: "success", filesCopied: 1 },
  ];
  const size = { record: "present", files: 12345, sourceBytes: 1048576 };
  const byKpi = Object.fromEntries(figures(summaryOf(records), size, NOW).map((f) => [f.kpi, f.value]));
  assert.deepEqual(byKpi, { held: "1.0 MB", files: "5", stored: "1.5 KB", last: "2h ago", ran: "2 of 2" });
});

test("size last run: a record without bytesCopied is a dash, one with 0 is 0 B", () => {
  const without = summaryOf([{ startedAt: hoursAgo(1), status: "success", filesCopied: 0 }]);
  const zero = summaryOf([{ startedAt: hoursAgo(1), status: "success", filesCopied: 0, bytesCopied: 0 }]);
  assert.equal(without.bytesLastRun, null);
  assert.equal(figures(without, null, NOW)[2].value, DASH);
  assert.equal(figures(zero, null, NOW)[2].value, "0 B");
  assert.equal(figures(zero, null, NOW)[1].value, "0");
});

test("backed up and files protected only for a record that was read", () => {
  const s = summaryOf([]);
  const cases = [
    [null, DASH, null],
    [{ record: "locked", files: 3, sourceBytes: 10 }, DASH, null],
    [{ record: "damaged", files: 3, sourceBytes: 10 }, DASH, null],
    [{ record: "present", files: 12345, sourceBytes: "10" }, DASH, "12,345 files protected"],
    [{ record: "present", sourceBytes: 0 }, "0 B", null],
  ];
  for (const [size, held, line] of cases) {
    assert.equal(figures(s, size, NOW)[0].value, held, JSON.stringify(size));
    assert.equal(heldLine(size), line, JSON.stringify(size));
  }
});

test("the route names sources by count and a missing backup folder", () => {
  assert.equal(routeSource(job), "/home/u/Docs");
  assert.equal(routeSource({ ...job, sources: [{}] }), "1 source");
  assert.equal(routeSource({ ...job, sources: [{}, {}, {}] }), "3 sources");
  assert.equal(routeSource({ ...job, sources: [] }), "/home/u/Docs");
  const configured = summaryOf([]);
  assert.equal(configured.destinationLabel, "/mnt/b");
  assert.equal(configured.isConfigured, true);
  for (const destination_path of [null, undefined, "  "]) {
    const s = summaryOf([], { ...job, destination_path });
    assert.equal(s.destinationLabel, "No destination set");
    assert.equal(s.isConfigured, false);
  }
});

test("version layers: what happened, its mark, the trigger and the duration", () => {
  const cases = [
    [{ status: "failed", filesCopied: 4 }, "Failed", "bad"],
    [{ status: "cancelled", filesCopied: 12 }, "Stopped after 12 files", "warn"],
    [{ status: "cancelled", filesCopied: 1 }, "Stopped after 1 file", "warn"],
    [{ status: "cancelled" }, "Stopped, nothing copied", "warn"],
    [{ status: "partial_failure", errorsCount: 3 }, "3 problems", "warn"],
    [{ status: "partial_failure", errorsCount: 1 }, "1 problem", "warn"],
    [{ status: "partial_failure" }, "Finished with problems", "warn"],
    [{ status: "partial_failure", filesNotBackedUp: 2, filesCopied: 5 }, "2 files not backed up", "warn"],
    [{ status: "success", filesCopied: 9 }, "9 files copied", null],
    [{ status: "success", filesCopied: 1 }, "1 file copied", null],
    [{ status: "success", filesSkipped: 1 }, "Nothing had changed", null],
    [{ status: "success" }, "No files to back up", null],
  ];
  for (const [record, text, mark] of cases) assert.deepEqual(layerOutcome(record), { text, mark });
  assert.deepEqual(
    ["manual", "auto", "scheduled", "other", undefined, "toString"].map(triggerLabel),
    ["Manual", "Auto-sync", "Scheduled", DASH, DASH, DASH],
  );
  assert.equal(durationText({ durationSecs: 12 }), "12s");
  assert.equal(durationText({}), "0s");
});

test("version layers: a failed or troubled run says why, in its first recorded message", () => {
  const refused = "Backup drive not available at:\n/mnt/b\n\nPlease connect the drive and try again.";
  const cases = [
    [{ status: "failed", errorMessages: [refused, "later"] }, "Backup drive not available at:\n/mnt/b\nPlease connect the drive and try again."],
    [{ status: "partial_failure", errorMessages: ["Failed to copy a.txt: Read-only file system"] }, "Failed to copy a.txt: Read-only file system"],
    [{ status: "failed", errorMessages: [] }, null],
    [{ status: "failed", errorMessages: ["  "] }, null],
    [{ status: "failed", errorMessages: "not a list" }, null],
    [{ status: "cancelled", errorMessages: ["a note"] }, null],
    [{ status: "success", errorMessages: ["a key file note"] }, null],
    [undefined, null],
  ];
  for (const [record, why] of cases) assert.equal(layerReason(record), why, JSON.stringify(record));
});

test("version layers: a run names the files it could not back up, and how many more", () => {
  const cases = [
    [{ status: "partial_failure", filesNotBackedUp: 2, notBackedUp: ["secret.txt", "private/"] },
      "Not backed up: secret.txt, private/"],
    [{ status: "partial_failure", filesNotBackedUp: 25, notBackedUp: ["a", "b"] }, "Not backed up: a, b and 23 more"],
    [{ status: "partial_failure", filesNotBackedUp: 1, notBackedUp: [] }, null],
    [{ status: "success" }, null],
    [{ notBackedUp: "not a list" }, null],
    [undefined, null],
  ];
  for (const [record, text] of cases) assert.equal(layerNotBackedUp(record), text, JSON.stringify(record));
});

test("checks: the heading counts at most four, and an unparsable time is a dash", () => {
  assert.equal(checksHeading([]), "never checked");
  // A job whose runs read back their copies has checked those copies, never the whole backup.
  assert.equal(checksHeading([], true), "none yet");
  assert.equal(checksHeading([{}]), "last 1");
  assert.equal(checksHeading([{}, {}, {}, {}, {}]), "last 4");
  assert.equal(checkTime("not a time", NOW), DASH);
  assert.equal(checkTime(undefined, NOW), DASH);
  assert.equal(checkTime(hoursAgo(3), NOW), "3h ago");
});

test("days run counts only days the window can speak for", () => {
  const s = summaryOf([
    { startedAt: hoursAgo(1), status: "success", filesCopied: 1 },
    { startedAt: hoursAgo(24 * 5), status: "success", filesCopied: 1 },
  ]);
  assert.equal(s.ranText, "2 of 6");
  assert.equal(figures(s, null, NOW)[4].value, s.ranText);
});
