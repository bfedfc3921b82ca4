#!/usr/bin/env python3
"""The window's commands next to the core functions they stand on, on a 100,000-file job.

- `start_backup` of a job with nothing changed, through `invoke` as the window calls it, next
  to a direct engine run (the `perform_backup` op) of the same job: the command (job look-up,
  folder claim, key fetch, stamps) should add at most 5 %.
- `list_snapshot_entries` of a 100,000-entry point in time through `invoke`, next to the store's
  own listing (the `list_snapshot_entries` op): a folder of it and a search of all of it, each
  within 1.2 times the direct call; and before those, the first folder opened, which reads the
  whole point in time (with BENCH_FILES=1000000: within 0.5 s).

Both sides go through one test host, so the pipe costs the same on each. Each is run BENCH_ROUNDS
times (default 5), the two sides in turn, after one first backup; the medians are compared.

    python3 bench/compare_commands.py        # TUCKVAULT_TEST_HOST, BENCH_FILES, BENCH_ROUNDS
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


def timed(call):
    began = time.monotonic()
    call()
    return time.monotonic() - began


def compare(label, direct, command, target):
    # The two sides take turns, so a machine that slows down part way slows both alike.
    ds, cs = [], []
    for _ in range(ROUNDS):
        ds.append(timed(direct))
        cs.append(timed(command))
    d, c = statistics.median(ds), statistics.median(cs)
    print(f"{label}: direct {d:.3f} s, command {c:.3f} s, "
          f"ratio {c / d:.3f} (target: at most {target})")


def main():
    top = tempfile.mkdtemp(prefix="tuckvault-commands-bench-")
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
        # The same files with their history kept, for the point in time to list.
        points = {"id": "points", "name": "Points", "source_path": src,
                  "destination_path": dst + "-points", "enabled": True,
                  "versioning": {"enabled": True}}
        config["jobs"] = [job, points]
        os.makedirs(os.path.join(cfg, "TuckVault"), exist_ok=True)
        with open(os.path.join(cfg, "TuckVault", "config.json"), "w") as f:
            json.dump(config, f)
        h.call("start_run_coordination")
        h.call("perform_backup", job=job)  # the first backup
        h.call("perform_backup", job=points)
        print(f"files {FILES}, rounds {ROUNDS}")

        compare("start_backup, nothing changed",
                lambda: h.call("perform_backup", job=job),
                lambda: h.call("invoke", name="start_backup", args={"jobId": "bench"}),
                1.05)
        h.events.clear()

        point = h.call("invoke", name="list_snapshots", args={"jobId": "points"})[0]["id"]
        # The first folder the window opens reads the whole point in time; the later ones below
        # find it kept.
        first = timed(lambda: h.call("invoke", name="list_snapshot_entries",
                                     args={"jobId": "points", "snapshotId": point, "dir": "d050",
                                           "contains": ""}))
        print(f"list_snapshot_entries, the first folder of the newest point in time: {first:.3f} s "
              "(target: at most 0.5 s)")
        for label, dir_, search in (("a folder", "d050", ""), ("a search", "", "f0999")):
            compare(f"list_snapshot_entries, {label}",
                    lambda: h.call("list_snapshot_entries",
                                   backup_folder=points["destination_path"], id=point, dir=dir_,
                                   search=search),
                    lambda: h.call("invoke", name="list_snapshot_entries",
                                   args={"jobId": "points", "snapshotId": point, "dir": dir_,
                                         "contains": search}),
                    1.2)
        h.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
