#!/usr/bin/python3
"""The real window under Xvfb, beside a blank WebKitGTK page in a GTK window
(bench/blank_webkit.c) started the same way in the same rounds, the one after the other:

- start to the interface painted: the first frame drawn after the page's first content (the job
  list, or the first-run cards) is in place, stamped by the page's own clock against the moment
  the program was spawned; at the median, at most 0.3 s later than the blank page's first painted
  frame. The program's own first painted frame (whatever the page then holds) is shown beside it;
- the program idle with the window shown, 3 s after that frame: the summed proportional set
  size (PSS) of its processes (the program and WebKit's web and network processes), at most
  1.25 times that of the blank page measured the same way;
- an `invoke` round trip from the page of a command that answers at once
  (`get_startup_warnings`), 500 calls one after another, timed in batches of ten: at most
  2 ms at the median;
- a scripted session of use (one round) of the job a person has, in its steady state: the job the
  add-job wizard makes (its own payloads, ui/js/addjobmodel.js, with "Only when I ask" for its
  run mode so that the session's backups are the ones it starts: versions kept with counts of 10
  last, 7 daily, 4 weekly, 6 monthly, every copy read back) over a source of BENCH_FILES files
  (100,000) in 200 folders, with 10 points in time in its backup folder before the window starts
  (made by the test host's runs of the same commands, 1 % of the files changed before each but
  the first). The window is then started on that job; BENCH_SESSION_ROUNDS times (10) over 300
  of the files (0.3 %) are changed, "Back up now" pressed, the job browsed (its points in time
  listed, every folder of the newest opened, a search), its history read, and the newest point
  restored whole. From each press to the run's start in the program's log ("Starting backup
  operation"): at most 0.3 s at the median. Its summed PSS is sampled throughout: no sample
  above 2.5 times the blank page's, and, once the program has been left idle for BENCH_IDLE
  seconds (120), at most 1.25 times it. Its anonymous memory and resident set size are summed
  beside it, each against the blank page's same measure, in the rounds and started again right
  after the session (a blank page's PSS moves with the other WebKit processes on the machine),
  and each process's anonymous memory at the start of each round shows what a round leaves.
  The program's own anonymous memory 1.5 s after each backup is shown too, and the peak
  resident memory of the test host's runs that made the points in time: a run with 9 points in
  time before it at most 1.25 times the run with 1.

    bench/window.py    # BENCH_ROUNDS (5), BENCH_FILES, BENCH_IDLE, BENCH_SESSION_ROUNDS

Without a display it starts itself under xvfb-run.
"""
import datetime
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import datasets

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "window"))

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
BLANK_PAGE = os.environ.get("TUCKVAULT_BLANK_PAGE") or str(
    pathlib.Path(__file__).resolve().parents[1] / "build-bench" / "blank-webkit")
FILES = int(os.environ.get("BENCH_FILES", "100000"))
IDLE = float(os.environ.get("BENCH_IDLE", "120"))
# Where the session's source and backups go (a few hundred MB); the system's temporary folder
# without it.
SCRATCH = os.environ.get("BENCH_SCRATCH") or None
FOLDERS = 200
# The session's rounds, and the share of the source changed before each of its backups (300 of
# 100,000 files).
SESSION_LOOPS = int(os.environ.get("BENCH_SESSION_ROUNDS", "10"))
SESSION_SHARE = 0.003
# What is read of each process's memory (from /proc/PID/smaps_rollup), each summed over the
# program's processes and set beside the blank page's: the proportional set size moves with the
# other WebKit processes on the machine (their shared libraries are shared with them), its
# anonymous memory and resident set size do not, or less.
MEASURES = (("PSS", "Pss:"), ("anonymous", "Anonymous:"), ("RSS", "Rss:"))

PAGE = """
const stamp = () => performance.timeOrigin + performance.now();
requestAnimationFrame(() => requestAnimationFrame(() => report("painted", stamp())));
// The interface's first content: the first-run cards of a new user, or the job list's rows.
const drawn = () => document.querySelector(".ob, #job-list > *") &&
  document.getElementById("status").textContent !== "Starting...";
const whenDrawn = () => {
  if (!drawn()) return false;
  requestAnimationFrame(() => requestAnimationFrame(() => report("drawn", stamp())));
  return true;
};
if (!whenDrawn()) {
  const watch = new MutationObserver(() => { if (whenDrawn()) watch.disconnect(); });
  watch.observe(document.body, {childList: true, subtree: true, characterData: true});
}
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
const stamp = () => performance.timeOrigin + performance.now();
const until = async (found) => {
  for (let value = found(); ; value = found()) {
    if (value) return value;
    await new Promise((done) => setTimeout(done, 10));
  }
};
(async () => {
  const jobId = args.jobId;
  for (let loop = 0; loop < %d; loop++) {
    report("ready", loop);
    await waitFor(loop);
    // "Back up now" pressed as a person presses it; the run has ended once the button is back.
    const run = await until(() => document.querySelector('.dp-b-run[data-action="run"]'));
    report("pressed", loop, stamp());
    run.click();
    await until(() => document.querySelector(".dp-b-cancel"));
    await until(() => document.querySelector('.dp-b-run[data-action="run"]'));
    report("backed up", loop);
    await new Promise((done) => setTimeout(done, 2000));
    const points = await tv.core.invoke("list_snapshots", {jobId});
    if (points.length < 2)
      throw new Error("not the points in time of the steady state: " + JSON.stringify(
        await tv.core.invoke("get_backup_history", {jobId})));
    const top = await tv.core.invoke("list_snapshot_entries",
                                     {jobId, snapshotId: points[0].id});
    for (const row of top.rows)
      await tv.core.invoke("list_snapshot_entries",
                           {jobId, snapshotId: points[0].id, dir: row.name});
    await tv.core.invoke("list_snapshot_entries",
                         {jobId, snapshotId: points[0].id, contains: "7"});
    await tv.core.invoke("get_backup_history", {jobId});
    await tv.core.invoke("get_backup_history", {});
    await tv.core.invoke("start_restore", {jobId, restoreTo: args.restore + "/" + loop,
                                           snapshotId: points[0].id});
  }
  report("session done", true);
})().catch((error) => report("session failed", String(error)));
"""

# The wizard's two payloads for a job over `source` into `backups`, made by its own module.
WIZARD_PAYLOADS = """
import {createPayload, newDraft, settingsPayload} from %s;
const draft = {...newDraft(), runMode: "manual", name: "Bench", sourcePath: process.argv[1],
               destinationPath: process.argv[2]};
const job = JSON.parse(process.argv[3] || "null");
console.log(JSON.stringify(job ? settingsPayload(job, draft) : createPayload(draft)));
"""
STEADY_POINTS = 10
CHANGED_SHARE = 0.01
HOST = os.environ.get("TUCKVAULT_TEST_HOST") or str(
    pathlib.Path(__file__).resolve().parents[1] / "build-bench" / "tuckvault-test-host")


def make_source(folder):
    for f in range(FOLDERS):
        d = folder / f"folder-{f:03}"
        d.mkdir(parents=True)
        for i in range(FILES // FOLDERS):
            (d / f"file-{i:05}.txt").write_text(f"{f} {i} " * 8)


def wizard_payload(source, backups, job=None):
    module = pathlib.Path(__file__).resolve().parents[1] / "ui" / "js" / "addjobmodel.js"
    script = WIZARD_PAYLOADS % json.dumps(module.as_uri())
    out = subprocess.run(["node", "--input-type=module", "-e", script, "--", str(source),
                          str(backups), json.dumps(job) if job else ""],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def host_invoke(config_dir, command, **args):
    """One command through the test host's dispatcher, as the window calls it, in a host process
    of its own: (the reply, the host's peak resident memory in MB)."""
    request = json.dumps({"id": 1, "op": "invoke", "args": {"name": command, "args": args}}) + "\n"
    with tempfile.TemporaryFile("w+") as err:
        host = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err, text=True,
                                env=dict(os.environ, TUCKVAULT_CONFIG_DIR=str(config_dir)))
        host.stdin.write(request)
        host.stdin.close()
        out = host.stdout.read()
        _, status, usage = os.wait4(host.pid, 0)
        host.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        err = err.read()
    replies = [json.loads(line) for line in out.splitlines() if line.startswith('{"id"')]
    if not replies or "err" in replies[-1]:
        sys.exit(f"{command}: {replies[-1] if replies else err[-500:]}")
    return replies[-1]["ok"], usage.ru_maxrss / 1024


def steady_job(config_dir, source, backups):
    """The wizard's job over `source`, with STEADY_POINTS points in time made by the test host:
    (its id, the peak resident memory in MB of each run)."""
    job = host_invoke(config_dir, "create_job", **wizard_payload(source, backups))[0]
    host_invoke(config_dir, "update_job", job=wizard_payload(source, backups, job))
    peaks = []
    for point in range(STEADY_POINTS):
        if point:
            datasets.change_share(str(source), CHANGED_SHARE, point)
        reply, peak = host_invoke(config_dir, "start_backup", jobId=job["id"])
        peaks.append(peak)
    return job["id"], peaks


def wait_report(program, loop):
    """Waits for the page's report that it is ready for `loop`."""
    wait_for(lambda: ["ready", loop] in program.reports(), program)


def wait_for(condition, program):
    deadline = time.monotonic() + 1200
    while not condition():
        if time.monotonic() > deadline or program.proc.poll() is not None:
            raise AssertionError("the session stopped:\n" + "\n".join(program.lines[-40:]))
        failed = [r for r in program.reports() if r[0] == "session failed"]
        if failed:
            raise AssertionError(f"the session failed: {failed}")
        time.sleep(0.1)


class Sampler:
    """The memory of a process and its descendants, sampled every half second meanwhile."""

    def __init__(self, pid):
        self.pid, self.samples, self.done = pid, [], threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.5):
            self.samples.append(memory_by_process(self.pid))

    def stop(self):
        """For each measure, the sample of its highest sum."""
        self.done.set()
        self.thread.join()
        return [max(self.samples, key=lambda found: total(found, i), default={})
                for i in range(len(MEASURES))]


def anonymous_mb(pid):
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Anonymous:"):
            return int(line.split()[1]) / 1024
    return 0


def session_round(conftest):
    """PSS (by process) right after the session and after IDLE seconds idle, the highest summed
    PSS sampled from start to the end of the idle time (by process), the program's anonymous
    memory 1.5 s after each backup (the page waits 2 s before it browses), and the test host's
    peak resident memory in each run that made the points in time."""
    if SCRATCH:
        os.makedirs(SCRATCH, exist_ok=True)
    root = pathlib.Path(tempfile.mkdtemp(prefix="tuckvault-bench-", dir=SCRATCH))
    bus = conftest.SessionBus()
    try:
        home = conftest.Home(root)
        source, backups, restore = root / "source", root / "backups", root / "restore"
        config_dir = root / "settings"
        make_source(source)
        for folder in (backups, restore, config_dir):
            folder.mkdir()
        job_id, setup_peaks = steady_job(config_dir, source, backups)
        args = json.dumps({"jobId": job_id, "restore": str(restore)})
        program = conftest.Launch(home, bus, page_script=SESSION % (args, SESSION_LOOPS),
                                  config_dir=config_dir)
        sampler = Sampler(program.proc.pid)
        anonymous, rounds = [], []
        for loop in range(SESSION_LOOPS):
            wait_report(program, loop)
            rounds.append(memory_by_process(program.proc.pid))
            datasets.change_share(str(source), SESSION_SHARE, STEADY_POINTS + loop)
            wait_for(lambda: ["backed up", loop] in program.reports(), program)
            time.sleep(1.5)
            anonymous.append(anonymous_mb(program.proc.pid))
        program.report("session done", timeout=1200)
        after = memory_by_process(program.proc.pid)
        time.sleep(IDLE)
        idle = memory_by_process(program.proc.pid)
        highest = sampler.stop()
        presses = press_to_start(program)
        program.stop()
        # A blank page in the same sitting, right after: the other WebKit processes on the
        # machine move a page's PSS from one minute to the next.
        _, blank = blank_page(home, bus)
        return after, idle, highest, anonymous, setup_peaks, presses, rounds, blank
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


def memory_by_process(pid):
    """{process name: [PSS, anonymous, RSS] in MB} of the program and its descendants."""
    found = {}
    for p in descendants(pid):
        try:
            name = pathlib.Path(f"/proc/{p}/comm").read_text().strip()
            rollup = pathlib.Path(f"/proc/{p}/smaps_rollup").read_text().splitlines()
        except OSError:
            continue
        values = found.setdefault(name, [0.0] * len(MEASURES))
        for line in rollup:
            for i, (_, field) in enumerate(MEASURES):
                if line.startswith(field):
                    values[i] += int(line.split()[1]) / 1024
    return found


def total(found, measure=0):
    """The sum over the processes of one measure (0: PSS) of memory_by_process."""
    return sum(values[measure] for values in found.values())


def by_process(found, measure=0):
    return ", ".join(f"{n} {v[measure]:.1f}" for n, v in sorted(found.items()))


def log_stamp(line):
    """The moment a log line was written, in ms since the epoch."""
    when = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return when.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000


def press_to_start(program):
    """The seconds from each press of "Back up now" in the session to the run's start in the
    program's log ("Starting backup operation")."""
    starts = [log_stamp(line) for line in program.log_text().splitlines()
              if "Starting backup operation" in line]
    pressed = [r[2] for r in sorted(program.reports()) if r[0] == "pressed"]
    return [(min(s for s in starts if s >= p) - p) / 1000 for p in pressed]


def blank_page(home, bus):
    """A blank WebKitGTK page started the way the program is: the seconds from its spawning to
    its first painted frame, and its memory 3 s after that (memory_by_process)."""
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env.update(home.env(), NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               DBUS_SESSION_BUS_ADDRESS=bus.address)
    spawned = time.time() * 1000
    page = subprocess.Popen([BLANK_PAGE], stdout=subprocess.PIPE, env=env, text=True)
    try:
        said = {}
        while not {"loaded", "painted"} <= said.keys():
            line = page.stdout.readline()
            if not line:
                sys.exit("the blank WebKitGTK page did not load")
            word, _, rest = line.strip().partition(" ")
            said[word] = rest
        time.sleep(3)
        return (float(said["painted"]) - spawned) / 1000, memory_by_process(page.pid)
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
        [drawn] = program.report("drawn")
        time.sleep(3)
        memory = memory_by_process(program.proc.pid)
        [round_trip] = program.report("round trip")
        program.stop()
        return ((painted - spawned) / 1000, (drawn - spawned) / 1000, memory, round_trip,
                *blank_page(home, bus))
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
    after, idle, highest, anonymous, setup_peaks, presses, session_rounds, blank_after = (
        session_round(conftest))
    peak = total(highest[0])
    first_frame, drawn, memory, round_trip, blank_frame, blank = (
        statistics.median(total(r[i]) if i in (2, 5) else r[i] for r in rounds)
        for i in range(6))
    names = sorted({name for r in rounds for name in r[2]})
    shares = ", ".join(
        f"{name} {statistics.median(r[2].get(name, [0])[0] for r in rounds):.1f}" for name in names)
    used = total(idle)
    print(f"window ({ROUNDS} rounds, medians; a blank WebKitGTK page in the same rounds: first "
          f"painted frame {blank_frame:.3f} s, PSS {blank:.1f} MB):")
    for label, value, target, unit in (
            ("interface painted", drawn, round(blank_frame + 0.3, 3), "s"),
            ("idle PSS", memory, round(1.25 * blank, 1), "MB"),
            ("invoke round trip", round_trip, 2, "ms"),
            ("session peak PSS", peak, round(2.5 * blank, 1), "MB"),
            (f"PSS {IDLE:.0f} s after", used, round(1.25 * blank, 1), "MB")):
        verdict = "met" if value <= target else "NOT met"
        print(f"  {label:<20} {value:8.3f} {unit:<2} (target <= {target} {unit}): {verdict}")
    print(f"  the page's first painted frame at {first_frame:.3f} s, its content "
          f"{drawn - first_frame:.3f} s later; runs of the rounds: " +
          ", ".join(f"{r[1]:.3f}/{r[4]:.3f}" for r in rounds) + " s (interface/blank)")
    print(f"  PSS by process (MB): {shares}")
    print(f"  the session ({FILES} files, {SESSION_LOOPS} rounds) on a blank page's "
          f"{blank:.1f} MB: at most {peak / blank:.2f}x, {used / blank:.2f}x after {IDLE:.0f} s "
          f"idle (at start {memory / blank:.2f}x)")
    # Each measure against the blank page's same measure: the rounds' median, and the page
    # started right after the session.
    for i, (measure, _) in enumerate(MEASURES):
        page = statistics.median(total(r[5], i) for r in rounds)
        then = total(blank_after, i)
        print(f"    {measure:<9}: blank page {page:.1f} MB in the rounds, {then:.1f} MB after the "
              f"session; the session at most {total(highest[i], i):.1f} MB "
              f"({total(highest[i], i) / page:.2f}x / {total(highest[i], i) / then:.2f}x), "
              f"{total(idle, i):.1f} MB after {IDLE:.0f} s idle ({total(idle, i) / page:.2f}x / "
              f"{total(idle, i) / then:.2f}x)")
    names = sorted({name for found in session_rounds for name in found})
    for name in names:
        print(f"    {name}'s anonymous memory at the start of each round (MB): " +
              ", ".join(f"{found.get(name, [0, 0])[1]:.1f}" for found in session_rounds))
    print("    the program's anonymous memory 1.5 s after each backup (MB): " +
          ", ".join(f"{a:.1f}" for a in anonymous))
    print(f"  \"Back up now\" pressed to the run's start in the log, {len(presses)} presses "
          f"(s): " + ", ".join(f"{p:.3f}" for p in presses) +
          f"; median {statistics.median(presses):.3f} s (target <= 0.3 s): " +
          ("met" if statistics.median(presses) <= 0.3 else "NOT met"))
    history = setup_peaks[STEADY_POINTS - 1] / setup_peaks[1]
    print(f"  the test host's peak RSS in the runs that made the points in time (MB): " +
          ", ".join(f"{p:.0f}" for p in setup_peaks) +
          f"; with {STEADY_POINTS - 1} points before it against 1: {history:.2f}x (target <= 1.25x): " +
          ("met" if history <= 1.25 else "NOT met"))
    for label, found in (("at its highest", highest[0]), ("right after it", after),
                         (f"after {IDLE:.0f} s idle", idle)):
        print(f"    {label} (MB, PSS): " + by_process(found))
    if window_manager:
        window_manager.terminate()


if __name__ == "__main__":
    main()
