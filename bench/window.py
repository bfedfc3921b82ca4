#!/usr/bin/python3
"""The real window under Xvfb, three figures:

- start to the first painted frame of the page (the second animation frame after the page's
  scripts ran, stamped by the page's own clock against the moment the program was spawned):
  at most 1.0 s at the median;
- the program idle with the window shown, 3 s after that frame: the summed proportional set
  size (PSS) of its processes (the program and WebKit's web and network processes), at most
  1.25 times that of a blank WebKitGTK page in a GTK window (bench/blank_webkit.c) measured the
  same way in the same round;
- an `invoke` round trip from the page of a command that answers at once
  (`get_startup_warnings`), 500 calls one after another, timed in batches of ten: at most
  2 ms at the median.

    bench/window.py    # BENCH_ROUNDS (5)

Without a display it starts itself under xvfb-run.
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

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
BLANK_PAGE = os.environ.get("TUCKVAULT_BLANK_PAGE") or str(
    pathlib.Path(__file__).resolve().parents[1] / "build-bench" / "blank-webkit")

PAGE = """
requestAnimationFrame(() => requestAnimationFrame(() =>
  report("painted", performance.timeOrigin + performance.now())));
setTimeout(async () => {
  // The page's clock is coarsened to the millisecond, so calls are timed ten at a time.
  const times = [];
  for (let batch = 0; batch < 50; batch++) {
    const start = performance.now();
    for (let i = 0; i < 10; i++) await tv.core.invoke("get_startup_warnings");
    times.push((performance.now() - start) / 10);
  }
  times.sort((a, b) => a - b);
  report("round trip", times[times.length >> 1]);
}, 4000);
"""


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.splitlines():
        p, pp = map(int, line.split())
        children.setdefault(pp, []).append(p)
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_by_process(pid):
    """{process name: PSS in MB} of the program and its descendants."""
    found = {}
    for p in descendants(pid):
        try:
            name = pathlib.Path(f"/proc/{p}/comm").read_text().strip()
            for line in pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    found[name] = found.get(name, 0) + int(line.split()[1]) / 1024
        except OSError:
            pass
    return found


def blank_page_pss(home, bus):
    """The summed PSS in MB of a blank WebKitGTK page, 3 s after it loaded."""
    env = dict(os.environ, **home.env(), DBUS_SESSION_BUS_ADDRESS=bus.address)
    page = subprocess.Popen([BLANK_PAGE], stdout=subprocess.PIPE, env=env, text=True)
    try:
        if page.stdout.readline().strip() != "loaded":
            sys.exit("the blank WebKitGTK page did not load")
        time.sleep(3)
        return sum(pss_by_process(page.pid).values())
    finally:
        page.kill()
        page.wait()


def one_round(conftest):
    root = pathlib.Path(tempfile.mkdtemp(prefix="tuckvault-bench-"))
    bus = conftest.SessionBus()
    try:
        home = conftest.Home(root)
        spawned = time.time() * 1000
        program = conftest.Launch(home, bus, page_script=PAGE)
        [painted] = program.report("painted")
        time.sleep(3)
        memory = pss_by_process(program.proc.pid)
        [round_trip] = program.report("round trip")
        program.stop()
        return (painted - spawned) / 1000, memory, round_trip, blank_page_pss(home, bus)
    finally:
        bus.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable,
                               *sys.argv])
    # The program as it ships, built with the rest of what the benchmarks time (scripts/bench).
    os.environ.setdefault("TUCKVAULT_PROGRAM", str(pathlib.Path(__file__).resolve().parents[1] /
                                                   "build-bench" / "tuckvault"))
    import conftest
    window_manager = conftest.start_window_manager()
    rounds = [one_round(conftest) for _ in range(ROUNDS)]
    first_frame = statistics.median(r[0] for r in rounds)
    memory = statistics.median(sum(r[1].values()) for r in rounds)
    round_trip = statistics.median(r[2] for r in rounds)
    blank = statistics.median(r[3] for r in rounds)
    names = sorted({name for r in rounds for name in r[1]})
    shares = ", ".join(f"{name} {statistics.median(r[1].get(name, 0) for r in rounds):.1f}"
                       for name in names)
    print(f"window ({ROUNDS} rounds, medians):")
    for label, value, target, unit in (("first painted frame", first_frame, 1.0, "s"),
                                       ("idle PSS", memory, round(1.25 * blank, 1), "MB"),
                                       ("invoke round trip", round_trip, 2, "ms")):
        verdict = "met" if value <= target else "NOT met"
        print(f"  {label:<20} {value:8.3f} {unit:<2} (target <= {target} {unit}): {verdict}")
    print(f"  PSS by process (MB): {shares}")
    print(f"  a blank WebKitGTK page: {blank:.1f} MB")
    if window_manager:
        window_manager.terminate()


if __name__ == "__main__":
    main()
