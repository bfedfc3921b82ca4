// Relative times ("5m ago") that keep time while the window stays open. Each is drawn with the
// moment it counts from, so a tick rewrites the words in place without redrawing the screen
// around them (a redraw would take a hovered button or a selection away from under the pointer).

import { el } from "./dom.js";
import { timeAgo } from "./format.js";

// `props` as `el` takes them; the element's data attribute `ago` is the moment.
export function agoElement(tag, props, time, now) {
  return el(tag, { ...props, dataset: { ...props?.dataset, ago: time }, text: timeAgo(time, now) });
}

export function refreshAgo(root, now) {
  for (const node of root.querySelectorAll("[data-ago]")) {
    const text = timeAgo(node.dataset.ago, now);
    if (node.textContent !== text) node.textContent = text;
  }
}
