#!/usr/bin/env bash
# Full verification side by side with `b3sum --num-threads 1` on the same copies, in one run:
# set a (100,000 files of 1-16 KiB), set b (500 files of 1-8 MiB), set c (one 2 GiB file) and
# set r (a copy of the machine's system folders; its symbolic links are left to neither side),
# each backed up without compression, so the copies verification hashes are the files' own
# bytes. b3sum hashes the very copies in the backup folder (the record and the store folder
# left out). Target: ours <= 0.35 x b3sum on each set. b3sum maps the files it hashes, which on
# a busy machine costs it a page fault for every 4 KiB of a large file; `--no-mmap` (reading
# through a buffer, as we do) is printed beside it as the stricter reference.
#
#   bash bench/compare_verify.sh
#   BENCH_SETS="c" bash bench/compare_verify.sh
#
# Environment: BENCH_SETS (default "a b c r"), BENCH_ROUNDS (3), BENCH_CPUS (the core sets each
# side runs on in every round, default "all 0,1": all cores and pinned to two), BENCH_SCRATCH
# (default build-bench/bench-scratch), TUCKVAULT_TEST_HOST (default build-bench/tuckvault-test-host).
# Besides wall time, each row gives the processor time (user + system) of both sides.
#
# Ours is one verify_backup_folder request to the test host, a process of its own under
# /usr/bin/time like b3sum (given the copies' names through xargs, as many per process as fit);
# both read a warm page cache. The rounds alternate the two, each figure is the median of its
# rounds and the ratio is taken of the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_SETS=${BENCH_SETS:-a b c r}
. bench/common.sh
bench_require compare_verify b3sum /usr/bin/time python3
for set in $BENCH_SETS; do python3 bench/datasets.py "$set" "$BENCH_SCRATCH/set-$set"; done

exec python3 - <<'PY'
import os, shutil, sys

sys.path.insert(0, "bench")
from peer_runs import backup_copies, cpu_sets, fresh_run_folder, host_once, host_request, ratio_line

scratch = os.environ["BENCH_SCRATCH"]
host = os.environ["TUCKVAULT_TEST_HOST"]
rounds = int(os.environ["BENCH_ROUNDS"])
work, cfg, steps = fresh_run_folder(scratch, "verify-run")
summary = []
for s in os.environ["BENCH_SETS"].split():
    src, dst = os.path.join(scratch, f"set-{s}"), os.path.join(scratch, f"{s}-ours-plain")
    if not os.path.exists(dst + ".made"):
        shutil.rmtree(dst, ignore_errors=True)
        job = {"id": "bench", "name": "bench", "source_path": src, "destination_path": dst,
               "exclusion_patterns": []}
        if host_once(host, cfg, "perform_backup", job=job)["kind"] != "completed":
            sys.exit(f"backup of set {s} did not complete")
        open(dst + ".made", "w").close()
    copies = backup_copies(dst)
    listing = os.path.join(work, f"copies-{s}")
    with open(listing, "w") as f:
        f.write("\0".join(copies) + "\0")
    print(f"set {s}: {len(copies)} copies")
    for r in range(rounds):
        for cpus in cpu_sets():
            steps.timed(f"{s}-b3sum", ["sh", "-c", f'xargs -0 b3sum --num-threads 1 < "{listing}"'],
                        cpus=cpus)
            steps.timed(f"{s}-b3sum-no-mmap",
                        ["sh", "-c", f'xargs -0 b3sum --num-threads 1 --no-mmap < "{listing}"'],
                        cpus=cpus)
            reply = host_request(host, cfg, "verify_backup_folder", steps, f"{s}-ours",
                                 cpus=cpus, job_id="bench", backup_folder=dst)
            if reply["verifiedOk"] != len(copies):
                sys.exit(f"set {s}: verification did not pass every copy: {reply}")
    for cpus in cpu_sets():
        summary.append(ratio_line(f"verification of set {s} / b3sum --num-threads 1",
                                  f"{s}-ours", f"{s}-b3sum", steps, "<= 0.35x, CPU <= 1.2x",
                                  cpus))
        summary.append(ratio_line(f"verification of set {s} / b3sum --num-threads 1 --no-mmap",
                                  f"{s}-ours", f"{s}-b3sum-no-mmap", steps, "reference", cpus))
shutil.rmtree(work, ignore_errors=True)
print(f"ratios of medians over {rounds} rounds ({os.cpu_count()} cores):")
for line in summary:
    print("  " + line)
PY
