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
    // Whether a person sees where the focus is: the ring drawn, not only the element focused.
    ring: node.matches(":focus-visible") && getComputedStyle(node).outlineStyle !== "none",
    // Its middle in the page, for a test that goes on with the mouse.
    at: [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)],
  };
}

document.addEventListener("focusin", (event) => report("focus", ++seq, where(event.target)));

const openDialogs = () => [...document.querySelectorAll(".modal-overlay:not(.hidden)")].map((n) => n.id);
let shownDialogs = "[]";
let statusText = null;
let wizardError = null;
let editingText = "null";
let toastTitles = "[]";
let dialogText = null;
let paneWork = null;
let bannerText = null;
new MutationObserver(() => {
  const now = JSON.stringify(openDialogs());
  if (now !== shownDialogs) {
    shownDialogs = now;
    report("dialogs", ++seq, openDialogs());
    report("scrolled", ++seq, document.scrollingElement.scrollTop);
  }
  const top = [...document.querySelectorAll(".modal-overlay:not(.hidden) .modal")].at(-1);
  const words = top ? top.textContent.replace(/\s+/g, " ").trim() : null;
  if (words !== dialogText) {
    dialogText = words;
    report("dialog text", ++seq, words);
  }
  const work = document.querySelector("#detail-panel .dp-progress-l")?.textContent ?? null;
  if (work !== paneWork) {
    paneWork = work;
    report("pane work", ++seq, work);
  }
  const banner = document.getElementById("standing-problems-host")?.textContent.trim() || null;
  if (banner !== bannerText) {
    bannerText = banner;
    report("banner", ++seq, banner);
  }
  const line = document.getElementById("status")?.textContent ?? null;
  if (line !== statusText) {
    statusText = line;
    report("status", ++seq, line);
  }
  const refusal = document.querySelector('[data-role="add-error"]:not([hidden])')?.textContent ?? null;
  if (refusal !== wizardError) {
    wizardError = refusal;
    report("wizard error", ++seq, refusal);
  }
  const toasts = JSON.stringify([...document.querySelectorAll(".toast .toast-title")].map((n) => n.textContent.trim()));
  if (toasts !== toastTitles) {
    toastTitles = toasts;
    report("toasts", ++seq, JSON.parse(toasts));
  }
  const panel = document.querySelector(".set-panel[data-job]");
  const editing = panel ? { job: panel.dataset.job, name: panel.querySelector('input[data-field="name"]')?.value ?? null } : null;
  if (JSON.stringify(editing) !== editingText) {
    editingText = JSON.stringify(editing);
    report("editing", ++seq, editing);
  }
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
