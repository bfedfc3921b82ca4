"""Every screen and dialog of the real window, at its opening size and at its smallest, kept as
pictures, with nothing cut, overlapping or off screen."""
import json
import pathlib
import shutil
import time

from conftest import PAGE_HELPERS, give_focus, run
from keyboard import SHOTS_ROOT

SIZES = [(1080, 704), (820, 560)]
WALK = (pathlib.Path(__file__).resolve().parent / "walk.js").read_text()
# Kept after the run, outside the source tree, for a person to look at.
SHOTS = SHOTS_ROOT


# Found by the walk's search, in folders whose names fill a row by themselves.
DEEP_FILE = ("letters/to the council about the bridge/the drafts and the replies that came back "
             "in the spring/second round/reply from the council.odt")


def make_folder(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def walk_settings(tmp_path):
    def job(name, **more):
        source = make_folder(tmp_path / name / "source", {
            "Photos/2023/harbour at dusk, the long exposure.jpg": "jpeg" * 50,
            "Photos/2023/notes.txt": "notes",
            "letters/to the council about the bridge.odt": "letter" * 20,
            DEEP_FILE: "reply",
            "readme.txt": "hello",
        })
        destination = tmp_path / name / "copies"
        destination.mkdir(parents=True)
        return {"name": name, "source": str(source), "destination": str(destination), **more}

    drafts = job("Add-only drafts", addOnly=True, runs=7)
    # A folder of sixty chapters: a listing longer than the window.
    make_folder(pathlib.Path(drafts["source"]),
                {f"chapter {n:02d}.txt": f"draft {n}" for n in range(60)})
    jobs = [job("Family photos and the scanned letters", backedUp=True),
            job("Locked drive", backedUp=True, locked=True),
            job("Fresh one"), job("Fresh two"), drafts, job("First run")]
    return {"main": jobs[0]["name"], "locked": jobs[1]["name"],
            "fresh": [jobs[2]["name"], jobs[3]["name"]], "addOnly": drafts["name"],
            "firstRun": jobs[5]["name"], "jobs": jobs, "sizes": SIZES}


class Walk:
    """Follows the page's walk: a picture of each screen it stops at, then the key that lets it
    go on."""

    def __init__(self, program, window, shots):
        self.program, self.window, self.shots = program, window, shots
        self.seen = 0

    def next(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            reports = [r for r in self.program.reports() if r[0] in ("shot", "size", "walked",
                                                                       "walk failed")]
            if len(reports) > self.seen:
                self.seen += 1
                return reports[self.seen - 1]
            assert time.monotonic() < deadline and self.program.proc.poll() is None, \
                "the walk stopped:\n" + "\n".join(self.program.lines[-30:])
            time.sleep(0.05)

    def go_on(self):
        run("xdotool", "key", "F9")


def test_every_screen_and_dialog_fits_the_window_at_both_sizes(launch, home, bus, tmp_path,
                                                              tray_host):
    # A desktop with a tray: no notice of a missing one lies over the screens pictured.
    settings = walk_settings(tmp_path)
    shots = SHOTS / "screens"
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)
    print(f"\nthe pictures of every screen: {shots}")
    script = f"const WALK = {json.dumps(settings)};\n{PAGE_HELPERS}{WALK}"
    program = launch(home, bus, page_script=script)
    window = program.window()
    walk = Walk(program, window, shots)
    give_focus(window)
    found = {}
    while True:
        kind, *values = walk.next()
        if kind == "walk failed":
            raise AssertionError(values[0])
        if kind == "walked":
            break
        if kind == "size":
            _, width, height = values
            run("xdotool", "windowsize", "--sync", window, str(width), str(height), check=False)
            continue
        _, name, width, height, problems = values
        taken = len(list(shots.iterdir())) + 1
        picture = shots / f"{taken:02d} {width}x{height} {name.replace(':', '')}.png"
        run("import", "-window", window, str(picture))
        if problems:
            found[f"{name} at {width}x{height}"] = problems
        give_focus(window)
        walk.go_on()
    assert not found, json.dumps(found, indent=1)
