// The window's two places for short messages: the status line at the foot of the window and the
// toasts in the corner. Every flow says what happened through these, never by writing to the
// page itself.
//
// One event is told once. A toast whose sentence is already on screen (in another toast, in a
// banner, in the detail pane or an open dialog) is not shown; a toast that the pane or a banner
// comes to say is taken away; and a status line whose sentence a toast or the pane shows steps
// back to its short form (the toast's title, or what comes before its ": "), and one whose
// sentence a banner shows goes back to "Ready", the banner saying it for as long as it holds. A
// toast never lies over a control or what the detail pane gives to read at a glance (the job's
// state and figures): it is placed up the window's right-hand edge where it covers
// none, and where there is no such place its sentence stays on the status line instead. A toast
// belongs to the screen it was raised over: when the person opens a dialog or another screen it
// goes, rather than lie over what they turned to.

import { el } from "../dom.js";
import { oneLine } from "../format.js";
import { toastSign } from "../signs.js";

const STATUS_MS = 5000;
const TOAST_SHOW_MS = 10;
const TOAST_MS = 5000;
const TOAST_FADE_MS = 300;
// How far above the window's foot the toasts start, and the steps they move up by.
const TOAST_BOTTOM = 36;
const TOAST_STEP = 8;
const TOAST_TOP_MARGIN = 8;

const CONTROLS = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";
// Where else a sentence may already be on screen.
const BANNERS = ["#standing-problems-host", "#recovery-banner-host", "#update-banner"];
// What the detail pane gives the person to read at a glance: the job's state and its figures,
// and in the point-in-time browser what a one-file restore said.
const READING = '#detail-panel .dp-plate, #detail-panel .dp-kpis, #detail-panel .snap [data-role="restore"]';

// A sentence compared by its letters and digits alone: the core's paragraphs, a status line's
// joined sentences and a history row's closed-up lines are the same sentence.
export function sentenceKey(text) {
  return String(text ?? "")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "");
}

// A short sentence ("Saved", "Deleted") is no duplicate of a longer text it happens to be part of.
const MIN_KEY = 16;

export function alreadySaid(haystacks, text) {
  const key = sentenceKey(text);
  if (key.length < MIN_KEY) return false;
  return haystacks.some((hay) => sentenceKey(hay).includes(key));
}

const visible = (node) => node && node.isConnected && node.getClientRects().length > 0;

function overlaps(a, b) {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0;
}

function openDialog() {
  return [...document.querySelectorAll(".modal-overlay:not(.hidden)")].filter(visible).at(-1) ?? null;
}

// What the person is looking at: the open dialog, and the screen in the detail pane with its job.
function currentView() {
  const host = document.querySelector("#detail-panel > .detail-content");
  const screen = host?.firstElementChild;
  let pane = "empty";
  if (host?.dataset.job !== undefined) pane = `detail ${host.dataset.job}`;
  else if (screen) pane = `${screen.classList[0] ?? ""} ${screen.dataset.job ?? ""}`;
  return { dialog: openDialog()?.id ?? null, pane };
}

// Closing a dialog goes back to the screen under it, which is still the toast's own.
const leftView = (own, now) => own.pane !== now.pane || (now.dialog !== null && now.dialog !== own.dialog);

// What a toast must leave uncovered: the controls a person could press now, those of the open
// dialog or else every one on screen, and with no dialog the detail's state and figures; with
// `panel`, the open dialog's whole panel too, which is what the person is reading.
function obstacles(container, panel) {
  const dialog = openDialog();
  const root = dialog ?? document.body;
  const controls = [...root.querySelectorAll(CONTROLS)].filter((node) => !container.contains(node) && visible(node) && !node.closest(".hidden"));
  const read = dialog ? [] : [...document.querySelectorAll(READING)].filter(visible);
  const whole = panel ? dialog?.querySelector(".modal") : null;
  return [...controls, ...read, ...(whole ? [whole] : [])].map((node) => node.getBoundingClientRect());
}

export function createMessages(statusLine) {
  // The status line's short form, for when the place the person looks at shows the sentence.
  let statusShort = null;
  let container = null;

  // Each coloured write is counted, so that a line's timer puts "Ready" back only while its own
  // colour is on the line: a plain line written meanwhile wears that colour until then, and the
  // timer takes both away.
  let coloured = 0;
  let timed = false;

  function writeStatus(text, type) {
    statusLine.textContent = oneLine(text);
    if (type !== undefined) statusLine.className = type ? `status-${type}` : "";
    const at = statusLine.textContent.indexOf(": ");
    statusShort = at > 0 ? statusLine.textContent.slice(0, at) : null;
  }

  function writeReady() {
    writeStatus("Ready", null);
  }

  // The status line is one line: a sentence of the core in paragraphs is joined as sentences.
  // A plain line after a held one does not keep its colour: no timer would ever take it away,
  // and a success would stay red.
  function setStatus(text) {
    writeStatus(text, timed ? undefined : null);
    settle();
  }

  // The line goes back to "Ready" after a while, unless a newer coloured line was written.
  function showStatus(text, type = "info") {
    writeStatus(text, type);
    const mine = ++coloured;
    timed = true;
    settle();
    setTimeout(() => {
      if (coloured !== mine) return;
      timed = false;
      writeReady();
    }, STATUS_MS);
  }

  // A message that may name a path stays on the status line until the next one, never in a toast.
  function holdStatus(text, type) {
    coloured += 1;
    timed = false;
    writeStatus(text, type);
  }

  // What the banners say; a banner line shows its reason's first sentence and stands for the
  // whole of it.
  function bannersText() {
    const texts = BANNERS.map((selector) => document.querySelector(selector))
      .filter(visible)
      .map((node) => node.textContent);
    for (const line of document.querySelectorAll("#standing-problems-host .standing-problem[data-reason]")) {
      if (visible(line)) texts.push(line.dataset.reason);
    }
    return texts;
  }

  function surfacesText() {
    const texts = [document.querySelector("#detail-panel")].filter(visible).map((node) => node.textContent);
    texts.push(...bannersText());
    const dialog = openDialog();
    if (dialog) texts.push(dialog.textContent);
    return texts;
  }

  const toastTexts = () => (container ? [...container.children].map((toast) => toast.textContent) : []);

  // The status line's short form when what it says is said elsewhere: `short`, else its own.
  function stepBack(short) {
    const text = short ?? statusShort;
    if (text === null) writeReady();
    else statusLine.textContent = text;
    statusShort = null;
  }

  const statusSentence = () => {
    const text = statusLine.textContent;
    return statusShort === null ? text : text.slice(statusShort.length + 2);
  };

  // Whether the line's words stand in one of `texts`: the whole line, or the sentence after its
  // short form (which alone may be too short to tell apart).
  const statusSaidIn = (texts) => alreadySaid(texts, statusLine.textContent) || alreadySaid(texts, statusSentence());

  // Called after the detail pane or a banner was drawn, and by every status line written: what a
  // banner or the pane shows is taken from the toasts and the status line, and what a toast
  // shows from the status line.
  function settle() {
    const surfaces = surfacesText();
    for (const toast of container ? [...container.children] : []) {
      if (alreadySaid(surfaces, toast.dataset.message)) toast.remove();
    }
    if (statusLine.textContent === "Ready") return;
    // A banner says it for as long as it holds, across every screen: the line's heading would be
    // the same message again. Where the pane, a dialog or a toast says it, the line keeps what it
    // is about.
    if (statusSaidIn(bannersText())) {
      statusShort = null;
      writeReady();
    } else if (statusSaidIn([...toastTexts(), ...surfaces])) stepBack();
  }

  function toastContainer() {
    container = document.getElementById("toast-container");
    if (!container) {
      container = el("div", { id: "toast-container", class: "toast-container" });
      document.body.append(container);
    }
    return container;
  }

  // Up the right-hand edge from the foot, the first place where the toasts cover no control, and
  // if it can be, none of an open dialog; false when there is none.
  function placeToasts() {
    if (!container || container.childElementCount === 0) return true;
    return [true, false].some((panel) => {
      const covered = obstacles(container, panel);
      for (let bottom = TOAST_BOTTOM; ; bottom += TOAST_STEP) {
        container.style.bottom = `${bottom}px`;
        const box = container.getBoundingClientRect();
        if (box.top < TOAST_TOP_MARGIN) return false;
        if (!covered.some((rect) => overlaps(rect, box))) return true;
      }
    });
  }

  // Where there is no free place, the oldest toasts give their sentences to the status line, for
  // as long as a status line is shown, until the rest fit: the line ends on the newest sentence.
  // A warning or an error stays there until the next line, rather than go back to "Ready" while
  // nobody looked.
  function keepPlaced() {
    while (!placeToasts()) {
      const oldest = container.firstElementChild;
      if (!oldest) return;
      oldest.remove();
      const type = oldest.dataset.type;
      if (type === "warning" || type === "error") {
        holdStatus(oldest.dataset.said, type);
        settle();
      } else showStatus(oldest.dataset.said, type);
    }
  }

  // The view each toast was first drawn in; a toast is told its view at its first frame, so one
  // raised as its screen opens belongs to that screen.
  const views = new WeakMap();

  function dropLeftBehind() {
    const now = currentView();
    for (const toast of [...container.children]) {
      const own = views.get(toast);
      if (!own) views.set(toast, now);
      else if (leftView(own, now)) toast.remove();
    }
  }

  // While toasts are up, any change of the page (a dialog opening, a pane drawn, the window
  // resized) places them again before the next frame is painted.
  let watching = null;
  let queued = false;

  function placeSoon() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      if (container) dropLeftBehind();
      if (!container || container.childElementCount === 0) {
        watching?.disconnect();
        watching = null;
        removeEventListener("resize", placeSoon);
        return;
      }
      keepPlaced();
    });
  }

  function followLayout() {
    if (watching) return;
    watching = new MutationObserver((changes) => {
      if (changes.some((change) => !container.contains(change.target))) placeSoon();
    });
    watching.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "style", "hidden"] });
    addEventListener("resize", placeSoon);
  }

  // `sign`: the core's sign for a notification, drawn as a shape of our own.
  function showToast(title, message, type = "info", sign = null) {
    toastContainer();
    if (alreadySaid([...toastTexts(), ...surfacesText()], message || title)) return;
    const text = oneLine(message);
    const heading = oneLine(title);
    // On the status line a message that opens with its title's words ("Backup complete",
    // "Backup completed: 1 copied") is said without the title.
    const repeats = sentenceKey(text).startsWith(sentenceKey(heading));
    const said = !text ? heading : repeats ? text : `${heading}: ${text}`;
    const dataset = { said, message: text || heading, type };
    const toast = el("div", { class: `toast toast-${type}`, dataset }, [
      el("div", { class: "toast-title" }, [toastSign(sign), heading]),
      el("div", { class: "toast-message", text }),
    ]);
    container.append(toast);
    keepPlaced();
    if (!toast.isConnected) return;
    if (statusSaidIn([toast.textContent])) stepBack(heading || null);
    followLayout();
    placeSoon();
    setTimeout(() => toast.classList.add("toast-show"), TOAST_SHOW_MS);
    const leave = () =>
      setTimeout(() => {
        // It fades where it stands: sliding out, it would pass over the window's edge.
        toast.classList.add("toast-leaving");
        toast.classList.remove("toast-show");
        setTimeout(() => toast.remove(), TOAST_FADE_MS);
      }, TOAST_MS);
    // A warning or an error raised while the window is out of sight (minimised, hidden in the
    // tray) waits for the person to look: its time starts when the window is seen again.
    if (document.hidden && (type === "warning" || type === "error")) {
      const seen = () => {
        if (document.hidden) return;
        document.removeEventListener("visibilitychange", seen);
        leave();
      };
      document.addEventListener("visibilitychange", seen);
    } else leave();
  }

  return { setStatus, showStatus, holdStatus, showToast, settle };
}
