#!/usr/bin/env bash
# Our backup run side by side with `rsync -a` and `restic backup` on the same trees on the same
# disk: the seeded sets of bench/datasets.py and set r, a copy of this machine's own system
# folders (real files: mostly text of a few KiB, some large libraries). For each, a first backup
# and a run with nothing changed: ours without compression (against rsync and restic),
# compressed, and compressed and encrypted (against restic, which always does both). Prints wall
# times, processor times (user + system), peak RSS and the ratios the targets are stated in, on
# all cores and pinned to two (a laptop's count), interleaved in the same rounds.
#
#   bash bench/compare_backup.sh            # sets a, b, c and r
#   BENCH_SETS="a r" BENCH_CPUS="0,1" bash bench/compare_backup.sh
#
# Environment: BENCH_SETS (default "a b c r"), BENCH_SEED (1), BENCH_ROUNDS (3), BENCH_CPUS (the
# core sets, default "all 0,1"), BENCH_SCRATCH (default build-bench/bench-scratch; must be on the
# disk being measured), TUCKVAULT_TEST_HOST (default build-bench/tuckvault-test-host),
# RESTIC_PASSWORD (a random one for this run when unset), BENCH_RESTIC=0 to leave restic and our
# compressed runs out (the rows against rsync only), TUCKVAULT_BASE_HOST: a second test host (an
# earlier build) run in the same rounds right after ours without compression, so a change is
# measured pair by pair (A B A B) on the same noisy machine; its rows are printed beside ours.
#
# A first backup is timed until its data is on the disk: every tool's first backup, ours
# included, is followed by `sync -f` of the folder it wrote, timed with it (rsync leaves its
# copies in the page cache; a run of ours that flushed already pays little for it). Runs with
# nothing changed are timed as they are.
#
# Caches cannot be dropped here, so every tool reads a warm page cache: the trees are generated
# (or checked) first, then each set is run BENCH_ROUNDS times, each round once per tool and core
# set in the order rsync, restic, ours without compression, compressed, compressed and
# encrypted, every first backup into an empty folder. A shared disk's speed wanders by a factor
# of two from one minute to the next, so each figure is the median of its rounds and the ratios
# are taken of medians. Each tool writes into a folder of its own, removed once the tool's two
# runs are timed: another tool's gigabytes left in the page cache make the kernel reclaim memory
# during the next first backup, which charged that tool twice its time. `sync` runs before every
# timed step so one tool's write-back is not charged to the next either. The generated trees stay
# in the scratch folder for the next run (datasets.py then only checks their mark); the backups
# are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_SETS=${BENCH_SETS:-a b c r}
export BENCH_SEED=${BENCH_SEED:-1}
export BENCH_RESTIC=${BENCH_RESTIC:-1}
export TUCKVAULT_BASE_HOST=${TUCKVAULT_BASE_HOST:-}
. bench/common.sh
tools=(rsync /usr/bin/time python3 taskset)
[ "$BENCH_RESTIC" = 1 ] && tools+=(restic)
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
for set in $BENCH_SETS; do
  python3 bench/datasets.py "$set" "$BENCH_SCRATCH/set-$set" --seed "$BENCH_SEED"
done

exec python3 - <<'PY'
import os, shutil, subprocess, sys

sys.path.insert(0, "bench")
from peer_runs import cpu_sets, fresh_run_folder, ratio_line, timed_backup

scratch = os.environ["BENCH_SCRATCH"]
host = os.environ["TUCKVAULT_TEST_HOST"]
base_host = os.environ["TUCKVAULT_BASE_HOST"]
rounds = int(os.environ["BENCH_ROUNDS"])
with_restic = os.environ["BENCH_RESTIC"] == "1"
key_hex = "5a" * 32  # the key of a throwaway backup of generated data
work, cfg, steps = fresh_run_folder(scratch, "backup-run")
restic_cache = os.environ["RESTIC_CACHE_DIR"]

variants = {"plain": {"compression": False}}
if with_restic:
    variants["zstd"] = {"compression": True}
    variants["zstd-enc"] = {"compression": True, "encryption_enabled": True}


def ours(label, src, dst, settings, cpus, first, run_host=host):
    timed_backup(run_host, cfg, steps, label, src, dst, settings, cpus, first, key_hex)


def files_in(tree):
    return sum(len(names) for _, _, names in os.walk(tree))


summary = []
for s in os.environ["BENCH_SETS"].split():
    src = os.path.join(scratch, f"set-{s}")
    size = subprocess.run(["du", "-sh", src], capture_output=True, text=True).stdout.split()[0]
    print(f"set {s} ({size}, {files_in(src)} files):")
    for r in range(rounds):
        print(f" round {r + 1} of {rounds}:")
        for cpus in cpu_sets():
            dst = os.path.join(work, f"rsync-{s}")
            steps.timed(f"{s}-rsync-first", ["rsync", "-a", src + "/", dst + "/"], cpus=cpus,
                        flush=dst)
            steps.timed(f"{s}-rsync-again", ["rsync", "-a", src + "/", dst + "/"], cpus=cpus)
            shutil.rmtree(dst)
            if with_restic:
                repo = os.path.join(work, f"restic-{s}")
                subprocess.run(["restic", "init", "--repo", repo], check=True,
                               stdout=subprocess.DEVNULL)
                restic = ["restic", "--repo", repo, "backup", "--quiet", src]
                steps.timed(f"{s}-restic-first", restic, cpus=cpus, flush=repo)
                steps.timed(f"{s}-restic-again", restic, cpus=cpus)
                shutil.rmtree(repo)
                shutil.rmtree(restic_cache, ignore_errors=True)
            sides = [("ours", host)] + ([("base", base_host)] if base_host else [])
            for name, settings in variants.items():
                for side, side_host in sides:
                    if side == "base" and name != "plain":
                        continue
                    dst = os.path.join(work, f"{side}-{name}-{s}")
                    ours(f"{s}-{side}-{name}-first", src, dst, settings, cpus, True, side_host)
                    ours(f"{s}-{side}-{name}-again", src, dst, settings, cpus, False, side_host)
                    shutil.rmtree(dst)
    for cpus in cpu_sets():
        def row(name, a, b, target):
            summary.append(ratio_line(f"set {s}: {name}", f"{s}-{a}", f"{s}-{b}", steps, target,
                                      cpus))
        row("first plain / rsync -a + sync", "ours-plain-first", "rsync-first", "<= 0.8")
        row("no change / rsync -a", "ours-plain-again", "rsync-again", "<= 0.5, CPU <= 1.0")
        if with_restic:
            row("first plain / restic + sync", "ours-plain-first", "restic-first", "<= 0.4")
            row("first zstd / restic + sync", "ours-zstd-first", "restic-first", "< 0.5")
            row("first zstd+enc / restic + sync", "ours-zstd-enc-first", "restic-first", "< 0.5")
            row("no change zstd / restic", "ours-zstd-again", "restic-again", "< 1.0")
        if base_host:
            row("first plain / base build", "ours-plain-first", "base-plain-first", "-")
            row("no change / base build", "ours-plain-again", "base-plain-again", "-")
    def peak(side):
        return max(steps.peak_mib(label) for label in steps.peaks
                   if label.startswith(f"{s}-{side}-"))
    summary.append(f"set {s}: peak RSS of ours {peak('ours'):.0f} MiB"
                   + (f", of restic {peak('restic'):.0f} MiB (target: ours below)"
                      if with_restic else ""))
shutil.rmtree(work, ignore_errors=True)
shutil.rmtree(restic_cache, ignore_errors=True)
print(f"ratios of medians over {rounds} rounds ({os.cpu_count()} cores):")
for line in summary:
    print("  " + line)
PY
