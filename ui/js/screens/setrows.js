// Rows and controls of the job settings screen, shared with its Sources pane. The controls write
// straight into the object they edit (the form model, or one source of it) and call back; they
// never repaint themselves, so the box being typed into survives.

import { el } from "../dom.js";
import { toInt } from "../wholenumber.js";

// Accent for platform-bound or primary facts; the sheet's muted look for the others.
const TAG_CLASS = { plat: "set-tag", ok: "set-tag", soon: "set-tag set-tag-soon" };
const TAG_STYLE = { plat: "color: var(--accent)", ok: "color: var(--success)" };

export function tag(text, kind) {
  return el("span", { class: TAG_CLASS[kind] ?? "set-tag", style: TAG_STYLE[kind], dataset: { tag: kind ?? "" }, text });
}

// The hint carries the field's name, so the screen can rewrite a hint in place while typing.
export function row(field, label, hint, control, tagEl) {
  const left = el("div", {}, [
    el("div", { class: "set-label" }, [label, tagEl ? " " : null, tagEl]),
    hint ? el("div", { class: "set-hint", dataset: { hint: field }, text: hint }) : null,
  ]);
  const controls = control === null || control === undefined ? [] : control;
  return el("div", { class: "set-row", dataset: { row: field } }, [left, el("div", { class: "set-ctl" }, controls)]);
}

export function textInput(model, field, onEdit, extra) {
  return el("input", {
    type: "text",
    class: "set-in",
    dataset: { field },
    value: model[field] ?? "",
    onInput: (event) => {
      model[field] = event.target.value;
      onEdit?.();
    },
    ...extra,
  });
}

// What a number box holds: null when blank, the whole number its text starts with, else the
// raw text, so the rules before Save can say what is wrong with it.
export function readNumberBox(text) {
  return String(text).trim() === "" ? null : toInt(text, text);
}

export function numberInput(model, field, onEdit) {
  return el("input", {
    type: "text",
    inputmode: "numeric",
    class: "set-in set-in-num",
    dataset: { field },
    value: model[field] === null || model[field] === undefined ? "" : String(model[field]),
    onInput: (event) => {
      model[field] = readNumberBox(event.target.value);
      onEdit?.();
    },
  });
}

export function toggle(model, field, onChange, disabled = false) {
  const on = model[field] === true;
  const box = el("input", {
    type: "checkbox",
    dataset: { field },
    checked: on,
    disabled: Boolean(disabled),
    onChange: (event) => {
      model[field] = event.target.checked;
      onChange?.();
    },
  });
  return el("label", { class: disabled ? "set-toggle is-off" : "set-toggle" }, [box, el("span"), on ? "On" : "Off"]);
}

export function select(model, field, options, onChange) {
  const current = model[field];
  const choices = options.map(([value, text]) => el("option", { value, text, selected: value === current }));
  return el(
    "select",
    {
      class: "set-sel",
      dataset: { field },
      onChange: (event) => {
        model[field] = event.target.value;
        onChange?.();
      },
    },
    choices,
  );
}

export function button(text, onClick, options = {}) {
  return el("button", {
    type: "button",
    class: options.class ?? "set-browse",
    dataset: options.action ? { action: options.action } : null,
    disabled: Boolean(options.disabled),
    text,
    onClick,
  });
}

export function unit(text) {
  return el("span", { class: "set-hint", text });
}

export function hintLine(text, patch) {
  return el("div", { class: "set-hint", dataset: patch ? { patch } : null, text });
}

export function warnLine(text) {
  return el("div", { class: "set-warn", text });
}
