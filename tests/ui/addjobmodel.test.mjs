import { test } from "node:test";
import assert from "node:assert/strict";

import {
  DEFAULTS, RUN_MODES, STEPS, createPayload, everythingElse, nameFromPath, newDraft, settingsPayload, stepValid,
} from "../../ui/js/addjobmodel.js";
import { jobToModel, retentionTotal } from "../../ui/js/jobmodel.js";

// What `create_job` answers: the backend's new job, history off, 30 s, the default patterns.
function createdJob() {
  return {
    id: "0b7e3f1a-2c4d-4e5f-8a9b-1c2d3e4f5a6b",
    name: "Documents",
    source_path: "/home/ann/Documents",
    destination_path: "/media/ann/Backup",
    versioning: { enabled: false, max_versions: 5, keep_last: 10, keep_daily: 7, keep_weekly: 4, keep_monthly: 6 },
    verification: { enabled: false, every_days: 7, share_percent: 20 },
    change_detection: { mode: "stamps", share_percent: 20 },
    last_verification: null,
    last_backup: null,
    enabled: true,
    auto_sync: false,
    sync_delay_secs: 30,
    last_backup_type: null,
    last_auto_sync: null,
    exclusion_patterns: [...DEFAULTS.exclusionPatterns],
    schedule: { enabled: false, scheduleType: "daily", time: "02:00", days: [], dayOfMonth: null },
    last_scheduled_run: null,
    cloud_destinations: [],
    compression: false,
    encryption_enabled: false,
    name_encryption: false,
    append_only: false,
    verify_after_backup: false,
    auto_backup_on_connect: false,
    power_off_after_backup: false,
  };
}

function draft(fields = {}) {
  return { ...newDraft(), sourcePath: "/home/ann/Documents", name: "Documents", ...fields };
}

test("a new draft starts watching with a 5 second wait, daily at 02:00, on the 1st", () => {
  assert.deepEqual(newDraft(), {
    sourcePath: "", destinationPath: "", name: "", runMode: "watch", syncDelaySecs: 5, scheduleType: "daily",
    scheduleTime: "02:00", scheduleDays: [], dayOfMonth: 1, appendOnly: false,
  });
  assert.notEqual(newDraft().scheduleDays, newDraft().scheduleDays);
  assert.deepEqual(STEPS, ["What to protect", "Where it goes", "When it runs"]);
  assert.deepEqual(RUN_MODES.map((m) => [m.mode, m.title, m.tag]), [
    ["watch", "Whenever files change", "Recommended"],
    ["schedule", "On a schedule", "Daily, weekly or monthly"],
    ["manual", "Only when I ask", "Manual"],
  ]);
});

test("the name follows the folder's last segment", () => {
  const cases = [
    ["/home/ann/Documents", "Documents"],
    ["/home/ann/Documents/", "Documents"],
    ["/home/ann/Documents//", "Documents"],
    ["C:\\Users\\Ann\\Documents\\", "Documents"],
    ["/", ""],
    ["\\", ""],
    ["Documents", "Documents"],
    ["", ""],
  ];
  for (const [path, name] of cases) assert.equal(nameFromPath(path), name, path);
});

test("step checks give the first failing message", () => {
  const cases = [
    [0, {}, ""],
    [0, { sourcePath: " ", name: "" }, "Choose the folder you want backed up."],
    [0, { name: nameFromPath("/") }, "Give this backup job a name."],
    [0, { name: "   " }, "Give this backup job a name."],
    [1, { destinationPath: "" }, ""],
    [1, { destinationPath: "/media/ann/Backup" }, ""],
    [1, { destinationPath: "/HOME/ann/documents/" },
      "The backup cannot go into the same folder it is copying from. Choose a different destination."],
    [1, { sourcePath: "C:\\Data", destinationPath: "c:/data/ " },
      "The backup cannot go into the same folder it is copying from. Choose a different destination."],
    [2, { runMode: "watch", syncDelaySecs: 5 }, ""],
    [2, { runMode: "watch", syncDelaySecs: 3600 }, ""],
    [2, { runMode: "watch", syncDelaySecs: 0 }, "Wait for quiet must be between 1 and 3600 seconds."],
    [2, { runMode: "watch", syncDelaySecs: "" }, "Wait for quiet must be between 1 and 3600 seconds."],
    [2, { runMode: "watch", syncDelaySecs: "soon" }, "Wait for quiet must be between 1 and 3600 seconds."],
    [2, { runMode: "watch", syncDelaySecs: 3601 }, "Wait for quiet must be between 1 and 3600 seconds."],
    [2, { runMode: "schedule", scheduleTime: "23:59" }, ""],
    [2, { runMode: "schedule", scheduleTime: " 02:00" }, "Enter a time as HH:MM, for example 02:00."],
    [2, { runMode: "schedule", scheduleTime: "2:00" }, "Enter a time as HH:MM, for example 02:00."],
    [2, { runMode: "schedule", scheduleTime: "24:00" }, "Enter a time as HH:MM, for example 02:00."],
    [2, { runMode: "schedule", scheduleType: "weekly", scheduleTime: "7:00", scheduleDays: [] },
      "Enter a time as HH:MM, for example 02:00."],
    [2, { runMode: "schedule", scheduleType: "weekly", scheduleDays: [] }, "Pick at least one day, or it will never run."],
    [2, { runMode: "schedule", scheduleType: "weekly", scheduleDays: [6] }, ""],
    [2, { runMode: "schedule", scheduleType: "monthly", dayOfMonth: "" },
      "Pick a day of the month between 1 and 31 — months shorter than that will just skip it."],
    [2, { runMode: "schedule", scheduleType: "monthly", dayOfMonth: 32 },
      "Pick a day of the month between 1 and 31 — months shorter than that will just skip it."],
    [2, { runMode: "schedule", scheduleType: "monthly", dayOfMonth: 31 }, ""],
    [2, { runMode: "manual", syncDelaySecs: "", scheduleTime: "" }, ""],
  ];
  for (const [step, fields, message] of cases) {
    assert.deepEqual(stepValid(draft(fields), step), { ok: message === "", message }, `${step} ${JSON.stringify(fields)}`);
  }
});

test("the create payload: trimmed, a blank backup folder as null", () => {
  assert.deepEqual(createPayload(draft({ name: " Docs ", sourcePath: " /home/ann/Documents ", destinationPath: "  " })),
    { name: "Docs", sourcePath: "/home/ann/Documents", destinationPath: null });
  assert.deepEqual(createPayload(draft({ destinationPath: " /media/b " })).destinationPath, "/media/b");
});

test("the settings payload for each run mode", () => {
  const history = { enabled: true, max_versions: 5, keep_last: 10, keep_daily: 7, keep_weekly: 4, keep_monthly: 6 };
  const offSchedule = { enabled: false, scheduleType: "daily", time: "02:00", days: [], dayOfMonth: null };
  const cases = [
    ["watching", { runMode: "watch", syncDelaySecs: 12, scheduleType: "weekly", scheduleDays: [1] },
      { auto_sync: true, sync_delay_secs: 12, schedule: offSchedule }],
    ["only when asked", { runMode: "manual", syncDelaySecs: 99, scheduleTime: "07:00" },
      { auto_sync: false, sync_delay_secs: 5, schedule: offSchedule }],
    ["daily", { runMode: "schedule", scheduleTime: "03:15", scheduleDays: [2], dayOfMonth: 9 },
      { auto_sync: false, sync_delay_secs: 5, schedule: { enabled: true, scheduleType: "daily", time: "03:15", days: [], dayOfMonth: null } }],
    ["weekly", { runMode: "schedule", scheduleType: "weekly", scheduleDays: [0, 4], dayOfMonth: 9 },
      { auto_sync: false, sync_delay_secs: 5, schedule: { enabled: true, scheduleType: "weekly", time: "02:00", days: [0, 4], dayOfMonth: null } }],
    ["monthly on the 31st", { runMode: "schedule", scheduleType: "monthly", dayOfMonth: 31, scheduleDays: [3] },
      { auto_sync: false, sync_delay_secs: 5, schedule: { enabled: true, scheduleType: "monthly", time: "02:00", days: [], dayOfMonth: 31 } }],
  ];
  const job = createdJob();
  for (const [what, fields, expected] of cases) {
    assert.deepEqual(settingsPayload(job, draft(fields)), {
      ...job, versioning: history, verify_after_backup: true, compression: false, encryption_enabled: false, ...expected,
    }, what);
  }
});

test("the settings payload keeps the created job's other keys and copies its lists", () => {
  const job = { ...createdJob(), versioning: { ...createdJob().versioning, future_knob: 1 }, cloud_destinations: [{ id: "c" }] };
  const days = [2];
  const payload = settingsPayload(job, draft({ runMode: "schedule", scheduleType: "weekly", scheduleDays: days }));
  assert.equal(payload.versioning.future_knob, 1);
  assert.deepEqual(payload.exclusion_patterns, DEFAULTS.exclusionPatterns);
  assert.deepEqual(payload.cloud_destinations, [{ id: "c" }]);
  assert.notEqual(payload.cloud_destinations, job.cloud_destinations);
  assert.notEqual(payload.schedule.days, days);
  assert.equal(job.versioning.enabled, false);
});

test("what the last step promises is what the payload applies", () => {
  const payload = settingsPayload(createdJob(), draft({ runMode: "manual" }));
  const v = payload.versioning;
  assert.deepEqual(everythingElse(), {
    chips: [
      `Keeps up to ${v.keep_last + v.keep_daily + v.keep_weekly + v.keep_monthly} snapshots: the last ${v.keep_last} runs, then ${v.keep_daily} daily, ${v.keep_weekly} weekly and ${v.keep_monthly} monthly`,
      "Skips *.tmp, *.log, node_modules, **/.git, target, .next, .turbo, dist, .venv, venv, __pycache__, *.pyc, .pytest_cache, .mypy_cache, .ruff_cache",
      "Checks the copy afterwards",
      "No compression",
    ],
    note: "Change any of it later in the job’s settings. Nothing here is permanent.",
  });
  // The job made says "keeping up to 27 snapshots" beside its history; the wizard says the same.
  assert.equal(everythingElse().chips[0], "Keeps up to 27 snapshots: the last 10 runs, then 7 daily, 4 weekly and 6 monthly");
  assert.equal(retentionTotal(jobToModel(payload)), 27);
  assert.deepEqual(payload.exclusion_patterns, [...DEFAULTS.exclusionPatterns]);
  assert.equal(payload.verify_after_backup, true);
  assert.equal(payload.compression, false);
});

test("an add-only job is made by the wizard: its settings say so, and the last step promises no count", () => {
  const job = createdJob();
  const payload = settingsPayload(job, draft({ appendOnly: true }));
  assert.equal(payload.append_only, true);
  // Left as it was made otherwise: no key is added that the record did not have.
  const { append_only: _, ...withoutIt } = job;
  assert.equal("append_only" in settingsPayload(withoutIt, draft()), false);
  const { chips, note } = everythingElse(draft({ appendOnly: true }));
  assert.equal(chips[0], "Keeps every version of every file, and never removes one");
  assert.match(note, /stays add-only/);
  assert.doesNotMatch(note, /Nothing here is permanent/);
});
