"""Running our test host and a peer program side by side, timed the same way.

Every step runs as a process of its own under /usr/bin/time, so both sides are charged their
start-up, their wall time, their processor time (user and system, its own and its children's)
and their peak resident memory alike. Rounds alternate ours and the peer's, so a neighbour's
burst of work on a shared machine falls on both; each figure is the median of its rounds and
each ratio is taken of the medians, pair by pair. Processor time is what a busy machine inflates
least: a ratio of wall times that wanders from one sitting to the next is read against it.

A step can be pinned to some cores (`cpus="0,1"`, run under `taskset -c`), so the same work is
measured on a laptop's two cores as well as on all of them, and can end with `sync -f` of the
folder it wrote (`durable=`), timed with it, so a tool that leaves its data in the page cache is
charged the writing of it like one that flushes.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


# The job the add-job wizard makes, as a person has it: versions kept with the wizard's counts,
# every copy read back, and the exclusions a new job starts with (ui/js/addjobmodel.js).
WIZARD_JOB = {
    "versioning": {"enabled": True, "max_versions": 5, "keep_last": 10, "keep_daily": 7,
                   "keep_weekly": 4, "keep_monthly": 6},
    "verify_after_backup": True,
    "compression": False,
    "encryption_enabled": False,
    "exclusion_patterns": ["*.tmp", "*.log", "node_modules", "**/.git", "target", ".next",
                           ".turbo", "dist", ".venv", "venv", "__pycache__", "*.pyc",
                           ".pytest_cache", ".mypy_cache", ".ruff_cache"],
}


def cpu_sets():
    """The core sets each comparison runs on, from BENCH_CPUS: "all" (no pinning) and lists
    for taskset, such as "0,1"; default both."""
    return os.environ.get("BENCH_CPUS", "all 0,1").split()


def pinned_label(label, cpus):
    """`label` on all cores, `label@0,1` pinned."""
    return label if cpus in (None, "all") else f"{label}@{cpus}"


def pinned(argv, cpus):
    return argv if cpus in (None, "all") else ["taskset", "-c", cpus, *argv]


def durable(argv, folder):
    """argv followed by a flush of the filesystem that holds `folder`, as one command."""
    return ["sh", "-c", '"$@" && sync -f "$0"', folder, *argv]


class Steps:
    def __init__(self, work):
        self.work = work
        self.times = {}
        self.cpu = {}
        self.peaks = {}

    def timed(self, label, argv, stdin_text=None, env=None, cwd=None, cpus=None, flush=None):
        """Runs argv under /usr/bin/time (pinned to `cpus`, then `sync -f flush` when given);
        keeps its seconds, processor seconds and peak KiB under label (`label@cpus` pinned).
        Gives the file its output went to."""
        label = pinned_label(label, cpus)
        log = os.path.join(self.work, "time.txt")
        out = os.path.join(self.work, f"out-{label}.txt")
        if flush:
            argv = durable(argv, flush)
        subprocess.run(["sync"], check=True)
        with open(out, "w") as sink:
            done = subprocess.run(
                pinned(["/usr/bin/time", "-f", "%e %U %S %M", "-o", log, *argv], cpus),
                input=stdin_text, stdout=sink, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                text=True)
        if done.returncode != 0:
            sys.exit(f"{label} failed:\n" + "".join(open(out).readlines()[-5:]))
        seconds, user, system, kib = open(log).read().split()
        cpu = float(user) + float(system)
        self.times.setdefault(label, []).append(float(seconds))
        self.cpu.setdefault(label, []).append(cpu)
        self.peaks[label] = max(self.peaks.get(label, 0), int(kib))
        print(f"  {label:38} {float(seconds):8.2f} s {cpu:8.2f} CPU-s "
              f"{int(kib) // 1024:8d} MiB peak RSS", flush=True)
        return out

    def median(self, label):
        return statistics.median(self.times[label])

    def cpu_median(self, label):
        return statistics.median(self.cpu[label])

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


def host_request(host, config_dir, op, steps, label, cpus=None, flush=None, **args):
    """One request to the test host, which exits at the end of its input; the reply must be ok."""
    request = json.dumps({"id": 1, "op": op, "args": args}) + "\n"
    env = dict(os.environ, TUCKVAULT_CONFIG_DIR=config_dir)
    out = steps.timed(label, [host], stdin_text=request, env=env, cpus=cpus, flush=flush)
    replies = [json.loads(line) for line in open(out) if line.startswith('{"id"')]
    if not replies or "err" in replies[-1]:
        sys.exit(f"{label}: {replies[-1] if replies else 'no reply'}")
    return replies[-1]["ok"]


def timed_backup(host, config_dir, steps, label, src, dst, settings, cpus=None, first=False,
                 key_hex=None, durable=False):
    """One perform_backup of `src` into `dst` with the job settings given, timed; the run must
    complete. A first backup starts with settings of its own (a history that names a backup
    folder since removed is a drive not connected, which a run refuses) and is timed until its
    data is on the disk, as is any run with `durable`."""
    if first:
        shutil.rmtree(config_dir, ignore_errors=True)
        os.makedirs(config_dir)
    reply = host_request(host, config_dir, "perform_backup", steps, label, cpus=cpus,
                         flush=dst if first or durable else None, **backup_args(src, dst, settings, key_hex))
    if reply["kind"] != "completed":
        sys.exit(f"{label}: the backup did not complete: {reply}")


def backup_args(src, dst, settings, key_hex=None):
    """The perform_backup arguments of the bench's job over `src` into `dst`."""
    job = {"id": "bench", "name": "Bench", "source_path": src, "destination_path": dst,
           "exclusion_patterns": [], **settings}
    args = {"job": job}
    if settings.get("encryption_enabled"):
        args["key_hex"] = key_hex
    return args


def backup_copies(dst):
    """The copies in a backup folder of ours, the record and the store folder left out (links
    too: a peer hashing them would follow them)."""
    copies = []
    for folder, dirs, files in os.walk(dst):
        dirs[:] = [d for d in dirs if not (folder == dst and d == ".tuckvault")]
        copies += [os.path.join(folder, f) for f in files
                   if not (folder == dst and f.startswith(".backup-manifest"))
                   and not os.path.islink(os.path.join(folder, f))]
    return copies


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


def ratio_line(name, ours, theirs, steps, target, cpus=None):
    """One row: wall times and their ratio, processor times and theirs, peak memory."""
    ours, theirs = pinned_label(ours, cpus), pinned_label(theirs, cpus)
    if cpus not in (None, "all"):
        name = f"{name} [cores {cpus}]"
    r = steps.median(ours) / steps.median(theirs)
    c_ours, c_theirs = steps.cpu_median(ours), steps.cpu_median(theirs)
    c = c_ours / c_theirs if c_theirs > 0 else float("inf")
    return (f"{name}: ours {steps.median(ours):.2f} s / {steps.median(theirs):.2f} s = {r:.2f}x "
            f"(target {target}); CPU {c_ours:.2f} / {c_theirs:.2f} CPU-s = {c:.2f}x; "
            f"peak RSS ours {steps.peak_mib(ours):.0f} MiB, peer {steps.peak_mib(theirs):.0f} MiB")


def scratch_dir(parent, prefix):
    os.makedirs(parent, exist_ok=True)
    return tempfile.mkdtemp(dir=parent, prefix=prefix)
