#!/usr/bin/env bash
# How the cost grows with the number of files: the same rows on set a (100,000 files of 1-16 KiB
# in 2,000 folders) and set m (1,000,000 such files in 20,000 folders), ours beside `rsync -a`,
# `restic` and `b3sum --num-threads 1`, then each row's figure on set m over its figure on set a
# (a linear cost gives 10x; the target is within 11x):
#   first     a first backup into an empty folder, timed until its data is on the disk (each tool
#             followed by `sync -f` of what it wrote): ours plain / rsync -a, ours compressed and
#             encrypted / restic;
#   again     a run with nothing changed, the same pairs;
#   changed   a run after 1 % of the files were rewritten (new bytes, same size, a new time),
#             the same pairs; the files are put back as they were afterwards;
#   restore   into an empty folder: ours plain / `rsync -a` of rsync's copy, ours compressed and
#             encrypted / `restic restore`;
#   verify    the full verification of our plain backup / b3sum of the same copies;
#   peak      peak RSS of our runs beside restic's (target: ours below, and within 10x set a's).
#
#   bash bench/compare_scale.sh                 # opt-in: set m is 8.5 GB and takes an hour
#   BENCH_SCALE_SETS="a" bash bench/compare_scale.sh
#
# Environment: BENCH_SCALE_SETS (default "a m"), BENCH_ROUNDS (default 1 here), BENCH_CPUS (default
# "all" here; "all 0,1" adds every row pinned to two cores), BENCH_SCRATCH (default
# build-bench/bench-scratch; about 30 GB free is needed for set m), TUCKVAULT_TEST_HOST,
# RESTIC_PASSWORD (a random one for this run when unset). The trees stay for the next run; the
# backups and restores are removed as soon as their rows are timed.
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_SCALE_SETS=${BENCH_SCALE_SETS:-a m}
export BENCH_ROUNDS=${BENCH_ROUNDS:-1}
export BENCH_CPUS=${BENCH_CPUS:-all}
. bench/common.sh
bench_require compare_scale rsync restic b3sum taskset /usr/bin/time python3
if [ -z "${RESTIC_PASSWORD:-}" ]; then
  RESTIC_PASSWORD=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
fi
export RESTIC_PASSWORD
export RESTIC_CACHE_DIR="$BENCH_SCRATCH/restic-cache"
for set in $BENCH_SCALE_SETS; do python3 bench/datasets.py "$set" "$BENCH_SCRATCH/set-$set"; done

exec python3 - <<'PY'
import hashlib, os, shutil, subprocess, sys

sys.path.insert(0, "bench")
import datasets
from peer_runs import (backup_copies, cpu_sets, fresh_run_folder, host_request, pinned_label,
                       ratio_line, timed_backup)

scratch = os.environ["BENCH_SCRATCH"]
host = os.environ["TUCKVAULT_TEST_HOST"]
rounds = int(os.environ["BENCH_ROUNDS"])
key_hex = "5a" * 32  # the key of a throwaway backup of generated data
work, cfg, steps = fresh_run_folder(scratch, "scale-run")
restic_cache = os.environ["RESTIC_CACHE_DIR"]
out = os.path.join(work, "out")
enc = {"compression": True, "encryption_enabled": True}


def changed_files(s):
    """Every hundredth file of the set: (index, path, size)."""
    files = datasets.layout(s, 1)
    return [(i, rel, size) for i, (rel, size, _) in enumerate(files) if i % 100 == 0]


def change(s, src):
    for i, rel, size in changed_files(s):
        path = os.path.join(src, rel)
        with open(path, "wb") as f:
            f.write(hashlib.shake_256(f"changed/{rel}".encode()).digest(size))
        t = datasets.BASE_MTIME + 10_000_000 + i
        os.utime(path, (t, t))


def put_back(s, src):
    datasets.write_files((s, 1, src, [(i, rel, size, False) for i, rel, size in changed_files(s)]))


def ours(label, src, dst, settings, cpus, first=False):
    timed_backup(host, cfg, steps, label, src, dst, settings, cpus, first, key_hex)


def our_restore(label, dst, settings, cpus):
    shutil.rmtree(out, ignore_errors=True)
    args = {"job_id": "bench", "backup_folder": dst, "restore_to": out}
    if settings.get("encryption_enabled"):
        args["key_hex"] = key_hex
    reply = host_request(host, cfg, "run_restore", steps, label, cpus=cpus, **args)
    if reply["kind"] != "succeeded" or reply["errorsCount"] != 0:
        sys.exit(f"{label}: {reply}")
    shutil.rmtree(out, ignore_errors=True)


def three_runs(s, src, tool, first, again):
    """first, nothing changed, 1 % changed (then put back), timed under `s-tool-...`."""
    first(f"{s}-{tool}-first")
    again(f"{s}-{tool}-again")
    change(s, src)
    again(f"{s}-{tool}-changed")
    put_back(s, src)


def copies_listing(s, dst):
    copies = backup_copies(dst)
    listing = os.path.join(work, f"copies-{s}")
    with open(listing, "w") as f:
        f.write("\0".join(copies) + "\0")
    return listing, len(copies)


sets = os.environ["BENCH_SCALE_SETS"].split()
for s in sets:
    src = os.path.join(scratch, f"set-{s}")
    print(f"set {s}:")
    for r in range(rounds):
        for cpus in cpu_sets():
            dst = os.path.join(work, "rsync")
            rsync = ["rsync", "-a", src + "/", dst + "/"]
            three_runs(s, src, "rsync",
                       lambda l: steps.timed(l, rsync, cpus=cpus, flush=dst),
                       lambda l: steps.timed(l, rsync, cpus=cpus))
            steps.timed(f"{s}-rsync-restore", ["rsync", "-a", dst + "/", out + "/"], cpus=cpus)
            shutil.rmtree(out)
            shutil.rmtree(dst)

            repo = os.path.join(work, "restic")
            subprocess.run(["restic", "init", "--repo", repo], check=True,
                           stdout=subprocess.DEVNULL)
            restic = ["restic", "--repo", repo, "backup", "--quiet", src]
            three_runs(s, src, "restic",
                       lambda l: steps.timed(l, restic, cpus=cpus, flush=repo),
                       lambda l: steps.timed(l, restic, cpus=cpus))
            steps.timed(f"{s}-restic-restore",
                        ["restic", "-q", "-r", repo, "restore", "latest", "--target", out],
                        cpus=cpus)
            shutil.rmtree(out)
            shutil.rmtree(repo)
            shutil.rmtree(restic_cache, ignore_errors=True)

            for name, settings in (("plain", {}), ("enc", enc)):
                dst = os.path.join(work, f"ours-{name}")
                three_runs(s, src, f"ours-{name}",
                           lambda l: ours(l, src, dst, settings, cpus, first=True),
                           lambda l: ours(l, src, dst, settings, cpus))
                our_restore(f"{s}-ours-{name}-restore", dst, settings, cpus)
                if name == "plain":
                    listing, count = copies_listing(s, dst)
                    steps.timed(f"{s}-b3sum",
                                ["sh", "-c", f'xargs -0 b3sum --num-threads 1 < "{listing}"'],
                                cpus=cpus)
                    reply = host_request(host, cfg, "verify_backup_folder", steps,
                                         f"{s}-ours-verify", cpus=cpus, job_id="bench",
                                         backup_folder=dst)
                    if reply["verifiedOk"] != count:
                        sys.exit(f"set {s}: verification did not pass every copy: {reply}")
                shutil.rmtree(dst)

rows = [("first plain / rsync -a + sync", "ours-plain-first", "rsync-first"),
        ("first zstd+enc / restic + sync", "ours-enc-first", "restic-first"),
        ("no change plain / rsync -a", "ours-plain-again", "rsync-again"),
        ("no change zstd+enc / restic", "ours-enc-again", "restic-again"),
        ("1 % changed plain / rsync -a", "ours-plain-changed", "rsync-changed"),
        ("1 % changed zstd+enc / restic", "ours-enc-changed", "restic-changed"),
        ("restore plain / rsync -a", "ours-plain-restore", "rsync-restore"),
        ("restore zstd+enc / restic", "ours-enc-restore", "restic-restore"),
        ("verification / b3sum --num-threads 1", "ours-verify", "b3sum")]
shutil.rmtree(work, ignore_errors=True)
print(f"ratios of medians over {rounds} rounds ({os.cpu_count()} cores):")
for cpus in cpu_sets():
    for s in sets:
        for name, a, b in rows:
            print("  " + ratio_line(f"set {s}: {name}", f"{s}-{a}", f"{s}-{b}", steps, "-", cpus))
        ours_peak = max(steps.peak_mib(pinned_label(f"{s}-ours-{v}-{k}", cpus))
                        for v in ("plain", "enc") for k in ("first", "again", "changed"))
        restic_peak = max(steps.peak_mib(pinned_label(f"{s}-restic-{k}", cpus))
                          for k in ("first", "again", "changed"))
        print(f"  set {s}: peak RSS of our backup runs {ours_peak:.0f} MiB, of restic's "
              f"{restic_peak:.0f} MiB (target: ours below)")
    if len(sets) == 2:
        small, big = sets
        print(f"  growth from set {small} to set {big} (target: within 11x, peak within 10x):")
        for name, a, _ in rows:
            la, lb = pinned_label(f"{small}-{a}", cpus), pinned_label(f"{big}-{a}", cpus)
            print(f"    {name.split(' / ')[0]:24} {steps.median(lb) / steps.median(la):6.1f}x wall "
                  f"{steps.cpu_median(lb) / max(steps.cpu_median(la), 1e-3):6.1f}x CPU "
                  f"{steps.peak_mib(lb) / steps.peak_mib(la):6.1f}x peak RSS")
PY
