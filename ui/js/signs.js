// The signs the core puts before a notification's title ("✓", "⚠", "⏰" …). The interface's
// fonts hold letters, digits and punctuation only, and a desktop may have no font with these
// symbols at all, which draws an empty box. So each known sign is drawn as a small shape of our
// own, in the title's colour; a sign we do not know is drawn as a dot rather than guessed.

const SVG = "http://www.w3.org/2000/svg";

const SIGN_OF = new Map([
  ["\u2713", "check"],
  ["\u2714", "check"],
  ["\u26A0", "warning"],
  ["\u25B6", "play"],
  ["\u23F0", "clock"],
  ["\u{1F504}", "sync"],
  ["\u23F9", "stop"],
  ["\u{1F511}", "key"],
  ["\u{1F512}", "lock"],
  ["\u{1F4CB}", "list"],
  ["\u{1F6D1}", "halt"],
  ["\u23CF", "eject"],
]);

// Each shape on a 16 x 16 grid: outline paths, and paths filled in the title's colour.
const SHAPES = {
  check: { stroke: ["M3 8.5l3 3 7-7"] },
  warning: { stroke: ["M8 2l6.5 11.5h-13z", "M8 6.5v3"], fill: ["M7.2 11.2h1.6v1.6H7.2z"] },
  play: { fill: ["M5 3l8 5-8 5z"] },
  clock: { stroke: ["M14 8A6 6 0 1 1 2 8a6 6 0 0 1 12 0z", "M8 4.5V8l2.5 1.5"] },
  sync: { stroke: ["M13 6.5a5 5 0 0 0-9.3-1.8", "M3 9.5a5 5 0 0 0 9.3 1.8", "M13 2.5v4h-4", "M3 13.5v-4h4"] },
  stop: { fill: ["M4 4h8v8H4z"] },
  key: { stroke: ["M8.5 10.5a3 3 0 1 1-6 0 3 3 0 0 1 6 0z", "M7.6 8.4L13 3", "M11 5l1.5 1.5"] },
  lock: { stroke: ["M3.5 7h9v6.5h-9z", "M5.5 7V5a2.5 2.5 0 0 1 5 0v2"] },
  list: { stroke: ["M3.5 3.5h9v10.5h-9z", "M6 2.5h4v2H6z", "M6 8h4", "M6 11h4"] },
  halt: { stroke: ["M5.5 2h5L14 5.5v5L10.5 14h-5L2 10.5v-5z", "M5.5 8h5"] },
  eject: { fill: ["M8 3l5 6H3z", "M3 11h10v2H3z"] },
  dot: { fill: ["M10.5 8a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0z"] },
};

// The shape's name for a sign as the core sends it (with or without the emoji selector), or
// "dot" for one we do not know; null when there is no sign.
export function signName(icon) {
  const text = String(icon ?? "").replace(/\uFE0F/g, "").trim();
  if (text === "") return null;
  return SIGN_OF.get(text) ?? "dot";
}

function path(d, filled) {
  const node = document.createElementNS(SVG, "path");
  node.setAttribute("d", d);
  node.setAttribute("fill", filled ? "currentColor" : "none");
  if (!filled) {
    node.setAttribute("stroke", "currentColor");
    node.setAttribute("stroke-width", "1.5");
    node.setAttribute("stroke-linejoin", "round");
    node.setAttribute("stroke-linecap", "round");
  }
  return node;
}

// The sign as an element for a toast's title, or null when there is none.
export function toastSign(icon) {
  const name = signName(icon);
  if (!name) return null;
  const shape = SHAPES[name];
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("width", "13");
  svg.setAttribute("height", "13");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "toast-sign");
  svg.dataset.sign = name;
  for (const d of shape.stroke ?? []) svg.appendChild(path(d, false));
  for (const d of shape.fill ?? []) svg.appendChild(path(d, true));
  return svg;
}
