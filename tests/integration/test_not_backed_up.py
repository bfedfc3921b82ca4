"""Files of the source that a person's own run cannot read: a root-owned leftover of a `sudo` in a
home folder (mode 000), a folder the user may not open. The run tells the person by name, counts
them as not backed up (never as skipped, which reads as unchanged), and still records its point
in time with everything else: one such file never stops a job's history. The host runs as an
ordinary user, since root reads past permission bits."""
import os
import time

import pytest

from conftest import give_to_unprivileged, unprivileged_host
from test_changing_files import skewed_folder
from test_commands_runs import history, invoke, job, payloads, started, write_config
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
