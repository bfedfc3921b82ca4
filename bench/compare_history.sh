#!/usr/bin/env bash
# The cost of keeping points in time: the wizard's default job (versions kept: the last 10,
# 7 daily, 4 weekly, 6 monthly; read-back on) over set a (100,000 files of 1-16 KiB), its
# backup folder holding 10 points in time against the same job's folder holding 1. In steady
# state: before each changed run 1 % of the files (every hundredth, a new set each round) get
# new bytes, so the 10-point folder drops its oldest point at every run and sweeps, while the
# 1-point folder is trimmed back to its newest point after each run. Rows, 10 points / 1 point:
# the no-change run, the 1 %-changed run, full verification and the listing of the points in
# time. Targets: at most 1.25x in wall and processor time (the listing: at most 0.25 CPU-s).
#
#   bash bench/compare_history.sh
#
# Environment: BENCH_ROUNDS (3), BENCH_CPUS (default "all 0,1": all cores and pinned to two),
# BENCH_SCRATCH (default build-bench/bench-scratch), TUCKVAULT_TEST_HOST (default
# build-bench/tuckvault-test-host). Every step is one test-host process under /usr/bin/time
# reading a warm page cache; each figure is the median of its rounds, each ratio of medians.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_require compare_history /usr/bin/time python3
python3 bench/datasets.py a "$BENCH_SCRATCH/set-a"

exec python3 - <<'PY'
import os, shutil, subprocess, sys

sys.path.insert(0, "bench")
from peer_runs import cpu_sets, fresh_run_folder, host_once, host_request, ratio_line

scratch = os.environ["BENCH_SCRATCH"]
host = os.environ["TUCKVAULT_TEST_HOST"]
rounds = int(os.environ["BENCH_ROUNDS"])
work, cfg, steps = fresh_run_folder(scratch, "history-run")
src = os.path.join(work, "src")
subprocess.run(["cp", "-a", os.path.join(scratch, "set-a"), src], check=True)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(src) for f in fs)
WIZARD = {"versioning": {"enabled": True, "max_versions": 5, "keep_last": 10, "keep_daily": 7,
                         "keep_weekly": 4, "keep_monthly": 6},
          "verify_after_backup": True, "compression": False}
dest = {1: os.path.join(work, "one-point"), 10: os.path.join(work, "ten-points")}
changes = 0


def change_one_percent():
    global changes
    changes += 1
    for path in files[changes % 100::100]:
        size = os.path.getsize(path)
        with open(path, "wb") as f:
            f.write(os.urandom(size))


def job(points):
    return {"id": "bench", "name": "Bench", "source_path": src, "destination_path": dest[points],
            "exclusion_patterns": [], **WIZARD}


def points_of(folder):
    snaps = os.path.join(folder, ".tuckvault", "snapshots")
    return sorted(os.path.join(snaps, n) for n in os.listdir(snaps) if n.endswith(".json.zst"))


def trim_to_newest(folder):
    """The 1-point folder back to its newest point in time (with what is kept beside each)."""
    for path in points_of(folder)[:-1]:
        os.remove(path)
        beside = os.path.join(folder, ".tuckvault", "snapshot-blobs",
                              os.path.basename(path)[:-len(".json.zst")] + ".blobs")
        if os.path.exists(beside):
            os.remove(beside)


def backup(points, label=None, cpus=None):
    if label:
        reply = host_request(host, cfg, "perform_backup", steps, label, cpus=cpus, job=job(points))
    else:
        reply = host_once(host, cfg, "perform_backup", job=job(points))
    if reply["kind"] != "completed":
        sys.exit(f"the backup into {dest[points]} did not complete: {reply}")
    if points == 1:
        trim_to_newest(dest[1])


for run in range(10):
    if run:
        change_one_percent()
    for points in (1, 10):
        backup(points)
for points in (1, 10):
    print(f"{points} point(s): {len(points_of(dest[points]))} snapshot files")

for r in range(rounds):
    for cpus in cpu_sets():
        change_one_percent()
        for points in (1, 10):
            backup(points, f"changed-{points}", cpus)
        for points in (1, 10):
            backup(points, f"unchanged-{points}", cpus)
        for points in (1, 10):
            reply = host_request(host, cfg, "verify_backup_folder", steps, f"verify-{points}",
                                 cpus=cpus, job_id="bench", backup_folder=dest[points])
            # A run just after midnight keeps the day before's newest point too.
            if reply["unrestorablePoints"] or not points <= reply["pointsInTime"] <= points + 1:
                sys.exit(f"verification of {points} point(s): {reply}")
        for points in (1, 10):
            reply = host_request(host, cfg, "list_snapshots_newest_first", steps, f"list-{points}",
                                 cpus=cpus, job_id="bench", backup_folder=dest[points])
            if not points <= len(reply["rows"]) <= points + 1:
                sys.exit(f"listing of {points} point(s): {reply}")

summary = []
for cpus in cpu_sets():
    for name, label, target in [("no-change run", "unchanged", "<= 1.25x"),
                                ("1 %-changed run", "changed", "<= 1.25x"),
                                ("full verification", "verify", "<= 1.25x"),
                                ("listing the points in time", "list", "<= 0.25 CPU-s")]:
        summary.append(ratio_line(f"{name}, 10 points / 1 point", f"{label}-10", f"{label}-1",
                                  steps, target, cpus))
shutil.rmtree(work, ignore_errors=True)
print(f"ratios of medians over {rounds} rounds ({os.cpu_count()} cores):")
for line in summary:
    print("  " + line)
PY
