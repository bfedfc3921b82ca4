// The one way the window's dialogs are shown and hidden, and what the keyboard does in them.
// While a dialog is open the focus stays inside it (Tab and Shift+Tab go round its controls),
// Escape presses its visible cancel button and Enter in a field presses its visible default
// button. A dialog marks those buttons itself (`data-escape`, `data-default`), and a
// step that must not be left or taken by a key simply has no such button: the last step of the
// encryption set-up. The ransomware question takes Escape as its safe answer, Abort.

const open = [];

const FOCUSABLE =
  'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function isShown(node) {
  return node.isConnected && node.getClientRects().length > 0;
}

function usable(node) {
  return isShown(node) && !node.disabled && !node.closest("[hidden], .hidden");
}

function panelOf(overlay) {
  return overlay.querySelector(".modal") ?? overlay;
}

// A control taken out of the Tab order (a radio card not chosen) is not one Tab reaches.
export function focusables(overlay) {
  return [...panelOf(overlay).querySelectorAll(FOCUSABLE)].filter((node) => usable(node) && node.tabIndex >= 0);
}

// The button a key stands for, only when it can be pressed right now.
function keyButton(root, which) {
  const selector = which === "cancel" ? "button[data-escape]" : "button[data-default]";
  return [...root.querySelectorAll(selector)].find(usable) ?? null;
}

// The first field, else the default button, else the first control: Enter on a dialog just
// opened then does what it offers first, never its Cancel by accident. Focus never scrolls: a
// field focused inside a dialog must not drag the page behind it along.
function focusWithin(overlay, preferred) {
  const controls = focusables(overlay);
  const target = (preferred && usable(preferred) ? preferred : null) ??
    controls.find((node) => node.matches("input, select, textarea")) ??
    keyButton(panelOf(overlay), "default") ??
    controls[0];
  target?.focus({ preventScroll: true });
}

// A dialog opens centred, then keeps its top edge where it opened while its body changes (a
// restore under way, another provider picked): it grows downwards rather than jump up under the
// pointer, and where it reaches the window's foot its body scrolls (the sheet caps its height
// by this top). The place is taken at the first frame, once a body drawn as the dialog opens is
// in; a resized window centres it again.
function holdPlace(overlay) {
  const panel = panelOf(overlay);
  const centre = () => {
    overlay.classList.remove("holds-place");
    const top = Math.max(0, (innerHeight - panel.offsetHeight) / 2);
    overlay.style.setProperty("--dialog-top", `${Math.round(top)}px`);
    overlay.classList.add("holds-place");
  };
  overlay.classList.remove("holds-place");
  const first = requestAnimationFrame(centre);
  addEventListener("resize", centre);
  return () => {
    cancelAnimationFrame(first);
    removeEventListener("resize", centre);
    overlay.classList.remove("holds-place");
  };
}

function topDialog() {
  while (open.length && open.at(-1).overlay.classList.contains("hidden")) forget(open.pop());
  return open.at(-1) ?? null;
}

function forget(entry) {
  entry.watcher.disconnect();
  entry.release?.();
}

function isDialogOpen(overlay) {
  return open.some((entry) => entry.overlay === overlay);
}

// `focus` is the element that takes the focus on opening, in place of the rule above.
// `returnTo`, asked on closing, names where the focus goes back to when that is not the control
// focused at opening: a dialog a flow opens after the screen behind was redrawn opens with the
// focus on nothing, and the control it belongs to is the redrawn one.
export function showDialog(overlay, { focus = null, returnTo = null } = {}) {
  if (!isDialogOpen(overlay)) {
    // A dialog whose body is drawn, or redrawn step by step, after it opens loses the focus
    // with the removed controls; the new ones take it, so Tab never falls through to the page.
    const watcher = new MutationObserver(() => keepFocusIn(overlay));
    watcher.observe(panelOf(overlay), { childList: true, subtree: true });
    const opener = document.activeElement;
    open.push({ overlay, returnTo: returnTo ?? (() => opener), watcher, release: null });
  }
  overlay.classList.remove("hidden");
  const entry = open.find((item) => item.overlay === overlay);
  entry.release ??= holdPlace(overlay);
  focusWithin(overlay, focus);
}

function keepFocusIn(overlay) {
  if (topDialog()?.overlay !== overlay) return;
  if (!panelOf(overlay).contains(document.activeElement)) focusWithin(overlay, null);
}

// The screen behind may have been drawn again while the dialog was open (a run's end, a figure
// that landed): the control that opened it is then its new drawing, found by what it does.
function redrawnAs(control) {
  const action = control?.dataset?.action;
  if (!action) return null;
  const same = [...document.querySelectorAll(`[data-action="${CSS.escape(action)}"]`)];
  return same.find((node) => usable(node) && !node.closest(".modal-overlay")) ?? null;
}

export function hideDialog(overlay) {
  overlay.classList.add("hidden");
  const at = open.findIndex((entry) => entry.overlay === overlay);
  if (at < 0) return;
  const [entry] = open.splice(at, 1);
  const returnTo = entry.returnTo();
  forget(entry);
  const below = topDialog();
  const back = returnTo?.isConnected ? returnTo : redrawnAs(returnTo);
  if (below) focusWithin(below.overlay, back && below.overlay.contains(back) && usable(back) ? back : null);
  else if (back) back.focus({ preventScroll: true });
  // With nowhere to go back to, the focus would stay on a control of the hidden dialog, and Tab
  // would go on from there, out of sight: it starts from the page instead.
  if (overlay.contains(document.activeElement)) document.activeElement.blur();
}

function cycleFocus(overlay, event) {
  const controls = focusables(overlay);
  if (controls.length === 0) {
    event.preventDefault();
    return;
  }
  const at = controls.indexOf(document.activeElement);
  const next = event.shiftKey
    ? (at <= 0 ? controls.at(-1) : controls[at - 1])
    : (at < 0 || at === controls.length - 1 ? controls[0] : controls[at + 1]);
  event.preventDefault();
  // Moved by a script, the focus would show no ring after a dialog opened by the mouse: this
  // move is the Tab key's, and shows where it went.
  next.focus({ preventScroll: true, focusVisible: true });
}

// Enter belongs to a button, a list or a text area where it has a meaning of its own there.
function enterIsTheFields(target) {
  if (!(target instanceof HTMLInputElement)) return false;
  return !["button", "checkbox", "radio", "submit", "reset", "file"].includes(target.type);
}

// The keys of a screen with a cancel and a default button, dialog or not.
export function pressKeyButton(root, event) {
  if (event.defaultPrevented || event.isComposing) return false;
  const which = event.key === "Escape" ? "cancel" : event.key === "Enter" && enterIsTheFields(event.target) ? "default" : null;
  const button = which ? keyButton(root, which) : null;
  if (event.key === "Escape" || button) event.preventDefault();
  button?.click();
  return Boolean(button);
}

function onKeyDown(event) {
  const top = topDialog();
  if (!top) return;
  // Shift+Tab can arrive as a key of its own name ("ISO_Left_Tab" under X); its code is Tab's.
  if (event.key === "Tab" || event.code === "Tab") cycleFocus(top.overlay, event);
  else pressKeyButton(panelOf(top.overlay), event);
}

// A click on the page behind, or a focus moved there by a script, comes back to the dialog.
function onFocusIn(event) {
  const top = topDialog();
  if (top && !panelOf(top.overlay).contains(event.target)) focusWithin(top.overlay, null);
}

export function installDialogKeys(doc = document) {
  doc.addEventListener("keydown", onKeyDown);
  doc.addEventListener("focusin", onFocusIn);
}
