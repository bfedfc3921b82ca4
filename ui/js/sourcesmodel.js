// A job's sources, kept in exactly the shape the backend reads: the common fields of a source
// with its kind's fields flattened beside them, tagged by `kind`. Keys this build does not know
// travel with a source unchanged.

import { nameInText } from "./names.js";
import { isBlank, isUnset, isWholeIn } from "./wholenumber.js";

// Plain HTTP on Home Assistant's usual local host name and port; it must pass the address rule.
export const DEFAULT_HA_URL = "http://homeassistant.local:8123";

export const SOURCE_KINDS = [
  {
    kind: "folder",
    label: "Folder",
    hint: "A folder, copied as it is. Other drives mounted inside it are listed, not copied, unless you ask.",
  },
  {
    kind: "docker_app",
    label: "Docker app",
    hint: "A Compose project’s folder, copied while its containers are paused for a moment, with the exact images it was running.",
  },
  {
    kind: "postgres",
    label: "Postgres database",
    hint: "A database in a Docker container, saved as a dump that only counts if it is complete. Backed up before everything else.",
  },
  {
    kind: "home_assistant",
    label: "Home Assistant",
    hint: "A full Home Assistant backup, made and downloaded through Home Assistant itself, without a password so it restores from the drive alone.",
  },
  {
    kind: "system_info",
    label: "System information",
    hint: "Notes for rebuilding this machine: packages, disks, scheduled tasks, services and every container.",
  },
];

export const KIND_FIELDS = {
  folder: { path: "" },
  docker_app: { project: "", working_dir: "" },
  postgres: { container: "", database: "", user: "" },
  home_assistant: { url: DEFAULT_HA_URL },
  system_info: {},
};

const MAX_EVERY_DAYS = 3650;

export function kindLabel(kind) {
  return SOURCE_KINDS.find((k) => k.kind === kind)?.label ?? "Unknown source";
}

function smallestFree(start, taken) {
  let n = start;
  while (taken(n)) n += 1;
  return n;
}

// Ids keep to letters, digits, "-" and "_": the backend keys a source's history, staging folder
// and Home Assistant token by it.
function freshId(kind, existing) {
  const prefix = String(kind).replace(/[^a-z0-9_]/g, "");
  const ids = new Set(existing.map((s) => s.id));
  return `${prefix}-${smallestFree(1, (n) => ids.has(`${prefix}-${n}`))}`;
}

function freshName(label, existing) {
  const names = new Set(existing.map((s) => String(s.name ?? "").toLowerCase()));
  if (!names.has(label.toLowerCase())) return label;
  return `${label} ${smallestFree(2, (n) => names.has(`${label} ${n}`.toLowerCase()))}`;
}

export function newSource(kind, existing = []) {
  return {
    id: freshId(kind, existing),
    name: freshName(kindLabel(kind), existing),
    kind,
    priority: 100,
    at_most_every_days: null,
    last_success: null,
    privileged: false,
    ...(KIND_FIELDS[kind] ?? {}),
  };
}

function orUnknown(text) {
  return isBlank(text) ? "?" : text;
}

export function describeSource(source) {
  switch (source.kind) {
    case "folder":
      return isBlank(source.path) ? "No folder chosen" : source.path;
    case "docker_app": {
      const project = isBlank(source.project) ? "No app chosen" : source.project;
      return isBlank(source.working_dir) ? project : `${project} · ${source.working_dir}`;
    }
    case "postgres":
      return `${orUnknown(source.database)} in ${orUnknown(source.container)} as ${orUnknown(source.user)}`;
    case "home_assistant":
      return isBlank(source.url) ? "No address" : source.url;
    case "system_info":
      return "This machine";
    default:
      return "";
  }
}

export function cadenceSentence(source) {
  const every = source.at_most_every_days;
  const n = isUnset(every) ? 0 : Number(every);
  if (!(n > 0)) return "Backed up on every run.";
  if (n === 1) return "Backed up at most once a day.";
  return `Backed up at most once every ${n} days.`;
}

// The backend's default of 10 days applies only to jobs with sources or a named backup drive.
export function staleSentence(model) {
  const days = model.staleAfterDays;
  if (isUnset(days)) {
    const watchedByDefault = (model.sources ?? []).length > 0 || !isBlank(model.destinationUuid);
    return watchedByDefault
      ? "Says so after 10 days without a complete backup (the default for this job)."
      : "Not watched. Enter a number of days to be told when backups stop.";
  }
  const n = Number(days);
  if (n === 0) return "Never says so.";
  return `Says so after ${n} ${n === 1 ? "day" : "days"} without a complete backup.`;
}

export function exclusionsText(source) {
  return (source.exclusions ?? []).join("\n");
}

export function parseExclusions(text) {
  return String(text ?? "")
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

const NOT_IN_A_FOLDER_NAME = /[/\\<>:"|?*\u0000-\u001f]/;
const ABSOLUTE_PATH = /^(\/|[A-Za-z]:[/\\])/;
const PLAIN_HTTP_ADDRESS = /^http:\/\/[^/\s]/;

function labelOf(source) {
  return isBlank(source.name) ? "A source" : `“${nameInText(source.name)}”`;
}

function nameProblem(source, label) {
  if (isBlank(source.name)) return "A source has no name. Each is backed up into a folder of its own name.";
  if (NOT_IN_A_FOLDER_NAME.test(source.name)) return `${label} has a character a folder name cannot have.`;
  return null;
}

function kindProblems(source, label) {
  switch (source.kind) {
    case "folder":
      return isBlank(source.path) ? [`${label} has no folder chosen.`] : [];
    case "docker_app":
      return [
        isBlank(source.project) && `${label} has no app chosen.`,
        !ABSOLUTE_PATH.test(String(source.working_dir ?? "")) && `${label} has no folder for its app.`,
      ].filter(Boolean);
    case "postgres":
      return [source.container, source.database, source.user].some(isBlank)
        ? [`${label} needs a container, a database and a user.`]
        : [];
    case "home_assistant":
      return PLAIN_HTTP_ADDRESS.test(String(source.url ?? ""))
        ? []
        : [`${label} needs an address like ${DEFAULT_HA_URL}.`];
    default:
      return [];
  }
}

function problemsOf(source, earlierNames) {
  const label = labelOf(source);
  const key = String(source.name ?? "").trim().toLowerCase();
  const problems = [
    nameProblem(source, label),
    key !== "" && earlierNames.has(key) && `Two sources are called ${label}. Each needs a folder of its own.`,
    ...kindProblems(source, label),
    source.other_filesystems === true &&
      (source.kind !== "folder" || source.privileged === true) &&
      `${label} is set to follow other drives, which only a folder read without extra permission can do.`,
    source.at_most_every_days !== null &&
      source.at_most_every_days !== undefined &&
      !isWholeIn(source.at_most_every_days, 0, MAX_EVERY_DAYS) &&
      `${label}: “at most every” must be a whole number of days.`,
  ];
  return problems.filter(Boolean);
}

export function sourceProblems(sources) {
  const earlierNames = new Set();
  const problems = [];
  for (const source of sources ?? []) {
    problems.push(...problemsOf(source, earlierNames));
    const key = String(source.name ?? "").trim().toLowerCase();
    if (key !== "") earlierNames.add(key);
  }
  return problems;
}
