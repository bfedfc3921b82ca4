"""Files of the source that a person's own run cannot read: a root-owned leftover of a `sudo` in a
home folder (mode 000), a folder the user may not open. The run tells the person by name, counts
them as not backed up (never as skipped, which reads as unchanged), and still records its point
in time with everything else: one such file never stops a job's history. The host runs as an
ordinary user, since root reads past permission bits."""
import os

import pytest

from conftest import give_to_unprivileged, unprivileged_host
from test_commands_runs import history, invoke, job, payloads, write_config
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
