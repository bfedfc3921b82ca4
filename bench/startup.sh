#!/usr/bin/env bash
# Start-up of the test host, and the runs whose memory is faulted in fast by transparent huge
# pages, measured so that a change to how the process starts or how its memory is had can be
# checked against an earlier build, pair by pair:
#   start    one request (a state file that is not there) answered and the host gone: the
#            libraries' loading and the process's own start-up, with hyperfine;
#   backup   a first backup of set a (100,000 files of 1-16 KiB), once a side, then in every
#            round a run with nothing changed, which reads and writes the record of 100,000
#            entries;
#   restore  set a backed up compressed and encrypted, restored into an empty folder.
# Each timed step of the last two is a process of its own under /usr/bin/time: wall seconds, the
# processor time it used (user and system, which a busy machine inflates less than wall time),
# peak resident memory, and the page faults it took (minor faults: memory touched for the first
# time, far fewer where the memory has huge pages).
#
#   bash bench/startup.sh                                       # every row, ours alone
#   TUCKVAULT_BASE_HOST=/tmp/old/tuckvault-test-host bash bench/startup.sh
#   BENCH_ROWS="start" bash bench/startup.sh
#
# Environment: BENCH_ROWS (default "start backup restore"), BENCH_ROUNDS (3; start-up takes 30
# runs a round), BENCH_SCRATCH (default build-bench/bench-scratch; set a and the backups live there),
# TUCKVAULT_TEST_HOST (default build-bench/tuckvault-test-host), TUCKVAULT_BASE_HOST: a second test
# host (an earlier build) run in the same rounds right after ours, its figures printed beside
# ours, so a change is measured A B A B on the same noisy machine; BENCH_BASE_ENV: variables set
# for the base host alone ("GLIBC_TUNABLES=glibc.malloc.hugetlb=0" measures an earlier build
# without its huge pages).
set -euo pipefail
cd "$(dirname "$0")/.."
export BENCH_ROWS=${BENCH_ROWS:-start backup restore}
export TUCKVAULT_BASE_HOST=${TUCKVAULT_BASE_HOST:-}
export BENCH_BASE_ENV=${BENCH_BASE_ENV:-}
. bench/common.sh
bench_require startup hyperfine /usr/bin/time python3
[ -z "$TUCKVAULT_BASE_HOST" ] || [ -x "$TUCKVAULT_BASE_HOST" ] || {
  echo "startup: no base test host at $TUCKVAULT_BASE_HOST" >&2
  exit 1
}
case " $BENCH_ROWS " in *" backup "* | *" restore "*) python3 bench/datasets.py a "$BENCH_SCRATCH/set-a" ;; esac

exec python3 - <<'PY'
import json, os, shlex, shutil, statistics, subprocess, sys

sys.path.insert(0, "bench")
from peer_runs import fresh_run_folder, host_once

scratch = os.environ["BENCH_SCRATCH"]
rows = os.environ["BENCH_ROWS"].split()
rounds = int(os.environ["BENCH_ROUNDS"])
hosts = {"ours": (os.environ["TUCKVAULT_TEST_HOST"], {})}
if os.environ["TUCKVAULT_BASE_HOST"]:
    base_env = dict(v.split("=", 1) for v in shlex.split(os.environ["BENCH_BASE_ENV"]))
    hosts["base"] = (os.environ["TUCKVAULT_BASE_HOST"], base_env)
key_hex = "5a" * 32  # the key of a throwaway backup of generated data
work, cfg, _ = fresh_run_folder(scratch, "startup-run")
set_a = os.path.join(scratch, "set-a")
figures = {}  # (row, side) -> list of (seconds, processor seconds, peak KiB, minor faults)


def request_file(name, op, **args):
    path = os.path.join(work, f"request-{name}.json")
    with open(path, "w") as f:
        f.write(json.dumps({"id": 1, "op": op, "args": args}) + "\n")
    return path


def env_of(side):
    return dict(os.environ, TUCKVAULT_CONFIG_DIR=cfg, **hosts[side][1])


def timed(row, side, request):
    """One request to one host under /usr/bin/time; the reply must be ok."""
    log, out = os.path.join(work, "time.txt"), os.path.join(work, f"out-{row}-{side}.txt")
    subprocess.run(["sync"], check=True)
    with open(request) as stdin, open(out, "w") as sink:
        subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M %R", "-o", log, hosts[side][0]],
                       stdin=stdin, stdout=sink, stderr=subprocess.STDOUT, env=env_of(side),
                       check=True)
    replies = [json.loads(line) for line in open(out) if line.startswith('{"id"')]
    if not replies or "err" in replies[-1]:
        sys.exit(f"{row} ({side}): {replies[-1] if replies else 'no reply'}")
    seconds, user, system, kib, faults = open(log).read().split()
    cpu = float(user) + float(system)
    figures.setdefault((row, side), []).append((float(seconds), cpu, int(kib), int(faults)))
    print(f"  {row:22} {side:5} {float(seconds):7.2f} s {cpu:7.2f} s cpu "
          f"{int(kib) // 1024:6d} MiB peak RSS {int(faults):9d} page faults", flush=True)
    return replies[-1]["ok"]


def backup_job(dst, **settings):
    return {"id": "bench", "name": "bench", "source_path": set_a, "destination_path": dst,
            "exclusion_patterns": [], **settings}


summary = []
if "start" in rows:
    # hyperfine runs each command through a shell and takes the shell's own start off.
    print("start-up, one request answered:")
    missing = request_file("start", "load_state_file", path=os.path.join(work, "none.json"))
    for r in range(rounds):
        for side, (host, env) in hosts.items():
            export = os.path.join(work, f"start-{side}.json")
            subprocess.run(["hyperfine", "--style=none", "-w", "3", "-r", "30", "--export-json",
                            export, f"{shlex.quote(host)} < {shlex.quote(missing)} > /dev/null"],
                           env=env_of(side), check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            result = json.load(open(export))["results"][0]
            figures.setdefault(("start", side), []).append((result["median"], 0, 0, 0))
            print(f"  start                  {side:5} {result['median'] * 1000:7.1f} ms median, "
                  f"{result['min'] * 1000:.1f} ms min of 30", flush=True)

if "backup" in rows:
    # One first backup a side, then a run with nothing changed a round: removing 100,000 files
    # between rounds would take longer than the runs.
    print("set a, a first backup and a run with nothing changed:")
    for r in range(rounds):
        for side in hosts:
            request = request_file("backup", "perform_backup",
                                   job=backup_job(os.path.join(work, f"backup-{side}")))
            for row in ("backup-first", "backup-again")[0 if r == 0 else 1:]:
                if timed(row, side, request)["kind"] != "completed":
                    sys.exit(f"{row} ({side}) did not complete")

if "restore" in rows:
    print("set a backed up compressed and encrypted, restored into an empty folder:")
    dst = os.path.join(scratch, "a-ours-enc")  # shared with compare_restore.sh
    mark = dst + ".made"
    settings = {"compression": True, "encryption_enabled": True}
    if not (os.path.exists(mark) and open(mark).read() == repr(settings)):
        shutil.rmtree(dst, ignore_errors=True)
        if host_once(hosts["ours"][0], cfg, "perform_backup", job=backup_job(dst, **settings),
                     key_hex=key_hex)["kind"] != "completed":
            sys.exit("the backup to restore did not complete")
        open(mark, "w").write(repr(settings))
    for r in range(rounds):
        for side in hosts:
            request = request_file("restore", "run_restore", job_id="bench", backup_folder=dst,
                                   restore_to=os.path.join(work, f"out-{side}-{r}"),
                                   key_hex=key_hex)
            reply = timed("restore", side, request)
            if reply["kind"] != "succeeded" or reply["errorsCount"] != 0:
                sys.exit(f"restore ({side}): {reply}")

print(f"medians over {rounds} rounds ({os.cpu_count()} cores):")
for (row, side), runs in figures.items():
    seconds = statistics.median(r[0] for r in runs)
    if row == "start":
        print(f"  {row:14} {side:5} {seconds * 1000:8.1f} ms")
    else:
        print(f"  {row:14} {side:5} {seconds:8.2f} s {statistics.median(r[1] for r in runs):7.2f} s "
              f"cpu {max(r[2] for r in runs) // 1024:6d} MiB peak RSS "
              f"{statistics.median(r[3] for r in runs):10.0f} page faults")
sys.stdout.flush()
subprocess.run(["rm", "-rf", work], check=True)
PY
