// A folder that is only ever chosen with the folder picker. It is shown as a box that reads as
// the picker's result, not as a text field: the whole path when it fits, otherwise cut in the
// middle so the folder's own name stays in view, and whole in its tooltip. Pressing the box
// opens the picker, as its "Choose" button does, so nothing here invites typing.

import { clear, el } from "./dom.js";
import { nameElement, nameParts } from "./names.js";

// What an empty box says: the folder is picked, not typed.
export const NO_FOLDER = "No folder chosen \u2014 press Choose";

// The path split before its last part: the head may be cut, the tail is kept whole.
// "/home/u/Documents" → { head: "/home/u", tail: "/Documents" }.
export function pathParts(path) {
  const text = String(path ?? "");
  const trimmed = text.replace(/[\\/]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut <= 0) return { head: "", tail: text };
  return { head: text.slice(0, cut), tail: text.slice(cut) };
}

// The tooltip: the path with its direction marks visible, like the box itself.
function wholePath(path) {
  return nameParts(path)
    .map((part) => part.text ?? part.mark)
    .join("");
}

// Fills `node` for `path`, or with `empty` (drawn as a placeholder) when there is none. The
// exact path is kept in its data attribute `path`, which is what callers read back.
export function showPath(node, path, empty) {
  const text = typeof path === "string" ? path : "";
  clear(node);
  node.dataset.path = text;
  node.classList.toggle("is-empty", text === "");
  if (text === "") {
    node.append(el("span", { class: "set-path-empty", text: empty ?? "" }));
    node.removeAttribute("title");
    return;
  }
  const { head, tail } = pathParts(text);
  node.append(
    el("span", { class: "set-path-in" }, [
      head ? nameElement(head, { class: "set-path-head" }, "span") : null,
      nameElement(tail, { class: "set-path-tail" }, "span"),
    ]),
  );
  node.title = wholePath(text);
}

// The box for a chosen folder: `field` names it (data attribute `field`), `onChoose` opens the
// picker, `empty` is what it says without a folder.
export function pathField({ field, path, empty = NO_FOLDER, onChoose }) {
  const node = el("button", { type: "button", class: "set-path", dataset: field ? { field } : null, onClick: () => onChoose?.() });
  showPath(node, path, empty);
  return node;
}
