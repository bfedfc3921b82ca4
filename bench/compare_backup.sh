#!/usr/bin/env bash
# Our backup run side by side with `rsync -a` and `restic backup` on the same seeded trees
# (bench/datasets.py) on the same disk: a first backup and a run with nothing changed, ours with
# compression off (against rsync) and on (against restic). Prints wall times, peak RSS and the
# ratios the targets are stated in.
#
#   bash bench/compare_backup.sh            # sets a, b and c
#   BENCH_SETS="a" bash bench/compare_backup.sh
#
# Environment: BENCH_SETS (default "a b c"), BENCH_SEED (1), BENCH_ROUNDS (3), BENCH_SCRATCH (default
# build-bench/bench-scratch; must be on the disk being measured), TUCKVAULT_TEST_HOST (default
# build-bench/tuckvault-test-host), RESTIC_PASSWORD (a random one for this run when unset),
# BENCH_RESTIC=0 to leave restic and our compressed runs out (the rows against rsync only),
# TUCKVAULT_BASE_HOST: a second test host (an earlier build) run in the same rounds right after
# ours without compression, so a change is measured pair by pair (A B A B) on the same noisy
# machine; its rows are printed beside ours.
#
# Caches cannot be dropped here, so every tool reads a warm page cache: the trees are generated
# (or checked) first, then each set is run BENCH_ROUNDS times (default 3), each round once per
# tool in the order rsync, restic, ours without compression, ours with compression, every first
# backup into an empty folder. A shared disk's speed wanders by a factor of two from one minute
# to the next, so each figure is the median of its rounds and the ratios are taken of medians.
# Each tool writes into a folder of its own, removed once the tool's two runs are timed: another
# tool's gigabytes left in the page cache make the kernel reclaim memory during the next first
# backup, which charged that tool twice its time. `sync` runs before every timed step so one
# tool's write-back is not charged to the next either. Everything in the scratch folder is removed at the end; with BENCH_KEEP_DATA=1 the
# generated trees stay for the next run (datasets.py then only checks their mark).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sets=${BENCH_SETS:-a b c}
seed=${BENCH_SEED:-1}
rounds=${BENCH_ROUNDS:-3}
scratch=${BENCH_SCRATCH:-$root/build-bench/bench-scratch}
host=${TUCKVAULT_TEST_HOST:-$root/build-bench/tuckvault-test-host}
base_host=${TUCKVAULT_BASE_HOST:-}
with_restic=${BENCH_RESTIC:-1}
tools=(rsync /usr/bin/time python3)
[ "$with_restic" = 1 ] && tools+=(restic)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "compare_backup: $tool is not installed" >&2; exit 1; }
done
[ -x "$host" ] || { echo "compare_backup: no test host at $host" >&2; exit 1; }
[ -z "$base_host" ] || [ -x "$base_host" ] || {
  echo "compare_backup: no base test host at $base_host" >&2
  exit 1
}
if [ -z "${RESTIC_PASSWORD:-}" ]; then
  RESTIC_PASSWORD=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
fi
export RESTIC_PASSWORD
export RESTIC_CACHE_DIR="$scratch/restic-cache"

mkdir -p "$scratch"
work="$scratch/run"
cleanup() { rm -rf "$work" "$RESTIC_CACHE_DIR"; }
finish() {
  cleanup
  if [ "${BENCH_KEEP_DATA:-0}" != 1 ]; then
    for set in $sets; do rm -rf "$scratch/data-$set" "$scratch/data-$set.dataset.json"; done
    rmdir "$scratch" 2>/dev/null || true
  fi
}
trap finish EXIT
cleanup
mkdir -p "$work"

# timed LABEL CMD...: runs CMD under /usr/bin/time, prints one line, adds the seconds to the
# label's rounds and keeps the largest peak KiB.
declare -A times rss med
timed() {
  local label=$1
  shift
  sync
  local log="$work/time-$label.txt" t kib
  /usr/bin/time -f '%e %M' -o "$log" "$@" >"$work/out-$label.txt" 2>&1 || {
    echo "compare_backup: $label failed:" >&2
    tail -5 "$work/out-$label.txt" >&2
    exit 1
  }
  read -r t kib <"$log"
  times[$label]="${times[$label]:-} $t"
  if [ "$kib" -gt "${rss[$label]:-0}" ]; then rss[$label]=$kib; fi
  printf '  %-22s %8.2f s  %8d MiB peak RSS\n' "$label" "$t" "$((kib / 1024))"
}

# median LABEL: the median of the label's rounds, in seconds.
median() {
  python3 -c 'import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))' ${times[$1]}
}

# ours LABEL SRC DST COMPRESS [HOST]: one perform_backup request to the test host (it exits at
# the end of its input), timed like the others; the run must complete without errors.
ours() {
  local label=$1 request="$work/request-$1.json" run_host=${5:-$host}
  # A first backup starts with settings of its own: a history that names a backup folder since
  # removed is a drive not connected, which a run refuses.
  case $label in *-first) rm -rf "$work/cfg" ;; esac
  python3 -c '
import json, sys
src, dst, compress = sys.argv[1], sys.argv[2], sys.argv[3] == "on"
job = {"id": "bench", "name": "Bench", "source_path": src, "destination_path": dst,
       "exclusion_patterns": [], "compression": compress}
print(json.dumps({"id": 1, "op": "perform_backup", "args": {"job": job}}))' "$2" "$3" "$4" >"$request"
  TUCKVAULT_CONFIG_DIR="$work/cfg" timed "$label" "$run_host" <"$request"
  python3 -c '
import json, sys
reply = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{\"id\"")][-1]
if "err" in reply or reply["ok"]["kind"] != "completed":
    sys.exit("backup did not complete: " + json.dumps(reply))' "$work/out-$label.txt"
}

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

summary=()
for set in $sets; do
  src="$scratch/data-$set"
  python3 bench/datasets.py "$set" "$src" --seed "$seed"
  echo "set $set ($(du -sh "$src" | cut -f1), $(find "$src" -type f | wc -l) files):"
  for round in $(seq "$rounds"); do
    echo " round $round of $rounds:"
    timed "$set-rsync-first" rsync -a "$src/" "$work/rsync-$set/"
    timed "$set-rsync-again" rsync -a "$src/" "$work/rsync-$set/"
    rm -rf "$work/rsync-$set"
    if [ "$with_restic" = 1 ]; then
      restic init --repo "$work/restic-$set" >/dev/null
      timed "$set-restic-first" restic --repo "$work/restic-$set" backup --quiet "$src"
      timed "$set-restic-again" restic --repo "$work/restic-$set" backup --quiet "$src"
      rm -rf "$work/restic-$set"
    fi
    ours "$set-ours-plain-first" "$src" "$work/ours-plain-$set" off
    ours "$set-ours-plain-again" "$src" "$work/ours-plain-$set" off
    rm -rf "$work/ours-plain-$set"
    if [ -n "$base_host" ]; then
      ours "$set-base-plain-first" "$src" "$work/base-plain-$set" off "$base_host"
      ours "$set-base-plain-again" "$src" "$work/base-plain-$set" off "$base_host"
      rm -rf "$work/base-plain-$set"
    fi
    if [ "$with_restic" = 1 ]; then
      ours "$set-ours-zstd-first" "$src" "$work/ours-zstd-$set" on
      ours "$set-ours-zstd-again" "$src" "$work/ours-zstd-$set" on
      rm -rf "$work/ours-zstd-$set"
    fi
  done
  labels=(rsync-first rsync-again ours-plain-first ours-plain-again)
  [ "$with_restic" = 1 ] && labels+=(restic-first restic-again ours-zstd-first ours-zstd-again)
  [ -n "$base_host" ] && labels+=(base-plain-first base-plain-again)
  echo " medians:"
  for label in "${labels[@]}"; do
    med[$label]=$(median "$set-$label")
    printf '  %-22s %8.2f s  %8d MiB peak RSS\n' "$set-$label" "${med[$label]}" \
      "$((${rss[$set-$label]} / 1024))"
  done
  # row NAME OURS PEER TARGET: one row of the table, ours and the peer side by side.
  row() {
    summary+=("$(printf '%-34s %8.2f s %6d MiB | %8.2f s %6d MiB | %5s  (target %s)' \
      "set $set: $1" "${med[$2]}" "$((${rss[$set-$2]} / 1024))" "${med[$3]}" \
      "$((${rss[$set-$3]} / 1024))" "$(ratio "${med[$2]}" "${med[$3]}")" "$4")")
  }
  row "first plain / rsync -a" ours-plain-first rsync-first "<= 0.7"
  row "no change / rsync -a" ours-plain-again rsync-again "<= 0.5"
  if [ "$with_restic" = 1 ]; then
    row "first zstd / restic" ours-zstd-first restic-first "< 1.0"
    row "no change zstd / restic" ours-zstd-again restic-again "< 1.0"
  fi
  if [ -n "$base_host" ]; then
    row "first plain / base build" ours-plain-first base-plain-first "-"
    row "no change / base build" ours-plain-again base-plain-again "-"
    row "base first plain / rsync -a" base-plain-first rsync-first "-"
    row "base no change / rsync -a" base-plain-again rsync-again "-"
  fi
  if [ "$with_restic" = 1 ]; then
    summary+=("set $set: peak RSS of ours $(printf '%s\n' "${rss[$set-ours-plain-first]}" "${rss[$set-ours-plain-again]}" "${rss[$set-ours-zstd-first]}" "${rss[$set-ours-zstd-again]}" | sort -n | tail -1 | awk '{print int($1 / 1024)}') MiB (target < 200 for a)")
  fi
done
echo "ratios of medians over $rounds rounds ($(nproc) cores):"
printf '  %-34s %19s | %19s | %5s\n' "row" "ours: median, peak" "peer: median, peak" "ratio"
printf '  %s\n' "${summary[@]}"
