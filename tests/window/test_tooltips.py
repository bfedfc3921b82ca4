"""A button's tooltip in the real window, met with the pointer as a person meets it: it stays
inside the window, and it goes when its button is pressed and the next screen or a dialog takes
the button's place under a pointer that does not move. Whatever draws the tooltip, the desktop
(a window of its own) or the page, is looked at."""
import json
import time

import pytest

from conftest import PAGE_HELPERS, give_focus, run
from keyboard import SHOTS_ROOT

SHOTS = SHOTS_ROOT / "tooltips"

# Reports, whenever it changes, where the buttons the test points at are and the tooltip the page
# draws, if any, in the window's own coordinates.
SCRIPT = PAGE_HELPERS + r"""
const shown = (n) => n && n.getClientRects().length > 0 && getComputedStyle(n).visibility !== "hidden" && Number(getComputedStyle(n).opacity) > 0;
function state() {
  const buttons = {};
  for (const b of $$("button").filter(shown)) buttons[b.textContent.trim()] = rect(b);
  const tip = $$('[role="tooltip"]').find(shown);
  const dialog = $$(".modal-overlay:not(.hidden)").find(shown)?.id ?? null;
  return { buttons, dialog, prune: /Prune this add-only folder/.test(document.body.textContent),
           tip: tip ? { box: rect(tip), text: tip.textContent } : null, size: [innerWidth, innerHeight] };
}
(async () => {
  if (!localStorage.getItem("tips.made")) {
    localStorage.setItem("tips.made", "1");
    localStorage.setItem("tuckvault.onboarded", "1");
    const made = await tv.core.invoke("create_job", { name: "Papers", sourcePath: JOB.source, destinationPath: JOB.destination });
    const record = await tv.core.invoke("get_job", { jobId: made.id });
    await tv.core.invoke("update_job", { job: { ...record, append_only: true } });
    await tv.core.invoke("start_backup", { jobId: made.id, backupType: "manual" });
    location.reload();
    return;
  }
  await until(() => $(".dp-plate"), "the job's detail");
  $('.dp-b[data-action="snapshots"]').click();
  await until(() => $$(".snap-pt").length > 0, "the points in time");
  let said = "";
  for (;;) {
    const now = JSON.stringify(state());
    if (now !== said) report("state", JSON.parse(now));
    said = now;
    await sleep(50);
  }
})().catch((e) => report("failed", String(e)));
"""


def window_box(window):
    info = run("xwininfo", "-id", window).stdout
    value = lambda label: int(info.split(label)[1].split()[0])
    x, y = value("Absolute upper-left X:"), value("Absolute upper-left Y:")
    return x, y, x + value("Width:"), y + value("Height:")


def desktop_tooltips(program):
    """The program's windows on screen that the desktop draws as tooltips."""
    found = run("xdotool", "search", "--onlyvisible", "--pid", str(program.proc.pid), "--name", ".*",
                check=False).stdout.split()
    kind = lambda w: run("xprop", "-id", w, "_NET_WM_WINDOW_TYPE", check=False).stdout
    return [window_box(w) for w in found if "_NET_WM_WINDOW_TYPE_TOOLTIP" in kind(w)]


def tooltips(program, window, page):
    """Every tooltip on screen, in screen coordinates."""
    x, y, _, _ = window_box(window)
    drawn = [] if not page["tip"] else [tuple(v + (x, y)[i % 2] for i, v in enumerate(page["tip"]["box"]))]
    return desktop_tooltips(program) + drawn


class Page:
    def __init__(self, program):
        self.program = program

    def now(self):
        states = [r[1] for r in self.program.reports() if r[0] == "state"]
        failed = [r[1] for r in self.program.reports() if r[0] == "failed"]
        assert not failed, failed
        return states[-1] if states else None

    def until(self, check, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            page = self.now()
            if page and check(page):
                return page
            time.sleep(0.05)
        raise AssertionError(f"the page never showed {what}: {self.now()}")


def point_at(window, box):
    x, y = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
    # Two steps, as a hand moves: the second one, inside the button, is the one that rests.
    run("xdotool", "mousemove", "--window", window, str(x - 3), str(y))
    time.sleep(0.1)
    run("xdotool", "mousemove", "--window", window, str(x), str(y))


# The button pointed at and pressed, and what takes its place.
CASES = [
    ("Prune\u2026", "the prune panel", lambda page: page["prune"]),
    ("Restore everything from this point", "the restore dialog", lambda page: page["dialog"] == "restore-modal"),
]


@pytest.mark.parametrize("label, opens, opened", CASES, ids=[c[1] for c in CASES])
def test_a_tooltip_stays_in_the_window_and_goes_when_its_button_is_pressed(
        launch, home, bus, tmp_path, tray_host, label, opens, opened):
    source, copies = tmp_path / "source", tmp_path / "copies"
    source.mkdir()
    copies.mkdir()
    (source / "a letter.txt").write_text("dear council")
    job = json.dumps({"source": str(source), "destination": str(copies)})
    program = launch(home, bus, page_script=f"const JOB = {job};\n{SCRIPT}")
    window = program.window()
    give_focus(window)
    # At the window's smallest the buttons stand close to its right-hand edge.
    run("xdotool", "windowsize", "--sync", window, "820", "560", check=False)
    page = Page(program)
    page.until(lambda p: p["size"] == [820, 560] and label in p["buttons"], f"the button {label}")
    time.sleep(0.5)  # the browser's head settles once the points in time are in
    point_at(window, page.now()["buttons"][label])
    deadline = time.monotonic() + 5
    while not tooltips(program, window, page.now()) and time.monotonic() < deadline:
        time.sleep(0.1)
    SHOTS.mkdir(parents=True, exist_ok=True)
    run("import", "-window", "root", str(SHOTS / f"{opens} pointed at.png"))
    shown = tooltips(program, window, page.now())
    assert shown, f"no tooltip for {label}"
    left, top, right, bottom = window_box(window)
    for box in shown:
        assert left <= box[0] and box[2] <= right and top <= box[1] and box[3] <= bottom, \
            f"the tooltip {box} runs out of the window {(left, top, right, bottom)}"

    # A person holds the button down for a moment.
    run("xdotool", "mousedown", "1")
    time.sleep(0.15)
    run("xdotool", "mouseup", "1")
    page.until(opened, opens)
    # A resting hand still moves the pointer by a pixel now and then.
    run("xdotool", "mousemove_relative", "--", "1", "0")
    time.sleep(1.5)  # longer than a tooltip takes to come back under a resting pointer
    run("import", "-window", "root", str(SHOTS / f"{opens} after the press.png"))
    assert tooltips(program, window, page.now()) == [], f"a tooltip stays over {opens}"
