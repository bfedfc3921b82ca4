#!/usr/bin/env bash
# Restore speed side by side with restic on the same data, in one run:
#   (a) 100,000 small files (1-16 KiB in 2,000 folders), backed up plain;
#   (b) one 2 GiB file, backed up compressed;
# then the peak resident memory of restoring one 4 GiB compressed file.
# Our side runs through the test host (JSON lines over stdio, events read and dropped), restic
# through `restic restore latest`. Both restore from warm page caches; each is timed twice and
# the better time kept. The data comes from bench/datasets.py (cached between runs).
#
#   BENCH_DATA   where the data sets, backups and restores live (default /tmp/tuckvault-bench)
#   TUCKVAULT_BUILD  the build folder holding tuckvault-test-host (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${BENCH_DATA:-/tmp/tuckvault-bench}
HOST=$(realpath "${TUCKVAULT_BUILD:-build}/tuckvault-test-host")
mkdir -p "$DATA"
python3 bench/datasets.py a "$DATA/set-a"
python3 bench/datasets.py c "$DATA/set-c"

exec /usr/bin/python3 - "$DATA" "$HOST" <<'PY'
import json, os, shutil, subprocess, sys, tempfile, time

data, host_bin = sys.argv[1], sys.argv[2]
os.environ["RESTIC_PASSWORD"] = "bench-only"  # a throwaway repository of generated data


class Host:
    def __init__(self):
        cfg = tempfile.mkdtemp(dir=data, prefix="cfg-")
        env = dict(os.environ, TUCKVAULT_CONFIG_DIR=cfg)
        self.proc = subprocess.Popen([host_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)

    def call(self, op, **args):
        self.proc.stdin.write(json.dumps({"id": 1, "op": op, "args": args}) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "event" in msg:
                continue
            if "err" in msg:
                raise RuntimeError(f"{op}: {msg['err']}")
            return msg["ok"]
        raise RuntimeError(f"the host exited during {op}")

    def peak_rss_kib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def our_backup(src, dst, **settings):
    if os.path.exists(os.path.join(dst, ".backup-manifest.json")):
        return
    h = Host()
    job = {"id": "bench", "name": "bench", "source_path": src, "destination_path": dst,
           "exclusion_patterns": [], **settings}
    h.call("perform_backup", job=job)
    h.close()


def restic_backup(src, repo):
    if os.path.exists(os.path.join(repo, "config")):
        return
    subprocess.run(["restic", "-q", "-r", repo, "init"], check=True)
    subprocess.run(["restic", "-q", "-r", repo, "backup", "."], cwd=src, check=True)


def time_ours(dst, out):
    best = None
    for _ in range(2):
        fresh(out)
        h = Host()
        start = time.monotonic()
        h.call("run_restore", job_id="bench", backup_folder=dst, restore_to=out)
        took = time.monotonic() - start
        h.close()
        best = took if best is None else min(best, took)
    return best


def time_restic(repo, out):
    best = None
    for _ in range(2):
        fresh(out)
        start = time.monotonic()
        subprocess.run(["restic", "-q", "-r", repo, "restore", "latest", "--target", out],
                       check=True)
        took = time.monotonic() - start
        best = took if best is None else min(best, took)
    return best


def compare(label, src, **settings):
    dst, repo, out = (os.path.join(data, f"{label}-{kind}") for kind in ("ours", "restic", "out"))
    our_backup(src, dst, **settings)
    restic_backup(src, repo)
    ours = time_ours(dst, out)
    theirs = time_restic(repo, out)
    fresh(out)
    print(f"restore {label}: ours {ours:.2f} s, restic {theirs:.2f} s, "
          f"ratio {ours / theirs:.2f}x (target <= 1.00x)")


compare("small-files", os.path.join(data, "set-a"))
compare("2GiB-compressed", os.path.join(data, "set-c"), compression=True)

# One 4 GiB file: the 2 GiB set written twice over.
big_src = os.path.join(data, "four-gib")
big = os.path.join(big_src, "big.dat")
if not os.path.exists(big) or os.path.getsize(big) != 4 << 30:
    os.makedirs(big_src, exist_ok=True)
    with open(big, "wb") as f:
        for _ in range(2):
            with open(os.path.join(data, "set-c", "big.dat"), "rb") as part:
                shutil.copyfileobj(part, f, 1 << 24)
dst, out = os.path.join(data, "4GiB-ours"), os.path.join(data, "4GiB-out")
our_backup(big_src, dst, compression=True)
h = Host()
fresh(out)
h.call("run_restore", job_id="bench", backup_folder=dst, restore_to=out)
print(f"restore of one 4 GiB compressed file: peak RSS {h.peak_rss_kib() / 1024:.1f} MiB")
h.close()
fresh(out)
PY
