// The add-job wizard: three questions, one per step, and fixed defaults for everything else,
// which the last step states on screen. Typing never repaints (a repaint would destroy the box
// being typed into); choosing a folder, a card, a cadence or a day does.

import { focusables, pressKeyButton } from "../dialog.js";
import { clear, el } from "../dom.js";
import { RUN_MODES, STEPS, createPayload, everythingElse, nameFromPath, newDraft, stepValid } from "../addjobmodel.js";
import { nameAsLabel } from "../names.js";
import { pathField } from "../pathfield.js";
import { APPEND_ONLY_ROW } from "../jobmodel.js";
import { button, hintLine, numberInput, readNumberBox, row, select, tag, textInput, toggle, unit } from "./setrows.js";

const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const CADENCES = [
  ["daily", "Daily"],
  ["weekly", "Weekly"],
  ["monthly", "Monthly"],
];
const DETAIL_STYLE = "margin-top: 12px";
// The chips name patterns and numbers exactly as they apply, so the tags' capitals are undone.
const CHIP_STYLE = "text-transform: none; letter-spacing: normal";

function question(title, line) {
  return [el("h2", { class: "add-q", text: title }), el("p", { class: "set-hint", text: line })];
}

// The chosen folder's box and its "Choose" button, which both open the picker.
function folderChoice(wizard, which, field, afterChoice) {
  const choose = async () => {
    const path = await wizard.handlers.onBrowse?.(which);
    if (!path) return;
    wizard.draft[field] = path;
    afterChoice?.(path);
    // Choosing a folder is usually the fix for what the error line says.
    wizard.error = null;
    wizard.paint();
  };
  return [
    pathField({ field, path: wizard.draft[field], onChoose: choose }),
    button("Choose", choose, { action: `choose-${which}` }),
  ];
}

// A steering character typed or pasted into the name is shown as its mark, as a name filled in
// from the folder is, with the caret left after what was put in.
function markSteering(box, draft) {
  const marked = nameAsLabel(box.value);
  if (marked === box.value) return;
  const caret = nameAsLabel(box.value.slice(0, box.selectionEnd ?? box.value.length)).length;
  box.value = marked;
  box.setSelectionRange(caret, caret);
  draft.name = marked;
}

function stepWhat(wizard) {
  const { draft } = wizard;
  // A text box cannot isolate a name or mark its steering characters, so the suggestion carries
  // the marks as text, as every other place draws the folder's name.
  const followName = (path) => {
    if (wizard.nameFollowsFolder) draft.name = nameAsLabel(nameFromPath(path));
  };
  const nameTyped = () => {
    // A name the user typed is never overwritten by a later choice of folder.
    wizard.nameFollowsFolder = false;
    markSteering(nameBox, draft);
    wizard.typed();
  };
  const nameBox = textInput(draft, "name", nameTyped);
  return [
    ...question("What should TuckVault protect?", "Pick the folder you would be sorry to lose."),
    row("sourcePath", "Folder to back up", null, folderChoice(wizard, "source", "sourcePath", followName)),
    row("name", "Name", "What this job is called in the sidebar.", nameBox),
  ];
}

function stepWhere(wizard) {
  return [
    ...question(
      "Where should the copy go?",
      "An external drive is the usual answer. You can leave this empty and set it later.",
    ),
    row(
      "destinationPath",
      "Backup destination",
      null,
      folderChoice(wizard, "destination", "destinationPath", () => queueMicrotask(() => wizard.checkDestination())),
    ),
    row("appendOnly", APPEND_ONLY_ROW.label, APPEND_ONLY_ROW.hint, toggle(wizard.draft, "appendOnly", () => wizard.paint())),
  ];
}

function chooseMode(wizard, mode) {
  wizard.draft.runMode = mode;
  wizard.error = null;
  wizard.paint();
}

// The cards are one choice, as radio buttons are: Tab reaches the chosen card alone, and the
// arrow keys move the choice and the focus with it, from the last card round to the first.
const ARROW_STEPS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

function stepMode(wizard, event) {
  const step = ARROW_STEPS[event.key];
  if (!step) return;
  event.preventDefault();
  const at = RUN_MODES.findIndex((card) => card.mode === wizard.draft.runMode);
  const next = RUN_MODES[(at + step + RUN_MODES.length) % RUN_MODES.length].mode;
  chooseMode(wizard, next);
  wizard.container.querySelector(`[data-mode="${next}"]`)?.focus({ preventScroll: true, focusVisible: true });
}

function modeCard(wizard, card) {
  const chosen = wizard.draft.runMode === card.mode;
  return el(
    "button",
    {
      type: "button",
      class: chosen ? "add-pick on" : "add-pick",
      role: "radio",
      "aria-checked": chosen ? "true" : "false",
      tabindex: chosen ? "0" : "-1",
      dataset: { mode: card.mode },
      onClick: () => chooseMode(wizard, card.mode),
      onKeydown: (event) => stepMode(wizard, event),
    },
    [el("div", { class: "set-label", text: card.title }), el("div", { class: "set-hint", text: card.text }), tag(card.tag, "soon")],
  );
}

function dayButtons(wizard) {
  const { draft } = wizard;
  return DAY_NAMES.map((name, day) =>
    el("button", {
      type: "button",
      class: draft.scheduleDays.includes(day) ? "set-day on" : "set-day",
      dataset: { day: String(day) },
      text: name,
      onClick: () => {
        draft.scheduleDays = draft.scheduleDays.includes(day)
          ? draft.scheduleDays.filter((d) => d !== day)
          : [...draft.scheduleDays, day];
        wizard.paint();
      },
    }),
  );
}

// An emptied box stays empty, so the step check says so instead of the day becoming the 1st.
function dayOfMonthBox(wizard) {
  const { draft } = wizard;
  return el("input", {
    type: "number",
    min: "1",
    max: "31",
    class: "set-in set-in-num",
    dataset: { field: "dayOfMonth" },
    value: draft.dayOfMonth === null || draft.dayOfMonth === undefined ? "" : String(draft.dayOfMonth),
    onInput: (event) => {
      draft.dayOfMonth = readNumberBox(event.target.value);
      wizard.typed();
    },
  });
}

function scheduleDetail(wizard) {
  const { draft } = wizard;
  const rows = [
    row("scheduleType", "How often", null, [
      select(draft, "scheduleType", CADENCES, wizard.paint),
      textInput(draft, "scheduleTime", wizard.typed, { class: "set-in set-in-time" }),
    ]),
  ];
  if (draft.scheduleType === "weekly") rows.push(row("scheduleDays", "On these days", null, dayButtons(wizard)));
  if (draft.scheduleType === "monthly") {
    rows.push(
      row(
        "dayOfMonth",
        "Day of the month",
        "Some months are shorter than 31 days, so a high number is skipped in those months.",
        dayOfMonthBox(wizard),
      ),
    );
  }
  return rows;
}

function modeDetail(wizard) {
  const { draft } = wizard;
  if (draft.runMode === "watch") {
    return el("div", { class: "add-detail", style: DETAIL_STYLE }, [
      row(
        "syncDelaySecs",
        "Wait for quiet",
        "How long to wait after the last change, so a burst of edits becomes one backup.",
        [numberInput(draft, "syncDelaySecs", wizard.typed), unit("seconds")],
      ),
    ]);
  }
  if (draft.runMode === "schedule") return el("div", { class: "add-detail", style: DETAIL_STYLE }, scheduleDetail(wizard));
  return null;
}

// The defaults are a promise: what is listed here is what the job is given.
function defaultsBlock(wizard) {
  const { chips, note } = everythingElse(wizard.draft);
  return el("div", { class: "add-defaults", style: "margin-top: 24px" }, [
    el("div", { class: "set-sect-h", text: "Everything else starts here" }),
    el(
      "div",
      { class: "set-ctl" },
      chips.map((text) => el("span", { class: "set-tag set-tag-soon", style: CHIP_STYLE, text })),
    ),
    hintLine(note),
  ]);
}

function stepWhen(wizard) {
  return [
    ...question("When should it run?", "You can change this at any time, and you can always back up by hand as well."),
    el("div", { class: "add-picks", role: "radiogroup" }, RUN_MODES.map((card) => modeCard(wizard, card))),
    modeDetail(wizard),
    defaultsBlock(wizard),
  ];
}

const STEP_BODIES = [stepWhat, stepWhere, stepWhen];

function stepRail(wizard) {
  const entries = STEPS.map((name, i) => {
    const mark = i === wizard.step ? "add-step on" : i < wizard.step ? "add-step done" : "add-step";
    return el("span", { class: mark, dataset: { step: String(i) }, text: `${i + 1} ${name}` });
  });
  return el("div", { class: "add-steps" }, entries);
}

function errorLine(wizard) {
  return el("div", {
    class: "set-errors",
    dataset: { role: "add-error" },
    hidden: wizard.error ? null : "",
    text: wizard.error ?? "",
  });
}

function showError(wizard, message) {
  wizard.error = message;
  const line = wizard.container.querySelector('[data-role="add-error"]');
  if (!line) return;
  line.textContent = message ?? "";
  line.hidden = !message;
}

// Escape is Cancel; Enter in a field is Continue, but never the last step's Create, which
// starts a backup.
function footer(wizard) {
  const last = wizard.step === STEPS.length - 1;
  const cancel = button("Cancel", () => wizard.handlers.onCancel?.(), { class: "add-b-plain", action: "cancel" });
  cancel.dataset.escape = "";
  const onward = last
    ? button("Create and back up now", () => wizard.create(), {
        class: "set-b-save",
        action: "create",
        disabled: wizard.creating,
      })
    : button("Continue", () => wizard.next(), { class: "set-b-save", action: "continue" });
  if (!last) onward.dataset.default = "";
  return el("div", { class: "add-foot" }, [
    button("Back", () => wizard.back(), { class: "set-b-cancel", action: "back", disabled: wizard.step === 0 }),
    cancel,
    onward,
  ]);
}

// Every repaint rebuilds the wizard, so the control that had the focus is found again in the new
// drawing by what it stands for; a new step starts at its first control. Either way Tab goes on
// from there and not from the top of the window.
const FOCUS_KEYS = ["field", "mode", "day", "action"];

function focusKey(node) {
  const key = FOCUS_KEYS.find((name) => node?.dataset?.[name] !== undefined);
  return key ? `[data-${key}="${CSS.escape(node.dataset[key])}"]` : null;
}

function focusAgain(panel, selector) {
  const same = selector ? panel.querySelector(selector) : null;
  const body = panel.querySelector(".add-body");
  const controls = body ? focusables(body).filter((node) => !node.readOnly) : [];
  const target = same && !same.disabled ? same : controls[0] ?? panel.querySelector("button[data-default]");
  target?.focus({ preventScroll: true });
}

function paintWizard(wizard) {
  const hadFocus = wizard.container.contains(document.activeElement);
  const sameStep = wizard.container.querySelector(".add-panel")?.dataset.step === String(wizard.step);
  const selector = hadFocus && sameStep ? focusKey(document.activeElement) : null;
  clear(wizard.container);
  const body = STEP_BODIES[wizard.step](wizard).filter(Boolean);
  const panel = el("div", { class: "add-panel", dataset: { step: String(wizard.step) } }, [
    stepRail(wizard),
    el("div", { class: "add-body" }, [...body, errorLine(wizard)]),
    footer(wizard),
  ]);
  wizard.container.append(panel);
  if (hadFocus) focusAgain(panel, selector);
}

function firstFailingStep(draft) {
  for (let step = 0; step < STEPS.length; step++) {
    const check = stepValid(draft, step);
    if (!check.ok) return { step, message: check.message };
  }
  return null;
}

// One job for a double press: the flag is set before the first await and the button is drawn
// disabled while it stands.
async function createJob(wizard) {
  if (wizard.creating) return;
  const failing = firstFailingStep(wizard.draft);
  if (failing) {
    wizard.step = failing.step;
    wizard.error = failing.message;
    wizard.paint();
    return;
  }
  wizard.creating = true;
  const pressed = wizard.container.querySelector('[data-action="create"]');
  if (pressed) pressed.disabled = true;
  try {
    await wizard.handlers.onCreate?.(createPayload(wizard.draft), wizard.draft);
  } finally {
    wizard.creating = false;
    const still = wizard.container.querySelector('[data-action="create"]');
    if (still && still.isConnected) still.disabled = false;
  }
}

export function renderAddJob(container, handlers = {}) {
  const wizard = {
    container,
    handlers,
    draft: newDraft(),
    step: 0,
    error: null,
    nameFollowsFolder: true,
    creating: false,
  };
  wizard.paint = () => paintWizard(wizard);
  wizard.typed = () => showError(wizard, null);
  // The core's own sentence for a backup folder a run would refuse, said on this step rather
  // than by the first run; null when the folder may be used, or none was chosen.
  wizard.checkDestination = async () => {
    const { sourcePath, destinationPath } = wizard.draft;
    if (!destinationPath?.trim() || !handlers.checkFolder) return null;
    const refusal = await handlers.checkFolder(sourcePath, destinationPath);
    // A folder chosen again meanwhile is judged by its own check.
    if (wizard.draft.destinationPath !== destinationPath) return null;
    if (refusal) showError(wizard, refusal);
    return refusal;
  };
  wizard.next = async () => {
    const check = stepValid(wizard.draft, wizard.step);
    if (!check.ok) {
      showError(wizard, check.message);
      return;
    }
    const at = wizard.step;
    if (STEP_BODIES[at] === stepWhere && (await wizard.checkDestination())) return;
    // A second press while the folder was being checked has moved on already.
    if (wizard.step !== at) return;
    wizard.step = at + 1;
    wizard.error = null;
    wizard.paint();
  };
  wizard.back = () => {
    wizard.step = Math.max(0, wizard.step - 1);
    wizard.error = null;
    wizard.paint();
  };
  wizard.create = () => createJob(wizard);
  container.addEventListener("keydown", (event) => pressKeyButton(container, event));
  wizard.paint();
  // Opened from the keyboard or not, the wizard is where the person now works: the focus goes to
  // its first control rather than staying on the button that opened it.
  const panel = container.querySelector(".add-panel");
  if (panel) focusAgain(panel, null);
  return { answers: wizard.draft };
}
