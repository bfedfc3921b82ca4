#!/usr/bin/python3
"""Start-up as a person sees it: the Xvfb screen captured every CAPTURE_MS (50) from the moment
the program is spawned, and the first capture that already shows the finished interface (the
screen as it stands once start-up is over, 3 s on) taken as the moment it was painted. The same
for a blank WebKitGTK page started the same way in the same rounds (bench/blank_webkit.c), whose
finished screen is its empty page. Two users: a new one (the welcome cards) and a returning one
whose job list and figures are the finished screen. Target: the returning user's interface at
most 0.3 s after the blank page, at the median of BENCH_ROUNDS (5).

A capture is the root window read through GDK (a few milliseconds at 1600x1000), so that the
screen is looked at often enough to see what is on it between two paints. A tray host runs on
the session bus, as on a desktop, so that no notice of a missing tray is part of the screen.

    bench/window_shown.py    # BENCH_ROUNDS (5), CAPTURE_MS (50); TUCKVAULT_PROGRAM,
                             # TUCKVAULT_BLANK_PAGE name the programs (build-bench/ by default)
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))

ROOT = pathlib.Path(__file__).resolve().parents[1]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
CAPTURE_MS = float(os.environ.get("CAPTURE_MS", "50"))
BLANK_PAGE = os.environ.get("TUCKVAULT_BLANK_PAGE") or str(ROOT / "build-bench" / "blank-webkit")
SETTLED_S = 3.0

# A returning user's jobs: made by a first launch of the program, which then ends.
MAKE_JOBS = """
(async () => {
  localStorage.setItem("tuckvault.onboarded", "1");
  for (const [i, name] of ["Family photos", "Letters", "Music"].entries()) {
    const made = await tv.core.invoke("create_job", {name, sourcePath: %r + "/" + i,
                                                     destinationPath: %r + "/" + i});
    await tv.core.invoke("start_backup", {jobId: made.id, backupType: "manual"});
  }
  report("made");
})();
"""


def screen():
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    return root, root.get_width(), root.get_height()


def capture(root, width, height):
    from gi.repository import Gdk
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    return pixbuf.get_pixels() if pixbuf else b""


def watch_start(spawn):
    """Spawns with `spawn()`, captures the screen until SETTLED_S, and gives the seconds from the
    spawning to the first capture equal to the last one, and the number of distinct pictures
    shown on the way. The process is ended after."""
    root, width, height = screen()
    before = capture(root, width, height)
    shots = []
    started = time.monotonic()
    process = spawn()
    try:
        while time.monotonic() - started < SETTLED_S:
            at = time.monotonic() - started
            shots.append((at, capture(root, width, height)))
            time.sleep(max(0.0, CAPTURE_MS / 1000 - (time.monotonic() - started - at)))
        final = shots[-1][1]
        finished = next(at for at, picture in shots if picture == final)
        pictures = []
        for _, picture in shots:
            if picture != before and (not pictures or pictures[-1] != picture):
                pictures.append(picture)
        return finished, len(pictures)
    finally:
        process()


def launch_program(conftest, home, bus):
    def spawn():
        program = conftest.Launch(home, bus)

        def end():
            program.stop()
        return end
    return spawn


def launch_blank(home, bus):
    def spawn():
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(home.env(), NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   DBUS_SESSION_BUS_ADDRESS=bus.address)
        page = subprocess.Popen([BLANK_PAGE], stdout=subprocess.DEVNULL, env=env)

        def end():
            page.kill()
            page.wait()
        return end
    return spawn


def returning_home(conftest, root, bus):
    """A home whose program holds three backed-up jobs."""
    home = conftest.Home(root / "returning")
    for i in range(3):
        folder = root / "sources" / str(i)
        folder.mkdir(parents=True)
        for n in range(20):
            (folder / f"file {n}.txt").write_text("words " * (n + 1))
        (root / "copies" / str(i)).mkdir(parents=True)
    program = conftest.Launch(home, bus, page_script=MAKE_JOBS % (str(root / "sources"),
                                                                 str(root / "copies")))
    program.report("made", timeout=60)
    program.stop()
    return home


def one_round(conftest):
    root = pathlib.Path(tempfile.mkdtemp(prefix="tuckvault-bench-"))
    bus = conftest.SessionBus()
    tray = conftest.StandIn("fake_watcher.py", bus)
    try:
        returning = returning_home(conftest, root, bus)
        time.sleep(1)
        found = {}
        found["blank"] = watch_start(launch_blank(conftest.Home(root / "blank"), bus))
        time.sleep(0.5)
        found["new"] = watch_start(launch_program(conftest, conftest.Home(root / "new"), bus))
        time.sleep(0.5)
        found["returning"] = watch_start(launch_program(conftest, returning, bus))
        return found
    finally:
        tray.close()
        bus.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable,
                               *sys.argv])
    os.environ.setdefault("TUCKVAULT_PROGRAM", str(ROOT / "build-bench" / "tuckvault"))
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    import conftest
    window_manager = conftest.start_window_manager()
    rounds = [one_round(conftest) for _ in range(ROUNDS)]
    median = {who: statistics.median(r[who][0] for r in rounds) for who in rounds[0]}
    pictures = {who: statistics.median(r[who][1] for r in rounds) for who in rounds[0]}
    target = round(median["blank"] + 0.3, 3)
    print(f"window as seen ({ROUNDS} rounds, screen captured every {CAPTURE_MS:.0f} ms, medians):")
    print(f"  blank WebKitGTK page painted {median['blank']:8.3f} s")
    for who in ("new", "returning"):
        verdict = "met" if median[who] <= target else "NOT met"
        print(f"  {who + ' user, interface painted':<32} {median[who]:8.3f} s (target <= {target} s): "
              f"{verdict}; {pictures[who]:.0f} different pictures on the way")
    print("  rounds (blank/new/returning, s): " +
          ", ".join(f"{r['blank'][0]:.2f}/{r['new'][0]:.2f}/{r['returning'][0]:.2f}" for r in rounds))
    if window_manager:
        window_manager.terminate()


if __name__ == "__main__":
    main()
