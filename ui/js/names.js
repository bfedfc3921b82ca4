// Names that come from outside the window (files, folders, jobs, destinations) may carry the
// characters that steer the direction of text. A name "\u202egnp.exe" would otherwise be drawn
// as "exe.png", and a job title could run backwards into the words around it. Every such name
// is drawn isolated from its neighbours, with each steering character shown as a visible mark,
// as file managers do. Only the drawing changes: the name itself is what goes back to the core.

import { el } from "./dom.js";

// The embeddings and overrides, the isolates, and the three invisible marks.
const STEERING = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
const STEERING_ALL = new RegExp(STEERING.source, "g");
// Letters of the right-to-left scripts: a name holding one needs isolating in a sentence too.
const RIGHT_TO_LEFT = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

// "<U+202E>" for U+202E.
export function steeringMark(ch) {
  return `<U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}>`;
}

// The name as runs of plain text and visible marks, in order: [{text}] or [{mark}].
export function nameParts(name) {
  const text = String(name ?? "");
  const parts = [];
  let start = 0;
  for (const match of text.matchAll(STEERING_ALL)) {
    if (match.index > start) parts.push({ text: text.slice(start, match.index) });
    parts.push({ mark: steeringMark(match[0]) });
    start = match.index + match[0].length;
  }
  if (start < text.length) parts.push({ text: text.slice(start) });
  return parts;
}

// The name for a sentence (a toast, the status line): its steering characters shown as marks,
// and, when anything in it could still turn the words around it, isolated between U+2068 and
// U+2069. A plain name is left as it is.
export function nameInText(name) {
  const text = String(name ?? "");
  if (!STEERING.test(text) && !RIGHT_TO_LEFT.test(text)) return text;
  const shown = nameParts(text)
    .map((part) => part.text ?? part.mark)
    .join("");
  return `${FIRST_STRONG_ISOLATE}${shown}${POP_DIRECTIONAL_ISOLATE}`;
}

// A name as a label the person goes on editing (the wizard's name box): its steering characters
// written out as marks, since a text box cannot draw a mark of its own and would otherwise show
// the name turned around. The marks become part of the label; the folder keeps its own name.
export function nameAsLabel(name) {
  return nameParts(name)
    .map((part) => part.text ?? part.mark)
    .join("");
}

// Text that came from outside and may quote a name anywhere in it (a server's error body, a
// sentence of the core that names a path or a job): each of `names` found in it is shown as
// nameInText shows it, and any other steering character as its mark, so nothing in it can turn
// the words around it.
export function textFromOutside(text, names = []) {
  let rest = String(text ?? "");
  const known = names.map((name) => String(name ?? "")).filter((name) => name !== "");
  let shown = "";
  for (;;) {
    let at = -1;
    let found = "";
    for (const name of known) {
      const i = rest.indexOf(name);
      if (i !== -1 && (at === -1 || i < at || (i === at && name.length > found.length))) {
        at = i;
        found = name;
      }
    }
    if (at === -1) return shown + nameAsLabel(rest);
    shown += nameAsLabel(rest.slice(0, at)) + nameInText(found);
    rest = rest.slice(at + found.length);
  }
}

// The name as an element, isolated from its neighbours (a <bdi>, or another tag with dir "auto"),
// its marks in dimmed spans. `props` are the element's own, as `el` takes them.
export function nameElement(name, props = {}, tag = "bdi") {
  const text = String(name ?? "");
  // Most names hold no steering character; a list of hundreds of them is drawn at once.
  const children = STEERING.test(text)
    ? nameParts(text).map((part) => (part.mark ? el("span", { class: "name-mark", text: part.mark }) : part.text))
    : text;
  const node = el(tag, props, children);
  if (tag !== "bdi") node.setAttribute("dir", "auto");
  return node;
}
