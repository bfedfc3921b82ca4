import { test } from "node:test";
import assert from "node:assert/strict";

import {
  HISTORY_HINT, RETENTION_TIERS, changeModeSentence, countInt, coverageSentence, encryptionHint, jobToModel,
  modelToJob, normalisePath, retentionSentence, retentionTotal, runsAutomatically, sectionCounts, toInt,
  validateModel,
} from "../../ui/js/jobmodel.js";
import {
  DEFAULT_HA_URL, SOURCE_KINDS, cadenceSentence, describeSource, exclusionsText, kindLabel, newSource,
  parseExclusions, sourceProblems, staleSentence,
} from "../../ui/js/sourcesmodel.js";

// A job as `get_jobs` sends it for a job the core wrote: every always-written key, none of the
// optional ones, and one key and one nested key this build does not know.
function storedJob() {
  return {
    id: "6f1c2c1e-6a57-4f57-9d43-0c0d6e1a1b2c",
    name: "Photos",
    source_path: "/home/ann/Pictures",
    destination_path: "/media/ann/Backup/Photos",
    versioning: { enabled: true, max_versions: 5, keep_last: 3, keep_daily: 0, keep_weekly: 2, keep_monthly: 1 },
    verification: { enabled: false, every_days: 7, share_percent: 20, future_knob: "kept" },
    change_detection: { mode: "stamps", share_percent: 20 },
    last_verification: null,
    last_backup: "2026-12-01T02:00:00Z",
    enabled: true,
    auto_sync: false,
    sync_delay_secs: 45,
    last_backup_type: "scheduled",
    last_auto_sync: null,
    exclusion_patterns: ["*.tmp", "node_modules"],
    schedule: { enabled: true, scheduleType: "daily", time: "02:00", days: [], dayOfMonth: null },
    last_scheduled_run: "2026-12-01T02:00:00Z",
    cloud_destinations: [],
    compression: false,
    encryption_enabled: false,
    name_encryption: false,
    append_only: false,
    verify_after_backup: true,
    auto_backup_on_connect: false,
    power_off_after_backup: false,
    unknown_to_this_build: { keep: "me" },
  };
}

function folderSource(fields = {}) {
  return { ...newSource("folder", []), path: "/srv/data", ...fields };
}

function validModel(fields = {}) {
  return { ...jobToModel(storedJob()), ...fields };
}

test("an untouched job read into the form and written back is the same record", () => {
  const job = storedJob();
  assert.deepEqual(modelToJob(job, jobToModel(job)), job);
});

test("writing back never changes the base record and keeps keys inside edited blocks", () => {
  const job = storedJob();
  const before = structuredClone(job);
  const model = jobToModel(job);
  model.verificationEnabled = true;
  const written = modelToJob(job, model);
  assert.deepEqual(job, before);
  assert.equal(written.verification.future_knob, "kept");
  assert.equal(written.verification.enabled, true);
  assert.deepEqual(written.unknown_to_this_build, { keep: "me" });
});

test("optional keys: none added where absent, emptied ones kept empty, set ones written", () => {
  const job = storedJob();
  const untouched = modelToJob(job, jobToModel(job));
  for (const key of ["sources", "destination_uuid", "stale_after_days", "notify_home_assistant"]) {
    assert.equal(Object.hasOwn(untouched, key), false, key);
  }
  assert.equal(untouched.power_off_after_backup, false);

  const withEmpties = { ...job, destination_uuid: null, sources: [], stale_after_days: null, notify_home_assistant: null };
  assert.deepEqual(modelToJob(withEmpties, jobToModel(withEmpties)), withEmpties);

  const model = jobToModel(job);
  Object.assign(model, {
    destinationUuid: "  1234-ABCD ",
    powerOffAfterBackup: true,
    staleAfterDays: "12 days",
    sources: [{ ...newSource("home_assistant", []), id: "home_assistant-1" }],
    notifyHaSource: "home_assistant-1",
    notifyHaService: " mobile_app_pixel_8 ",
  });
  const written = modelToJob(job, model);
  assert.equal(written.destination_uuid, "1234-ABCD");
  assert.equal(written.power_off_after_backup, true);
  assert.equal(written.stale_after_days, 12);
  assert.deepEqual(written.notify_home_assistant, { source: "home_assistant-1", service: "mobile_app_pixel_8" });
  assert.equal(written.sources.length, 1);

  // Emptied again on a base that now has them: written with their empty values.
  const cleared = modelToJob(written, { ...jobToModel(written), destinationUuid: " ", powerOffAfterBackup: false,
    staleAfterDays: "", sources: [], notifyHaSource: "" });
  assert.equal(cleared.destination_uuid, null);
  assert.equal(cleared.power_off_after_backup, false);
  assert.equal(cleared.stale_after_days, null);
  assert.deepEqual(cleared.sources, []);
  assert.equal(cleared.notify_home_assistant, null);
});

test("written at Save on the job as it stands then: stamps and sources' last successes survive", () => {
  const opened = { ...storedJob(), sources: [folderSource({ id: "folder-1", last_success: null })] };
  const model = jobToModel(opened);
  model.name = "  Photos and data ";
  model.sources[0].last_success = "1999-01-01T00:00:00Z"; // the screen's copy differs
  model.sources.push(folderSource({ id: "folder-2", name: "Second" }));
  const atSave = {
    ...opened,
    last_backup: "2026-12-02T03:00:00Z",
    last_scheduled_run: "2026-12-02T02:00:00Z",
    cloud_destinations: [{ id: "c1", provider: "S3", name: "Off-site", enabled: true, folder_path: "/t", refresh_token: "" }],
    sources: [{ ...opened.sources[0], last_success: "2026-12-02T03:00:00Z" }],
  };
  const written = modelToJob(atSave, model);
  assert.equal(written.name, "Photos and data");
  assert.equal(written.last_backup, "2026-12-02T03:00:00Z");
  assert.equal(written.last_scheduled_run, "2026-12-02T02:00:00Z");
  assert.deepEqual(written.cloud_destinations, atSave.cloud_destinations);
  assert.notEqual(written.cloud_destinations, atSave.cloud_destinations);
  assert.equal(written.sources[0].last_success, "2026-12-02T03:00:00Z");
  assert.equal(written.sources[1].last_success, null);
});

test("editing a source in the model leaves the job it came from alone", () => {
  const job = { ...storedJob(), sources: [folderSource({ id: "folder-1" })] };
  const model = jobToModel(job);
  model.sources[0].path = "/elsewhere";
  assert.equal(job.sources[0].path, "/srv/data");
});

test("a record without its blocks opens and saves the backend's defaults, not zeros", () => {
  const bare = { id: "j", name: "Bare", source_path: "/a", destination_path: null };
  const model = jobToModel(bare);
  assert.deepEqual(
    [model.versioningEnabled, model.keepLast, model.keepDaily, model.keepWeekly, model.keepMonthly, model.syncDelaySecs],
    [false, 10, 7, 4, 6, 30],
  );
  assert.equal(model.destinationPath, "");
  const written = modelToJob(bare, model);
  assert.deepEqual(written.versioning,
    { enabled: false, max_versions: 5, keep_last: 10, keep_daily: 7, keep_weekly: 4, keep_monthly: 6 });
  assert.deepEqual(written.verification, { enabled: false, every_days: 7, share_percent: 20 });
  assert.deepEqual(written.change_detection, { mode: "stamps", share_percent: 20 });
  assert.equal(written.sync_delay_secs, 30);
  assert.equal(written.destination_path, null);
  assert.deepEqual(written.schedule, { enabled: false, scheduleType: "daily", time: "02:00", days: [], dayOfMonth: null });
});

test("the schedule: snake_case read, camelCase written, only the cadence's own key filled", () => {
  const job = { ...storedJob(), schedule: { enabled: true, schedule_type: "weekly", time: "06:30", days: [0, 4], day_of_month: 9 } };
  const model = jobToModel(job);
  assert.deepEqual([model.scheduleType, model.dayOfMonth], ["weekly", 9]);
  assert.deepEqual(modelToJob(job, model).schedule,
    { enabled: true, scheduleType: "weekly", time: "06:30", days: [0, 4], dayOfMonth: null });

  model.scheduleType = "monthly";
  model.dayOfMonth = null;
  assert.deepEqual(modelToJob(job, model).schedule,
    { enabled: true, scheduleType: "monthly", time: "06:30", days: [], dayOfMonth: 1 });

  // camelCase wins over snake_case, even when it holds null.
  const both = jobToModel({ ...job, schedule: { scheduleType: "daily", schedule_type: "weekly", dayOfMonth: null, day_of_month: 3 } });
  assert.deepEqual([both.scheduleType, both.dayOfMonth], ["daily", null]);
  assert.deepEqual(modelToJob(job, { ...model, scheduleType: "weekly", scheduleDays: ["2", "x", 6] }).schedule.days, [2, 0, 6]);
});

test("numbers at Save: the fallbacks of unusable boxes, the change mode, exclusions", () => {
  const job = storedJob();
  const written = modelToJob(job, validModel({
    keepLast: null, keepDaily: "abc", keepWeekly: "3 weeks", keepMonthly: 2.7, maxVersions: "",
    syncDelaySecs: null, verifyEveryDays: -4, changeMode: "fast", changeSharePercent: 250,
    exclusionText: "  *.iso \r\n\n   \nbuild/\n",
  }));
  assert.deepEqual(written.versioning,
    { enabled: true, max_versions: 5, keep_last: 10, keep_daily: 7, keep_weekly: 3, keep_monthly: 2 });
  assert.equal(written.sync_delay_secs, 30);
  assert.equal(written.verification.every_days, -4); // passed through for the backend to refuse
  assert.deepEqual(written.change_detection, { mode: "stamps", share_percent: 250 });
  assert.deepEqual(written.exclusion_patterns, ["*.iso", "build/"]);
  for (const mode of ["sampled", "always"]) assert.equal(modelToJob(job, validModel({ changeMode: mode })).change_detection.mode, mode);
  assert.equal(jobToModel({ ...job, change_detection: { mode: 7 } }).changeMode, "stamps");
});

test("the sources written: trimmed names, whole priorities, every-so-many-days", () => {
  const job = storedJob();
  const sources = [
    folderSource({ id: "a", name: " A ", priority: "7x", at_most_every_days: "", exclusions: ["x"], extra_key: 1 }),
    folderSource({ id: "b", name: "B", priority: null, at_most_every_days: "3" }),
    folderSource({ id: "c", name: "C", at_most_every_days: "soon" }),
  ];
  const written = modelToJob(job, validModel({ sources })).sources;
  assert.deepEqual(written.map((s) => [s.name, s.priority, s.at_most_every_days]), [["A", 7, null], ["B", 100, 3], ["C", 100, null]]);
  assert.deepEqual(written[0].exclusions, ["x"]);
  assert.equal(written[0].extra_key, 1);
});

test("toInt and countInt read a box differently", () => {
  const cases = [
    // value, toInt(value, 9), countInt(value)
    ["12 days", 12, 0],
    ["  12", 12, 12],
    [2.7, 2, 0],
    ["2.7", 2, 0],
    [null, 9, 0],
    ["", 9, 0],
    ["abc", 9, 0],
    [-3, -3, 0],
    ["+5", 5, 5],
    [0, 0, 0],
    [40, 40, 40],
    [undefined, 9, 0],
  ];
  for (const [value, asInt, asCount] of cases) {
    assert.equal(toInt(value, 9), asInt, `toInt ${JSON.stringify(value)}`);
    assert.equal(countInt(value), asCount, `countInt ${JSON.stringify(value)}`);
  }
});

test("validateModel: every failing rule, in order, with its sentence", () => {
  const model = validModel({
    name: "  ",
    sourcePath: "",
    sources: [folderSource({ name: "", path: "" })],
    autoSync: true,
    encryptionEnabled: true,
    verificationEnabled: true,
    cloudDestinations: [{ enabled: false }, { enabled: true }],
    staleAfterDays: 4000,
    notifyHaSource: "gone",
    destinationUuid: "UUID",
    destinationPath: "",
    versioningEnabled: true,
    keepLast: 501, keepDaily: 2.5, keepWeekly: -1, keepMonthly: "x",
    nameEncryption: true,
    compression: true,
    syncDelaySecs: 0,
    scheduleEnabled: true,
    scheduleTime: "2:00",
    scheduleType: "weekly",
    scheduleDays: [],
  });
  model.encryptionEnabled = false; // name hiding without encryption, alongside compression
  assert.deepEqual(validateModel(model), {
    ok: false,
    errors: [
      "Give this backup job a name.",
      "A source has no name. Each is backed up into a folder of its own name.",
      "A source has no folder chosen.",
      "A job with sources cannot back up whenever files change. Turn that off and use a timer.",
      "A job with sources cannot be checked on a schedule yet. Turn scheduled checking off to use sources.",
      "A job with sources cannot upload to a cloud destination yet. Turn the cloud destination off to use sources.",
      "“Say when backups stop” must be a whole number of days, or empty.",
      "Home Assistant is told through one of this job’s Home Assistant sources, and that one is gone.",
      "A backup drive is named, but there is no backup folder on it. Choose one in General.",
      "Most recent must be a whole number between 0 and 500.",
      "Daily must be a whole number between 0 and 365.",
      "Weekly must be a whole number between 0 and 520.",
      "Monthly must be a whole number between 0 and 120.",
      "Hiding the file names needs this backup to be encrypted: the name each file is stored under comes from this folder’s encryption key. Turn on Encrypt backups, or turn off hiding the names.",
      "TuckVault cannot hide the file names and compress the files at the same time. With the names hidden there is nothing in a name to say whether the file inside was compressed, so a restore from a backup whose record was lost could not tell how to read it. Turn off compression, or turn off hiding the names.",
      "Wait for quiet must be between 1 and 3600 seconds.",
      "Set a time to run, written as HH:MM on a 24-hour clock (for example 02:00).",
      "Pick at least one day of the week, or this backup will never run.",
    ],
  });
});

test("validateModel: single rules and what passes", () => {
  const ha = { ...newSource("home_assistant", []), id: "home_assistant-1" };
  const cases = [
    ["a valid job", {}, []],
    ["a job that runs only by hand", { autoSync: false, scheduleEnabled: false }, []],
    ["no folder and no sources", { sourcePath: " " }, ["Choose a folder to back up."]],
    ["sources instead of a folder", { sourcePath: "", sources: [folderSource()] }, []],
    ["a source job with encryption", { sources: [folderSource()], encryptionEnabled: true },
      ["A job with sources cannot be encrypted yet. Turn encryption off to use sources."]],
    ["the same folder, told apart only by case and slashes",
      { sourcePath: "/Home/Ann/Pictures/", destinationPath: " /home/ann/pictures " },
      ["The backup cannot go into the same folder it is copying from. Choose a different destination."]],
    ["emptied retention boxes", { versioningEnabled: true, keepLast: null, keepDaily: "", keepWeekly: 0, keepMonthly: null },
      ["Keeping a history with nothing in it does nothing. Set at least one of these to 1 or more, or switch Keep a history off."]],
    ["one emptied retention box", { versioningEnabled: true, keepDaily: null }, []],
    ["retention off is not checked", { versioningEnabled: false, keepLast: 9999 }, []],
    ["an emptied wait with watching on", { autoSync: true, syncDelaySecs: null },
      ["Wait for quiet must be between 1 and 3600 seconds."]],
    ["an emptied wait with watching off", { autoSync: false, syncDelaySecs: null }, []],
    ["the longest wait", { autoSync: true, syncDelaySecs: 3600 }, []],
    ["a stale limit of 0 and of 3650", { staleAfterDays: 3650 }, []],
    ["an empty stale limit", { staleAfterDays: "" }, []],
    ["a stale limit in letters", { staleAfterDays: "soon" }, ["“Say when backups stop” must be a whole number of days, or empty."]],
    ["a notify service with capitals", { sources: [ha], notifyHaSource: ha.id, notifyHaService: "Mobile" },
      ["Enter the Home Assistant notify service, such as mobile_app_pixel_8."]],
    ["a notify service", { sources: [ha], notifyHaSource: ha.id, notifyHaService: " mobile_app_pixel_8 " }, []],
    ["a notify target that is not a Home Assistant source",
      { sources: [folderSource({ id: "x" })], notifyHaSource: "x", notifyHaService: "a" },
      ["Home Assistant is told through one of this job’s Home Assistant sources, and that one is gone."]],
    ["a monthly day emptied", { scheduleEnabled: true, scheduleType: "monthly", dayOfMonth: null },
      ["Choose a day of the month between 1 and 31. A day above 28 is skipped in shorter months."]],
    ["the 31st", { scheduleEnabled: true, scheduleType: "monthly", dayOfMonth: 31 }, []],
    ["a time with spaces around it", { scheduleEnabled: true, scheduleTime: " 23:59 " }, []],
    ["24:00", { scheduleEnabled: true, scheduleTime: "24:00" },
      ["Set a time to run, written as HH:MM on a 24-hour clock (for example 02:00)."]],
    ["a schedule that is off is not checked", { scheduleEnabled: false, scheduleTime: "noon" }, []],
    ["hidden names with encryption", { nameEncryption: true, encryptionEnabled: true }, []],
  ];
  for (const [what, fields, errors] of cases) {
    assert.deepEqual(validateModel(validModel(fields)), { ok: errors.length === 0, errors }, what);
  }
});

test("source rules per source, in list order", () => {
  const cases = [
    [[folderSource({ name: "Data" }), folderSource({ name: " data " })], ["Two sources are called “ data ”. Each needs a folder of its own."]],
    [[folderSource({ name: "a" }), folderSource({ name: "A" }), folderSource({ name: "a " })],
      ["Two sources are called “A”. Each needs a folder of its own.", "Two sources are called “a ”. Each needs a folder of its own."]],
    [[folderSource({ name: "" }), folderSource({ name: " " })],
      ["A source has no name. Each is backed up into a folder of its own name.", "A source has no name. Each is backed up into a folder of its own name."]],
    ...["a/b", "a\\b", "a<b", "a>b", "a:b", 'a"b', "a|b", "a?b", "a*b", "a\u0000b", "a\u001fb"].map((name) =>
      [[folderSource({ name })], [`“${name}” has a character a folder name cannot have.`]]),
    [[folderSource({ name: "café – ok" })], []],
    [[folderSource({ name: "F", path: " " })], ["“F” has no folder chosen."]],
    [[{ ...newSource("docker_app", []), name: "App" }], ["“App” has no app chosen.", "“App” has no folder for its app."]],
    [[{ ...newSource("docker_app", []), name: "App", project: "web", working_dir: "srv/web" }], ["“App” has no folder for its app."]],
    [[{ ...newSource("docker_app", []), name: "App", project: "web", working_dir: "/srv/web" }], []],
    [[{ ...newSource("docker_app", []), name: "App", project: "web", working_dir: "D:\\web" }], []],
    [[{ ...newSource("postgres", []), name: "Db", container: "pg", database: "app", user: "" }],
      ["“Db” needs a container, a database and a user."]],
    [[{ ...newSource("postgres", []), name: "Db", container: "pg", database: "app", user: "postgres" }], []],
    [[{ ...newSource("home_assistant", []), name: "HA", url: "https://ha.local:8123" }],
      [`“HA” needs an address like ${DEFAULT_HA_URL}.`]],
    [[{ ...newSource("home_assistant", []), name: "HA", url: "http:// ha" }], [`“HA” needs an address like ${DEFAULT_HA_URL}.`]],
    [[{ ...newSource("home_assistant", []), name: "HA", url: "http://192.168.1.20:8123" }], []],
    [[folderSource({ name: "F", other_filesystems: true })], []],
    [[folderSource({ name: "F", other_filesystems: true, privileged: true })],
      ["“F” is set to follow other drives, which only a folder read without extra permission can do."]],
    [[{ ...newSource("system_info", []), other_filesystems: true }],
      ["“System information” is set to follow other drives, which only a folder read without extra permission can do."]],
    [[folderSource({ name: "F", at_most_every_days: 3651 })], ["“F”: “at most every” must be a whole number of days."]],
    [[folderSource({ name: "F", at_most_every_days: 1.5 })], ["“F”: “at most every” must be a whole number of days."]],
    [[folderSource({ name: "F", at_most_every_days: "" })], []],
    [[folderSource({ name: "F", at_most_every_days: 0 })], []],
  ];
  for (const [sources, problems] of cases) assert.deepEqual(sourceProblems(sources), problems, JSON.stringify(sources.map((s) => s.name)));
});

test("the default Home Assistant address passes its own rule", () => {
  assert.deepEqual(sourceProblems([newSource("home_assistant", [])]), []);
  assert.match(DEFAULT_HA_URL, /^http:\/\/[^/]+:8123$/);
});

test("new sources: ids and names that no source of the list uses", () => {
  const first = newSource("folder", []);
  assert.deepEqual(first, {
    id: "folder-1", name: "Folder", kind: "folder", priority: 100, at_most_every_days: null, last_success: null,
    privileged: false, path: "",
  });
  const list = [first, { ...newSource("folder", [first]), name: "folder 3" }];
  assert.deepEqual([list[1].id], ["folder-2"]);
  const third = newSource("folder", list);
  assert.deepEqual([third.id, third.name], ["folder-3", "Folder 2"]);
  const fourth = newSource("folder", [...list, third]);
  assert.deepEqual([fourth.id, fourth.name], ["folder-4", "Folder 4"]);
  assert.equal(newSource("docker_app", [{ id: "dockerapp-1" }]).id, "docker_app-1");
  assert.deepEqual(newSource("postgres", []), {
    id: "postgres-1", name: "Postgres database", kind: "postgres", priority: 100, at_most_every_days: null,
    last_success: null, privileged: false, container: "", database: "", user: "",
  });
  assert.equal(newSource("home_assistant", []).url, DEFAULT_HA_URL);
  assert.equal(newSource("system_info", []).name, "System information");
});

test("kind labels, source descriptions and cadences", () => {
  assert.deepEqual(SOURCE_KINDS.map((k) => k.kind), ["folder", "docker_app", "postgres", "home_assistant", "system_info"]);
  assert.equal(kindLabel("docker_app"), "Docker app");
  assert.equal(kindLabel("tape"), "Unknown source");
  const described = [
    [{ kind: "folder", path: "/srv" }, "/srv"],
    [{ kind: "folder", path: "" }, "No folder chosen"],
    [{ kind: "docker_app", project: "web", working_dir: "/srv/web" }, "web · /srv/web"],
    [{ kind: "docker_app", project: "", working_dir: "" }, "No app chosen"],
    [{ kind: "postgres", container: "pg", database: "app", user: "" }, "app in pg as ?"],
    [{ kind: "home_assistant", url: "" }, "No address"],
    [{ kind: "home_assistant", url: "http://ha:8123" }, "http://ha:8123"],
    [{ kind: "system_info" }, "This machine"],
    [{ kind: "tape" }, ""],
  ];
  for (const [source, text] of described) assert.equal(describeSource(source), text);
  const cadences = [
    [null, "Backed up on every run."], [undefined, "Backed up on every run."], ["", "Backed up on every run."],
    [0, "Backed up on every run."], [-2, "Backed up on every run."], [1, "Backed up at most once a day."],
    [7, "Backed up at most once every 7 days."], ["3", "Backed up at most once every 3 days."],
  ];
  for (const [days, text] of cadences) assert.equal(cadenceSentence({ at_most_every_days: days }), text);
});

test("exclusions of a source, as text and back", () => {
  assert.equal(exclusionsText({}), "");
  assert.equal(exclusionsText({ exclusions: ["a", "b/**"] }), "a\nb/**");
  assert.deepEqual(parseExclusions(" a \r\n\n  \r b/** \n"), ["a", "b/**"]);
});

test("the stale sentence", () => {
  const cases = [
    [{ staleAfterDays: null, sources: [], destinationUuid: "" }, "Not watched. Enter a number of days to be told when backups stop."],
    [{ staleAfterDays: "", sources: [folderSource()], destinationUuid: "" }, "Says so after 10 days without a complete backup (the default for this job)."],
    [{ staleAfterDays: undefined, sources: [], destinationUuid: "UUID" }, "Says so after 10 days without a complete backup (the default for this job)."],
    [{ staleAfterDays: 0, sources: [] }, "Never says so."],
    [{ staleAfterDays: 1, sources: [] }, "Says so after 1 day without a complete backup."],
    [{ staleAfterDays: 14, sources: [] }, "Says so after 14 days without a complete backup."],
  ];
  for (const [model, text] of cases) assert.equal(staleSentence(model), text);
});

test("retention: the tiers, the total and the sentence", () => {
  assert.deepEqual(RETENTION_TIERS.map((t) => [t.field, t.label, t.unit, t.ceiling]), [
    ["keepLast", "Most recent", "snapshots", 500], ["keepDaily", "Daily", "days", 365],
    ["keepWeekly", "Weekly", "weeks", 520], ["keepMonthly", "Monthly", "months", 120],
  ]);
  const on = (tiers) => ({ versioningEnabled: true, keepLast: 10, keepDaily: 7, keepWeekly: 4, keepMonthly: 6, ...tiers });
  const cases = [
    [on({}), 27, "Up to 27 snapshots: the last 10 runs, then one a day for 7 days, then one a week for 4 weeks, then one a month for 6 months."],
    [on({ keepLast: 1, keepDaily: 0, keepWeekly: null, keepMonthly: 1 }), 2, "Up to 2 snapshots: the last 1 run, then one a month for 1 month."],
    [on({ keepLast: 0, keepDaily: 1, keepWeekly: 0, keepMonthly: 0 }), 1, "Up to 1 snapshot: one a day for 1 day."],
    [on({ keepLast: 0, keepDaily: 0, keepWeekly: 1, keepMonthly: 0 }), 1, "Up to 1 snapshot: one a week for 1 week."],
    [on({ keepLast: null, keepDaily: "", keepWeekly: 0, keepMonthly: "x" }), 0, "Nothing would be kept."],
    [{ ...on({}), versioningEnabled: false }, 27, ""],
  ];
  for (const [model, total, sentence] of cases) {
    assert.equal(retentionTotal(model), total);
    assert.equal(retentionSentence(model), sentence);
  }
});

test("the scheduled check's coverage", () => {
  const cases = [
    [false, 7, 20, ""],
    [true, 7, 20, "About 5 weeks to read the whole backup: 20% at a time, every 7 days, carrying on from where the last check stopped."],
    [true, 1, 100, "The whole backup, every day."],
    [true, 3, 100, "The whole backup, every 3 days."],
    [true, 1, 10, "About 10 days to read the whole backup: 10% at a time, every day, carrying on from where the last check stopped."],
    [true, 7, 30, "About 4 weeks to read the whole backup: 30% at a time, every 7 days, carrying on from where the last check stopped."],
    [true, 1, 50, "About 2 days to read the whole backup: 50% at a time, every day, carrying on from where the last check stopped."],
    [true, 0, 0, "About 14 weeks to read the whole backup: 1% at a time, every day, carrying on from where the last check stopped."],
    [true, 1, 8, "About 13 days to read the whole backup: 8% at a time, every day, carrying on from where the last check stopped."],
    [true, 2, 15, "About 2 weeks to read the whole backup: 15% at a time, every 2 days, carrying on from where the last check stopped."],
    [true, 1, 250, "The whole backup, every day."],
  ];
  for (const [enabled, every, share, text] of cases) {
    assert.equal(coverageSentence({ verificationEnabled: enabled, verifyEveryDays: every, verifySharePercent: share }), text);
  }
});

test("the change-detection sentence", () => {
  const stamps = "Files are compared by size and date, which is what makes a backup of an unchanged folder take seconds. A file edited without either of those changing is not noticed.";
  const cases = [
    ["stamps", 20, stamps],
    ["fast", 20, stamps],
    ["always", 20, "Every file is read in full on every backup to check its contents, not just its size and date. On a large backup this makes every run take as long as a first one. It starts protecting a file from the next backup, not for changes made before now."],
    ["sampled", 250, "Every file is read in full on every backup."],
    ["sampled", 100, "Every file is read in full on every backup."],
    ["sampled", 30, "30% of the files are read in full on each backup, carrying on from where the last one stopped, so every file is checked over about 4 backups. It starts protecting a file from the next backup, not for changes made before now."],
    ["sampled", null, "1% of the files are read in full on each backup, carrying on from where the last one stopped, so every file is checked over about 100 backups. It starts protecting a file from the next backup, not for changes made before now."],
  ];
  for (const [mode, share, text] of cases) assert.equal(changeModeSentence({ changeMode: mode, changeSharePercent: share }), text);
});

test("the encryption hint warns about readable history only before encryption is on", () => {
  const plain = "Scrambles the copies in the backup folder so they cannot be read without this backup’s key. It does not change the files on this computer.";
  const warned = `${plain} Turning it on removes the readable history kept before it; encrypted history starts with that run.`;
  assert.equal(encryptionHint({ versioningEnabled: true, encryptionEnabled: false }), warned);
  assert.equal(encryptionHint({ versioningEnabled: true, encryptionEnabled: true }), plain);
  assert.equal(encryptionHint({ versioningEnabled: false, encryptionEnabled: false }), plain);
  assert.match(HISTORY_HINT, /^Each run records a dated snapshot/);
});

test("rail badges and running automatically", () => {
  const model = validModel({
    versioningEnabled: true, keepLast: null, keepDaily: 14, exclusionText: "a\n \nb\n", destinationPath: "/d",
    cloudDestinations: [{}, {}], sources: [folderSource()],
  });
  assert.deepEqual(sectionCounts(model), { versions: 17, exclusions: 2, destinations: 3, sources: 1 });
  assert.deepEqual(sectionCounts({ ...model, versioningEnabled: false, destinationPath: " ", cloudDestinations: [], sources: [], exclusionText: "" }),
    { versions: null, exclusions: 0, destinations: 0, sources: 0 });
  assert.deepEqual([[false, false], [true, false], [false, true]].map(([autoSync, scheduleEnabled]) =>
    runsAutomatically({ autoSync, scheduleEnabled })), [false, true, true]);
});

test("folders are compared trimmed, lower-cased, with one kind of slash and none trailing", () => {
  const cases = [[" /A/b/ ", "/a/b"], ["C:\\Data\\\\", "c:/data"], ["/", ""], ["", ""]];
  for (const [path, normal] of cases) assert.equal(normalisePath(path), normal);
});
