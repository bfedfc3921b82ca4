"""Restores and the browsing of points in time from the window: the commands driven through the
test host's `invoke` as the window calls them, against real backups made by `start_backup`, with
what comes back compared by b3sum and the backup folder checked to be left as it was."""
import json
import os
import signal
import time

import pytest

from conftest import HostError, keyring_host
from test_commands_runs import (answer_of, b3sums, history, invoke, invoke_later, job, payloads,
                                started, tree, wait_for, write_config)
from test_keys import PASSPHRASE

POINT_GONE = ("That point in time is not in this backup folder any more. It may have been "
              "thinned out by the history settings since the list was drawn.")
VERSIONS = {"enabled": True}


def versioned(job_id, src, dst, **extra):
    return job(job_id, src, dst, versioning=VERSIONS, **extra)


def two_points(h, src):
    """Two backups of `src` a second apart, the file a.txt changed between them; gives the hashes
    of the source at the first."""
    assert invoke(h, "start_backup", jobId="a") is None
    first = b3sums(src)
    (src / "a.txt").write_text("alpha, changed")
    time.sleep(1.1)  # the names of points in time are stamped to the second
    assert invoke(h, "start_backup", jobId="a") is None
    return first


def test_points_in_time_newest_first_and_restored_whole(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "sub/b.txt": "beta", "sub/deeper/c.bin": os.urandom(5000)})
    write_config(config_dir, [versioned("a", src, dst)])
    h = started(config_dir)
    try:
        assert invoke(h, "list_snapshots", jobId="a") == []
        first = two_points(h, src)
        points = invoke(h, "list_snapshots", jobId="a")
        assert len(points) == 2
        assert [list(p) for p in points] == [
            ["id", "runId", "takenAt", "startedAt", "sealed", "sourcePath"]] * 2
        assert points[0]["id"] > points[1]["id"] and points[0]["takenAt"] > points[1]["takenAt"]
        assert all(len(p["id"]) == 34 and not p["sealed"] for p in points)
        assert {p["runId"] for p in points} == {r["id"] for r in history(config_dir)}
        older = points[1]["id"]

        listing = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=older, dir="sub\\")
        assert (listing["requestedDir"], listing["dir"], listing["totalFiles"]) == ("sub", "sub", 3)
        assert [(r["name"], r["isDir"]) for r in listing["rows"]] == [("deeper", True),
                                                                       ("b.txt", False)]
        current = invoke(h, "list_snapshot_entries", jobId="a", snapshotId="current")
        assert current["record"] == "present"
        assert [r["path"] for r in current["rows"]] == ["sub", "a.txt"]
        assert current["rows"][1]["bytes"] == len("alpha, changed")

        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "then"),
                      conflictResolution="skip_newer", snapshotId=older, onlyUnder=None) is None
        done = payloads(h, "restore-complete")
        assert done[-1]["status"] == "success" and done[-1]["filesRestored"] == 3
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "now")) is None
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "part"),
                      snapshotId=older, onlyUnder="sub/deeper") is None

        one = invoke(h, "restore_one_file", jobId="a", file="a.txt",
                     saveTo=str(tmp_path / "one" / "a.txt"), snapshotId=older)
        assert one == {"writtenTo": str(tmp_path / "one" / "a.txt"), "bytes": 5,
                       "wasEncrypted": False, "wasCompressed": False, "matchesRecordedSize": True}
    finally:
        h.close()
    assert b3sums(tmp_path / "then") == first
    assert b3sums(tmp_path / "now") == b3sums(src)
    assert b3sums(tmp_path / "part") == {k: v for k, v in first.items()
                                         if k.startswith("sub/deeper/")}
    assert b3sums(tmp_path / "one") == {"a.txt": first["a.txt"]}


def test_keep_both_keeps_the_file_there_and_the_backup_copy_beside_it(config_dir, tmp_path):
    src, dst, to = tmp_path / "src", tmp_path / "dst", tmp_path / "to"
    tree(src, {"notes.txt": "from the backup", "x/y.txt": "why"})
    write_config(config_dir, [job("a", src, dst)])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        tree(to, {"notes.txt": "written since"})
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(to),
                      conflictResolution="keep_both") is None
    finally:
        h.close()
    got = b3sums(to)
    want = b3sums(src)
    assert (to / "notes.txt").read_text() == "written since"
    beside = [name for name in got if name.startswith("notes_") and name.endswith(".txt")]
    assert len(beside) == 1 and got[beside[0]] == want["notes.txt"]
    assert got["x/y.txt"] == want["x/y.txt"]


def test_bad_input_is_refused_and_nothing_is_written(config_dir, tmp_path):
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    tree(src, {"a.txt": "alpha"})
    several = job("several", src, tmp_path / "multi",
                  sources=[{"id": "s", "name": "S", "kind": "folder", "path": str(src)}])
    write_config(config_dir, [versioned("a", src, dst), several,
                              job("cloud", src, None)])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        point = invoke(h, "list_snapshots", jobId="a")[0]["id"]
        stored = b3sums(dst, skip=())
        target = str(out / "a.txt")
        refusals = [
            ("start_restore", {"jobId": "A", "restoreTo": str(out)}, "Job not found"),
            ("restore_one_file", {"jobId": " a", "file": "a.txt", "saveTo": target},
             "Job not found"),
            ("list_snapshots", {"jobId": "nope"}, "Job not found"),
            ("list_snapshots", {"jobId": "several"},
             "This job backs up several sources, each into a folder of its own inside the backup "
             "folder, and this version of TuckVault can only do this for a job with one folder. "
             "Every source's files are there, in the folder named after it."),
            ("start_restore", {"jobId": "cloud", "restoreTo": str(out)},
             "Cannot restore: no local backup destination configured for this job."),
            ("list_snapshot_entries", {"jobId": "cloud", "snapshotId": "current"},
             "This job has no backup folder, so there is no history to look at."),
            ("start_restore", {"jobId": "a", "restoreTo": str(out), "snapshotId": point[:33]},
             POINT_GONE + " Nothing was written."),
            ("start_restore", {"jobId": "a", "restoreTo": str(out), "snapshotId": "current"},
             POINT_GONE + " Nothing was written."),
            ("restore_one_file", {"jobId": "a", "file": "a.txt", "saveTo": target,
                                  "snapshotId": point + "x"}, POINT_GONE + " Nothing was written."),
            ("list_snapshot_entries", {"jobId": "a", "snapshotId": "CURRENT"}, POINT_GONE),
            ("list_snapshot_entries", {"jobId": "a", "snapshotId": point[1:]}, POINT_GONE),
            ("restore_one_file", {"jobId": "a", "file": "../a.txt", "saveTo": target},
             'TuckVault will not follow "../a.txt" as a name inside this backup, so it cannot '
             "restore that file. Nothing was written."),
            ("restore_one_file", {"jobId": "a", "file": str(src / "a.txt"), "saveTo": target},
             f'TuckVault will not follow "{src / "a.txt"}" as a name inside this backup, so it '
             "cannot restore that file. Nothing was written."),
            ("restore_one_file", {"jobId": "a", "file": ".backup-manifest.json",
                                  "saveTo": target},
             "That file is one of TuckVault's own record files rather than one of yours, so there "
             "is nothing to restore from it. Nothing was written."),
            ("restore_one_file", {"jobId": "a", "file": "a.txt", "saveTo": "a.txt"},
             'TuckVault needs the full path of the file to write, and "a.txt" is not one. '
             "Nothing was written."),
            ("restore_one_file", {"jobId": "a", "file": "a.txt", "saveTo": str(dst / "a2.txt")},
             None),
            ("start_restore", {"jobId": "a", "restoreTo": str(out), "snapshotId": point,
                               "onlyUnder": "../.."},
             'TuckVault will not follow "../.." as a folder inside this backup, so it cannot '
             "restore what lies under it. Nothing was written."),
            ("start_restore", {"jobId": "a", "restoreTo": str(out), "onlyUnder": "/etc"},
             'TuckVault will not follow "/etc" as a folder inside this backup, so it cannot '
             "restore what lies under it. Nothing was written."),
            ("start_restore", {"jobId": "a", "restoreTo": str(out), "onlyUnder": ".tuckvault"},
             "That folder is one of TuckVault's own records rather than one of yours, so there "
             "is nothing to restore from it. Nothing was written."),
            ("start_restore", {"jobId": "a", "restoreTo": "out"},
             'TuckVault needs the full path of the folder to restore into, and "out" is not one. '
             "Nothing was written."),
            ("list_snapshot_entries", {"jobId": "a", "snapshotId": point, "dir": "a/../.."},
             'TuckVault will not follow "a/../.." as a folder inside this backup, so there is '
             "nothing to list there."),
            ("list_snapshot_entries", {"jobId": "a", "snapshotId": "current",
                                       "dir": "/.tuckvault/snapshots"},
             "That folder is one of TuckVault's own records rather than one of yours, so there "
             "is nothing to list in it."),
        ]
        for name, args, sentence in refusals:
            with pytest.raises(HostError) as refused:
                invoke(h, name, **args)
            if sentence is None:
                assert str(refused.value).startswith("That is inside this backup"), name
            else:
                assert str(refused.value) == sentence, (name, args)
        # An empty folder to restore into is no folder, never the one the program runs in.
        with pytest.raises(HostError, match="^Could not create restore folder at:"):
            invoke(h, "start_restore", jobId="a", restoreTo="")
    finally:
        h.close()
    assert not out.exists()
    assert b3sums(dst, skip=()) == stored
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cfg", "dst", "src"]


def test_cancel_restore_stops_the_running_restore(config_dir, tmp_path):
    src, dst, to = tmp_path / "src", tmp_path / "dst", tmp_path / "to"
    tree(src, {f"d{i // 100}/f{i}.bin": bytes([i % 256]) * 16384 for i in range(4000)})
    write_config(config_dir, [job("a", src, dst)])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        call = invoke_later(h, "start_restore", jobId="a", restoreTo=str(to))
        wait_for(h, lambda: payloads(h, "restore-progress") or payloads(h, "invoke-answer"))
        assert invoke(h, "cancel_backup", jobId="a") is None  # a backup's cancel: not this
        assert invoke(h, "cancel_restore", jobId="a") is None
        assert answer_of(h, call) == {"call": call, "ok": None}
        assert payloads(h, "restore-cancelled") == ["a"]
        assert payloads(h, "restore-complete") == []
        assert h.call("dispatch_state")["running"] == 0
    finally:
        h.close()
    restored = b3sums(to)
    assert 0 < len(restored) < 4000
    whole = b3sums(src)
    assert all(whole[k] == v for k, v in restored.items())


def test_an_encrypted_backup_comes_back_with_the_key_this_computer_keeps(
        config_dir, tmp_path, keyring):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "sub/b.bin": os.urandom(70000)})
    dst.mkdir()
    write_config(config_dir, [versioned("a", src, dst, encryption_enabled=True)])
    h = keyring_host(config_dir, keyring)
    try:
        h.call("create_repository", folder=str(dst), passphrase=PASSPHRASE, keep_unlocked=True)
    finally:
        h.close()
    h = keyring_host(config_dir, keyring)
    try:
        h.call("start_run_coordination")
        assert invoke(h, "start_backup", jobId="a") is None
    finally:
        h.close()
    for path in (dst / "a.txt.enc", dst / "sub" / "b.bin.enc"):
        assert path.exists()
    assert b"alpha" not in (dst / "a.txt.enc").read_bytes()

    # A new start holds no key: each restore gets it from the keyring.
    h = keyring_host(config_dir, keyring)
    try:
        h.call("start_run_coordination", credential_store_wait_ms=2000)
        one = invoke(h, "restore_one_file", jobId="a", file="sub/b.bin",
                     saveTo=str(tmp_path / "one.bin"))
        assert one["wasEncrypted"] is True and one["bytes"] == 70000
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "to")) is None
    finally:
        h.close()
    assert b3sums(tmp_path / "to") == b3sums(src)
    assert b3sums(tmp_path, skip=())["one.bin"] == b3sums(src)["sub/b.bin"]

    # A keyring that does not answer: the restore meets encrypted files and says why it has no
    # key; the answer that comes late is kept, so the next restore needs no keyring.
    silent = ("This computer's password store did not answer within 2 seconds, so TuckVault "
              "could not get this backup's encryption key.")
    h = keyring_host(config_dir, keyring)
    try:
        h.call("start_run_coordination", credential_store_wait_ms=2000)
        os.kill(keyring["daemon"].pid, signal.SIGSTOP)
        with pytest.raises(HostError) as refused:
            invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "late"))
        assert str(refused.value).startswith(
            "This backup holds 2 encrypted files, and TuckVault could not get the key that opens "
            "them. Nothing was restored, so nothing in your folder has been changed. " + silent)
        assert not (tmp_path / "late").exists() or not any((tmp_path / "late").iterdir())
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        time.sleep(1)
        os.kill(keyring["daemon"].pid, signal.SIGSTOP)
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "late")) is None
    finally:
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        h.close()
    assert b3sums(tmp_path / "late") == b3sums(src)


def snapshot_names(dst):
    folder = dst / ".tuckvault" / "snapshots"
    return {p.name for p in folder.iterdir()} if folder.exists() else set()


def runs_until_a_second_is_shared_against_id_order(h, src, dst, tries=40):
    """Backs up, a changed a.txt each time, until two runs in a row land in one UTC second and
    the later one's id part sorts first: the case that name order gets wrong. Gives the names of
    the two points, older first, and a.txt as each of them holds it."""
    before = None
    for i in range(tries):
        # A new length each time: within one second the file's time says nothing of a change.
        text = f"version {i} " * (i + 1)
        (src / "a.txt").write_text(text)
        # A time seconds in the past: a run holds back a file changed within the second it reads
        # it until that second is over, which would keep two runs from sharing a second.
        stamp = time.time() - 60 + i
        os.utime(src / "a.txt", (stamp, stamp))
        names = snapshot_names(dst)
        assert invoke(h, "start_backup", jobId="a") is None
        new = snapshot_names(dst) - names
        assert len(new) == 1
        name = new.pop()
        if before and before[0][:16] == name[:16] and name < before[0]:
            return (before[0], name), (before[1], text)
        before = (name, text)
    pytest.fail("no two runs fell in one second")


@pytest.mark.parametrize("append_only", [False, True])
def test_the_newest_point_is_the_run_taken_last_within_one_second(config_dir, tmp_path,
                                                                  append_only):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "start", "b.txt": "the same every time"})
    write_config(config_dir, [versioned("a", src, dst, append_only=append_only)])
    h = started(config_dir)
    try:
        (older, newer), (old_text, new_text) = runs_until_a_second_is_shared_against_id_order(
            h, src, dst)
        points = invoke(h, "list_snapshots", jobId="a")
        assert [p["id"] for p in points[:2]] == [newer, older]
        # The window restores "the newest" by the list's first row; an add-only folder as it
        # stands is its newest point.
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "newest"),
                      snapshotId=points[0]["id"]) is None
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "now")) is None
    finally:
        h.close()
    assert (tmp_path / "newest" / "a.txt").read_text() == new_text != old_text
    assert (tmp_path / "now" / "a.txt").read_text() == new_text


def test_an_add_only_point_lists_what_restoring_it_writes(config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    # Names of the program's own files planted in the source: a restore leaves them out, and so
    # does the listing; every other file is listed, though each is stored in ".tuckvault/blobs".
    tree(src, {"a.txt": "alpha", "sub/b.txt": "beta", "sub/deeper/c.bin": os.urandom(3000),
               ".versions/planted.txt": "x",
               "sub/.tuckvault_canary": "x", ".backup-manifest.json": "x",
               ".tuckvault-key.json": "x", "sub/.tuckvault-key.json": "not at the top"})
    write_config(config_dir, [versioned("a", src, dst, append_only=True)])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        point = invoke(h, "list_snapshots", jobId="a")[0]["id"]
        top = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point)
        sub = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point, dir="sub")
        found = invoke(h, "list_snapshot_entries", jobId="a", snapshotId=point, contains=".")
        assert invoke(h, "start_restore", jobId="a", restoreTo=str(tmp_path / "out"),
                      snapshotId=point) is None
    finally:
        h.close()
    restored = b3sums(tmp_path / "out", skip=())
    assert top["totalFiles"] == len(restored) == 4
    assert [(r["name"], r["isDir"]) for r in top["rows"]] == [("sub", True), ("a.txt", False)]
    assert [r["path"] for r in sub["rows"]] == ["sub/deeper", "sub/.tuckvault-key.json",
                                                 "sub/b.txt"]
    assert sorted(r["path"] for r in found["rows"]) == sorted(restored)


def test_a_restore_whose_run_fails_partway_does_not_say_nothing_changed(config_dir, tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    tree(src, {"a.txt": "alpha", "b.txt": "beta", "c.txt": "gamma", "d.txt": "delta"})
    write_config(config_dir, [job("a", src, tmp_path / "dst")])
    h = started(config_dir)
    try:
        assert invoke(h, "start_backup", jobId="a") is None
        h.call("panic_on_event", event="restore-progress", after=2)
        with pytest.raises(HostError) as failed:
            invoke(h, "start_restore", jobId="a", restoreTo=str(out))
    finally:
        h.close()
    message = str(failed.value)
    assert "Nothing has been changed" not in message
    assert message.startswith("The restore stopped before it finished (")
    assert message.endswith(
        f"). Files it had already put back into {out} are there; the others were not restored. "
        "The backup itself was not changed. Start the restore again to put back the rest.")
    # What the answer says is so: two files came back before the run broke off.
    assert len(os.listdir(out)) == 2
