// The page's tooltips. The window's web view shows an element's `title` as a desktop tooltip
// in a window of its own: the desktop places it, past the window's edge where the pointer is
// near one, and the web view keeps its text until the pointer moves over something else, so
// when a press brings the next screen or a dialog under a still pointer the old tooltip can come
// back over it. So the page draws them itself: a title is moved to `data-tip` as the pointer
// reaches it (before the web view reads it), and its tip is drawn inside the window, and taken
// away at any press, key or scroll, and as soon as its element leaves the screen or a dialog
// opens over it.

import { el } from "./dom.js";

const SHOW_MS = 600;
const MARGIN = 8;
const GAP = 6;

const DIALOGS = ".modal-overlay:not(.hidden)";

const onScreen = (node) => node.isConnected && node.getClientRects().length > 0 && !node.closest(".hidden");

// Under an open dialog only the topmost one's elements are the person's to point at.
function covered(node) {
  const dialogs = [...document.querySelectorAll(DIALOGS)].filter(onScreen);
  return dialogs.length > 0 && !dialogs.some((dialog) => dialog.contains(node) && dialog === dialogs.at(-1));
}

// The title of the element under the pointer, and of those around it, is the page's from now on.
function adoptTitles(target) {
  let tipped = null;
  for (let node = target; node instanceof Element; node = node.parentElement) {
    if (node.hasAttribute("title")) {
      const text = node.getAttribute("title");
      node.removeAttribute("title");
      // A reader of the screen still hears what the title said.
      if (text) {
        node.dataset.tip = text;
        node.setAttribute("aria-description", text);
      } else {
        delete node.dataset.tip;
        node.removeAttribute("aria-description");
      }
    }
    if (!tipped && node.dataset.tip) tipped = node;
  }
  return tipped;
}

// Below the element, or above it where there is no room below, and always inside the window.
export function tipPosition(anchor, tip, view) {
  const left = Math.min(Math.max(MARGIN, anchor.left + anchor.width / 2 - tip.width / 2), view.width - MARGIN - tip.width);
  const below = anchor.bottom + GAP;
  const top = below + tip.height <= view.height - MARGIN ? below : Math.max(MARGIN, anchor.top - GAP - tip.height);
  return { left: Math.max(MARGIN, left), top };
}

export function installTooltips(doc = document) {
  const tip = el("div", { class: "tip hidden", role: "tooltip" });
  doc.body.append(tip);
  let anchor = null;
  let timer = null;
  // After a press no tip shows until the pointer has left the pressed element's place: the
  // screen it opens may draw the same button there anew.
  let pressed = null;

  function hide() {
    clearTimeout(timer);
    timer = null;
    anchor = null;
    tip.classList.add("hidden");
    watch.disconnect();
  }

  const watch = new MutationObserver(() => {
    if (anchor && (!onScreen(anchor) || covered(anchor))) hide();
  });

  function show() {
    if (!anchor || !onScreen(anchor) || covered(anchor)) return hide();
    tip.textContent = anchor.dataset.tip;
    tip.classList.remove("hidden");
    const at = tipPosition(anchor.getBoundingClientRect(), tip.getBoundingClientRect(), { width: innerWidth, height: innerHeight });
    tip.style.left = `${Math.round(at.left)}px`;
    tip.style.top = `${Math.round(at.top)}px`;
  }

  const inside = (box, event) =>
    event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;

  function pointed(event) {
    const over = adoptTitles(event.target);
    if (pressed && !inside(pressed, event)) pressed = null;
    if (over === anchor) return;
    hide();
    if (!over || pressed) return;
    anchor = over;
    timer = setTimeout(show, SHOW_MS);
    watch.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "hidden", "style"] });
  }

  function press(event) {
    const at = anchor ?? (event.target instanceof Element ? event.target.closest("[data-tip], [title]") : null);
    if (at) pressed = at.getBoundingClientRect();
    hide();
  }

  doc.addEventListener("pointermove", pointed, true);
  doc.addEventListener("pointerdown", press, true);
  doc.addEventListener("keydown", press, true);
  doc.addEventListener("wheel", hide, { capture: true, passive: true });
  doc.addEventListener("scroll", hide, true);
  doc.documentElement.addEventListener("pointerleave", hide);
  addEventListener("blur", hide);
}
