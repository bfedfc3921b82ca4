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
  2 ms at the median;
- the same PSS after a scripted session of use, once the program has been left idle for
  BENCH_IDLE seconds (45): a job over a source of BENCH_FILES files (20,000) in 200 folders,
  backed up, browsed (its points in time listed, every folder of the newest opened, a search),
  its history read, and restored whole, three times over, with a file of each folder changed
  before each backup: at most 200 MB (one round).

    bench/window.py    # BENCH_ROUNDS (5), BENCH_FILES, BENCH_IDLE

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
FILES = int(os.environ.get("BENCH_FILES", "20000"))
IDLE = float(os.environ.get("BENCH_IDLE", "45"))
FOLDERS = 200
SESSION_LOOPS = 3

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


# The session: each loop says it is ready and gives the bench 3 s to change the source (it
# takes a fraction of that), then backs up, browses, reads the history and restores.
SESSION = """
const args = JSON.parse(%r);
const waitFor = () => new Promise((done) => setTimeout(done, 3000));
(async () => {
  const job = await tv.core.invoke("create_job", {name: "Bench", sourcePath: args.source,
                                                  destinationPath: args.backups});
  await tv.core.invoke("update_job", {job: {...job, versioning: {...job.versioning,
                                                                 enabled: true}}});
  for (let loop = 0; loop < %d; loop++) {
    report("ready", loop);
    await waitFor(loop);
    await tv.core.invoke("start_backup", {jobId: job.id});
    const points = await tv.core.invoke("list_snapshots", {jobId: job.id});
    if (!points.length)
      throw new Error("no point in time: " + JSON.stringify(
        await tv.core.invoke("get_backup_history", {jobId: job.id})));
    const top = await tv.core.invoke("list_snapshot_entries",
                                     {jobId: job.id, snapshotId: points[0].id});
    for (const row of top.rows)
      await tv.core.invoke("list_snapshot_entries",
                           {jobId: job.id, snapshotId: points[0].id, dir: row.name});
    await tv.core.invoke("list_snapshot_entries",
                         {jobId: job.id, snapshotId: points[0].id, contains: "7"});
    await tv.core.invoke("get_backup_history", {jobId: job.id});
    await tv.core.invoke("get_backup_history", {});
    await tv.core.invoke("start_restore", {jobId: job.id, restoreTo: args.restore + "/" + loop,
                                           snapshotId: points[0].id});
  }
  report("session done", true);
})().catch((error) => report("session failed", String(error)));
"""


def make_source(folder):
    for f in range(FOLDERS):
        d = folder / f"folder-{f:03}"
        d.mkdir(parents=True)
        for i in range(FILES // FOLDERS):
            (d / f"file-{i:05}.txt").write_text(f"{f} {i} " * 8)


def change_source(folder, loop):
    for f in range(FOLDERS):
        (folder / f"folder-{f:03}" / "file-00000.txt").write_text(f"changed in loop {loop}")


def wait_report(program, loop):
    """Waits for the page's report that it is ready for `loop`."""
    deadline = time.monotonic() + 600
    while ["ready", loop] not in program.reports():
        if time.monotonic() > deadline or program.proc.poll() is not None:
            raise AssertionError("the session stopped:\n" + "\n".join(program.lines[-40:]))
        failed = [r for r in program.reports() if r[0] == "session failed"]
        if failed:
            raise AssertionError(f"the session failed: {failed}")
        time.sleep(0.1)


def session_round(conftest):
    """PSS (by process) right after the session and after IDLE seconds idle."""
    import json
    root = pathlib.Path(tempfile.mkdtemp(prefix="tuckvault-bench-"))
    bus = conftest.SessionBus()
    try:
        home = conftest.Home(root)
        source, backups, restore = root / "source", root / "backups", root / "restore"
        make_source(source)
        backups.mkdir()
        restore.mkdir()
        args = json.dumps({"source": str(source), "backups": str(backups),
                           "restore": str(restore)})
        program = conftest.Launch(home, bus, page_script=SESSION % (args, SESSION_LOOPS))
        for loop in range(SESSION_LOOPS):
            wait_report(program, loop)
            if loop:
                change_source(source, loop)
        program.report("session done", timeout=600)
        after = pss_by_process(program.proc.pid)
        time.sleep(IDLE)
        idle = pss_by_process(program.proc.pid)
        program.stop()
        return after, idle
    finally:
        bus.close()
        shutil.rmtree(root, ignore_errors=True)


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
    after, idle = session_round(conftest)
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
    used = sum(idle.values())
    verdict = "met" if used <= 200 else "NOT met"
    print(f"  {'PSS after a session':<20} {used:8.3f} MB (target <= 200 MB, idle {IDLE:.0f} s): "
          f"{verdict}")
    # PSS counts a shared library's pages in shares among the processes mapping it, so the same
    # program reads tens of MB higher on a machine that runs nothing else of GTK or WebKit; what
    # the session adds to the start measured in the same run depends far less on it.
    print(f"    the session added {used - memory:.1f} MB to the idle window at start "
          f"({memory:.1f} MB; a blank page {blank:.1f} MB)")
    for label, found in (("right after it", after), (f"after {IDLE:.0f} s idle", idle)):
        print(f"    {label} (MB): " + ", ".join(f"{n} {v:.1f}" for n, v in sorted(found.items())))
    if window_manager:
        window_manager.terminate()


if __name__ == "__main__":
    main()
