// Walks the real window through every screen and dialog, at each size the test sets, and for
// each one reports what is cut, overlapping or off screen, then waits for the test's key (F9)
// before going on, so the test can take the picture of exactly that screen. Runs after the
// test's prelude, which defines `report`, `tv` and `WALK` (the folders and sizes), and after the
// page helpers (`sleep`, `$`, `$$`, `until`).

const shown = (node) => node && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";

function click(selector, what = selector) {
  const node = typeof selector === "string" ? $(selector) : selector;
  if (!shown(node)) throw new Error(`nothing to press: ${what}`);
  node.click();
}

function byText(selector, text) {
  return $$(selector).find((node) => shown(node) && node.textContent.trim() === text) ?? null;
}

function type(node, text) {
  node.value = text;
  node.dispatchEvent(new Event("input", { bubbles: true }));
}

// ---- what the picture must not show ----

const DATA_CELLS = ".sb-name, .status-bar, #status, .progress-current, .dp-progress-f, .snap-name";

function describe(node) {
  const id = node.id ? `#${node.id}` : "";
  const cls = typeof node.className === "string" && node.className ? `.${node.className.trim().split(/\s+/).join(".")}` : "";
  const text = (node.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
  return `${node.tagName.toLowerCase()}${id}${cls} "${text}"`;
}

const clips = (style) => style.overflowX !== "visible" || style.overflowY !== "visible";
const scrolls = (value) => value === "auto" || value === "scroll";

// Where an element is cut: by the window, or by a box that hides what sticks out of it (a box
// that scrolls is not a cut, its overflow can be reached).
function cutBy(node, rect) {
  const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  let box = view;
  let by = "the window";
  const fixed = getComputedStyle(node).position === "fixed";
  for (let up = node.parentElement; up && !fixed && up !== document.body; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.position === "fixed") break;
    if (!clips(style)) continue;
    const r = up.getBoundingClientRect();
    const horizontal = rect.left < r.left - 1 || rect.right > r.right + 1;
    const vertical = rect.top < r.top - 1 || rect.bottom > r.bottom + 1;
    if ((horizontal && !scrolls(style.overflowX)) || (vertical && !scrolls(style.overflowY))) {
      return describe(up);
    }
    if (horizontal || vertical) return null;
  }
  const outside = rect.left < box.left - 1 || rect.top < box.top - 1 || rect.right > box.right + 1 || rect.bottom > box.bottom + 1;
  return outside ? by : null;
}

// The part of an element on screen: what every box that scrolls it leaves in view. A control
// half scrolled out of a dialog's body shows its top half only, and only that half can lie over
// the buttons under the body. Null when none of it is in view.
function inView(node) {
  const rect = node.getBoundingClientRect();
  let { left, top, right, bottom } = rect;
  for (let up = node.parentElement; up && up !== document.body; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (!scrolls(style.overflowY) && !scrolls(style.overflowX)) continue;
    const box = up.getBoundingClientRect();
    left = Math.max(left, box.left);
    top = Math.max(top, box.top);
    right = Math.min(right, box.right);
    bottom = Math.min(bottom, box.bottom);
  }
  return right > left && bottom > top ? { left, top, right, bottom } : null;
}

const ownText = (node) => [...node.childNodes].some((child) => child.nodeType === 3 && child.textContent.trim());

// Text broken inside its words: more lines than words, with only a few letters on each.
function brokenWords(node) {
  const text = node.textContent.trim();
  if (text.length < 6) return false;
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  const words = text.split(/\s+/).length;
  return lines > words + 1 && text.length / lines < 5;
}

function problems() {
  const found = [];
  const scrolled = [document.documentElement, document.body, ...$$("body *")].filter((node) => {
    const style = getComputedStyle(node);
    const hides = !scrolls(style.overflowY) && !scrolls(style.overflowX);
    return hides && (node.scrollTop !== 0 || node.scrollLeft !== 0);
  });
  for (const node of scrolled) found.push(`scrolled out of place by ${node.scrollTop}px: ${describe(node)}`);
  if (scrollY !== 0) found.push(`page scrolled by ${scrollY}px`);
  // A page taller or wider than the window can be shifted by any focus or scroll into view,
  // and nothing on screen scrolls it back.
  const root = document.scrollingElement;
  const spare = Math.max(root.scrollHeight - innerHeight, root.scrollWidth - innerWidth);
  if (spare > 0) found.push(`the page overhangs the window by ${spare}px`);
  // Under an open dialog the page is covered, and so is a dialog under another one.
  const dialogs = $$(".modal-overlay:not(.hidden)").sort((a, b) => Number(getComputedStyle(a).zIndex) - Number(getComputedStyle(b).zIndex));
  const covered = (node) => dialogs.length > 0 && node.closest(".modal-overlay") !== dialogs.at(-1);
  const visible = $$("body *").filter((node) => {
    if (!shown(node) || node.closest("svg")) return false;
    const style = getComputedStyle(node);
    return Number(style.opacity) > 0 && !covered(node);
  });
  for (const node of visible) {
    const rect = node.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) continue;
    const by = cutBy(node, rect);
    if (by) found.push(`cut by ${by}: ${describe(node)}`);
    if (node.matches(DATA_CELLS) && node.textContent.trim().length > 3 && rect.width < 24) {
      found.push(`squeezed to nothing: ${describe(node)}`);
    }
    // A chosen folder's path gives way in its middle on purpose, and its title shows it whole.
    if (node.closest(".set-path[title]")) continue;
    if (!ownText(node) || node.matches(DATA_CELLS) || node.closest(DATA_CELLS)) continue;
    const style = getComputedStyle(node);
    if (style.display.startsWith("inline") && style.display !== "inline-flex" && style.display !== "inline-block") continue;
    const tooWide = node.scrollWidth > node.clientWidth + 1 && !scrolls(style.overflowX);
    const tooTall = node.scrollHeight > node.clientHeight + 2 && !scrolls(style.overflowY);
    if (node.clientWidth > 0 && (tooWide || tooTall)) found.push(`text overflows its box: ${describe(node)}`);
    if (brokenWords(node)) found.push(`words broken a few letters a line: ${describe(node)}`);
  }
  // A control scrolled out of its box is not on screen, and lies over nothing.
  const controls = visible.filter((node) => node.matches("button, input, select, textarea") && inView(node));
  // The desktop theme draws a list or a check box in its own light colours unless the sheet
  // takes the drawing over.
  for (const node of controls.filter((n) => n.matches('select, input[type="checkbox"]'))) {
    const style = getComputedStyle(node);
    if ((style.appearance ?? style.webkitAppearance) !== "none") found.push(`drawn by the desktop theme: ${describe(node)}`);
  }
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const [a, b] = [inView(controls[i]), inView(controls[j])];
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 2 && h > 2 && !controls[i].contains(controls[j]) && !controls[j].contains(controls[i])) {
        found.push(`controls overlap: ${describe(controls[i])} and ${describe(controls[j])}`);
      }
    }
  }
  found.push(...messageProblems(controls));
  return [...new Set(found)];
}

// Letters and digits only: a sentence joined onto one line and the same sentence in paragraphs
// are one sentence.
const sentenceKey = (text) => String(text ?? "").toLowerCase().replace(/[^\p{L}\p{N}]+/gu, "");

// A banner line gives its reason on every screen, the job's own included, as sentences that end
// with a full stop, in at most two lines: the banner stands above every screen.
function bannerProblems() {
  const found = [];
  for (const line of $$("#standing-problems-host .standing-problem").filter(shown)) {
    const title = line.querySelector(".standing-problem-title")?.textContent.trim() ?? "";
    const reason = line.querySelector(".standing-problem-reason");
    if (!shown(reason) || reason.textContent.trim() === "") found.push(`a banner line with no reason: "${title}"`);
    else if (!/[.!?]$/.test(title)) found.push(`a banner's title runs on into its reason: "${title}"`);
    const text = line.querySelector(".standing-problem-text");
    const height = parseFloat(getComputedStyle(text).lineHeight) || 18;
    const lines = Math.round(text.getBoundingClientRect().height / height);
    if (lines > 2) found.push(`a banner line takes ${lines} lines: "${title}"`);
  }
  return found;
}

function overlapping(a, b) {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0;
}

// A toast lies over no control, and no sentence of a toast or of the status line is on screen
// twice: once in the place the person is looking at is enough.
function messageProblems(controls) {
  const found = [];
  const toasts = $$(".toast").filter(shown);
  for (const toast of toasts) {
    const box = toast.getBoundingClientRect();
    for (const control of controls) {
      if (overlapping(control.getBoundingClientRect(), box)) found.push(`a toast covers a control: ${describe(toast)} over ${describe(control)}`);
    }
  }
  const places = [
    ["the status line", $("#status")],
    ...toasts.map((toast) => ["a toast", toast.querySelector(".toast-message")]),
    ["the detail pane", $("#detail-panel")],
    ["a banner", $("#standing-problems-host")],
    ["a dialog", $$(".modal-overlay:not(.hidden)").filter(shown).at(-1)],
  ].filter(([, node]) => node && shown(node));
  const said = (node) => {
    const text = node.textContent.trim();
    // The status line's "Backup failed: " and the like name what the sentence is about; a line
    // of those words alone ("Verification passed") points to where the sentence stands.
    if (node.id !== "status") return text;
    if (text.includes(": ")) return text.slice(text.indexOf(": ") + 2);
    return /[.!?]$/.test(text) ? text : "";
  };
  // A toast is not put over the dialog the person opened, and a run's start is no toast: the
  // run tells it on the status line, and is over long before a toast would be.
  const dialog = $$(".modal-overlay:not(.hidden) .modal").filter(shown).at(-1);
  for (const toast of toasts) {
    if (dialog && overlapping(toast.getBoundingClientRect(), dialog.getBoundingClientRect())) {
      found.push(`a toast covers the open dialog: ${describe(toast)}`);
    }
    if (/Starting backup/.test(toast.textContent)) found.push(`a run's start in a toast: ${describe(toast)}`);
    for (const read of $$('#detail-panel .dp-plate, #detail-panel .dp-kpis, #detail-panel .snap [data-role="restore"]').filter(shown)) {
      if (overlapping(toast.getBoundingClientRect(), read.getBoundingClientRect())) found.push(`a toast covers the detail's figures: ${describe(toast)}`);
    }
  }
  if (/Starting backup/.test($("#status").textContent)) found.push(`the status line still says a run is starting: "${$("#status").textContent}"`);
  found.push(...bannerProblems());
  // A paragraph is said again where its first sentence is: a banner that gives that sentence
  // already points to the rest.
  const firstSentence = (text) => /^(.+?[.!?])\s+(?=\p{Lu})/u.exec(text)?.[1] ?? text;
  for (const [what, node] of places.slice(0, 1 + toasts.length)) {
    const key = sentenceKey(firstSentence(said(node)));
    if (key.length < 16) continue;
    const again = places.filter(([, other]) => other !== node && sentenceKey(other.textContent).includes(key));
    for (const [where] of again) found.push(`said twice, in ${what} and in ${where}: "${said(node).slice(0, 60)}"`);
  }
  return found;
}

// ---- the picture ----

let shotNumber = 0;
let keyPresses = 0;
window.addEventListener(
  "keydown",
  (event) => {
    if (event.key !== "F9") return;
    event.preventDefault();
    event.stopPropagation();
    keyPresses += 1;
  },
  true,
);

async function nextKey() {
  const before = keyPresses;
  await until(() => keyPresses > before, "the test's key", 30000);
}

// Waits for what is moving (a toast sliding in, a switch's knob) to come to rest; the endless
// ones (a progress bar's shimmer) never do.
async function settled() {
  await sleep(50);
  const moving = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity);
  await Promise.race([Promise.all(moving.map((a) => a.finished.catch(() => {}))), sleep(1000)]);
}

async function shot(name) {
  await settled();
  shotNumber += 1;
  report("shot", shotNumber, name, innerWidth, innerHeight, problems());
  await nextKey();
}

// ---- the screens ----

async function selectJob(name) {
  click(await until(() => byText(".sb-row .sb-name", name)?.closest(".sb-row"), `the job ${name}`));
  await until(() => $(".dp-plate"), "the job detail");
}

async function openSettings(jobName, section) {
  await selectJob(jobName);
  click('.dp-b[data-action="edit"]');
  await until(() => $(".set-panel"), "job settings");
  if (section) {
    click(`.set-rail-i[data-section="${section}"]`);
    await until(() => $(".set-rail-i.on")?.dataset.section === section, section);
  }
}

async function leaveScreen() {
  const back = $(".set-panel .set-b-cancel") ?? $(".snap-back") ?? $('.add-panel [data-action="cancel"]');
  if (back) back.click();
  await until(() => !$(".set-panel, .snap, .add-panel"), "the screen to close");
}

const dialogTop = (id) => Math.round($(`#${id} .modal`).getBoundingClientRect().top);

async function dialogShown(id) {
  await until(() => !$(`#${id}`).classList.contains("hidden"), id);
}

async function walkJobScreens() {
  await selectJob(WALK.main);
  await shot("job detail");
  for (const section of ["General", "Sources", "Schedule", "Versions", "Exclusions", "Safety", "Destinations"]) {
    await openSettings(WALK.main, section);
    await shot(`job settings: ${section}`);
  }
  click('[data-action="add-cloud"]');
  await dialogShown("cloud-modal");
  await shot("cloud storage dialog");
  // Another provider asks for other fields: the dialog grows where it stands.
  await settled();
  const opened = dialogTop("cloud-modal");
  const provider = $('#cloud-body select[data-field="provider"]');
  provider.value = "s3";
  provider.dispatchEvent(new Event("change", { bubbles: true }));
  await until(() => $("#cloud-body").textContent.includes("Bucket"), "the bucket fields");
  await settled();
  if (dialogTop("cloud-modal") < opened - 1) throw new Error(`the cloud dialog jumped up from ${opened} to ${dialogTop("cloud-modal")}`);
  await shot("cloud storage dialog, a bucket");
  click("#cloud-cancel-btn");
  await leaveScreen();

  click("#btn-settings");
  await until(() => $(".set-panel"), "app settings");
  // This build has no update address: its settings say where updates come from, and offer no
  // check that can only fail.
  const version = $('[data-row="version"]').textContent;
  if ($('[data-action="check-updates"]') || !/installed from/.test(version)) throw new Error(`the version row offers: ${version}`);
  await shot("app settings");
  await leaveScreen();

  click("#btn-add-job");
  await until(() => $(".add-panel"), "the add-job wizard");
  await shot("add a job: what");
  await leaveScreen();
}

async function walkRestore() {
  await selectJob(WALK.main);
  click('.dp-b[data-action="restore"]');
  await dialogShown("restore-modal");
  const where = $("#restore-location");
  where.value = "custom";
  where.dispatchEvent(new Event("change", { bubbles: true }));
  await shot("restore dialog");
  // Restore with no folder chosen yet: the dialog itself says so.
  click("#btn-restore-start");
  await until(() => /Please select a restore location/.test($("#restore-modal .modal").textContent), "the dialog to ask for the folder");
  await shot("restore dialog, no folder chosen");
  click("#btn-restore-cancel");

  click('.dp-b[data-action="snapshots"]');
  await until(() => $(".snap .snap-row"), "the point-in-time browser");
  await shot("point-in-time browser");
  // The check by restoring says what it put back and compared, and what came of it, in a few
  // words beside the list rather than a paragraph over it.
  click(byText(".snap-head .dp-b", "Check by restoring"), "check by restoring");
  // In a toast where one finds room, else on the status line.
  const words = await until(() => {
    const toast = $$(".toast").find((t) => /came back/.test(t.textContent));
    if (toast) return toast.querySelector(".toast-message").textContent;
    const line = $("#status").textContent;
    return /came back/.test(line) ? line.replace(/^[^:-]+(: | - )/, "") : null;
  }, "the check's answer", 30000);
  if (!/^Put back .+ and compared it with the original on this computer: the same, byte for byte\.$/.test(words)) {
    throw new Error(`the check by restoring said: ${words}`);
  }
  await shot("point-in-time browser, checked by restoring");
  // A search from inside a folder looks through every folder: the bar names none, and offers
  // no restore of the folder it was typed in.
  click(await until(() => $('.snap-row[data-dir][data-path="letters"]'), "the folder letters"));
  await until(() => $('.snap-crumbs button[data-path="letters"]'), "the folder bar inside letters");
  // A search names each file by its whole path, and the file's own name stays in view.
  type($(".snap-search"), "reply");
  const found = await until(() => {
    const rows = $$(".snap-row[data-path]").filter((row) => row.dataset.path.endsWith("reply from the council.odt"));
    return rows.length > 0 && rows;
  }, "the search's results");
  for (const row of found) {
    const name = row.querySelector(".snap-found-base") ?? row.querySelector(".snap-name");
    if (name.scrollWidth > name.clientWidth + 1) throw new Error(`a found file's name is cut: ${row.dataset.path}`);
  }
  const bar = $(".snap-crumbs").textContent;
  if (/letters|Restore this folder/.test(bar)) throw new Error(`a search through every folder is shown under: ${bar}`);
  await shot("point-in-time browser: search");
  type($(".snap-search"), "");
  await until(() => !$(".snap-found"), "the folder listing again");
  click(byText(".snap-head .dp-b", "Restore everything from this point"), "restore a point in time");
  await dialogShown("restore-modal");
  await shot("restore dialog for a point in time");
  click("#btn-restore-cancel");
  await leaveScreen();

  await selectJob(WALK.locked);
  click('.dp-b[data-action="restore"]');
  await dialogShown("restore-modal");
  await sleep(300); // the key state is read as the dialog opens
  click("#btn-restore-start");
  await dialogShown("unlock-modal");
  await shot("unlock over the restore dialog");
  click('#unlock-body [data-action="cancel"]');
  click("#btn-restore-cancel");

  await selectJob(WALK.main);
  click('.dp-b-quiet[data-action="delete"]');
  await dialogShown("delete-confirm-overlay");
  await shot("delete dialog");
  // Ticked, the switch changes what the sentence over the folder says Delete will do.
  const kept = $('#delete-confirm-body [data-role="delete-fate"]').textContent;
  click($('#delete-confirm-body input[data-field="delete-files"]').closest("label"));
  const fate = $('#delete-confirm-body [data-role="delete-fate"]').textContent;
  if (fate === kept || /kept|stay/.test(fate)) throw new Error(`with the copies to go, the dialog says: ${fate}`);
  await shot("delete dialog, the copies to go too");
  click("#delete-confirm-no");
}

// Another job chosen after scrolling down this one's history starts at its own top, its name in
// view.
async function walkSwitchAfterScrolling() {
  await selectJob(WALK.main);
  const pane = $("#detail-panel");
  pane.scrollTop = pane.scrollHeight;
  if (pane.scrollTop === 0) throw new Error("the job detail was too short to scroll");
  click(await until(() => byText(".sb-row .sb-name", WALK.locked)?.closest(".sb-row"), WALK.locked));
  const plate = await until(() => byText(".dp-title", WALK.locked), "the other job's detail");
  if (plate.getBoundingClientRect().top < pane.getBoundingClientRect().top) {
    throw new Error(`the other job's name starts hidden, the pane scrolled by ${pane.scrollTop}px`);
  }
  await shot("another job, after scrolling the first");
}

// "Check integrity" ends with its result in view, in the checks of the detail pane.
async function walkCheck() {
  await selectJob(WALK.main);
  const before = $$(".dp-check").length;
  click('.dp-b[data-action="verify"]');
  const check = await until(() => $$(".dp-check").length > before && $(".dp-check"), "the check's result in the pane", 30000);
  await settled();
  const box = check.getBoundingClientRect();
  const pane = $("#detail-panel").getBoundingClientRect();
  if (box.top < pane.top || box.bottom > pane.bottom) throw new Error(`the check's result is out of view: ${Math.round(box.top)}..${Math.round(box.bottom)} in ${Math.round(pane.top)}..${Math.round(pane.bottom)}`);
  const stale = $$(".toast").find((toast) => shown(toast) && overlapping(toast.getBoundingClientRect(), box));
  if (stale) throw new Error(`a toast lies over the check's result: ${describe(stale)}`);
  await shot("a finished check");
  $("#detail-panel").scrollTop = 0;
}

// A run started here and finished: said on the status line and in the history, with no toast
// of its start or of its end, the core's notices of both included.
async function walkFinishedRun() {
  await selectJob(WALK.main);
  const layers = $$(".dp-layer").length;
  click('.dp-b-run[data-action="run"]');
  // Its history row is what the run leaves: a quick run whose end came before the reply to its
  // start may never have shown its Cancel.
  await until(() => $$(".dp-layer").length > layers && $(".dp-b-run"), "the run in the history", 30000);
  await sleep(600); // the notice the core sends after the run's end
  await shot("a finished run");
}

// "Back up now" on the locked backup asks for its passphrase there; a Backup All that reaches it
// is refused: its sentence once, and no toast over a button. Then the detail of a job whose last
// run failed still says what the backup holds.
async function walkRefusedRun() {
  await selectJob(WALK.locked);
  click('.dp-b-run[data-action="run"]');
  await dialogShown("unlock-modal");
  await shot("unlock before a backup");
  click('#unlock-body [data-action="cancel"]');
  await until(() => $("#unlock-modal").classList.contains("hidden"), "the unlock prompt to close");
  const layers = $$(".dp-layer").length;
  click("#btn-backup-all");
  await until(() => $$(".dp-layer").length > layers && !$("#btn-backup-all").disabled, "the refused run in the history", 30000);
  await sleep(600); // the notice the core sends after the run's end
  await shot("a refused run");
  if (!$(".dp-layer.top")?.classList.contains("bad")) throw new Error("the locked backup's run was not refused");
  const held = $('[data-kpi="held"]')?.textContent.trim();
  if (!held || held === "\u2014") throw new Error(`after a failed run the detail says Backed up "${held}"`);
  // A refusal is no backup: the plate and the figures speak of the last run that wrote, and the
  // banner alone says the refusal.
  const plate = $(".dp-status").textContent;
  if (/failed/i.test(plate)) throw new Error(`the refused job's plate says: ${plate}`);
  const history = await tv.core.invoke("get_backup_history", { jobId: $("#detail-panel .detail-content").dataset.job, limit: 50 });
  const wrote = history.find((record) => record.status !== "failed");
  if ($('[data-kpi="last"]').dataset.ago !== wrote?.startedAt) throw new Error(`the last backup shown is not the last run that wrote: ${$('[data-kpi="last"]').dataset.ago}`);
  if (/Backup All failed/.test($("#status").textContent)) throw new Error(`the status line says: ${$("#status").textContent}`);
}

// Backup All pressed with another job open: the locked backup's refusal is said once, and no
// toast lies over what the open job's detail shows.
async function walkBackupAllElsewhere() {
  await selectJob(WALK.main);
  click("#btn-backup-all");
  await until(() => $("#btn-backup-all").disabled, "Backup All to start");
  await until(() => !$("#btn-backup-all").disabled, "Backup All to end", 30000);
  await sleep(600); // the notices the core sends after each run
  // The locked backup ends the Backup All: what is said is how many jobs were backed up.
  const said = $("#status").textContent;
  if (!/^\d+ of \d+ jobs backed up$/.test(said)) throw new Error(`after Backup All the status line says: ${said}`);
  await shot("Backup All over another job");
}

// A whole restore back where the files came from ends in its dialog, which says what it did.
async function walkWholeRestore() {
  await selectJob(WALK.main);
  click('.dp-b[data-action="restore"]');
  await dialogShown("restore-modal");
  // What the dialog offers once the restore is under way, as it is drawn; the person presses
  // Restore in a dialog already painted.
  await settled();
  const opened = dialogTop("restore-modal");
  let running = null;
  const watch = new MutationObserver(() => {
    if (running || $("#restore-progress-section").classList.contains("hidden")) return;
    const buttons = $$("#restore-modal button").filter(shown).filter((b) => !b.disabled).map((b) => b.textContent.trim());
    running = { buttons, top: dialogTop("restore-modal") };
  });
  watch.observe($("#restore-modal"), { subtree: true, attributes: true, attributeFilter: ["class"] });
  click("#btn-restore-start");
  const said = await until(() => $("#restore-outcome"), "the restore's result in its dialog", 30000);
  watch.disconnect();
  if (!running) throw new Error("the restore's progress never showed");
  if (running.buttons.filter((text) => text === "Cancel").length !== 1 || running.buttons.includes("Restore")) {
    throw new Error(`a restore under way offers: ${running.buttons.join(", ")}`);
  }
  if (running.top < opened - 1 || dialogTop("restore-modal") < opened - 1) {
    throw new Error(`the restore dialog jumped up from ${opened} to ${running.top}, then ${dialogTop("restore-modal")}`);
  }
  if (!/^Restore completed: \d+ restored, \d+ skipped\. The files are back in the folders they came from\.$/.test(said.textContent)) {
    throw new Error(`the restore's result: ${said.textContent}`);
  }
  if ($("#btn-restore-cancel").textContent !== "Close" || shown($("#btn-restore-start"))) throw new Error("the finished dialog still offers Restore");
  await shot("a whole restore, finished");
  click("#btn-restore-cancel");
  await until(() => $("#restore-modal").classList.contains("hidden"), "the restore dialog to close");
}

async function walkEncryption(jobName) {
  await openSettings(jobName, "Safety");
  click($('input[data-field="encryptionEnabled"]').closest("label"));
  await dialogShown("encryption-modal");
  await shot("encryption: what it covers");
  click('#encryption-body [data-action="continue"]');
  const [next, again] = await until(() => {
    const fields = $$("#encryption-body input[type=password]");
    return fields.length === 2 && fields;
  }, "the passphrase step");
  type(next, "correct horse battery staple");
  type(again, "correct horse battery staple");
  await shot("encryption: passphrase");
  click('#encryption-body [data-action="continue"]');
  const keep = await until(() => $('#encryption-body input[data-field="keepUnlocked"]'), "the machine step");
  keep.click();
  await until(() => !$('#encryption-body input[data-field="keepUnlocked"]').checked, "keep unlocked off");
  await shot("encryption: unattended backups");
  click('#encryption-body [data-action="set-up"]');
  await until(() => $("#encryption-body .enc-words"), "the recovery sheet");
  await shot("encryption: recovery sheet");
  const stored = $$("#encryption-body input[type=checkbox]").at(-1);
  stored.closest("label").click();
  const done = await until(() => byText("#encryption-body button", "Done"), "Done");
  await until(() => !done.disabled, "Done enabled");
  done.click();
  await until(() => $("#encryption-modal").classList.contains("hidden"), "the dialog to close");
  await shot("job settings after encryption set-up");
  // A wrong current passphrase is told in the words of a change, and in view.
  click('[data-action="changePassphrase"]');
  await dialogShown("encryption-modal");
  const [current, fresh, repeated] = await until(() => {
    const fields = $$("#encryption-body input[type=password]");
    return fields.length === 3 && fields;
  }, "the passphrase change");
  type(current, "not the passphrase at all, sorry");
  type(fresh, "a brand new sentence to remember");
  type(repeated, "a brand new sentence to remember");
  click('#encryption-body [data-action="change"]');
  const refusal = await until(() => $$("#encryption-body .enc-error").find((node) => node.textContent.trim()), "the refusal of the change");
  await settled();
  const box = refusal.getBoundingClientRect();
  const panel = $("#encryption-modal .modal").getBoundingClientRect();
  if (box.top < panel.top || box.bottom > Math.min(panel.bottom, innerHeight)) throw new Error("the refusal of the change is out of view");
  if (!/current passphrase/.test(refusal.textContent) || /did not unlock/.test(refusal.textContent)) throw new Error(`the refusal of the change says: ${refusal.textContent}`);
  await shot("change passphrase: wrong current passphrase");
  click('#encryption-body [data-action="cancel"]');
  await until(() => $("#encryption-modal").classList.contains("hidden"), "the dialog to close");
  await leaveScreen();
}

// The header lines of the point-in-time browser break only between their phrases.
function phraseBroken(line) {
  const text = line.textContent;
  const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
  const nodes = [];
  for (let node = walker.nextNode(), at = 0; node; node = walker.nextNode()) {
    nodes.push({ node, at });
    at += node.textContent.length;
  }
  const place = (offset) => {
    const hit = nodes.findLast((entry) => entry.at <= offset);
    return [hit.node, offset - hit.at];
  };
  for (const phrase of text.matchAll(/[^\s\u00b7][^\u00b7]*[^\s\u00b7]/gu)) {
    const range = document.createRange();
    range.setStart(...place(phrase.index));
    range.setEnd(...place(phrase.index + phrase[0].length));
    if (new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size > 1) return phrase[0];
  }
  return null;
}

// Where the browser's body starts, once its figures have come in.
async function browserTop() {
  await until(() => $(".snap .snap-row"), "the point-in-time browser's listing");
  await sleep(500);
  await settled();
  return Math.round($(".snap-body").getBoundingClientRect().top);
}

// An add-only backup read back at every run, seven points in time: the detail says its history
// settings do not apply and which check it has not had; the browser's header keeps its phrases
// and its height from one visit to the next, its search box stays over a long listing, its
// prune count stands apart from its label, and a restore of a point in time shows its result
// with no scroll bar.
async function walkAddOnly() {
  await selectJob(WALK.addOnly);
  const stack = $(".dp-stack-wrap .dp-sect-r").textContent;
  if (/keeping up to/.test(stack)) throw new Error(`an add-only job's history says: ${stack}`);
  const checks = $(".dp-checks").textContent;
  if (/never been checked|never checked/.test(checks)) throw new Error(`after runs that read back every copy the checks say: ${checks}`);
  await shot("add-only job detail");
  click('.dp-b[data-action="snapshots"]');
  const first = await browserTop();
  for (const line of $$(".snap-head .snap-sub[data-role]")) {
    const broken = phraseBroken(line);
    if (broken) throw new Error(`the browser's header breaks inside "${broken}"`);
  }
  await shot("add-only point-in-time browser");
  const list = $('.snap [data-role="scroll"]');
  const searchTop = Math.round($(".snap-search").getBoundingClientRect().top);
  list.scrollTop = list.scrollHeight;
  await settled();
  if (list.scrollTop === 0) throw new Error("the long listing did not scroll");
  if (Math.round($(".snap-search").getBoundingClientRect().top) !== searchTop || !shown($(".snap-crumbs"))) {
    throw new Error("the search box scrolled away with the listing");
  }
  await shot("add-only point-in-time browser, scrolled down");
  click(byText(".snap-head .dp-b", "Prune\u2026"), "prune");
  const keep = await until(() => $("#snap-prune-keep"), "the prune count");
  const label = $('label[for="snap-prune-keep"]').getBoundingClientRect();
  const box = keep.getBoundingClientRect();
  const gap = box.top >= label.bottom ? box.top - label.bottom : box.left - label.right;
  if (gap < 6) throw new Error(`the prune count is ${Math.round(gap)}px from its label`);
  await shot("prune strip");
  click(byText(".snap-prune button", "Cancel"), "cancel the prune");
  await leaveScreen();
  click('.dp-b[data-action="snapshots"]');
  const again = await browserTop();
  if (again !== first) throw new Error(`the browser starts at ${again}px on a second visit, ${first}px on the first`);
  click(byText(".snap-head .dp-b", "Restore everything from this point"), "restore a point in time");
  await dialogShown("restore-modal");
  click("#btn-restore-start");
  await until(() => $("#restore-outcome"), "the restore's result in its dialog", 30000);
  await settled();
  const modal = $("#restore-modal .modal");
  if (modal.scrollHeight > modal.clientHeight + 1) throw new Error(`the restore's result needs a scroll bar: ${modal.scrollHeight} in ${modal.clientHeight}`);
  await shot("a point in time restored");
  click("#btn-restore-cancel");
  await leaveScreen();
}

// The first backup of a job: while it runs, the list does not call it never backed up, and
// there is nothing yet to restore or look through.
async function walkFirstBackup() {
  await selectJob(WALK.firstRun);
  const seen = [];
  const watch = new MutationObserver(() => {
    if (!/First backup under way/.test($(".dp-status")?.textContent ?? "")) return;
    const row = byText(".sb-row .sb-name", WALK.firstRun).closest(".sb-row");
    seen.push({
      ago: row.querySelector(".sb-ago").textContent,
      enabled: ["restore", "snapshots"].filter((action) => !$(`.dp-b[data-action="${action}"]`).disabled),
    });
  });
  watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  click('.dp-b-run[data-action="run"]');
  await until(() => $(".dp-layer"), "the first backup's record", 30000);
  watch.disconnect();
  if (seen.length === 0) throw new Error("the first backup was never shown under way");
  for (const { ago, enabled } of seen) {
    if (ago === "never" || enabled.length) throw new Error(`during the first backup the row says "${ago}" and ${enabled.join(", ") || "nothing"} is offered`);
  }
}

async function atSize(index, width, height) {
  report("size", index, width, height);
  await until(() => innerWidth === width && innerHeight === height, `the window at ${width}x${height}`);
  await sleep(200);
}

async function walk() {
  if (!localStorage.getItem("walk.started")) {
    // The first start, with no jobs: the tour.
    localStorage.setItem("walk.started", "1");
    await until(() => $(".ob"), "the first-run tour");
    // A backup is plain files only while it is not encrypted: the tour says so.
    const files = $('.ob-card[data-card="2"]').textContent;
    if (!/encrypt/.test(files)) throw new Error(`the tour says of every backup: ${files}`);
    for (const [index, [width, height]] of WALK.sizes.entries()) {
      await atSize(index, width, height);
      await shot("first-run tour");
    }
    localStorage.setItem("tuckvault.onboarded", "1");
    for (const job of WALK.jobs) {
      const made = await tv.core.invoke("create_job", { name: job.name, sourcePath: job.source, destinationPath: job.destination });
      if (job.addOnly) {
        // Add-only, reading back what each run copies: every run leaves a point in time.
        const record = await tv.core.invoke("get_job", { jobId: made.id });
        await tv.core.invoke("update_job", { job: { ...record, append_only: true, verify_after_backup: true } });
        for (let run = 0; run < job.runs; run++) await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" });
      }
      if (job.backedUp) await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" });
      if (job.locked) {
        await tv.core.invoke("set_up_repository_key", { jobId: made.id, passphrase: "a passphrase long enough", keepUnlockedOnThisComputer: false });
        await tv.core.invoke("lock_repository_key", { jobId: made.id });
        // Encrypted from now on, and locked: every run of it is refused until it is unlocked.
        const record = await tv.core.invoke("get_job", { jobId: made.id });
        await tv.core.invoke("update_job", { job: { ...record, encryption_enabled: true } });
        await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" }).catch(() => {});
      }
    }
    location.reload();
    return;
  }
  for (const [index, [width, height]] of WALK.sizes.entries()) {
    await atSize(index, width, height);
    await walkJobScreens();
    await walkRestore();
    await walkCheck();
    await walkFinishedRun();
    await walkRefusedRun();
    await walkBackupAllElsewhere();
    await walkWholeRestore();
    await walkSwitchAfterScrolling();
    await walkAddOnly();
    if (index === 0) await walkFirstBackup();
    await walkEncryption(WALK.fresh[index]);
  }
  report("walked", shotNumber);
}

walk().catch((err) => report("walk failed", `${err}\n${err?.stack ?? ""}`));
