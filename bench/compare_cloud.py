#!/usr/bin/env python3
"""Bucket copies against s3rver on this machine: a backup run with nothing changed over 1,000
files with one bucket destination, and the upload of one 1 GiB file by our backend next to
`curl -T` of the same file to the same server (both signing with SigV4). Prints the wall times,
the ratio (target: ours within 1.1 x curl) and the test host's peak memory after a 1 MiB and
after the 1 GiB upload (target: flat in the file's size).

    /usr/bin/python3 bench/compare_cloud.py

Environment: BENCH_ROUNDS (3; each figure is the median of its rounds), BENCH_BIG_MIB (1024),
BENCH_SCRATCH (default build-bench/bench-scratch-cloud), TUCKVAULT_TEST_HOST (default
build-bench/tuckvault-test-host). Needs scripts/setup's tests/node for s3rver.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
os.environ.setdefault("TUCKVAULT_TEST_HOST", os.path.join(ROOT, "build-bench", "tuckvault-test-host"))
from conftest import Host, S3rver  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "1024"))
SCRATCH = os.environ.get("BENCH_SCRATCH", os.path.join(ROOT, "build-bench", "bench-scratch-cloud"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    server = S3rver(os.path.join(SCRATCH, "s3rver"))
    cfg = os.path.join(SCRATCH, "cfg")
    os.makedirs(os.path.join(cfg, "TuckVault"))
    host = Host(cfg, {"TUCKVAULT_CREDENTIAL_STORE": "memory"})
    try:
        config = json.loads(host.call("default_config"))
        config["ransomware_protection"] = False
        with open(os.path.join(cfg, "TuckVault", "config.json"), "w") as f:
            json.dump(config, f)

        dest_id = str(uuid.uuid4())
        ref = host.call("store_cloud_token", destination_id=dest_id, secret=server.secret)
        dest = {"id": dest_id, "provider": "S3", "name": "Bench", "enabled": True,
                "folder_path": "bench", "refresh_token": ref,
                "bucket": {"endpoint": server.endpoint, "region": "us-east-1",
                           "bucket": server.bucket, "access_key_id": server.access_key_id,
                           "append_only": False}}

        src = os.path.join(SCRATCH, "src")
        for i in range(1000):
            d = os.path.join(src, f"d{i % 20:02d}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"f{i:04d}.txt"), "wb") as f:
                f.write(os.urandom(2000 + i))
        job = {"id": "bench", "name": "Bench", "source_path": src, "exclusion_patterns": [],
               "cloud_destinations": [dest]}
        host.call("perform_backup", job=job)
        nochange = []
        for _ in range(ROUNDS):
            host.events.clear()
            t = time.monotonic()
            host.call("perform_backup", job=job)
            nochange.append(time.monotonic() - t)
        done = [e["payload"] for e in host.events if e["event"] == "backup-complete"][-1]
        assert done["cloudFilesUploaded"] == 0 and done["errorMessages"] == [], done
        print(f"no-change run, 1,000 files, one bucket: {statistics.median(nochange):.2f} s")

        small = os.path.join(SCRATCH, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(1 << 20))
        upload = dict(destination=dest, secret=server.secret, access_token="", folder_id="big")
        host.call("cloud_upload_file", path=small, name="small.bin", **upload)
        small_peak = peak_kib(host.proc.pid)

        big = os.path.join(SCRATCH, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(BIG_MIB):
                f.write(chunk)
        ours, theirs = [], []
        for _ in range(ROUNDS):
            t = time.monotonic()
            host.call("cloud_upload_file", path=big, name="big.bin", **upload)
            ours.append(time.monotonic() - t)
            t = time.monotonic()
            subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", "--aws-sigv4",
                            "aws:amz:us-east-1:s3", "-u", f"{server.access_key_id}:{server.secret}",
                            "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", big,
                            f"{server.endpoint}/{server.bucket}/big/curl.bin"], check=True)
            theirs.append(time.monotonic() - t)
        big_peak = peak_kib(host.proc.pid)
        o, c = statistics.median(ours), statistics.median(theirs)
        print(f"upload of {BIG_MIB} MiB: ours {o:.2f} s, curl -T {c:.2f} s, ratio {o / c:.2f} "
              f"(target <= 1.10)")
        print(f"test host peak memory: after 1 MiB {small_peak} KiB, after {BIG_MIB} MiB "
              f"{big_peak} KiB (target: flat)")
    finally:
        host.close()
        server.close()
        shutil.rmtree(SCRATCH, ignore_errors=True)


if __name__ == "__main__":
    main()
