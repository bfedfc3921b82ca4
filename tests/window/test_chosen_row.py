"""The chosen job's row in the job list stays plain to see while a dialog's dimmed backdrop lies
over the list and while a settings screen fills the pane: a person must still tell which job the
dialog or the screen is about. Measured in pictures of the real window at its smallest size."""
import json
import subprocess
import time

from conftest import PAGE_HELPERS, give_focus, run
from keyboard import SHOTS_ROOT

SHOTS = SHOTS_ROOT / "chosen row"

SCRIPT = PAGE_HELPERS + r"""
let keys = 0;
window.addEventListener("keydown", (e) => { if (e.key === "F9") { e.preventDefault(); keys += 1; } }, true);
async function picture(name) {
  await sleep(500);
  const before = keys;
  const rows = $$(".sb-row");
  report("shot", name, rect(rows.find((r) => r.classList.contains("on"))), rows.filter((r) => !r.classList.contains("on")).map(rect));
  await until(() => keys > before, "the picture", 30000);
}
const hidden = (id) => $(`#${id}`).classList.contains("hidden");
(async () => {
  if (!localStorage.getItem("rows.made")) {
    localStorage.setItem("rows.made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    for (const job of JOBS) {
      const made = await tv.core.invoke("create_job", { name: job.name, sourcePath: job.source, destinationPath: job.destination });
      await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" });
    }
    location.reload();
    return;
  }
  await until(() => innerWidth === 820 && $$(".sb-row").length === JOBS.length, "the job list at 820x560");
  $$(".sb-row")[1].click();
  await until(() => $(".dp-title")?.textContent === JOBS[1].name, "the chosen job");
  $('.dp-b-quiet[data-action="delete"]').click();
  await until(() => !hidden("delete-confirm-overlay"), "the delete dialog");
  await picture("a dialog over the list");
  $("#delete-confirm-no").click();
  $('.dp-b[data-action="edit"]').click();
  await until(() => $(".set-panel"), "the job's settings");
  await picture("the job's settings");
  $(".set-panel .set-b-cancel").click();
  await until(() => $(".dp-plate"), "the detail again");
  $("#btn-settings").click();
  await until(() => $(".set-panel"), "the app settings");
  await picture("the app settings");
  report("done");
})().catch((e) => report("failed", String(e)));
"""


def mean_grey(picture, box):
    """The mean brightness (0 to 1) of a box of the picture."""
    left, top, right, bottom = box
    return float(subprocess.run(
        ["convert", str(picture), "-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage",
         "-colorspace", "gray", "-format", "%[fx:mean]", "info:"],
        capture_output=True, text=True, check=True).stdout)


def left_edge(row):
    """A strip down the inside of a row's left-hand edge, clear of its rounded corners."""
    left, top, _, bottom = row
    return left + 1, top + 10, left + 5, bottom - 10


def test_the_chosen_row_stands_out_under_a_dialog_and_beside_settings(launch, home, bus, tmp_path,
                                                                      tray_host):
    jobs = []
    for name in ["Family photos", "Letters to the council", "Tax papers"]:
        source, copies = tmp_path / name / "source", tmp_path / name / "copies"
        source.mkdir(parents=True)
        copies.mkdir()
        (source / "a.txt").write_text(name)
        jobs.append({"name": name, "source": str(source), "destination": str(copies)})
    program = launch(home, bus, page_script=f"const JOBS = {json.dumps(jobs)};\n{SCRIPT}")
    window = program.window()
    give_focus(window)
    run("xdotool", "windowsize", "--sync", window, "820", "560", check=False)
    SHOTS.mkdir(parents=True, exist_ok=True)
    seen = 0
    faint = {}
    deadline = time.monotonic() + 60
    while True:
        reports = [r for r in program.reports() if r[0] in ("shot", "done", "failed")]
        if len(reports) <= seen:
            assert time.monotonic() < deadline, "the page stopped:\n" + "\n".join(program.lines[-20:])
            time.sleep(0.05)
            continue
        kind, *values = reports[seen]
        seen += 1
        assert kind != "failed", values
        if kind == "done":
            break
        name, chosen, others = values
        picture = SHOTS / f"{name}.png"
        run("import", "-window", window, str(picture))
        # The chosen row's edge against the same strip of each row not chosen.
        lift = min(mean_grey(picture, left_edge(chosen)) - mean_grey(picture, left_edge(other))
                   for other in others)
        if lift < 0.08:
            faint[name] = round(lift, 3)
        give_focus(window)
        run("xdotool", "key", "F9")
    assert seen == 4, "the page did not reach every screen"
    assert not faint, f"the chosen row is hard to tell from the others: {faint}"
