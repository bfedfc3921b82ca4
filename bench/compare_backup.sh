#!/usr/bin/env bash
# Our backup run side by side with `rsync -a`, `restic backup` and `borg create` on the same
# trees on the same disk: the seeded sets of bench/datasets.py and set r, a copy of this
# machine's own system folders (real files: mostly text of a few KiB, some large libraries).
# For each, a first backup and a run with nothing changed: ours without compression (against
# rsync, restic and borg), compressed, and compressed and encrypted (against restic, which always
# does both); and beside them the job a person has, the one the add-job wizard makes (versions
# kept with its counts, every copy read back: WIZARD_JOB of peer_runs.py), with the same job
# without its read-back to show what the read-back costs. Then each tool's steady state: ten
# points in time with 1 % of the files changed before each run (datasets.points_in_time on a copy
# of the set), and the run after one more such change timed. Prints wall times, processor times
# (user + system), peak RSS and the ratios the targets are stated in, on all cores and pinned to
# two (a laptop's count), interleaved in the same rounds.
#
#   bash bench/compare_backup.sh            # sets a, b, c and r
#   BENCH_SETS="a r" BENCH_CPUS="0,1" bash bench/compare_backup.sh
#
# Environment: BENCH_SETS (default "a b c r"), BENCH_SEED (1), BENCH_ROUNDS (3), BENCH_CPUS (the
# core sets, default "all 0,1"), BENCH_SCRATCH (default build-bench/bench-scratch; must be on the
# disk being measured), TUCKVAULT_TEST_HOST (default build-bench/tuckvault-test-host),
# RESTIC_PASSWORD (a random one for this run when unset), BENCH_RESTIC=0 to leave restic and our
# compressed runs out (the rows against rsync only), BENCH_BORG (default 1 when `borg` is
# installed; its repository is unencrypted, its compression borg's default), BENCH_STEADY=0 to
# leave the steady state out, TUCKVAULT_BASE_HOST: a second test host (an earlier build) run in
# the same rounds right after ours without compression and the wizard's job, so a change is
# measured pair by pair (A B A B) on the same noisy machine; its rows are printed beside ours.
#
# A first backup is timed until its data is on the disk: every tool's first backup, ours
# included, is followed by `sync -f` of the folder it wrote, timed with it (rsync leaves its
# copies in the page cache; a run of ours that flushed already pays little for it), and so is
# every run of the steady state. Runs with nothing changed are timed as they are.
#
# Caches cannot be dropped here, so every tool reads a warm page cache: the trees are generated
# (or checked) first, then each set is run BENCH_ROUNDS times, each round once per tool and core
# set in the order rsync, restic, borg, ours without compression, the wizard's job without and
# with its read-back, compressed, compressed and encrypted, every first backup into an empty
# folder. A shared disk's speed wanders by a factor of two from one minute to the next, so each
# figure is the median of its rounds and the ratios are taken of medians. Each tool writes into a
# folder of its own, removed once the tool's two runs are timed: another tool's gigabytes left in
# the page cache make the kernel reclaim memory during the next first backup, which charged that
# tool twice its time. `sync` runs before every timed step so one tool's write-back is not
# charged to the next either. The generated trees stay in the scratch folder for the next run
# (datasets.py then only checks their mark); the backups are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_SETS=${BENCH_SETS:-a b c r}
export BENCH_SEED=${BENCH_SEED:-1}
export BENCH_RESTIC=${BENCH_RESTIC:-1}
export BENCH_STEADY=${BENCH_STEADY:-1}
if [ -z "${BENCH_BORG:-}" ]; then
  if command -v borg >/dev/null; then BENCH_BORG=1; else BENCH_BORG=0; fi
fi
export BENCH_BORG
export TUCKVAULT_BASE_HOST=${TUCKVAULT_BASE_HOST:-}
. bench/common.sh
tools=(rsync /usr/bin/time python3 taskset)
[ "$BENCH_RESTIC" = 1 ] && tools+=(restic)
[ "$BENCH_BORG" = 1 ] && tools+=(borg)
[ "$BENCH_BORG" = 1 ] || echo "compare_backup: borg is not installed; its rows are left out" >&2
bench_require compare_backup "${tools[@]}"
[ -z "$TUCKVAULT_BASE_HOST" ] || [ -x "$TUCKVAULT_BASE_HOST" ] || {
  echo "compare_backup: no base test host at $TUCKVAULT_BASE_HOST" >&2
  exit 1
}
if [ -z "${RESTIC_PASSWORD:-}" ]; then
  RESTIC_PASSWORD=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
fi
export RESTIC_PASSWORD
export RESTIC_CACHE_DIR="$BENCH_SCRATCH/restic-cache"
export BORG_BASE_DIR="$BENCH_SCRATCH/borg-base"
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
for set in $BENCH_SETS; do
  python3 bench/datasets.py "$set" "$BENCH_SCRATCH/set-$set" --seed "$BENCH_SEED"
done

exec python3 - <<'PY'
import os, shutil, subprocess, sys

sys.path.insert(0, "bench")
from datasets import change_share, points_in_time
from peer_runs import (WIZARD_JOB, backup_args, cpu_sets, fresh_run_folder, host_once,
                       ratio_line, timed_backup)

scratch = os.environ["BENCH_SCRATCH"]
host = os.environ["TUCKVAULT_TEST_HOST"]
base_host = os.environ["TUCKVAULT_BASE_HOST"]
rounds = int(os.environ["BENCH_ROUNDS"])
seed = int(os.environ["BENCH_SEED"])
with_restic = os.environ["BENCH_RESTIC"] == "1"
with_borg = os.environ["BENCH_BORG"] == "1"
with_steady = os.environ["BENCH_STEADY"] == "1"
key_hex = "5a" * 32  # the key of a throwaway backup of generated data
work, cfg, steps = fresh_run_folder(scratch, "backup-run")
restic_cache = os.environ["RESTIC_CACHE_DIR"]
borg_base = os.environ["BORG_BASE_DIR"]
# Ten points in time, 1 % of the files changed before each run after the first.
STEADY_POINTS, STEADY_SHARE = 10, 0.01

# The wizard's job without its read-back: what the read-back costs is the ratio of the two.
no_read_back = dict(WIZARD_JOB, verify_after_backup=False)
variants = {"plain": {"compression": False}, "wizard-unread": no_read_back, "wizard": WIZARD_JOB}
if with_restic:
    variants["zstd"] = {"compression": True}
    variants["zstd-enc"] = {"compression": True, "encryption_enabled": True}
# The variants an earlier build is run beside.
BASE_VARIANTS = ("plain", "wizard-unread", "wizard")
# The variants the steady state runs.
STEADY_VARIANTS = ("plain", "wizard")


def ours(label, src, dst, settings, cpus, first, run_host=host):
    timed_backup(run_host, cfg, steps, label, src, dst, settings, cpus, first, key_hex)


def files_in(tree):
    return sum(len(names) for _, _, names in os.walk(tree))


def restic_init(repo):
    subprocess.run(["restic", "init", "--repo", repo], check=True, stdout=subprocess.DEVNULL)
    return ["restic", "--repo", repo, "backup", "--quiet"]


def borg_init(repo):
    subprocess.run(["borg", "init", "--encryption=none", repo], check=True,
                   stdout=subprocess.DEVNULL)


def borg_create(repo, point, src):
    # Run from the tree's parent with a relative path, as `rsync -a src/` names nothing above it.
    return ["borg", "create", f"{repo}::{point}", os.path.basename(src)]


def remove(*paths):
    for path in paths:
        shutil.rmtree(path, ignore_errors=True)


def first_and_again(s, src, cpus):
    "Every tool's first backup of the set and its run with nothing changed."
    dst = os.path.join(work, f"rsync-{s}")
    steps.timed(f"{s}-rsync-first", ["rsync", "-a", src + "/", dst + "/"], cpus=cpus, flush=dst)
    steps.timed(f"{s}-rsync-again", ["rsync", "-a", src + "/", dst + "/"], cpus=cpus)
    remove(dst)
    if with_restic:
        repo = os.path.join(work, f"restic-{s}")
        restic = restic_init(repo) + [src]
        steps.timed(f"{s}-restic-first", restic, cpus=cpus, flush=repo)
        steps.timed(f"{s}-restic-again", restic, cpus=cpus)
        remove(repo, restic_cache)
    if with_borg:
        repo = os.path.join(work, f"borg-{s}")
        borg_init(repo)
        parent = os.path.dirname(src)
        steps.timed(f"{s}-borg-first", borg_create(repo, "first", src), cpus=cpus, flush=repo,
                    cwd=parent)
        steps.timed(f"{s}-borg-again", borg_create(repo, "again", src), cpus=cpus, cwd=parent)
        remove(repo, borg_base)
    sides = [("ours", host)] + ([("base", base_host)] if base_host else [])
    for name, settings in variants.items():
        for side, side_host in sides:
            if side == "base" and name not in BASE_VARIANTS:
                continue
            dst = os.path.join(work, f"{side}-{name}-{s}")
            ours(f"{s}-{side}-{name}-first", src, dst, settings, cpus, True, side_host)
            ours(f"{s}-{side}-{name}-again", src, dst, settings, cpus, False, side_host)
            remove(dst)


def steady_state(s, src):
    "Each tool brought to ten points in time on a copy of the set, then one more run timed."
    tree = os.path.join(work, f"tree-{s}")
    remove(tree)
    subprocess.run(["cp", "-a", src, tree], check=True)
    rsync_dst = os.path.join(work, f"steady-rsync-{s}")
    restic_repo = os.path.join(work, f"steady-restic-{s}")
    borg_repo = os.path.join(work, f"steady-borg-{s}")
    ours_dst = {name: os.path.join(work, f"steady-{name}-{s}") for name in STEADY_VARIANTS}
    ours_cfg = {name: os.path.join(work, f"steady-cfg-{name}") for name in STEADY_VARIANTS}
    restic = restic_init(restic_repo) + [tree] if with_restic else None
    if with_borg:
        borg_init(borg_repo)
    for folder in ours_cfg.values():
        remove(folder)
        os.makedirs(folder)
    parent = os.path.dirname(tree)

    def one_point(point):
        subprocess.run(["rsync", "-a", tree + "/", rsync_dst + "/"], check=True)
        if restic:
            subprocess.run(restic, check=True, stdout=subprocess.DEVNULL)
        if with_borg:
            subprocess.run(borg_create(borg_repo, f"p{point}", tree), check=True, cwd=parent)
        for name in STEADY_VARIANTS:
            host_once(host, ours_cfg[name], "perform_backup",
                      **backup_args(tree, ours_dst[name], variants[name], key_hex))

    point = points_in_time(tree, one_point, STEADY_POINTS, STEADY_SHARE, seed)
    for cpus in cpu_sets():
        change_share(tree, STEADY_SHARE, point, seed)
        steps.timed(f"{s}-rsync-steady", ["rsync", "-a", tree + "/", rsync_dst + "/"],
                    cpus=cpus, flush=rsync_dst)
        if restic:
            steps.timed(f"{s}-restic-steady", restic, cpus=cpus, flush=restic_repo)
        if with_borg:
            steps.timed(f"{s}-borg-steady", borg_create(borg_repo, f"p{point}", tree),
                        cpus=cpus, flush=borg_repo, cwd=parent)
        for name in STEADY_VARIANTS:
            # Each variant has its own settings folder: its history names its own folder.
            timed_backup(host, ours_cfg[name], steps, f"{s}-ours-{name}-steady", tree,
                         ours_dst[name], variants[name], cpus, False, key_hex, durable=True)
        point += 1
    remove(tree, rsync_dst, restic_repo, borg_repo, restic_cache, borg_base,
           *ours_dst.values(), *ours_cfg.values())


summary = []
for s in os.environ["BENCH_SETS"].split():
    src = os.path.join(scratch, f"set-{s}")
    size = subprocess.run(["du", "-sh", src], capture_output=True, text=True).stdout.split()[0]
    print(f"set {s} ({size}, {files_in(src)} files):")
    for r in range(rounds):
        print(f" round {r + 1} of {rounds}:")
        for cpus in cpu_sets():
            first_and_again(s, src, cpus)
        if with_steady:
            steady_state(s, src)
    for cpus in cpu_sets():
        def row(name, a, b, target):
            summary.append(ratio_line(f"set {s}: {name}", f"{s}-{a}", f"{s}-{b}", steps, target,
                                      cpus))
        row("first plain / rsync -a + sync", "ours-plain-first", "rsync-first", "<= 0.8")
        row("no change / rsync -a", "ours-plain-again", "rsync-again", "<= 0.5, CPU <= 1.0")
        # The wizard's job is held to the plain job's goals, and its read-back to its own bound.
        row("first wizard's job / rsync -a + sync", "ours-wizard-first", "rsync-first",
            "<= 0.8; with its read-back <= 1.2")
        row("first wizard's job / same without read-back", "ours-wizard-first",
            "ours-wizard-unread-first", "<= 1.5")
        row("first wizard's job without read-back / plain", "ours-wizard-unread-first",
            "ours-plain-first", "-")
        row("no change wizard's job / rsync -a", "ours-wizard-again", "rsync-again",
            "<= 0.5, CPU <= 1.0")
        if with_restic:
            row("first plain / restic + sync", "ours-plain-first", "restic-first", "<= 0.4")
            row("first wizard's job / restic + sync", "ours-wizard-first", "restic-first",
                "<= 0.4")
            row("first zstd / restic + sync", "ours-zstd-first", "restic-first", "< 0.5")
            row("first zstd+enc / restic + sync", "ours-zstd-enc-first", "restic-first", "< 0.5")
            row("no change zstd / restic", "ours-zstd-again", "restic-again", "< 1.0")
            row("no change wizard's job / restic", "ours-wizard-again", "restic-again",
                "< 1.0")
        if with_borg:
            row("first plain / borg + sync", "ours-plain-first", "borg-first", "-")
            row("first wizard's job / borg + sync", "ours-wizard-first", "borg-first", "-")
            row("no change wizard's job / borg", "ours-wizard-again", "borg-again", "-")
        if with_steady:
            steady = f"1 % changed after {STEADY_POINTS} points"
            row(f"{steady}: plain / rsync -a + sync", "ours-plain-steady", "rsync-steady", "-")
            row(f"{steady}: wizard's job / rsync -a + sync", "ours-wizard-steady",
                "rsync-steady", "-")
            if with_restic:
                row(f"{steady}: wizard's job / restic + sync", "ours-wizard-steady",
                    "restic-steady", "-")
            if with_borg:
                row(f"{steady}: wizard's job / borg + sync", "ours-wizard-steady",
                    "borg-steady", "-")
        if base_host:
            row("first plain / base build", "ours-plain-first", "base-plain-first", "-")
            row("no change / base build", "ours-plain-again", "base-plain-again", "-")
            row("first wizard's job / base build", "ours-wizard-first", "base-wizard-first", "-")
            row("no change wizard's job / base build", "ours-wizard-again", "base-wizard-again",
                "-")
            # The base build's own ratios, beside ours above.
            row("base build: first plain / rsync -a + sync", "base-plain-first", "rsync-first",
                "-")
            row("base build: no change / rsync -a", "base-plain-again", "rsync-again", "-")
            row("base build: first wizard's job / rsync -a + sync", "base-wizard-first",
                "rsync-first", "-")
            row("base build: first wizard's job / same without read-back", "base-wizard-first",
                "base-wizard-unread-first", "-")
            row("base build: first wizard's job without read-back / plain",
                "base-wizard-unread-first", "base-plain-first", "-")
    def peak(side):
        return max(steps.peak_mib(label) for label in steps.peaks
                   if label.startswith(f"{s}-{side}-"))
    summary.append(f"set {s}: peak RSS of ours {peak('ours'):.0f} MiB"
                   + (f", of restic {peak('restic'):.0f} MiB (target: ours below)"
                      if with_restic else ""))
remove(work, restic_cache, borg_base)
print(f"ratios of medians over {rounds} rounds ({os.cpu_count()} cores):")
for line in summary:
    print("  " + line)
PY
