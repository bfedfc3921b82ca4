"""Backups of a plain job killed with SIGKILL at random moments, each followed by a complete run,
then checked from outside: every record entry against b3sum of its copy, the verification's
counts, and restores of the newest and of earlier points in time compared byte for byte with
the source as it was when each point was taken."""
import os
import random
import signal
import time

from conftest import Host
from test_backup import b3sum, finished, job, make_tree, manifest, run_in_background, \
    turn_off_ransomware_scan

VERSIONING = {"enabled": True, "keep_last": 100}


def complete_run(cfg, args):
    h = run_in_background(cfg, args)
    reply = finished(h)
    h.close()
    assert reply["ok"]["kind"] == "completed" and reply["ok"]["errors"] == 0, reply
    return reply["ok"]


def edit(src, rng, files, round_no):
    """Changes about a third of the files, some to the same length, each to a later time;
    returns the changed paths and that time."""
    later = int(time.time()) + 100 * (round_no + 1)
    changed = rng.sample(sorted(files), len(files) // 3)
    for rel in changed:
        old = files[rel]
        files[rel] = rng.randbytes(len(old)) if rng.random() < 0.5 else old + b"+%d" % round_no
        (src / rel).write_bytes(files[rel])
        os.utime(src / rel, (later, later))
    return changed, later


def wait_for_a_new_copy(dst, changed, later, host):
    """Until one of the changed files has its new copy (a plain copy carries its source's time),
    or the run is over."""
    while host.proc.poll() is None:
        for rel in changed:
            try:
                if os.stat(dst / rel).st_mtime == later:
                    return
            except FileNotFoundError:
                pass
        time.sleep(0.001)


def restored_matches(out, files):
    on_disk = {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()}
    assert on_disk == set(files)
    return [rel for rel in sorted(files) if (out / rel).read_bytes() != files[rel]]


def test_a_copy_kept_after_a_kill_is_recorded_and_restored_as_it_is(tmp_path):
    rng = random.Random(17)
    src, dst, cfg = tmp_path / "src", tmp_path / "dst", tmp_path / "cfg"
    cfg.mkdir()
    turn_off_ransomware_scan(cfg)
    files = {f"d{i % 5}/f{i:03}.bin": rng.randbytes(rng.choice([40, 3000, 60_000, 300_000]))
             for i in range(200)}
    make_tree(src, rng, files)
    args = {"job": job(src, dst, versioning=VERSIONING)}
    snapshots = dst / ".tuckvault" / "snapshots"
    points = {}  # snapshot file name -> the source's files when it was taken, oldest first

    def record_point():
        before = set(os.listdir(snapshots)) if snapshots.exists() else set()
        complete_run(cfg, args)
        new = set(os.listdir(snapshots)) - before
        assert len(new) == 1
        points[new.pop()] = dict(files)

    record_point()
    edit(src, rng, files, 0)
    start = time.monotonic()
    record_point()
    took = time.monotonic() - start

    caught_mid_run = 0
    for round_no in range(1, 7):
        changed, later = edit(src, rng, files, round_no)
        taken = len(os.listdir(snapshots))
        h = run_in_background(cfg, args)
        # A random moment once copying has begun: before it there is nothing to mend.
        wait_for_a_new_copy(dst, changed, later, h)
        time.sleep(rng.uniform(0, took / 2))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        # New copies in place, and no record of this run: the case the next run must mend.
        placed = sum((dst / rel).read_bytes() == files[rel] for rel in changed)
        caught_mid_run += placed > 0 and len(os.listdir(snapshots)) == taken
        record_point()
    assert caught_mid_run, "no kill landed between a copy and the record"

    # Every entry describes the copy that is there, by a hash that is not ours.
    record = manifest(dst)
    rels = sorted(record)
    assert rels == sorted(files)
    assert [record[r]["blake3"] for r in rels] == b3sum(*(dst / r for r in rels))
    assert [record[r]["size"] for r in rels] == [len(files[r]) for r in rels]
    assert [record[r]["mtime"] for r in rels] == [int(os.stat(src / r).st_mtime) for r in rels]

    host = Host(cfg)
    try:
        result = host.call("verify_backup_folder", job_id="job-1", backup_folder=str(dst))
        assert (result["verifiedOk"], result["mismatched"], result["missing"]) == (
            len(files), 0, 0), result

        out = tmp_path / "as-it-stands"
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out))
        assert reply["errorsCount"] == 0
        assert restored_matches(out, files) == []

        names = list(points)
        # The newest point, the first one and the middle one: each as the source was then.
        for name in {names[-1], names[0], names[len(names) // 2]}:
            out = tmp_path / ("at-" + name)
            reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                              restore_to=str(out), snapshot=name)
            assert reply["errorsCount"] == 0, (name, reply)
            assert restored_matches(out, points[name]) == [], name
    finally:
        host.close()
