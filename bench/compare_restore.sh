#!/usr/bin/env bash
# Restore speed and memory side by side with `restic restore` on the same data, in one run:
#   small   100,000 files of 1-16 KiB in 2,000 folders (set a), backed up compressed and
#           encrypted, against a restic repository of the same tree (restic always compresses
#           and encrypts); target ours <= 0.3 x restic, our peak RSS < 64 MiB;
#   flat    our peak RSS restoring a quarter, a half and all of set a: flat in the number of
#           files once past the fixed cost;
#   big     one 2 GiB file (set c), backed up compressed and encrypted, against restic; the
#           same targets.
#
#   bash bench/compare_restore.sh                  # every row
#   BENCH_ROWS="small" bash bench/compare_restore.sh
#
# Environment: BENCH_ROWS (default "small flat big"), BENCH_ROUNDS (3), BENCH_CPUS (the core sets
# each side runs on in every round, default "all 0,1": all cores and pinned to two; each row
# gives wall and processor time), BENCH_SCRATCH (default
# build-bench/bench-scratch; the trees, backups and restores live there), TUCKVAULT_TEST_HOST (default
# build-bench/tuckvault-test-host), RESTIC_PASSWORD (when unset, a random one kept in the scratch folder).
#
# Each side runs as a process of its own under /usr/bin/time (ours: one run_restore request to
# the test host), restoring into an empty folder from a warm page cache; the rounds alternate the
# two sides, each figure is the median of its rounds and the ratio is taken of the medians.
# Backups are made once and kept in the scratch folder between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_ROWS=${BENCH_ROWS:-small flat big}
. bench/common.sh
bench_require compare_restore restic /usr/bin/time python3
# The restic repositories are kept between runs, so their password is too.
if [ -z "${RESTIC_PASSWORD:-}" ]; then
  [ -s "$BENCH_SCRATCH/restic-password" ] ||
    python3 -c 'import secrets; print(secrets.token_hex(16))' >"$BENCH_SCRATCH/restic-password"
  RESTIC_PASSWORD=$(cat "$BENCH_SCRATCH/restic-password")
fi
export RESTIC_PASSWORD
export RESTIC_CACHE_DIR="$BENCH_SCRATCH/restic-cache"
python3 bench/datasets.py a "$BENCH_SCRATCH/set-a"
case " $BENCH_ROWS " in *" big "*) python3 bench/datasets.py c "$BENCH_SCRATCH/set-c" ;; esac

exec python3 - <<'PY'
import os, shutil, subprocess, sys

sys.path.insert(0, "bench")
from peer_runs import cpu_sets, fresh_run_folder, host_once, host_request, ratio_line

scratch = os.environ["BENCH_SCRATCH"]
host = os.environ["TUCKVAULT_TEST_HOST"]
rows = os.environ["BENCH_ROWS"].split()
rounds = int(os.environ["BENCH_ROUNDS"])
key_hex = "5a" * 32  # the key of a throwaway backup of generated data
work, cfg, steps = fresh_run_folder(scratch, "restore-run")
out = os.path.join(work, "out")


def fresh():
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run(["sync"], check=True)


def our_backup(src, dst, settings, key=None):
    # A backup is kept with a mark naming its settings, so a later run only reuses the same one.
    mark = dst + ".made"
    if os.path.exists(mark) and open(mark).read() == repr(settings):
        return
    shutil.rmtree(dst, ignore_errors=True)
    job = {"id": "bench", "name": "bench", "source_path": src, "destination_path": dst,
           "exclusion_patterns": [], **settings}
    args = {"job": job}
    if key:
        args["key_hex"] = key
    reply = host_once(host, cfg, "perform_backup", **args)
    if reply["kind"] != "completed":
        sys.exit(f"backup of {src}: {reply}")
    open(mark, "w").write(repr(settings))


def restic_backup(src, repo):
    if os.path.exists(os.path.join(repo, "config")):
        return
    subprocess.run(["restic", "-q", "-r", repo, "init"], check=True)
    subprocess.run(["restic", "-q", "-r", repo, "backup", "."], cwd=src, check=True)


def our_restore(label, dst, key=None, cpus=None):
    fresh()
    args = {"job_id": "bench", "backup_folder": dst, "restore_to": out}
    if key:
        args["key_hex"] = key
    reply = host_request(host, cfg, "run_restore", steps, label, cpus=cpus, **args)
    if reply["kind"] != "succeeded" or reply["errorsCount"] != 0:
        sys.exit(f"{label}: {reply}")


def restic_restore(label, repo, cpus=None):
    fresh()
    steps.timed(label, ["restic", "-q", "-r", repo, "restore", "latest", "--target", out],
                cpus=cpus)


summary = []
set_a = os.path.join(scratch, "set-a")
enc = {"compression": True, "encryption_enabled": True}

if "small" in rows:
    dst, repo = os.path.join(scratch, "a-ours-enc"), os.path.join(scratch, "a-restic")
    our_backup(set_a, dst, enc, key_hex)
    restic_backup(set_a, repo)
    print("small files, compressed and encrypted:")
    for r in range(rounds):
        for cpus in cpu_sets():
            restic_restore("small-restic", repo, cpus)
            our_restore("small-ours", dst, key_hex, cpus)
    for cpus in cpu_sets():
        summary.append(ratio_line("restore of 100,000 small files / restic", "small-ours",
                                  "small-restic", steps, "<= 0.30x, ours < 64 MiB", cpus))

if "flat" in rows:
    # Parts of set a, hard-linked: the same files, a quarter and a half of them.
    print("peak memory against the number of files:")
    folders = sorted(os.listdir(set_a))
    for share in (4, 2):
        part = os.path.join(scratch, f"set-a-1of{share}")
        if not os.path.isdir(part):
            os.makedirs(part + ".tmp", exist_ok=True)
            for name in folders[: len(folders) // share]:
                subprocess.run(["cp", "-al", os.path.join(set_a, name), part + ".tmp"],
                               check=True)
            os.rename(part + ".tmp", part)
        dst = os.path.join(scratch, f"a-1of{share}-ours-enc")
        our_backup(part, dst, enc, key_hex)
        our_restore(f"flat-ours-{100000 // share}-files", dst, key_hex)
    dst = os.path.join(scratch, "a-ours-enc")
    our_backup(set_a, dst, enc, key_hex)
    our_restore("flat-ours-100000-files", dst, key_hex)
    summary.append("peak RSS restoring 25,000 / 50,000 / 100,000 files: " + " / ".join(
        f"{steps.peak_mib(f'flat-ours-{n}-files'):.0f} MiB" for n in (25000, 50000, 100000)))

if "big" in rows:
    set_c = os.path.join(scratch, "set-c")
    dst, repo = os.path.join(scratch, "c-ours-enc"), os.path.join(scratch, "c-restic")
    our_backup(set_c, dst, enc, key_hex)
    restic_backup(set_c, repo)
    print("one 2 GiB file, compressed and encrypted:")
    for r in range(rounds):
        for cpus in cpu_sets():
            restic_restore("big-restic", repo, cpus)
            our_restore("big-ours", dst, key_hex, cpus)
    for cpus in cpu_sets():
        summary.append(ratio_line("restore of one 2 GiB file / restic", "big-ours", "big-restic",
                                  steps, "<= 0.30x, ours < 64 MiB", cpus))

fresh()
shutil.rmtree(work, ignore_errors=True)
print(f"ratios of medians over {rounds} rounds ({os.cpu_count()} cores):")
for line in summary:
    print("  " + line)
PY
