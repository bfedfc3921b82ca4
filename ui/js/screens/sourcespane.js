// What a job backs up besides one folder, where its backup drive is, and who is told when backups
// stop. The rows edit the form model's sources in place, in the backend's own shape; each question
// to the backend is one handler, and its answer is written under the source that asked.

import { el } from "../dom.js";
import {
  SOURCE_KINDS,
  cadenceSentence,
  describeSource,
  exclusionsText,
  kindLabel,
  newSource,
  parseExclusions,
  staleSentence,
} from "../sourcesmodel.js";
import { nameElement, nameInText, textFromOutside } from "../names.js";
import { pathField } from "../pathfield.js";
import { isBlank } from "../wholenumber.js";
import { button, hintLine, numberInput, row, select, tag, textInput, toggle, unit, warnLine } from "./setrows.js";

export const SOURCES_HINT =
  "Each source is backed up into a folder of its own, named after it, inside the backup folder. A run is complete only when every source is.";

const ASKING = "Asking\u2026";
const HA_EXAMPLE = "http://192.168.1.20:8123";
// A Docker app source still carrying the name it was given when added follows its project.
const DEFAULT_APP_NAME = /^Docker app( \d+)?$/;

export function sourcesUi() {
  return { editingId: null, projects: null, projectsFor: null, projectsError: "", said: {}, driveSaid: null };
}


// A failure is shown as it came, its message when it carries one; a name or a server's words
// quoted in it are drawn as every name is.
function failureText(err) {
  if (typeof err === "string") return textFromOutside(err);
  if (err && typeof err.message === "string") return textFromOutside(err.message);
  return textFromOutside(String(err ?? ""));
}

function saidLine(said) {
  return said.good ? hintLine(said.text) : warnLine(said.text);
}

function closePicker(ui) {
  ui.projects = null;
  ui.projectsFor = null;
  ui.projectsError = "";
}

// Every question on a source's behalf starts its line at "Asking…"; the answer or the failure
// replaces it, and each outcome repaints.
async function ask(source, ui, env, question, success) {
  ui.said[source.id] = { text: ASKING, good: true };
  env.repaint();
  try {
    const answer = await question();
    ui.said[source.id] = { text: success(answer), good: true };
  } catch (err) {
    ui.said[source.id] = { text: failureText(err), good: false };
  }
  env.repaint();
}

async function listApps(source, ui, env) {
  ui.projectsFor = source.id;
  ui.projectsError = "";
  try {
    const answer = await env.handlers.onListComposeProjects();
    ui.projects = Array.isArray(answer) ? answer : [];
  } catch (err) {
    ui.projects = null;
    ui.projectsError = failureText(err);
  }
  env.repaint();
}

function containersText(app) {
  const containers = Array.isArray(app.containers) ? app.containers : [];
  return containers.map((c) => `${nameInText(c.name)} (${textFromOutside(c.state)})`).join(", ");
}

function appPicker(source, ui, onPick) {
  if (ui.projectsFor !== source.id) return [];
  if (ui.projectsError !== "") return [warnLine(ui.projectsError)];
  if (ui.projects === null) return [];
  if (ui.projects.length === 0) return [hintLine("Docker has no Compose apps on this computer.")];
  return ui.projects.map((app) => {
    const containers = containersText(app);
    const folder = nameInText(app.workingDir);
    const hint = containers === "" ? folder : `${folder} \u00b7 ${containers}`;
    return row("project", nameElement(app.project), hint, button("Use", () => onPick(app), { action: "use" }));
  });
}

function pickDockerApp(source, ui, env, app) {
  source.project = app.project;
  source.working_dir = app.workingDir;
  if (DEFAULT_APP_NAME.test(source.name ?? "")) source.name = app.project;
  closePicker(ui);
  env.repaint();
}

function guessSaid(source, project, guess) {
  const fields = ["container", "database", "user"];
  const filled = fields.filter((f) => typeof guess?.[f] === "string" && guess[f] !== "");
  for (const f of filled) source[f] = guess[f];
  return filled.length === fields.length
    ? `Filled in from ${nameInText(project)}. Check the names before saving.`
    : `Filled in what ${nameInText(project)} says. Type the rest.`;
}

function pickPostgresApp(source, ui, env, app) {
  closePicker(ui);
  ask(source, ui, env, () => env.handlers.onGuessPostgres(app.project), (guess) =>
    guessSaid(source, app.project, guess),
  );
}

// Reading with extra permission goes through pkexec, which only this build's Linux form has.
function privilegedRows(source, folder, ui, env) {
  if (!env.isLinux) return [];
  const rows = [
    row(
      "privileged",
      "Read with extra permission",
      "For files this user cannot read, such as a service\u2019s own folder. Needs TuckVault installed from its .deb package (then a new login), and the folder allowed once by an administrator.",
      toggle(source, "privileged", env.repaint),
    ),
  ];
  if (source.privileged === true) {
    const allow = () =>
      ask(source, ui, env, () => env.handlers.onAllowFolder(folder), () => `${nameInText(folder)} is allowed.`);
    rows.push(
      row(
        "allowFolder",
        "Allow this folder",
        "Asks for an administrator\u2019s password, once.",
        button("Allow", allow, { action: "allow", disabled: isBlank(folder) }),
      ),
    );
  }
  return rows;
}

function folderRows(source, ui, env) {
  const choose = async () => {
    const path = await env.handlers.onBrowse("sourceFolder");
    if (!path) return;
    source.path = path;
    env.repaint();
  };
  return [
    row("sourcePath", "Folder", null, [
      pathField({ field: "path", path: source.path, onChoose: choose }),
      button("Choose", choose, { action: "choose" }),
    ]),
    row(
      "otherFilesystems",
      "Follow other drives inside it",
      "Off: a drive mounted inside this folder is listed as not backed up. On: it is copied as part of this folder.",
      toggle(source, "other_filesystems", env.repaint, source.privileged === true),
    ),
    ...privilegedRows(source, source.path ?? "", ui, env),
  ];
}

function dockerRows(source, ui, env) {
  const hint = isBlank(source.project)
    ? "None chosen yet."
    : `${nameInText(source.project)} \u00b7 ${nameInText(source.working_dir ?? "")}`;
  return [
    row("app", "App", hint, button("Choose app", () => listApps(source, ui, env), { action: "choose-app" })),
    ...appPicker(source, ui, (app) => pickDockerApp(source, ui, env, app)),
    ...privilegedRows(source, source.working_dir ?? "", ui, env),
  ];
}

function postgresRows(source, ui, env) {
  return [
    row(
      "fillFromApp",
      "Fill in from an app",
      "Finds the database container and reads the names from the app\u2019s .env.",
      button("Choose app", () => listApps(source, ui, env), { action: "choose-app" }),
    ),
    ...appPicker(source, ui, (app) => pickPostgresApp(source, ui, env, app)),
    row("pgContainer", "Container", null, textInput(source, "container", env.typed)),
    row("pgDatabase", "Database", null, textInput(source, "database", env.typed)),
    row("pgUser", "User", null, textInput(source, "user", env.typed)),
  ];
}

// The token never enters the model or the job: "Keep" hands it straight to the credential store.
function homeAssistantRows(source, ui, env) {
  const token = el("input", { type: "password", class: "set-in", autocomplete: "off", dataset: { field: "token" } });
  const keep = () => {
    const text = token.value;
    ask(source, ui, env, () => env.handlers.onSaveHaToken(source.id, text), () => "Token kept. Press Test to check it.");
  };
  const test = () =>
    ask(source, ui, env, () => env.handlers.onCheckHa(source.url ?? "", source.id), (sentence) => textFromOutside(String(sentence ?? "")));
  return [
    row(
      "haUrl",
      "Address",
      `On this network, starting with http://, such as ${HA_EXAMPLE}.`,
      textInput(source, "url", env.typed),
    ),
    row(
      "haToken",
      "Token",
      "A long-lived access token made in an administrator\u2019s Home Assistant profile. Kept in this computer\u2019s credential store, never in the job.",
      [token, button("Keep", keep, { action: "keep" })],
    ),
    row("haCheck", "Test", "Connects and checks the token can make backups. Makes none.", button("Test", test, { action: "test" })),
  ];
}

function kindRows(source, ui, env) {
  switch (source.kind) {
    case "folder":
      return folderRows(source, ui, env);
    case "docker_app":
      return dockerRows(source, ui, env);
    case "postgres":
      return postgresRows(source, ui, env);
    case "home_assistant":
      return homeAssistantRows(source, ui, env);
    case "system_info":
      return [hintLine("Nothing to set: this records how the machine is set up, for rebuilding it.")];
    default:
      return [];
  }
}

function exclusionsRow(source, env) {
  const area = el("textarea", {
    class: "set-in set-area",
    rows: "4",
    dataset: { field: "exclusions" },
    value: exclusionsText(source),
    onInput: (event) => {
      source.exclusions = parseExclusions(event.target.value);
      env.typed();
    },
  });
  return row(
    "sourceExclusions",
    "Leave out",
    "One pattern per line, beside the job\u2019s own. A database\u2019s data folder inside an app belongs here.",
    area,
  );
}

function editorRows(source, ui, env) {
  const said = ui.said[source.id];
  const hasExclusions = source.kind === "folder" || source.kind === "docker_app";
  return [
    row("sourceName", "Name", "The folder this source is backed up into.", textInput(source, "name", env.typed)),
    ...kindRows(source, ui, env),
    said ? saidLine(said) : null,
    hasExclusions ? exclusionsRow(source, env) : null,
    row("atMostEveryDays", "At most every", "Leave empty to back it up on every run.", [
      numberInput(source, "at_most_every_days", env.typed),
      unit("days"),
    ]),
    row("priority", "Order", "Lower goes first. Databases always go before everything else.", numberInput(source, "priority", env.typed)),
  ].filter(Boolean);
}

function removeSource(model, ui, source) {
  model.sources = model.sources.filter((s) => s !== source);
  if (ui.editingId === source.id) ui.editingId = null;
  if (model.notifyHaSource === source.id) model.notifyHaSource = "";
}

function sourceRow(model, ui, env, source) {
  const open = ui.editingId === source.id;
  const edit = () => {
    ui.editingId = open ? null : source.id;
    closePicker(ui);
    env.repaint();
  };
  const remove = () => {
    removeSource(model, ui, source);
    env.repaint();
  };
  const label = isBlank(source.name) ? "Unnamed source" : nameElement(source.name);
  const line = row(
    "source",
    label,
    `${describeSource(source)} \u00b7 ${cadenceSentence(source)}`,
    [button(open ? "Done" : "Edit", edit, { action: "edit" }), button("Remove", remove, { action: "remove" })],
    tag(kindLabel(source.kind), "soon"),
  );
  line.dataset.source = source.id ?? "";
  return open ? [line, ...editorRows(source, ui, env)] : [line];
}

function addRow(model, ui, env, kind) {
  const add = () => {
    const source = newSource(kind.kind, model.sources);
    model.sources = [...model.sources, source];
    ui.editingId = source.id;
    closePicker(ui);
    env.repaint();
  };
  const line = row(`add-${kind.kind}`, kind.label, kind.hint, button("Add", add, { action: "add" }));
  line.dataset.kind = kind.kind;
  return line;
}

export function sourcesPane(model, ui, env) {
  const sources = Array.isArray(model.sources) ? model.sources : [];
  return [
    hintLine(SOURCES_HINT),
    sources.length === 0
      ? hintLine(
          "This job backs up one folder, chosen in General. Add sources to back up several things instead: folders, Docker apps, databases, Home Assistant.",
        )
      : null,
    ...sources.flatMap((source) => sourceRow(model, ui, env, source)),
    hintLine("Add a source:"),
    ...SOURCE_KINDS.map((kind) => addRow(model, ui, env, kind)),
  ].filter(Boolean);
}

async function useFolderDrive(model, ui, env) {
  try {
    const drive = await env.handlers.onDriveOfFolder(model.destinationPath.trim());
    model.destinationUuid = drive?.uuid ?? "";
    ui.driveSaid = { text: `The drive mounted at ${nameInText(drive?.mountPoint)}.`, good: true };
  } catch (err) {
    ui.driveSaid = { text: failureText(err), good: false };
  }
  env.repaint();
}

function forgetDrive(model, ui, env) {
  model.destinationUuid = "";
  model.powerOffAfterBackup = false;
  ui.driveSaid = null;
  env.repaint();
}

// The drive is named by its filesystem UUID, which only the Linux form of the core reads.
export function driveRows(model, ui, env) {
  if (!env.isLinux) return [];
  const named = !isBlank(model.destinationUuid);
  const driveRow = named
    ? row(
        "destinationUuid",
        "Only back up to this drive",
        `Filesystem ${model.destinationUuid}. A run refuses to write anywhere else, so an unplugged drive\u2019s empty folder is never filled.`,
        button("Forget", () => forgetDrive(model, ui, env), { action: "forget" }),
      )
    : row(
        "destinationUuid",
        "Only back up to this drive",
        "Any drive. Naming it means a backup is never written to this computer\u2019s own disk while the drive is unplugged.",
        button("Use this folder\u2019s drive", () => useFolderDrive(model, ui, env), {
          action: "use-drive",
          disabled: isBlank(model.destinationPath),
        }),
      );
  return [
    driveRow,
    ui.driveSaid ? saidLine(ui.driveSaid) : null,
    row(
      "autoBackupOnConnect",
      "Back up when it is plugged in",
      "Starts this job\u2019s backup as soon as the named drive is connected, mounting it if the desktop has not.",
      toggle(model, "autoBackupOnConnect", env.repaint, !named),
    ),
    row(
      "powerOffAfterBackup",
      "Release it afterwards",
      "Unmounts the drive and powers it off after a backup, and says when it is safe to unplug.",
      toggle(model, "powerOffAfterBackup", env.repaint, !named),
    ),
  ].filter(Boolean);
}

export function alertRows(model, env) {
  const sources = Array.isArray(model.sources) ? model.sources : [];
  const haSources = sources.filter((s) => s.kind === "home_assistant");
  const rows = [
    row("staleAfterDays", "Say when backups stop", staleSentence(model), [
      numberInput(model, "staleAfterDays", env.typed),
      unit("days"),
    ]),
  ];
  if (haSources.length > 0) {
    const options = [["", "No"], ...haSources.map((s) => [s.id, `Through ${isBlank(s.name) ? s.url ?? "" : nameInText(s.name)}`])];
    rows.push(
      row(
        "notifyHaSource",
        "Also tell Home Assistant",
        "How each backup ended, when the drive is safe to unplug, and when backups stop.",
        select(model, "notifyHaSource", options, env.repaint),
      ),
    );
  }
  if (!isBlank(model.notifyHaSource)) {
    rows.push(
      row(
        "notifyHaService",
        "Notify service",
        "The part after \u201cnotify.\u201d in Home Assistant, such as mobile_app_pixel_8.",
        textInput(model, "notifyHaService", env.typed),
      ),
    );
  }
  return rows;
}
