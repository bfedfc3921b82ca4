// The flat form model the job settings screen edits, and its conversion to and from a job record
// in its snake_case settings form. This is the only module that knows both names of a field. The
// rules here let the screen say beside a setting what `update_job` would refuse at Save; the
// backend checks the job again either way.

import { parseExclusions, sourceProblems } from "./sourcesmodel.js";
import { countInt, isBlank, isUnset, isWholeIn, readNumber, toInt } from "./wholenumber.js";

export { countInt, toInt };

export const RETENTION_TIERS = [
  {
    field: "keepLast",
    label: "Most recent",
    unit: "snapshots",
    ceiling: 500,
    hint: "The newest runs, whatever the calendar says. Covers a folder that backs up many times a day.",
  },
  { field: "keepDaily", label: "Daily", unit: "days", ceiling: 365, hint: "One a day, for the last few days." },
  { field: "keepWeekly", label: "Weekly", unit: "weeks", ceiling: 520, hint: "One a week after that." },
  { field: "keepMonthly", label: "Monthly", unit: "months", ceiling: 120, hint: "One a month after that." },
];

export const HISTORY_HINT =
  "Each run records a dated snapshot of the folder, so you can go back to how things were on a particular day. Older snapshots are thinned out on the schedule below rather than deleted the moment they age. Off: no history is kept from this run on; what was kept stays on the drive.";

// The backend's own defaults: an absent key is a record written before the key existed, and it
// must land on the real policy, so none of these may be zero.
const DEFAULT = {
  maxVersions: 5,
  keepLast: 10,
  keepDaily: 7,
  keepWeekly: 4,
  keepMonthly: 6,
  verifyEveryDays: 7,
  verifySharePercent: 20,
  changeSharePercent: 20,
  syncDelaySecs: 30,
  priority: 100,
};

const MAX_STALE_DAYS = 3650;
const MAX_SYNC_DELAY = 3600;
const NOTIFY_SERVICE = /^[a-z0-9_]+$/;

// Two-digit hours 00–23, a colon, two-digit minutes.
export function isClockTime(text) {
  return /^([01]\d|2[0-3]):[0-5]\d$/.test(String(text ?? ""));
}

// Trimmed, lower-cased, "\" as "/", no trailing "/": how two folders are compared.
export function normalisePath(path) {
  return String(path ?? "").trim().toLowerCase().replace(/\\/g, "/").replace(/\/+$/, "");
}

function readSchedule(schedule) {
  return {
    scheduleEnabled: schedule.enabled ?? false,
    scheduleType: schedule.scheduleType ?? schedule.schedule_type ?? "daily",
    scheduleTime: schedule.time ?? "02:00",
    scheduleDays: Array.isArray(schedule.days) ? [...schedule.days] : [],
    dayOfMonth: schedule.dayOfMonth !== undefined ? schedule.dayOfMonth : (schedule.day_of_month ?? null),
  };
}

export function jobToModel(job) {
  const versioning = job.versioning ?? {};
  const verification = job.verification ?? {};
  const change = job.change_detection ?? {};
  const notify = job.notify_home_assistant ?? {};
  return {
    id: job.id,
    name: job.name ?? "",
    sourcePath: job.source_path ?? "",
    destinationPath: job.destination_path ?? "",
    versioningEnabled: versioning.enabled ?? false,
    maxVersions: versioning.max_versions ?? DEFAULT.maxVersions,
    keepLast: versioning.keep_last ?? DEFAULT.keepLast,
    keepDaily: versioning.keep_daily ?? DEFAULT.keepDaily,
    keepWeekly: versioning.keep_weekly ?? DEFAULT.keepWeekly,
    keepMonthly: versioning.keep_monthly ?? DEFAULT.keepMonthly,
    verificationEnabled: verification.enabled ?? false,
    verifyEveryDays: verification.every_days ?? DEFAULT.verifyEveryDays,
    verifySharePercent: verification.share_percent ?? DEFAULT.verifySharePercent,
    changeMode: typeof change.mode === "string" && change.mode !== "" ? change.mode : "stamps",
    changeSharePercent: change.share_percent ?? DEFAULT.changeSharePercent,
    autoSync: job.auto_sync ?? false,
    syncDelaySecs: job.sync_delay_secs ?? DEFAULT.syncDelaySecs,
    ...readSchedule(job.schedule ?? {}),
    exclusionText: (job.exclusion_patterns ?? []).join("\n"),
    compression: job.compression ?? false,
    verifyAfterBackup: job.verify_after_backup ?? false,
    autoBackupOnConnect: job.auto_backup_on_connect ?? false,
    encryptionEnabled: job.encryption_enabled ?? false,
    nameEncryption: job.name_encryption ?? false,
    appendOnly: job.append_only ?? false,
    cloudDestinations: [...(job.cloud_destinations ?? [])],
    // A deep copy, so editing a source on screen cannot change the job before Save.
    sources: structuredClone(job.sources ?? []),
    destinationUuid: job.destination_uuid ?? "",
    powerOffAfterBackup: job.power_off_after_backup ?? false,
    staleAfterDays: job.stale_after_days ?? null,
    notifyHaSource: notify.source ?? "",
    notifyHaService: notify.service ?? "",
  };
}

function writtenChangeMode(mode) {
  return mode === "sampled" || mode === "always" ? mode : "stamps";
}

// Only the key the cadence uses is filled, so a stale day of the month cannot fire after a
// switch to weekly; the snake_case names are never written.
function writtenSchedule(model) {
  return {
    enabled: Boolean(model.scheduleEnabled),
    scheduleType: model.scheduleType,
    time: model.scheduleTime,
    days: model.scheduleType === "weekly" ? (model.scheduleDays ?? []).map((d) => toInt(d, 0)) : [],
    dayOfMonth: model.scheduleType === "monthly" ? toInt(model.dayOfMonth, 1) : null,
  };
}

// A run that finished while the screen was open is not rewound: a source limited to every so
// many days would otherwise run again at once.
function writtenSource(source, baseSources) {
  const written = structuredClone(source);
  written.name = String(source.name ?? "").trim();
  written.priority = toInt(source.priority, DEFAULT.priority);
  written.at_most_every_days = isUnset(source.at_most_every_days) ? null : toInt(source.at_most_every_days, null);
  const base = baseSources.find((s) => s.id === source.id);
  written.last_success = base ? (base.last_success ?? null) : (source.last_success ?? null);
  return written;
}

// The backend leaves these keys out of a record that never set them. A key is written when the
// model says something, written empty when the base record already has it, and otherwise left out.
function writeOptional(record, base, key, value, empty) {
  if (value !== undefined) record[key] = value;
  else if (Object.hasOwn(base, key)) record[key] = empty;
}

function writeOptionalKeys(record, base, model) {
  const sources = model.sources ?? [];
  const uuid = String(model.destinationUuid ?? "").trim();
  writeOptional(record, base, "sources",
    sources.length > 0 ? sources.map((s) => writtenSource(s, base.sources ?? [])) : undefined, []);
  writeOptional(record, base, "destination_uuid", uuid !== "" ? uuid : undefined, null);
  writeOptional(record, base, "power_off_after_backup", model.powerOffAfterBackup ? true : undefined, false);
  writeOptional(record, base, "stale_after_days",
    isUnset(model.staleAfterDays) ? undefined : toInt(model.staleAfterDays, null), null);
  writeOptional(record, base, "notify_home_assistant", isBlank(model.notifyHaSource) ? undefined : {
    source: model.notifyHaSource,
    service: String(model.notifyHaService ?? "").trim(),
  }, null);
}

// `job` is the record as it stands at Save, not as the screen opened with it, so stamps written
// by runs meanwhile survive. It is never changed; keys the screen does not edit are carried over.
export function modelToJob(job, model) {
  const record = { ...job };
  record.name = String(model.name ?? "").trim();
  record.source_path = String(model.sourcePath ?? "").trim();
  record.destination_path = isBlank(model.destinationPath) ? null : String(model.destinationPath).trim();
  record.change_detection = {
    ...job.change_detection,
    mode: writtenChangeMode(model.changeMode),
    share_percent: toInt(model.changeSharePercent, DEFAULT.changeSharePercent),
  };
  record.verification = {
    ...job.verification,
    enabled: Boolean(model.verificationEnabled),
    every_days: toInt(model.verifyEveryDays, DEFAULT.verifyEveryDays),
    share_percent: toInt(model.verifySharePercent, DEFAULT.verifySharePercent),
  };
  record.versioning = {
    ...job.versioning,
    enabled: Boolean(model.versioningEnabled),
    max_versions: toInt(model.maxVersions, DEFAULT.maxVersions),
    keep_last: toInt(model.keepLast, DEFAULT.keepLast),
    keep_daily: toInt(model.keepDaily, DEFAULT.keepDaily),
    keep_weekly: toInt(model.keepWeekly, DEFAULT.keepWeekly),
    keep_monthly: toInt(model.keepMonthly, DEFAULT.keepMonthly),
  };
  record.auto_sync = Boolean(model.autoSync);
  record.sync_delay_secs = toInt(model.syncDelaySecs, DEFAULT.syncDelaySecs);
  record.schedule = writtenSchedule(model);
  record.exclusion_patterns = parseExclusions(model.exclusionText);
  record.compression = Boolean(model.compression);
  record.verify_after_backup = Boolean(model.verifyAfterBackup);
  record.auto_backup_on_connect = Boolean(model.autoBackupOnConnect);
  record.encryption_enabled = Boolean(model.encryptionEnabled);
  record.name_encryption = Boolean(model.nameEncryption);
  record.append_only = Boolean(model.appendOnly);
  // The cloud destination dialog owns the destinations; the model's copy is only read.
  if (Array.isArray(job.cloud_destinations)) record.cloud_destinations = [...job.cloud_destinations];
  writeOptionalKeys(record, job, model);
  return record;
}

function enabledClouds(model) {
  return (model.cloudDestinations ?? []).filter((d) => d?.enabled === true);
}

function sourcesRules(model) {
  if ((model.sources ?? []).length === 0) return [];
  return [
    model.autoSync && "A job with sources cannot back up whenever files change. Turn that off and use a timer.",
    model.encryptionEnabled && "A job with sources cannot be encrypted yet. Turn encryption off to use sources.",
    model.verificationEnabled &&
      "A job with sources cannot be checked on a schedule yet. Turn scheduled checking off to use sources.",
    enabledClouds(model).length > 0 &&
      "A job with sources cannot upload to a cloud destination yet. Turn the cloud destination off to use sources.",
  ];
}

function notifyRule(model) {
  if (isBlank(model.notifyHaSource)) return null;
  const target = (model.sources ?? []).find((s) => s.id === model.notifyHaSource && s.kind === "home_assistant");
  if (!target) return "Home Assistant is told through one of this job’s Home Assistant sources, and that one is gone.";
  if (!NOTIFY_SERVICE.test(String(model.notifyHaService ?? "").trim())) {
    return "Enter the Home Assistant notify service, such as mobile_app_pixel_8.";
  }
  return null;
}

function retentionRules(model) {
  if (!model.versioningEnabled) return [];
  const outOfRange = RETENTION_TIERS.filter((t) => !isWholeIn(model[t.field], 0, t.ceiling)).map(
    (t) => `${t.label} must be a whole number between 0 and ${t.ceiling}.`,
  );
  const nothingKept = RETENTION_TIERS.every((t) => readNumber(model[t.field]) === 0);
  return [
    ...outOfRange,
    nothingKept &&
      "Keeping a history with nothing in it does nothing. Set at least one of these to 1 or more, or switch Keep a history off.",
  ];
}

function nameHidingRules(model) {
  if (!model.nameEncryption) return [];
  return [
    !model.encryptionEnabled &&
      "Hiding the file names needs this backup to be encrypted: the name each file is stored under comes from this folder’s encryption key. Turn on Encrypt backups, or turn off hiding the names.",
    model.compression &&
      "TuckVault cannot hide the file names and compress the files at the same time. With the names hidden there is nothing in a name to say whether the file inside was compressed, so a restore from a backup whose record was lost could not tell how to read it. Turn off compression, or turn off hiding the names.",
  ];
}

function scheduleRules(model) {
  if (!model.scheduleEnabled) return [];
  return [
    !isClockTime(String(model.scheduleTime ?? "").trim()) &&
      "Set a time to run, written as HH:MM on a 24-hour clock (for example 02:00).",
    model.scheduleType === "weekly" && (model.scheduleDays ?? []).length === 0 &&
      "Pick at least one day of the week, or this backup will never run.",
    model.scheduleType === "monthly" && !isWholeIn(model.dayOfMonth, 1, 31) &&
      "Choose a day of the month between 1 and 31. A day above 28 is skipped in shorter months.",
  ];
}

// Every rule runs; the sentences come in the order the settings are laid out.
export function validateModel(model) {
  const sources = model.sources ?? [];
  const errors = [
    isBlank(model.name) && "Give this backup job a name.",
    sources.length === 0 && isBlank(model.sourcePath) && "Choose a folder to back up.",
    ...sourceProblems(sources),
    ...sourcesRules(model),
    !isUnset(model.staleAfterDays) && !isWholeIn(model.staleAfterDays, 0, MAX_STALE_DAYS) &&
      "“Say when backups stop” must be a whole number of days, or empty.",
    notifyRule(model),
    !isBlank(model.destinationUuid) && isBlank(model.destinationPath) &&
      "A backup drive is named, but there is no backup folder on it. Choose one in General.",
    !isBlank(model.destinationPath) && normalisePath(model.destinationPath) === normalisePath(model.sourcePath) &&
      "The backup cannot go into the same folder it is copying from. Choose a different destination.",
    ...retentionRules(model),
    ...nameHidingRules(model),
    model.autoSync && !isWholeIn(model.syncDelaySecs, 1, MAX_SYNC_DELAY) &&
      "Wait for quiet must be between 1 and 3600 seconds.",
    ...scheduleRules(model),
  ].filter(Boolean);
  return { ok: errors.length === 0, errors };
}

export function runsAutomatically(model) {
  return Boolean(model.autoSync || model.scheduleEnabled);
}

// A ceiling, not a count: the tiers overlap, so a real store holds fewer.
export function retentionTotal(model) {
  return RETENTION_TIERS.reduce((sum, t) => sum + countInt(model[t.field]), 0);
}

function counted(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

const TIER_PHRASES = {
  keepLast: (n) => `the last ${counted(n, "run", "runs")}`,
  keepDaily: (n) => `one a day for ${counted(n, "day", "days")}`,
  keepWeekly: (n) => `one a week for ${counted(n, "week", "weeks")}`,
  keepMonthly: (n) => `one a month for ${counted(n, "month", "months")}`,
};

export function retentionSentence(model) {
  if (!model.versioningEnabled) return "";
  const total = retentionTotal(model);
  if (total === 0) return "Nothing would be kept.";
  const phrases = RETENTION_TIERS.map((t) => [t.field, countInt(model[t.field])])
    .filter(([, n]) => n > 0)
    .map(([field, n]) => TIER_PHRASES[field](n));
  return `Up to ${counted(total, "snapshot", "snapshots")}: ${phrases.join(", then ")}.`;
}

// A share read for a sentence: 0 counts as 1, and no more than the whole.
function shareOf(value) {
  return Math.min(countInt(value) || 1, 100);
}

function everyPhrase(every) {
  return every === 1 ? "day" : `${every} days`;
}

function howLong(days) {
  if (days >= 14) return counted(Math.round(days / 7), "week", "weeks");
  return counted(days, "day", "days");
}

export function coverageSentence(model) {
  if (!model.verificationEnabled) return "";
  const every = countInt(model.verifyEveryDays) || 1;
  const share = shareOf(model.verifySharePercent);
  if (share === 100) return `The whole backup, every ${everyPhrase(every)}.`;
  const days = Math.ceil(100 / share) * every;
  return `About ${howLong(days)} to read the whole backup: ${share}% at a time, every ${everyPhrase(every)}, carrying on from where the last check stopped.`;
}

export function changeModeSentence(model) {
  if (model.changeMode === "always") {
    return "Every file is read in full on every backup to check its contents, not just its size and date. On a large backup this makes every run take as long as a first one. It starts protecting a file from the next backup, not for changes made before now.";
  }
  if (model.changeMode === "sampled") {
    const share = shareOf(model.changeSharePercent);
    if (share === 100) return "Every file is read in full on every backup.";
    return `${share}% of the files are read in full on each backup, carrying on from where the last one stopped, so every file is checked over about ${Math.ceil(100 / share)} backups. It starts protecting a file from the next backup, not for changes made before now.`;
  }
  return "Files are compared by size and date, which is what makes a backup of an unchanged folder take seconds. A file edited without either of those changing is not noticed.";
}

// The run that first encrypts takes the readable history with it, so this is said before the
// switch is touched.
export function encryptionHint(model) {
  const base =
    "Scrambles the copies in the backup folder so they cannot be read without this backup’s key. It does not change the files on this computer.";
  if (model.versioningEnabled && !model.encryptionEnabled) {
    return `${base} Turning it on removes the readable history kept before it; encrypted history starts with that run.`;
  }
  return base;
}

export function sectionCounts(model) {
  return {
    versions: model.versioningEnabled ? retentionTotal(model) : null,
    exclusions: parseExclusions(model.exclusionText).length,
    destinations: (isBlank(model.destinationPath) ? 0 : 1) + (model.cloudDestinations ?? []).length,
    sources: (model.sources ?? []).length,
  };
}

// The add-only switch, as the job settings and the add-job wizard both offer it.
export const APPEND_ONLY_ROW = Object.freeze({
  label: "Never remove anything",
  hint: "Keep every version of every file: TuckVault never removes or replaces anything in the backup folder. Damaged copies are added beside the good ones and the good ones stay. This is decided for a folder the first time TuckVault writes to it and cannot be changed afterwards, so choose an empty folder for it. The folder grows without limit \u2014 the history settings do not apply. It does not stop something else on this computer from deleting the folder.",
});
