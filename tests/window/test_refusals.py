"""A locked encrypted backup refused in a Backup All from the tray, with the window open on
another job at its smallest size: the refusal is said in full in the job's history, the banner
gives its first sentence and points there, and neither a toast, the status line, the job's own
screen nor the desktop says it again; no toast lies over the open job's figures. The window's
own Backup All that the locked job ends says how many of its jobs were backed up."""
import json
import re
import time

from conftest import PAGE_HELPERS, give_focus, run
from keyboard import SHOTS_ROOT
from test_tray import Tray

SHOTS = SHOTS_ROOT / "refusals"

SCRIPT = PAGE_HELPERS + r"""
const shown = (n) => n && n.getClientRects().length > 0;
const rowOf = (name) => $$(".sb-row").find((r) => r.querySelector(".sb-name")?.textContent === name);
(async () => {
  if (!localStorage.getItem("refusals.made")) {
    localStorage.setItem("refusals.made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    for (const job of JOBS) {
      const made = await tv.core.invoke("create_job", { name: job.name, sourcePath: job.source, destinationPath: job.destination });
      if (!job.locked) continue;
      await tv.core.invoke("set_up_repository_key", { jobId: made.id, passphrase: "a passphrase long enough", keepUnlockedOnThisComputer: false });
      await tv.core.invoke("lock_repository_key", { jobId: made.id });
      const record = await tv.core.invoke("get_job", { jobId: made.id });
      await tv.core.invoke("update_job", { job: { ...record, encryption_enabled: true } });
    }
    location.reload();
    return;
  }
  await until(() => innerWidth === 820 && rowOf(JOBS[0].name), "the job list at 820x560");
  rowOf(JOBS[0].name).click();
  await until(() => $(".dp-title")?.textContent === JOBS[0].name, "the first job's detail");
  report("ready");
  // Every job has run once the last one in the line no longer reads "never".
  await until(() => !rowOf(JOBS.at(-1).name)?.querySelector(".sb-ago.never") && $$("#standing-problems-host .standing-problem").length > 0, "the runs", 60000);
  await sleep(800); // the notices the core sends after each run
  report("said", {
    status: $("#status").textContent,
    toasts: $$(".toast").filter(shown).map((t) => ({ text: t.querySelector(".toast-message").textContent, box: rect(t) })),
    banner: $("#standing-problems-host").textContent,
    figures: $$("#detail-panel .dp-plate, #detail-panel .dp-kpis").filter(shown).map(rect),
  });
  // The refused job's own screen: a refusal is no backup, and the banner already says it.
  rowOf(JOBS[1].name).click();
  await until(() => $(".dp-title")?.textContent === JOBS[1].name, "the locked job's detail");
  report("locked job", { status: $(".dp-status").textContent, last: $('[data-kpi="last"]').textContent });
  // The window's own Backup All, which the locked job ends: it says how many were backed up.
  await until(() => !$("#btn-backup-all").disabled, "Backup All to be ready");
  $("#btn-backup-all").click();
  await until(() => $("#btn-backup-all").disabled, "Backup All to start");
  await until(() => !$("#btn-backup-all").disabled, "Backup All to end", 60000);
  await sleep(800);
  report("backup all", { status: $("#status").textContent, toasts: $$(".toast").filter(shown).map((t) => t.textContent) });
})().catch((e) => report("failed", String(e)));
"""

# The core's sentence for a run of a locked backup, as it begins.
REFUSAL = "This backup is encrypted and this computer does not have its key"


def overlap(a, b):
    return min(a[2], b[2]) > max(a[0], b[0]) and min(a[3], b[3]) > max(a[1], b[1])


def test_a_locked_backup_refused_in_the_trays_backup_all_is_said_once(launch, home, bus, tmp_path,
                                                                     tray_host, stand_in):
    jobs = []
    for name, locked in [("Family photos", False), ("Locked drive", True), ("Tax papers", False)]:
        source, copies = tmp_path / name / "source", tmp_path / name / "copies"
        source.mkdir(parents=True)
        copies.mkdir()
        (source / "a.txt").write_text(name)
        jobs.append({"name": name, "source": str(source), "destination": str(copies), "locked": locked})
    notifications = stand_in("fake_notifications.py", bus)
    program = launch(home, bus, page_script=f"const JOBS = {json.dumps(jobs)};\n{SCRIPT}")
    tray = Tray(bus.address, tray_host.next("registered"))
    window = program.window()
    give_focus(window)
    run("xdotool", "windowsize", "--sync", window, "820", "560", check=False)
    program.report("ready", timeout=40)
    tray.click("Backup All")
    said = program.report("said", timeout=90)[0]
    SHOTS.mkdir(parents=True, exist_ok=True)
    run("import", "-window", window, str(SHOTS / "tray Backup All over another job.png"))
    assert not [r for r in program.reports() if r[0] == "failed"]
    key = lambda text: re.sub(r"\W+", "", text.lower())
    places = [("the banner", said["banner"]), ("the status line", said["status"])]
    places += [("a toast", toast["text"]) for toast in said["toasts"]]
    saying = [where for where, text in places if key(REFUSAL) in key(text)]
    assert saying == ["the banner"], f"the refusal is said in {saying}: {said}"
    # A toast that found no room gave its sentence to the status line, in so many words.
    title, _, sentence = said["status"].partition(": ")
    assert not (sentence and key(sentence).startswith(key(title))), f"the status line stutters: {said['status']}"
    for toast in said["toasts"]:
        assert not any(overlap(toast["box"], box) for box in said["figures"]), \
            f"a toast lies over the job's figures: {toast}"

    # With the window in view, the desktop says nothing of it over the window.
    desktop = []
    while True:
        try:
            desktop.append(json.loads(notifications.next("notify", timeout=0.5)))
        except AssertionError:
            break
    assert not [n for n in desktop if n[0].startswith("Backup stopped")], desktop
    locked = program.report("locked job", timeout=30)[0]
    assert "failed" not in locked["status"].lower(), locked
    assert locked["last"] != "just now", locked
    shown = program.report("backup all", timeout=90)[0]
    run("import", "-window", window, str(SHOTS / "Backup All ended by the locked job.png"))
    assert shown["status"] == "1 of 3 jobs backed up", shown
    assert not any(key(REFUSAL) in key(text) for text in shown["toasts"]), shown


FOLLOWS = PAGE_HELPERS + r"""
const shown = (n) => n && n.getClientRects().length > 0;
const banner = () => $$("#standing-problems-host .standing-problem").filter(shown).map((n) => n.textContent);
const type = (node, text) => { node.value = text; node.dispatchEvent(new Event("input", { bubbles: true })); };
(async () => {
  const phase = localStorage.getItem("follows.phase");
  if (!phase) {
    localStorage.setItem("follows.phase", "made");
    localStorage.setItem("tuckvault.onboarded", "1");
    const made = await tv.core.invoke("create_job", { name: "Locked drive", sourcePath: SOURCE, destinationPath: COPIES });
    await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" });
    await tv.core.invoke("set_up_repository_key", { jobId: made.id, passphrase: PASSPHRASE, keepUnlockedOnThisComputer: false });
    await tv.core.invoke("lock_repository_key", { jobId: made.id });
    const record = await tv.core.invoke("get_job", { jobId: made.id });
    await tv.core.invoke("update_job", { job: { ...record, encryption_enabled: true } });
    await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" }).catch(() => {});
    location.reload();
    return;
  }
  if (phase === "made") {
    await until(() => banner().length === 1 && $(".dp-title"), "the refusal's banner");
    report("refused", banner());
    // Unlocked where the person meets the question first: restoring from it.
    $('.dp-b[data-action="restore"]').click();
    await until(() => !$("#restore-modal").classList.contains("hidden"), "the restore dialog");
    await sleep(300);
    $("#btn-restore-start").click();
    await until(() => !$("#unlock-modal").classList.contains("hidden"), "the unlock prompt");
    type($('#unlock-body input[data-field="secret"]'), PASSPHRASE);
    $('#unlock-body [data-action="unlock"]').click();
    await until(() => $("#unlock-modal").classList.contains("hidden"), "the prompt to close");
    await sleep(1500);
    localStorage.setItem("follows.phase", "unlocked");
    report("unlocked", banner(), (await tv.core.invoke("get_backup_history", { jobId: (await tv.core.invoke("get_jobs"))[0].id, limit: 5 })).length);
    return;
  }
  // Started again: the key is not held, and the last run was refused.
  await until(() => $(".dp-title"), "the job's detail");
  await sleep(2000);
  report("restarted", banner());
})().catch((e) => report("failed", String(e)));
"""


def test_the_refusals_banner_follows_its_cause(launch, home, bus, tmp_path, tray_host):
    source, copies = tmp_path / "source", tmp_path / "copies"
    source.mkdir()
    copies.mkdir()
    (source / "a.txt").write_text("letters")
    script = (f"const SOURCE = {json.dumps(str(source))}; const COPIES = {json.dumps(str(copies))};"
              f" const PASSPHRASE = 'a passphrase long enough';\n{FOLLOWS}")
    program = launch(home, bus, page_script=script)
    window = program.window()
    refused = program.report("refused", timeout=60)[0]
    assert len(refused) == 1 and "Locked drive" in refused[0], refused
    after_unlock, runs = program.report("unlocked", timeout=60)
    SHOTS.mkdir(parents=True, exist_ok=True)
    run("import", "-window", window, str(SHOTS / "unlocked, the banner gone.png"))
    # Gone as the key is unlocked, before any run: the refusal no longer holds.
    assert after_unlock == [], after_unlock
    assert runs == 2, runs
    assert not [r for r in program.reports() if r[0] == "failed"], program.reports()
    program.stop()

    again = launch(home, bus, page_script=script)
    restarted = again.report("restarted", timeout=60)[0]
    run("import", "-window", again.window(), str(SHOTS / "started again, the refusal stands.png"))
    # The key is not held after a restart and the last run was refused: the banner says so.
    assert len(restarted) == 1 and "Locked drive" in restarted[0], restarted


REBUILD = PAGE_HELPERS + r"""
const shown = (n) => n && n.getClientRects().length > 0;
const line = () => $$("#standing-problems-host .standing-problem").find(shown);
const latest = async (jobId) => (await tv.core.invoke("get_backup_history", { jobId, limit: 1 }))[0];
async function poll(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}
(async () => {
  if (!localStorage.getItem("rebuild.made")) {
    localStorage.setItem("rebuild.made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    const made = await tv.core.invoke("create_job", { name: "Letters", sourcePath: SOURCE, destinationPath: COPIES });
    const job = await tv.core.invoke("get_job", { jobId: made.id });
    await tv.core.invoke("update_job", { job: { ...job, versioning: { ...job.versioning, enabled: true } } });
    location.reload();
    return;
  }
  const jobId = (await tv.core.invoke("get_jobs"))[0].id;
  await until(() => $(".dp-title")?.textContent === "Letters", "the job's detail");
  await tv.core.invoke("start_backup", { jobId, backupType: "manual" });
  report("first");
  await poll(async () => (await tv.core.invoke("estimate_backup", { jobId })).filesToCopy > 0, "the source to change");
  await tv.core.invoke("start_backup", { jobId, backupType: "manual" });
  report("backed up");
  await poll(async () => (await tv.core.invoke("backup_size", { jobId })).record === "damaged", "the record to be damaged");
  // The person presses Back up now and is refused; the banner offers the way forward.
  (await until(() => $('.dp-b-run[data-action="run"]'), "Back up now")).click();
  await until(() => line()?.querySelector(".standing-problem-rebuild"), "the rebuild button", 30000);
  await sleep(600);
  report("offered", { text: line().textContent, refused: (await latest(jobId)).status, width: innerWidth });
  await until(() => innerWidth === 820, "the window at 820x560");
  await sleep(600);
  const button = line().querySelector(".standing-problem-rebuild");
  const open = line().querySelector(".standing-problem-open");
  report("narrow", { button: rect(button), open: rect(open), banner: rect($(".standing-problems")) });
  // Pressed with the window back at its size, where the sentence has room for its toast.
  await until(() => innerWidth === 1080, "the window back at 1080x704");
  await sleep(600);
  line().querySelector(".standing-problem-rebuild").click();
  await until(() => !line(), "the banner to go", 30000);
  // A toast where it has room, else the status line.
  const said = await until(() => [...$$(".toast").filter(shown), $("#status")].map((n) => n.textContent)
    .find((text) => text.includes("Rebuilt the record")), "the sentence");
  report("rebuilt", { said });
  await sleep(400);
  (await until(() => $('.dp-b-run[data-action="run"]'), "Back up now")).click();
  await until(() => $(".dp-b-cancel"), "the run to start");
  await until(() => $(".dp-b-run"), "the run to end", 60000);
  const run = await latest(jobId);
  await tv.core.invoke("start_restore", { jobId, restoreTo: TARGET, conflictResolution: "overwrite_all" });
  report("ran", { status: run.status, copied: run.filesCopied, errors: run.errorsCount, banner: $$("#standing-problems-host .standing-problem").length });
})().catch((e) => report("failed", String(e)));
"""


def test_a_record_the_drive_left_unparsable_is_rebuilt_from_the_banner(launch, home, bus, tmp_path):
    """A drive that lost writes it had acknowledged leaves the record as zeros: the run is refused
    and the banner that says so offers to rebuild the record. Pressed, the window says what was
    rebuilt, the banner goes, and the next run completes: the restore is the source, byte for
    byte."""
    source, copies, target = tmp_path / "Letters", tmp_path / "Copies", tmp_path / "Back"
    (source / "sub").mkdir(parents=True)
    copies.mkdir()
    (source / "to-ann.txt").write_text("Dear Ann")
    (source / "sub" / "to-bo.txt").write_text("Dear Bo")
    script = (f"const SOURCE = {json.dumps(str(source))}; const COPIES = {json.dumps(str(copies))};"
              f" const TARGET = {json.dumps(str(target))};\n{REBUILD}")
    program = launch(home, bus, page_script=script)
    window = program.window()
    run("xdotool", "windowsize", "--sync", window, "1080", "704", check=False)
    program.report("first", timeout=60)
    time.sleep(1.1)  # a new modification time, whatever the filesystem's resolution
    (source / "to-ann.txt").write_text("Dear Ann, again")
    program.report("backed up", timeout=60)
    record = copies / ".backup-manifest.json"
    record.write_bytes(b"\0" * record.stat().st_size)
    (copies / "sub" / "to-bo.txt").write_text("lost")  # a copy no longer what the point recorded

    offered = program.report("offered", timeout=60)[0]
    SHOTS.mkdir(parents=True, exist_ok=True)
    run("import", "-window", window, str(SHOTS / "record unparsable, 1080x704.png"))
    assert offered["refused"] == "failed" and offered["width"] == 1080, offered
    assert "Letters" in offered["text"] and "Rebuild the record" in offered["text"], offered
    run("xdotool", "windowsize", "--sync", window, "820", "560", check=False)
    narrow = program.report("narrow", timeout=30)[0]
    run("import", "-window", window, str(SHOTS / "record unparsable, 820x560.png"))
    run("xdotool", "windowsize", "--sync", window, "1080", "704", check=False)
    inside = lambda box, outer: box[0] >= outer[0] and box[2] <= outer[2] and box[1] >= outer[1] \
        and box[3] <= outer[3]
    assert inside(narrow["button"], narrow["banner"]) and not overlap(narrow["button"], narrow["open"]), \
        narrow

    said = program.report("rebuilt", timeout=60)[0]["said"]
    time.sleep(0.6)  # the toast slides in
    run("import", "-window", window, str(SHOTS / "record rebuilt.png"))
    # The point the record was rebuilt from is the second run's: the two letters and the canary
    # the ransomware check keeps in the source, one copy of which no longer holds what it
    # recorded.
    assert re.search(r"Letters:? ?Rebuilt the record from the point in time of .+: 2 files kept, "
                     r"each copy checked; 1 left out for the next backup to copy again\.$", said), said

    ran = program.report("ran", timeout=90)[0]
    assert not [r for r in program.reports() if r[0] == "failed"], program.reports()
    assert (ran["status"], ran["errors"], ran["banner"]) == ("success", 0, 0), ran
    assert ran["copied"] >= 1, ran
    restored = {p.relative_to(target): p.read_bytes() for p in target.rglob("*") if p.is_file()}
    # The ransomware check's canary, which the program keeps in the source, is never backed up.
    assert restored == {p.relative_to(source): p.read_bytes() for p in source.rglob("*")
                        if p.is_file() and p.name != ".tuckvault_canary"}, restored
