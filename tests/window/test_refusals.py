"""A locked encrypted backup refused in a Backup All from the tray, with the window open on
another job at its smallest size: the refusal is said in full in the job's history, the banner
gives its first sentence and points there, and neither a toast nor the status line says it
again; no toast lies over the open job's figures."""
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
})().catch((e) => report("failed", String(e)));
"""

# The core's sentence for a run of a locked backup, as it begins.
REFUSAL = "This backup is encrypted and this computer does not have its key"


def overlap(a, b):
    return min(a[2], b[2]) > max(a[0], b[0]) and min(a[3], b[3]) > max(a[1], b[1])


def test_a_locked_backup_refused_in_the_trays_backup_all_is_said_once(launch, home, bus, tmp_path,
                                                                     tray_host):
    jobs = []
    for name, locked in [("Family photos", False), ("Locked drive", True), ("Tax papers", False)]:
        source, copies = tmp_path / name / "source", tmp_path / name / "copies"
        source.mkdir(parents=True)
        copies.mkdir()
        (source / "a.txt").write_text(name)
        jobs.append({"name": name, "source": str(source), "destination": str(copies), "locked": locked})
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
