#!/usr/bin/env python3
"""A queued no-change run of a 100,000-file job next to a direct engine run of the same job.

The queue, the folder claim, the key fetch and the stamps should add no more than 5 % to the
engine's own time. Both runs go through one test host: the direct run is the `perform_backup`
op, the queued one `queue_backup` picked up by the dispatcher, timed until its history record
is written. Each is run BENCH_ROUNDS times (default 5) after one first backup; the medians are
compared.

    python3 bench/compare_queued_run.py        # TUCKVAULT_TEST_HOST, BENCH_FILES, BENCH_ROUNDS
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from conftest import Host  # noqa: E402
from datasets import small_text_files  # noqa: E402

FILES = int(os.environ.get("BENCH_FILES", "100000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))


def main():
    top = tempfile.mkdtemp(prefix="tuckvault-queued-bench-")
    try:
        cfg, src, dst = (os.path.join(top, n) for n in ("cfg", "src", "dst"))
        for d in (cfg, src, dst):
            os.makedirs(d)
        small_text_files(src, FILES)
        h = Host(cfg)
        config = json.loads(h.call("default_config"))
        config["ransomware_protection"] = False
        job = {"id": "bench", "name": "Bench", "source_path": src, "destination_path": dst,
               "enabled": True}
        config["jobs"] = [job]
        os.makedirs(os.path.join(cfg, "TuckVault"), exist_ok=True)
        with open(os.path.join(cfg, "TuckVault", "config.json"), "w") as f:
            json.dump(config, f)
        h.call("start_run_coordination")
        h.call("start_dispatcher", resume_after_ms=100)
        h.call("perform_backup", job=job)  # the first backup
        history = os.path.join(cfg, "TuckVault", "history.json")

        def records():
            with open(history) as f:
                return len(json.load(f)["records"])

        direct, queued = [], []
        for _ in range(ROUNDS):
            began = time.monotonic()
            h.call("perform_backup", job=job)
            direct.append(time.monotonic() - began)
            before = records()
            began = time.monotonic()
            h.call("queue_backup", job_id="bench", trigger="manual")
            while records() == before:
                time.sleep(0.005)
            queued.append(time.monotonic() - began)
        h.close()
        d, q = statistics.median(direct), statistics.median(queued)
        print(f"files {FILES}, rounds {ROUNDS}")
        print(f"direct engine run (median): {d:.3f} s")
        print(f"queued run (median):        {q:.3f} s")
        print(f"added by the queue: {100 * (q - d) / d:+.1f} % (target: at most +5 %)")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
