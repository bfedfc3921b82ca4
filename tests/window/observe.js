// Tells the test what a person at the window would see while it drives the window with keys
// alone: where the focus is, which dialogs are open and what the top one says, what the status
// line, the banner of standing problems, the wizard's error line and the detail pane's progress
// line say, and which job's settings are open with what name in its box. With `SETUP.jobs`, the
// first start makes those jobs (backed up, or encrypted and locked, where asked) and reloads.
// Runs after the test's prelude (`report`, `tv`) and the constant `SETUP`.

let seq = 0;

function label(node) {
  const text = (node.textContent ?? "").trim().replace(/\s+/g, " ");
  return node.getAttribute("aria-label") || text || node.getAttribute("placeholder") || node.dataset.field || "";
}

function where(node) {
  const box = node.getBoundingClientRect();
  return {
    tag: node.tagName.toLowerCase(),
    id: node.id || null,
    label: label(node).slice(0, 60),
    field: node.dataset?.field ?? null,
    value: node.matches("input[type=text], input:not([type])") ? node.value : null,
    checked: node.getAttribute("aria-checked"),
    dialog: node.closest(".modal-overlay")?.id ?? null,
    screen: node.closest(".set-panel, .add-panel, .snap, .ob")?.className.split(" ")[0] ?? null,
    // The row of a list it stands in (the point-in-time browser's file rows).
    row: node.closest("[data-path]")?.dataset.path ?? null,
    // Whether a person sees where the focus is: the ring drawn, not only the element focused.
    ring: node.matches(":focus-visible") && getComputedStyle(node).outlineStyle !== "none",
    // Its middle in the page, for a test that goes on with the mouse.
    at: [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)],
  };
}

document.addEventListener("focusin", (event) => report("focus", ++seq, where(event.target)));
// What a key selected: the text a person sees painted over.
document.addEventListener("selectionchange", () => tell("selection", String(document.getSelection() ?? "").trim().slice(0, 80) || null));

const overlaps = (a, b) => Math.min(a.right, b.right) > Math.max(a.left, b.left) && Math.min(a.bottom, b.bottom) > Math.max(a.top, b.top);

const openDialogs = () => [...document.querySelectorAll(".modal-overlay:not(.hidden)")].map((n) => n.id);

// What was last told under each name; a name never told stands for null, or for an empty list.
const told = new Map([["dialogs", "[]"], ["toasts", "[]"]]);

// Tells `value` under `name` when it differs from what was told last; true when it was told.
function tell(name, value) {
  const text = JSON.stringify(value);
  if ((told.get(name) ?? "null") === text) return false;
  told.set(name, text);
  report(name, ++seq, value);
  return true;
}

const textOf = (node) => node?.textContent ?? null;

new MutationObserver(() => {
  if (tell("dialogs", openDialogs())) report("scrolled", ++seq, document.scrollingElement.scrollTop);
  const top = [...document.querySelectorAll(".modal-overlay:not(.hidden) .modal")].at(-1);
  tell("dialog text", top ? top.textContent.replace(/\s+/g, " ").trim() : null);
  tell("pane work", textOf(document.querySelector("#detail-panel .dp-progress-l")));
  tell("banner", document.getElementById("standing-problems-host")?.textContent.trim() || null);
  tell("status", textOf(document.getElementById("status")));
  tell("wizard error", textOf(document.querySelector('[data-role="add-error"]:not([hidden])')));
  tell("toasts", [...document.querySelectorAll(".toast .toast-title")].map((n) => n.textContent.trim()));
  // A toast lying over what a one-file restore said in the point-in-time browser.
  const strip = document.querySelector('.snap [data-role="restore"]');
  tell("restore covered", Boolean(strip) && [...document.querySelectorAll(".toast")].some((t) => overlaps(t.getBoundingClientRect(), strip.getBoundingClientRect())));
  tell("crumbs", textOf(document.querySelector(".snap-crumbs")));
  tell("active", document.activeElement && document.activeElement !== document.body ? where(document.activeElement) : null);
  const panel = document.querySelector(".set-panel[data-job]");
  tell("editing", panel ? { job: panel.dataset.job, name: panel.querySelector('input[data-field="name"]')?.value ?? null } : null);
}).observe(document.body, { attributes: true, childList: true, characterData: true, subtree: true });

async function setUp() {
  localStorage.setItem("tuckvault.onboarded", "1");
  for (const job of SETUP.jobs) {
    const made = await tv.core.invoke("create_job", { name: job.name, sourcePath: job.source, destinationPath: job.destination });
    if (job.backedUp) await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" });
    if (job.lockedBy) {
      // Encrypted with that passphrase, and locked: a run needs the passphrase first.
      await tv.core.invoke("set_up_repository_key", { jobId: made.id, passphrase: job.lockedBy, keepUnlockedOnThisComputer: false });
      await tv.core.invoke("lock_repository_key", { jobId: made.id });
      const record = await tv.core.invoke("get_job", { jobId: made.id });
      await tv.core.invoke("update_job", { job: { ...record, encryption_enabled: true } });
      // A run the core starts on its own is refused: the banner of standing problems says so.
      await tv.core.invoke("start_backup", { jobId: made.id, backupType: "scheduled" }).catch(() => {});
    }
  }
  location.reload();
}

if (SETUP.jobs.length && !localStorage.getItem("observe.set-up")) {
  localStorage.setItem("observe.set-up", "1");
  setUp().catch((err) => report("set-up failed", String(err)));
} else report("observing", ++seq);
