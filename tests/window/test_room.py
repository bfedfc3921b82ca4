"""What stays in reach in the real window at its opening size and at its smallest: a standing
problem's banner takes room of its own above the layout, its "Open backup" answers for a job
already open, the encryption set-up's steps stay put and fit, the job settings keep their place
across a repaint, the wizard takes the focus and marks a direction control in its name box, and
the point-in-time browser tells apart two points of one minute. Pictures are kept for a person to
look at."""
import json
import shutil
import time

from conftest import PAGE_HELPERS, give_focus, run
from keyboard import SHOTS_ROOT
from test_keyboard import answer_folder_dialog

SIZES = [(1080, 704), (820, 560)]
SHOTS = SHOTS_ROOT / "room"
TRIP = "Trip\u202egpj.exe"

SCRIPT = PAGE_HELPERS + r"""
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const type = (node, text) => { node.value = text; node.dispatchEvent(new Event("input", { bubbles: true })); };
const box = (node) => { const r = node.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round); };
// The element a press at the middle of `node` would reach is `node` itself (or inside it).
function reachable(node) {
  const r = node.getBoundingClientRect();
  if (r.bottom > innerHeight || r.right > innerWidth || r.top < 0 || r.left < 0) return false;
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return hit !== null && (hit === node || node.contains(hit));
}
const byText = (s, text) => $$(s).find((n) => n.textContent.trim() === text && n.getClientRects().length);
let keys = 0;
window.addEventListener("keydown", (e) => { if (e.key === "F9") { e.preventDefault(); keys += 1; } }, true);
async function shot(name) {
  await sleep(400);
  const before = keys;
  report("shot", name, innerWidth, innerHeight);
  await until(() => keys > before, "the picture", 30000);
}
const jobNamed = async (name) => (await tv.core.invoke("get_jobs")).find((j) => j.name === name);

async function selectJob(name) {
  const row = await until(() => $$(".sb-row").find((r) => r.querySelector(".sb-name")?.textContent === name), name);
  row.click();
  await until(() => $(".dp-plate") && $(".dp-title").textContent === name, `${name} shown`);
  return row;
}
async function openSettings(name, section) {
  await selectJob(name);
  $('.dp-b[data-action="edit"]').click();
  await until(() => $(".set-panel"), "job settings");
  if (section) {
    $(`.set-rail-i[data-section="${section}"]`).click();
    await until(() => $(".set-rail-i.on")?.dataset.section === section, section);
  }
}
async function leave() {
  ($(".set-panel .set-b-cancel") ?? $(".snap-back") ?? $('.add-panel [data-action="cancel"]'))?.click();
  await until(() => !$(".set-panel, .snap, .add-panel"), "the screen to close");
}

async function make() {
  localStorage.setItem("tuckvault.onboarded", "1");
  const photos = await tv.core.invoke("create_job", { name: "Photos", sourcePath: SET.photos, destinationPath: SET.photosCopies });
  const job = await tv.core.invoke("get_job", { jobId: photos.id });
  job.versioning.enabled = true;
  await tv.core.invoke("update_job", { job });
  // Two points in time in one minute.
  for (let tries = 0; tries < 3; tries++) {
    await tv.core.invoke("start_backup", { jobId: photos.id, backupType: "manual" });
    await tv.core.invoke("start_backup", { jobId: photos.id, backupType: "manual" });
    const heads = await tv.core.invoke("list_snapshots", { jobId: photos.id });
    const minutes = heads.map((h) => Math.floor(Date.parse(h.takenAt.replace(/(\.\d{3})\d+/, "$1")) / 60000));
    if (minutes.length >= 2 && minutes[0] === minutes[1]) break;
  }
  for (const [i, name] of ["Letters", "Spare"].entries()) {
    const made = await tv.core.invoke("create_job", { name, sourcePath: SET.sources[i], destinationPath: SET.copies[i] });
    await tv.core.invoke("set_up_repository_key", { jobId: made.id, passphrase: SET.passphrase, keepUnlockedOnThisComputer: false });
    await tv.core.invoke("lock_repository_key", { jobId: made.id });
  }
  for (const [i, name] of ["Offline drive, the long-named one", "Offline drive two"].entries()) {
    const made = await tv.core.invoke("create_job", { name, sourcePath: SET.sources[i], destinationPath: SET.gone[i] });
    await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" }).catch(() => {});
  }
  for (const name of SET.fresh) await tv.core.invoke("create_job", { name, sourcePath: SET.photos, destinationPath: SET.freshCopies[name] });
  location.reload();
}

async function banner(width) {
  const bar = await until(() => $(".standing-problems"), "the standing-problems banner");
  const layout = $(".app-layout");
  await openSettings("Photos");
  // The list is drawn anew when a job is chosen: its first row is looked up after.
  const first = $(".sb-row");
  const save = $('.set-panel [data-action="save"]');
  const cancel = $('.set-panel [data-action="cancel"]');
  report("banner", width, {
    lines: $$(".standing-problem").length,
    height: Math.round(bar.getBoundingClientRect().height),
    below: Math.round(layout.getBoundingClientRect().top - bar.getBoundingClientRect().bottom),
    firstJob: reachable(first), save: reachable(save), cancel: reachable(cancel),
  });
  await shot("banner over job settings");
  await leave();

  // "Open backup" for the job whose detail is open, then for its settings with an edit typed.
  const line = $$(".standing-problem").find((n) => n.querySelector(".standing-problem-title").textContent.includes("two"));
  const name = "Offline drive two";
  await selectJob(name);
  $(".detail-panel").scrollTop = 1000;
  line.querySelector(".standing-problem-open").click();
  await frames();
  const detail = {
    focused: document.activeElement?.classList.contains("dp-title") ?? false,
    flashed: $(".detail-content")?.classList.contains("is-revealed") ?? false,
    top: $(".detail-panel").scrollTop,
  };
  $('.dp-b[data-action="edit"]').click();
  await until(() => $(".set-panel"), "job settings");
  const nameBox = $('.set-panel input[data-field="name"]');
  type(nameBox, "Offline drive two, renamed");
  line.querySelector(".standing-problem-open").click();
  await frames();
  const settings = {
    kept: $('.set-panel input[data-field="name"]')?.value ?? null,
    focused: document.activeElement?.classList.contains("set-title") ?? false,
  };
  report("open backup", width, { detail, settings });
  await leave();
}

async function encryption(width, jobName) {
  await openSettings(jobName, "Safety");
  $('input[data-field="encryptionEnabled"]').closest("label").click();
  await until(() => !$("#encryption-modal").classList.contains("hidden"), "the encryption dialog");
  $('#encryption-body [data-action="continue"]').click();
  const fields = await until(() => { const f = $$("#encryption-body input[type=password]"); return f.length === 2 && f; }, "passphrase");
  fields.forEach((f) => type(f, SET.passphrase));
  $('#encryption-body [data-action="continue"]').click();
  const keep = await until(() => $('#encryption-body input[data-field="keepUnlocked"]'), "the machine step");
  const modal = $("#encryption-modal .modal");
  const before = box(modal);
  const label = keep.closest("label");
  const pointer = box(label);
  label.click();
  await until(() => !$('#encryption-body input[data-field="keepUnlocked"]').checked, "keep unlocked off");
  await frames();
  const after = box(modal);
  // Read on this step: the sheet drawn next takes the label away.
  const labelStill = reachable(label);
  await shot("encryption: unattended backups, switched off");
  $('#encryption-body [data-action="set-up"]').click();
  await until(() => $("#encryption-body .enc-words"), "the recovery sheet");
  await frames();
  const done = byText("#encryption-body button", "Done");
  const sheetBox = box(modal);
  const scrolls = modal.scrollHeight > modal.clientHeight + 1;
  await shot("encryption: recovery sheet, top");
  modal.scrollTop = modal.scrollHeight;
  await frames();
  const stored = $$("#encryption-body input[type=checkbox]").at(-1);
  stored.closest("label").click();
  await until(() => !done.disabled, "Done enabled");
  report("encryption", width, {
    moved: after[1] - before[1], labelStill, pointerTop: pointer[1],
    fits: sheetBox[1] >= 0 && sheetBox[3] <= innerHeight, scrolls, doneReachable: reachable(done),
  });
  await shot("encryption: recovery sheet, scrolled to Done");
  done.click();
  await until(() => $("#encryption-modal").classList.contains("hidden"), "the dialog to close");
  await leave();
}

async function keptPlace(width) {
  await openSettings("Letters", "Safety");
  const unlock = await until(() => $('.set-pane [data-action="unlock"]'), "Unlock…");
  const pane = unlock.closest(".set-pane");
  pane.scrollTop = pane.scrollHeight;
  await frames();
  // The section is drawn again as its key state lands, at the place scrolled to: the pane read
  // is the one on screen.
  const scrolledTo = $(".set-pane").scrollTop;
  $('.set-pane [data-action="unlock"]').click();
  const field = await until(() => !$("#unlock-modal").classList.contains("hidden") && $("#unlock-secret"), "the unlock prompt");
  type(field, SET.passphrase);
  $('#unlock-body [data-action="unlock"]').click();
  await until(() => $('.set-pane [data-action="lock"]'), "the unlocked state");
  await frames();
  const afterUnlock = $(".set-pane").scrollTop;
  $('.set-pane [data-action="lock"]').click();
  await until(() => $('.set-pane [data-action="unlock"]'), "the locked state");
  await frames();
  report("kept place", width, { scrolledTo, afterUnlock, afterLock: $(".set-pane").scrollTop });
  await leave();
}

async function wizard(width) {
  $(".sb-row").click();
  await until(() => $(".dp-plate"), "a job shown");
  $("#btn-add-job").focus();
  report("press", width, "Return");
  await until(() => $(".add-panel"), "the wizard");
  await frames();
  const inside = $(".add-panel").contains(document.activeElement);
  report("press", width, "choose");
  // The step is drawn again once a folder is chosen: the name box is looked up each time.
  const name = await until(() => $('.add-panel input[data-field="name"]')?.value, "a chosen folder", 40000);
  report("wizard", width, { focusInside: inside, name });
  await shot("add a job: a folder with a direction control");
  await leave();
}

async function browser(width) {
  await selectJob("Photos");
  // Where the browser's body starts, in every frame from its first: its header's figures land
  // after it is drawn, and must not push it down.
  const tops = [];
  const watch = () => {
    const rail = $(".snap-rail");
    if (rail) tops.push(Math.round(rail.getBoundingClientRect().top));
    if (tops.length < 40) requestAnimationFrame(watch);
  };
  $('.dp-b[data-action="snapshots"]').click();
  watch();
  await until(() => $(".snap .snap-row") && tops.length >= 40, "the point-in-time browser");
  const times = $$(".snap-pt").map((n) => n.textContent.trim()).filter((t) => !t.startsWith("Current"));
  // The restore dialog names the chosen point as the rail does: the two of one minute apart.
  const chosen = $(".snap-pt.is-on span").textContent.trim();
  [...$$(".snap-head .dp-b")].find((b) => b.textContent === "Restore everything from this point").click();
  await until(() => !$("#restore-modal").classList.contains("hidden"), "the restore dialog");
  const moment = $("#restore-moment").textContent;
  $("#btn-restore-cancel").click();
  await until(() => $("#restore-modal").classList.contains("hidden"), "the restore dialog to close");
  const folder = await until(() => $$(".snap .snap-row").find((r) => r.dataset.path === "album"), "the album folder");
  (folder.querySelector("button") ?? folder).click();
  const crumbs = await until(() => $('.snap-crumbs button[data-path="album"]') && $(".snap-crumbs"), "the crumbs");
  const restore = await until(() => crumbs.querySelector(".dp-b"), "Restore this folder");
  const slash = [...crumbs.querySelectorAll("span")].find((s) => s.textContent === "/");
  const crumb = crumbs.querySelector('button[data-path="album"]');
  const middle = (n) => { const r = n.getBoundingClientRect(); return (r.top + r.bottom) / 2; };
  report("browser", width, {
    times, chosen, moment, railTops: [...new Set(tops)],
    slashOffset: Math.round(Math.abs(middle(slash) - middle(crumb))),
    gap: Math.round(restore.getBoundingClientRect().left - crumb.getBoundingClientRect().right),
    restorePadding: parseFloat(getComputedStyle(restore).paddingLeft),
  });
  await shot("point-in-time browser in a folder");
  await leave();
}

async function main() {
  if (!sessionStorage.getItem("made")) {
    sessionStorage.setItem("made", "1");
    return make();
  }
  for (const [index, [width, height]] of SET.sizes.entries()) {
    report("size", width, height);
    await until(() => innerWidth === width && innerHeight === height, `the window at ${width}x${height}`);
    await sleep(300);
    await banner(width);
    await encryption(width, SET.fresh[index]);
    await keptPlace(width);
    await wizard(width);
    await browser(width);
  }
  report("done");
}
// A stack of this engine names the frames only: the message goes first.
main().catch((err) => report("failed", `${err}\n${err?.stack ?? ""}`));
"""


class Keys:
    """The keys the folder dialog's helper types, without the focus reports it otherwise reads."""

    def __init__(self, program):
        self.program = program

    def press(self, *keys):
        run("xdotool", "key", "--delay", "40", *keys)

    def type(self, text):
        run("xdotool", "type", "--delay", "30", text)


def folder(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return str(root)


def test_what_stays_in_reach_at_both_sizes(launch, home, bus, tmp_path, tray_host):
    shutil.rmtree(SHOTS, ignore_errors=True)
    SHOTS.mkdir(parents=True)
    print(f"\nthe pictures: {SHOTS}")
    (home.root / TRIP).mkdir()
    photos = folder(tmp_path / "photos", {"album/harbour.jpg": "jpeg" * 40, "notes.txt": "notes"})
    sources = [folder(tmp_path / f"letters{i}", {"to-ann.txt": "Dear Ann"}) for i in range(2)]
    copies = []
    for name in ("photos copies", "letters copies 0", "letters copies 1", "fresh 0", "fresh 1"):
        (tmp_path / name).mkdir()
        copies.append(str(tmp_path / name))
    fresh = ["Fresh one", "Fresh two"]
    blocker = tmp_path / "not a folder"
    blocker.write_text("a file")
    settings = {
        "photos": photos, "photosCopies": copies[0], "sources": sources, "copies": copies[1:3],
        # Under a plain file: no run can make or use a folder there, so each is refused.
        "gone": [str(blocker / "one"), str(blocker / "two")],
        "fresh": fresh, "freshCopies": dict(zip(fresh, copies[3:])),
        "passphrase": "a passphrase long enough to pass", "sizes": SIZES,
    }
    program = launch(home, bus, page_script=f"const SET = {json.dumps(settings)};\n{SCRIPT}")
    window = program.window()
    give_focus(window)
    seen, found, shots = 0, {}, 0
    deadline = time.monotonic() + 300
    while True:
        reports = [r for r in program.reports() if r[0] in ("size", "shot", "press", "done", "failed",
                                                             "banner", "open backup", "encryption",
                                                             "kept place", "wizard", "browser")]
        if len(reports) == seen:
            assert time.monotonic() < deadline and program.proc.poll() is None, \
                "the page stopped:\n" + "\n".join(program.lines[-30:])
            time.sleep(0.05)
            continue
        kind, *values = reports[seen]
        seen += 1
        if kind == "failed":
            raise AssertionError(values[0])
        if kind == "done":
            break
        if kind == "size":
            run("xdotool", "windowsize", "--sync", window, str(values[0]), str(values[1]), check=False)
        elif kind == "shot":
            shots += 1
            name, width, height = values
            run("import", "-window", window, str(SHOTS / f"{shots:02d} {width}x{height} {name.replace(':', '')}.png"))
            give_focus(window)
            run("xdotool", "key", "F9")
        elif kind == "press":
            give_focus(window)
            if values[1] == "Return":
                time.sleep(0.3)
                run("xdotool", "key", "Return")
            else:
                # The wizard's first control has the focus: Enter opens the folder picker.
                time.sleep(0.3)
                run("xdotool", "key", "Return")
                answer_folder_dialog(Keys(program), "Choose the folder to back up", TRIP)
                give_focus(window)
        else:
            found[(kind, values[0])] = values[1]

    for width, _ in SIZES:
        bar = found[("banner", width)]
        # Two problems: the banner is at least two lines, and the layout starts below it.
        assert bar["lines"] == 2 and bar["height"] > 30, bar
        assert bar["below"] >= 0, bar
        assert bar["firstJob"] and bar["save"] and bar["cancel"], bar

        opened = found[("open backup", width)]
        assert opened["detail"] == {"focused": True, "flashed": True, "top": 0}, opened
        assert opened["settings"] == {"kept": "Offline drive two, renamed", "focused": True}, opened

        enc = found[("encryption", width)]
        assert enc["moved"] == 0 and enc["labelStill"], enc
        assert enc["fits"] and enc["doneReachable"], enc

        place = found[("kept place", width)]
        if place["scrolledTo"] > 0:
            assert place["afterUnlock"] == place["scrolledTo"] == place["afterLock"], place

        made = found[("wizard", width)]
        assert made == {"focusInside": True, "name": "Trip<U+202E>gpj.exe"}, made

        seen_in = found[("browser", width)]
        times = seen_in["times"]
        assert len(times) >= 2 and len(set(times)) == len(times), seen_in
        assert seen_in["chosen"] in seen_in["moment"], seen_in
        assert len(seen_in["railTops"]) == 1, seen_in
        assert seen_in["slashOffset"] <= 1, seen_in
        assert seen_in["gap"] >= 8 and seen_in["restorePadding"] >= 8, seen_in
    # The smallest window scrolls the settings' Safety section; a place kept was checked there.
    assert found[("kept place", 820)]["scrolledTo"] > 0, found[("kept place", 820)]
