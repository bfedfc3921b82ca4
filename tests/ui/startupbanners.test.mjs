import { test } from "node:test";
import assert from "node:assert/strict";

import {
  drawableProblems,
  offersRecordRebuild,
  rebuiltRecordText,
  recoveryBannerAction,
  recoveryMessage,
  shouldShowOnboarding,
  shouldShowRecoveryBanner,
  standingProblemHeadline,
  standingProblemsKey,
} from "../../ui/js/startupbanners.js";
import { oneLine } from "../../ui/js/format.js";
import { firstSentence } from "../../ui/js/screens/standingproblems.js";

test("the recovery banner shows only the two warning words, unless that word was dismissed", () => {
  const cases = [
    ["ok", null, false],
    ["recovered", null, true],
    ["degraded", null, true],
    ["recovered", "recovered", false],
    ["degraded", "recovered", true],
    ["corrupted", null, false],
    ["", null, false],
    [undefined, null, false],
  ];
  for (const [status, dismissed, expected] of cases) {
    assert.equal(shouldShowRecoveryBanner(status, dismissed), expected, `${status} / ${dismissed}`);
  }
});

test("the recovery banner is drawn, kept or taken down by what is on screen", () => {
  // [status, shown, dismissed, action]
  const cases = [
    ["ok", null, null, "none"], // nothing on screen: no host is made
    ["ok", "degraded", null, "clear"], // after a reset
    ["recovered", null, null, "render"],
    ["recovered", "recovered", null, "none"], // unchanged: never rebuilt under the pointer
    ["recovered", null, "recovered", "none"], // dismissed stays away
    ["degraded", null, "recovered", "render"], // the other word is told again
    ["degraded", "recovered", null, "render"],
    ["surprise", "degraded", null, "clear"], // an unexpected word takes a banner down
    ["surprise", null, null, "none"],
  ];
  for (const [status, shown, dismissed, action] of cases) {
    assert.equal(recoveryBannerAction(status, shown, dismissed), action, `${status} / ${shown} / ${dismissed}`);
  }
});

test("the recovery messages name the kept copy of the damaged file", () => {
  assert.equal(
    recoveryMessage("degraded"),
    "Your settings file was corrupted and no backup was available. TuckVault is running on defaults " +
      "and cannot save settings changes until you reset. The damaged file was kept as config.json.corrupt-*.",
  );
  for (const status of ["recovered", "ok", "anything"]) {
    assert.equal(
      recoveryMessage(status),
      "Your settings were corrupted and automatically restored from backup. The damaged file was kept " +
        "as config.json.corrupt-*.",
    );
  }
});

test("standing problems have a headline per known kind only", () => {
  const cases = [
    ["blocked", "This backup is not running"],
    ["key", "Check this backup\u2019s encryption key"],
    ["check", "A check of this backup found a problem"],
    ["other", null],
    ["toString", null],
    [undefined, null],
  ];
  for (const [kind, headline] of cases) assert.equal(standingProblemHeadline(kind), headline, String(kind));
});

test("only problems with a known kind and a sentence are drawn, in the order received", () => {
  const blocked = { jobId: "a", kind: "blocked", reason: "The drive is not connected." };
  const key = { jobId: "a", kind: "key", reason: "The key is locked." };
  const check = { jobId: "b", kind: "check", reason: "3 files differ." };
  const cases = [
    [[blocked, key], [blocked, key]],
    [[check], [check]],
    [[{ jobId: "a", kind: "blocked", reason: "" }, blocked], [blocked]],
    [[{ jobId: "a", kind: "invented", reason: "Something." }], []],
    [[{ jobId: "a", kind: "key" }, null, "text"], []],
    [null, []],
    [{ not: "a list" }, []],
  ];
  for (const [problems, expected] of cases) assert.deepEqual(drawableProblems(problems), expected);
});

test("the problems' identity changes with their content and ignores what is not drawn", () => {
  const list = [
    { jobId: "a", kind: "blocked", reason: "R1." },
    { jobId: "a", kind: "key", reason: "R2." },
  ];
  assert.equal(standingProblemsKey(list), "a blocked R1.a key R2.");
  assert.equal(standingProblemsKey(structuredClone(list)), standingProblemsKey(list));
  assert.equal(standingProblemsKey([...list, { jobId: "x", kind: "nope", reason: "R." }]), standingProblemsKey(list));
  assert.notEqual(standingProblemsKey([list[0]]), standingProblemsKey(list));
  assert.equal(standingProblemsKey([]), "");
  assert.equal(standingProblemsKey(undefined), "");
});

test("only a refusal over a record that does not parse offers the rebuild, and gaining it redraws the line", () => {
  const damaged = { jobId: "a", kind: "blocked", reason: "R1.", rebuildRecord: true };
  const cases = [
    [damaged, true],
    [{ ...damaged, rebuildRecord: undefined }, false],
    [{ ...damaged, rebuildRecord: "yes" }, false],
    [{ ...damaged, kind: "key" }, false],
    [null, false],
  ];
  for (const [problem, offers] of cases) assert.equal(offersRecordRebuild(problem), offers, JSON.stringify(problem));
  const told = { jobId: "a", kind: "blocked", reason: "R1." };
  assert.notEqual(standingProblemsKey([damaged]), standingProblemsKey([told]));
  assert.equal(standingProblemsKey([told]), "a blocked R1.");
});

test("a rebuilt record is said with its point in time and what it kept and left out", () => {
  const at = "2026-12-18T07:17:00.123456789Z";
  const when = new Date("2026-12-18T07:17:00.123Z").toLocaleString("en-GB", {
    weekday: "short", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
  });
  const cases = [
    [{ point: "p", takenAt: at, files: 3, leftOut: 2 },
      `Rebuilt the record from the point in time of ${when}: 3 files kept, each copy checked; 2 left out for the next backup to copy again.`],
    [{ point: "p", takenAt: at, files: 1, leftOut: 0 },
      `Rebuilt the record from the point in time of ${when}: 1 file kept, each copy checked.`],
    [{ point: "p", takenAt: "", files: 0, leftOut: 1 },
      "Rebuilt the record from the newest point in time that reads whole: 0 files kept, each copy checked; 1 left out for the next backup to copy again."],
  ];
  for (const [answer, text] of cases) assert.equal(rebuiltRecordText(answer, "en-GB"), text);
});

test("the tour shows only on a successful first load with no jobs and no flag", () => {
  // [jobCount, flag as read from storage, load result, shows]
  const cases = [
    [0, null, true, true],
    [0, "", true, true],
    [0, "1", true, false],
    [0, "yes", true, false],
    [2, null, true, false],
    [0, null, false, false], // a failed get_jobs leaves an empty list that is not a new installation
  ];
  for (const [jobs, flag, loaded, shows] of cases) {
    assert.equal(shouldShowOnboarding(jobs, flag, loaded), shows, `${jobs} / ${flag} / ${loaded}`);
  }
  assert.equal(shouldShowOnboarding(0, null), true, "the load counts as successful when not given");
});

test("a banner line's reason is its first sentence, ended with a full stop", () => {
  const cases = [
    ["Source folder not found: /media/ann/Gone\n\nMake sure the folder exists and is accessible.",
      "Source folder not found: /media/ann/Gone."],
    // The dots of a file name or a version end no sentence.
    ["The key file .tuckvault-key.json v2.1 is damaged. Restore it from its copy.",
      "The key file .tuckvault-key.json v2.1 is damaged."],
    ["One sentence only.", "One sentence only."],
  ];
  for (const [reason, shown] of cases) assert.equal(firstSentence(oneLine(reason)), shown, reason);
});
