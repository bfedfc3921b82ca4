"""Files of the source that a person's own run cannot read: a root-owned leftover of a `sudo` in a
home folder (mode 000), a folder the user may not open. The run tells the person by name, counts
them as not backed up (never as skipped, which reads as unchanged), and still records its point
in time with everything else: one such file never stops a job's history. The host runs as an
ordinary user, since root reads past permission bits."""
import json
import os
import time

import pytest

from conftest import give_to_unprivileged, unprivileged_host
from test_changing_files import skewed_folder
from test_commands_runs import history, invoke, job, payloads, started, write_config
from test_backup import b3sum
from test_names_bytes import files_under, write_tree

READABLE = {b"notes.txt": b"mine\n", b"docs/plan.txt": b"the plan\n"}


@pytest.mark.parametrize("add_only", [False, True], ids=["versions-kept", "add-only"])
def test_a_normal_users_run_names_what_it_could_not_read_and_keeps_its_history(
        unprivileged_dir, add_only):
    root = unprivileged_dir
    src, dst, cfg = root / "src", root / "dst", root / "cfg"
    write_tree(src, READABLE)
    write_tree(src, {b"secret.txt": b"root's leftover\n", b"locked/inside.txt": b"hidden\n"})
    cfg.mkdir()
    write_config(cfg, [job("a", src, dst, versioning={"enabled": True}, append_only=add_only)])
    give_to_unprivileged(root)
    os.chmod(src / "secret.txt", 0)
    os.chmod(src / "locked", 0)
    h = unprivileged_host(cfg, {"HOME": str(root), "TMPDIR": str(root),
                                "TUCKVAULT_CREDENTIAL_STORE": "memory"}, root)
    try:
        h.call("init_logging")
        h.call("start_run_coordination")
        for run in range(3):
            h.events.clear()
            assert invoke(h, "start_backup", jobId="a") is None
            warnings = [w["message"] for w in payloads(h, "backup-warning")]
            assert warnings == [
                "The folder %s could not be opened (Permission denied), so nothing in it was "
                "backed up. The rest of the backup went on." % (src / "locked"),
                "The file %s could not be read (Permission denied), so it was not backed up."
                % (src / "secret.txt")], run
            done = payloads(h, "backup-complete")[-1]
            assert (done["status"], done["errorsCount"], done["errorMessages"],
                    done["filesNotBackedUp"]) == ("partial_failure", 0, [], 2), run
            assert done["filesCopied"] + done["filesSkipped"] == len(READABLE), run
            assert payloads(h, "backup-error") == []
            record = history(cfg)[-1]
            assert (record["status"], record["errorsCount"], record["filesNotBackedUp"],
                    record["notBackedUp"]) == ("partial_failure", 0, 2,
                                               ["locked/", "secret.txt"]), run
            # The end notice says it too, as a warning.
            notice = payloads(h, "notification")[-1]
            assert notice["message"].endswith(
                " skipped, 2 could not be backed up (%ds)" % record["durationSecs"]), notice
            # Every run records its point in time, with what it could copy.
            assert len(invoke(h, "list_snapshots", jobId="a")) == run + 1

        out = root / "out"
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(out)) is None
        assert payloads(h, "restore-complete")[-1]["filesRestored"] == len(READABLE)
    finally:
        h.close()
    assert files_under(out) == READABLE
    assert (record["filesCopied"], record["filesSkipped"]) == (0, len(READABLE))


@pytest.mark.serial  # mounts a FUSE folder
@pytest.mark.parametrize("compression", [False, True], ids=["plain", "compressed"])
def test_a_file_whose_reads_fail_is_named_and_keeps_its_earlier_copy(config_dir, tmp_path,
                                                                     compression):
    """A source on a stick that has begun to fail: one file opens and then every read of it gives
    EIO. It is a warning naming it, never an error: each run records its point in time, the
    other files are restored exactly from each point, and the file's copy from before the fault
    stays in the backup and in every later point, as a run that never saw it change would keep
    it."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    below = tmp_path / "src-below"
    bad = b"docs/failing.bin"
    first_bad = os.urandom(70_000)
    write_config(config_dir, [job("a", src, dst, versioning={"enabled": True, "keep_last": 10},
                                  compression=compression)])
    expected = []

    def back_up(h, run, files):
        time.sleep(1.1)  # the names of points in time are stamped to the second
        h.events.clear()
        assert invoke(h, "start_backup", jobId="a") is None
        expected.append({**files, bad: first_bad})
        assert payloads(h, "backup-error") == []
        done = payloads(h, "backup-complete")[-1]
        return done, history(config_dir)[-1], [w["message"] for w in payloads(h, "backup-warning")]

    files = {b"notes.txt": b"mine\n", b"docs/plan.txt": os.urandom(200_000)}
    with skewed_folder(src):
        write_tree(src, {**files, bad: first_bad})
        h = started(config_dir)
        try:
            done, record, warnings = back_up(h, 0, files)
            assert (done["status"], done["errorsCount"], warnings) == ("success", 0, []), done
        finally:
            h.close()

    with skewed_folder(src, fail_reads="failing"):
        h = started(config_dir)
        try:
            for run in (1, 2):
                files[b"notes.txt"] = b"mine, run %d\n" % run
                files[b"docs/plan.txt"] = os.urandom(200_000 + run)
                write_tree(below, files)
                # The failing file changed too, so each run tries to read it.
                later = time.time() + 10 * run
                os.utime(below / "docs/failing.bin", (later, later))
                done, record, warnings = back_up(h, run, files)
                assert warnings == ["The file %s could not be read (Input/output error), so it "
                                    "was not backed up." % (src / "docs/failing.bin")], run
                assert (done["status"], done["errorsCount"], done["errorMessages"],
                        done["filesNotBackedUp"], done["filesCopied"]) == (
                            "partial_failure", 0, [], 1, 2), run
                assert (record["status"], record["errorsCount"], record["filesNotBackedUp"],
                        record["notBackedUp"]) == ("partial_failure", 0, 1,
                                                   ["docs/failing.bin"]), run
                assert len(invoke(h, "list_snapshots", jobId="a")) == run + 1
        finally:
            h.close()

    h = started(config_dir)
    try:
        points = [p["id"] for p in reversed(invoke(h, "list_snapshots", jobId="a"))]
        assert len(points) == 3
        for n, (point, then) in enumerate(zip(points, expected)):
            out = tmp_path / ("out%d" % n)
            h.events.clear()
            assert invoke(h, "start_restore", jobId="a", restoreTo=str(out),
                          snapshotId=point) is None
            assert payloads(h, "restore-complete")[-1]["filesRestored"] == 3, n
            assert files_under(out) == then, n
    finally:
        h.close()


def test_two_files_stored_under_one_name_keep_one_and_the_history_goes_on(config_dir, tmp_path):
    """Compression stores notes.txt as notes.txt.zst, the name a file notes.txt.zst of the source
    (already compressed, so stored as it is) has too. One name holds one copy: the file that
    comes first keeps it, the other is named in a warning and counted as not backed up, and each
    run records its point in time, which names only the file whose copy it holds."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = {b"notes.txt": b"# notes\n" * 300, b"notes.txt.zst": os.urandom(3000),
             b"docs/plan.txt": b"the plan\n"}
    write_tree(src, files)
    write_config(config_dir, [job("a", src, dst, compression=True,
                                  versioning={"enabled": True, "keep_last": 10})])
    h = started(config_dir)
    held, points = set(), []
    try:
        for run in range(3):
            if run:
                time.sleep(1.1)  # the names of points in time are stamped to the second
                files[b"docs/plan.txt"] = b"the plan, take %d\n" % run
                write_tree(src, files)
            h.events.clear()
            assert invoke(h, "start_backup", jobId="a") is None
            assert payloads(h, "backup-error") == []
            [warning] = [w["message"] for w in payloads(h, "backup-warning")]
            loser = b"notes.txt" if warning.startswith("The file %s " % (src / "notes.txt")) \
                else b"notes.txt.zst"
            winner = ({b"notes.txt", b"notes.txt.zst"} - {loser}).pop()
            assert warning == (
                'The file %s was not backed up: it and %s would both be stored as "notes.txt.zst" '
                "in the backup, which holds %s. Rename one of them in the source folder to back "
                "up both." % (src / os.fsdecode(loser), src / os.fsdecode(winner),
                              src / os.fsdecode(winner))), run
            done = payloads(h, "backup-complete")[-1]
            assert (done["status"], done["errorsCount"], done["errorMessages"],
                    done["filesNotBackedUp"]) == ("partial_failure", 0, [], 1), run
            record = history(config_dir)[-1]
            assert (record["status"], record["errorsCount"], record["notBackedUp"]) == (
                "partial_failure", 0, [os.fsdecode(loser)]), run
            assert len(invoke(h, "list_snapshots", jobId="a")) == run + 1
            # The record names the file the copy is of, with the checksum of that copy.
            manifest = json.loads((dst / ".backup-manifest.json").read_text())
            assert sorted(manifest) == sorted(os.fsdecode(p) for p in files if p != loser)
            assert manifest[os.fsdecode(winner)]["blake3"] is not None
            held.add(winner)
            points.append({p: data for p, data in files.items() if p != loser})
        assert len(held) == 1, "the name changed hands between runs"

        for n, (point, then) in enumerate(
                zip(reversed(invoke(h, "list_snapshots", jobId="a")), points)):
            out = tmp_path / ("out%d" % n)
            assert invoke(h, "start_restore", jobId="a", restoreTo=str(out),
                          snapshotId=point["id"]) is None
            assert files_under(out) == then, n

        # A record an older version wrote names both files at the one copy, with no checksum,
        # and the copy may be of either: the file keeping the name is copied again.
        shared = dst / "notes.txt.zst"
        manifest[os.fsdecode(loser)] = dict(manifest[os.fsdecode(winner)],
                                            size=len(files[loser]),
                                            mtime=int((src / os.fsdecode(loser)).stat().st_mtime))
        for name in (winner, loser):
            manifest[os.fsdecode(name)].update(blake3=None, stored_size=None)
        (dst / ".backup-manifest.json").write_text(json.dumps(manifest))
        shared.write_bytes(os.urandom(shared.stat().st_size))
        time.sleep(1.1)
        h.events.clear()
        assert invoke(h, "start_backup", jobId="a") is None
        assert history(config_dir)[-1]["notBackedUp"] == [os.fsdecode(loser)]
        manifest = json.loads((dst / ".backup-manifest.json").read_text())
        assert sorted(manifest) == sorted(os.fsdecode(p) for p in files if p != loser)
        assert manifest[os.fsdecode(winner)]["blake3"] == b3sum(shared)[0]
        out = tmp_path / "after-old-record"
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(out)) is None
        assert files_under(out) == points[-1]
    finally:
        h.close()
