"""Running our test host and a peer program side by side, timed the same way.

Every step runs as a process of its own under /usr/bin/time, so both sides are charged their
start-up, their wall time and their peak resident memory alike. Rounds alternate ours and the
peer's, so a neighbour's burst of work on a shared machine falls on both; each figure is the
median of its rounds and each ratio is taken of the medians, pair by pair.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


class Steps:
    def __init__(self, work):
        self.work = work
        self.times = {}
        self.peaks = {}

    def timed(self, label, argv, stdin_text=None, env=None, cwd=None):
        """Runs argv under /usr/bin/time; keeps its seconds and peak KiB under label."""
        log = os.path.join(self.work, "time.txt")
        out = os.path.join(self.work, f"out-{label}.txt")
        subprocess.run(["sync"], check=True)
        with open(out, "w") as sink:
            done = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", log, *argv],
                                  input=stdin_text, stdout=sink, stderr=subprocess.STDOUT,
                                  env=env, cwd=cwd, text=True)
        if done.returncode != 0:
            sys.exit(f"{label} failed:\n" + "".join(open(out).readlines()[-5:]))
        seconds, kib = open(log).read().split()
        self.times.setdefault(label, []).append(float(seconds))
        self.peaks[label] = max(self.peaks.get(label, 0), int(kib))
        print(f"  {label:34} {float(seconds):8.2f} s {int(kib) // 1024:8d} MiB peak RSS",
              flush=True)
        return out

    def median(self, label):
        return statistics.median(self.times[label])

    def peak_mib(self, label):
        return self.peaks[label] / 1024


def fresh_run_folder(scratch, name):
    """An emptied work folder `name` in `scratch` with its settings folder "cfg", and the Steps
    that time the runs in it: (work, cfg, steps)."""
    work = os.path.join(scratch, name)
    shutil.rmtree(work, ignore_errors=True)
    cfg = os.path.join(work, "cfg")
    os.makedirs(cfg)
    return work, cfg, Steps(work)


def host_request(host, config_dir, op, steps, label, **args):
    """One request to the test host, which exits at the end of its input; the reply must be ok."""
    request = json.dumps({"id": 1, "op": op, "args": args}) + "\n"
    env = dict(os.environ, TUCKVAULT_CONFIG_DIR=config_dir)
    out = steps.timed(label, [host], stdin_text=request, env=env)
    replies = [json.loads(line) for line in open(out) if line.startswith('{"id"')]
    if not replies or "err" in replies[-1]:
        sys.exit(f"{label}: {replies[-1] if replies else 'no reply'}")
    return replies[-1]["ok"]


def host_once(host, config_dir, op, **args):
    """An untimed request (setting up a backup)."""
    request = json.dumps({"id": 1, "op": op, "args": args}) + "\n"
    env = dict(os.environ, TUCKVAULT_CONFIG_DIR=config_dir)
    done = subprocess.run([host], input=request, env=env, text=True, capture_output=True,
                          check=True)
    replies = [json.loads(line) for line in done.stdout.splitlines() if line.startswith('{"id"')]
    if not replies or "err" in replies[-1]:
        sys.exit(f"{op}: {replies[-1] if replies else done.stderr[-500:]}")
    return replies[-1]["ok"]


def ratio_line(name, ours, theirs, steps, target):
    r = steps.median(ours) / steps.median(theirs)
    return (f"{name}: ours {steps.median(ours):.2f} s / {steps.median(theirs):.2f} s = {r:.2f}x "
            f"(target {target}); peak RSS ours {steps.peak_mib(ours):.0f} MiB, "
            f"peer {steps.peak_mib(theirs):.0f} MiB")


def scratch_dir(parent, prefix):
    os.makedirs(parent, exist_ok=True)
    return tempfile.mkdtemp(dir=parent, prefix=prefix)
