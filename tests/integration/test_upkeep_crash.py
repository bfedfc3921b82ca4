"""Upkeep commands killed with SIGKILL at random moments through the test host, each followed by
the same command run again: the deletion of a job's backup files (plain, and with hidden names
and a sealed record), the removal of the old version folder and a restore. After the second run
the folders hold exactly what one uninterrupted run leaves, read back with os, json and b3sum."""
import json
import os
import random
import shutil
import signal
import subprocess
import time

import pytest

from conftest import keyring_host
from test_backup import finished, run_in_background
from test_commands_runs import b3sums, job, tree, write_config
from test_dispatch import tv
from test_keys import PASSPHRASE, open_slot, read_key_file

KILLS = 24
AIMED = 48
FIRST = ("init_logging", "start_run_coordination")


def entries(root):
    """Every path under `root` with its kind; None when `root` is not there."""
    if not root.exists():
        return None
    found = []
    for folder, dirs, files in os.walk(root):
        at = os.path.relpath(folder, root)
        found += [(os.path.normpath(os.path.join(at, d)), True) for d in dirs]
        found += [(os.path.normpath(os.path.join(at, f)), False) for f in files]
    return sorted(found)


def copy_back(pristine, folder):
    """`folder` as `pristine` holds it, its files hard links: the commands only ever unlink."""
    shutil.rmtree(folder, ignore_errors=True)
    if pristine.exists():
        subprocess.run(["cp", "-a", "--link", str(pristine), str(folder)], check=True)


def killed_then_run_again(rng, reset, start, observe):
    """One uninterrupted run from `reset`, timed from the moment the host has the request; then,
    KILLS times, a run from `reset` killed at a random moment within that time and the command
    run again, which must leave what the uninterrupted run left. Gives that run's reply and how
    many kills left the folders part way (as neither before nor after).

    Most of a command's time can go to reading before it changes anything, so kills spread over
    the whole run may all miss the changes on a loaded machine. Until one has landed part way,
    up to AIMED more kills are drawn between the latest moment that left the folders as they were
    and the earliest that found the work done."""
    reset()
    before = observe()
    h = start()
    began = time.monotonic()
    reply = finished(h)
    took = time.monotonic() - began
    h.close()
    after = observe()
    assert after != before, reply
    part_way = 0
    untouched_until, done_by = 0.0, took
    for kill in range(KILLS + AIMED):
        if kill >= KILLS and part_way:
            break
        if kill < KILLS or untouched_until >= done_by:
            at = rng.uniform(0, took)
        else:
            at = rng.uniform(untouched_until, done_by)
        reset()
        h = start()
        time.sleep(at)
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        found = observe()
        if found == before:
            untouched_until = max(untouched_until, at)
        elif found == after:
            done_by = min(done_by, at)
        else:
            part_way += 1
        h = start()
        again = finished(h)
        h.close()
        assert observe() == after, again
    return reply, part_way


def invoking(config_dir, name, args, env=None):
    return lambda: run_in_background(config_dir, {"name": name, "args": args}, op="invoke",
                                     env=env, first=FIRST)


def many_files(count, folders):
    return {f"d{i % folders:02}/f{i:04}.txt": f"file {i} " * (i % 7 + 1) for i in range(count)}


def deep_files(count):
    """Each file at the end of a chain of folders of its own: a deletion stopped while it removes
    the folders it emptied leaves some chains cut below their tops, which no file still holds."""
    return {f"c{i:03}/b/a/f.txt": f"file {i}" for i in range(count)}


@pytest.mark.parametrize("hidden_names,files,seed", [(False, many_files(1000, 60), 48),
                                                     (True, many_files(1000, 60), 49),
                                                     (False, deep_files(600), 51)],
                         ids=["plain", "hidden-names", "deep-folders"])
def test_a_killed_deletion_is_finished_by_the_next_one(config_dir, tmp_path, keyring, hidden_names,
                                                       files, seed):
    rng = random.Random(seed)
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, files)
    dst.mkdir()
    settings = {"encryption_enabled": True, "name_encryption": True} if hidden_names else {}
    j = job("j", src, dst, **settings)
    write_config(config_dir, [j])
    h = keyring_host(config_dir, keyring)
    try:
        backup = {"job": j}
        if hidden_names:
            h.call("create_repository", folder=str(dst), passphrase=PASSPHRASE,
                   keep_unlocked=True)
            doc = json.loads(read_key_file(dst))
            backup["key_hex"] = open_slot(bytes.fromhex(doc["key_id"]), doc["slots"][0],
                                          PASSPHRASE).hex()
        assert h.call("perform_backup", **backup)["errors"] == 0
    finally:
        h.close()
    if hidden_names:
        assert (dst / ".tuckvault" / "index").exists() and not (dst / "d00").exists()
        assert len(list((tv(config_dir) / "keys").iterdir())) == 1
    keys = tv(config_dir) / "keys"
    pristine, pristine_keys = tmp_path / "pristine", tmp_path / "pristine-keys"
    shutil.copytree(dst, pristine, symlinks=True)
    if keys.exists():
        shutil.copytree(keys, pristine_keys)

    def reset():
        copy_back(pristine, dst)
        copy_back(pristine_keys, keys)

    env = {k: keyring["env"][k] for k in ("HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                          "DBUS_SESSION_BUS_ADDRESS",
                                          "TUCKVAULT_CREDENTIAL_STORE")}
    reply, part_way = killed_then_run_again(
        rng, reset, invoking(config_dir, "delete_backup_files", {"jobId": "j"}, env),
        lambda: (entries(dst), entries(keys)))
    report = reply["ok"]
    assert (report["outcome"], report["errors"], report["leftBehind"]) == ("deleted", 0, 0)
    assert report["encryptionKeyRemoved"] == hidden_names
    # One run leaves the folder empty and forgets this computer's copy of its key.
    assert entries(dst) == [] and not entries(keys)
    assert part_way, "no kill landed part way"


def test_a_killed_removal_of_the_old_version_folder_is_finished_by_the_next_one(
        config_dir, tmp_path):
    rng = random.Random(49)
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    old = {f"{rel}.2021-03-04_050607": text for rel, text in many_files(1000, 40).items()}
    tree(dst / ".versions", old)
    j = job("j", src, dst)
    write_config(config_dir, [j])
    h = run_in_background(config_dir, {"job": j})
    assert finished(h)["ok"]["errors"] == 0  # imports the old versions
    h.close()
    pristine = tmp_path / "pristine"
    shutil.copytree(dst, pristine, symlinks=True)

    reply, part_way = killed_then_run_again(
        rng, lambda: copy_back(pristine, dst),
        invoking(config_dir, "reclaim_old_versions", {"jobId": "j"}), lambda: entries(dst))
    assert reply["ok"] == {"files": len(old), "bytes": sum(map(len, old.values()))}
    assert not (dst / ".versions").exists()
    assert part_way, "no kill landed part way"


def test_a_killed_restore_leaves_no_staged_copy_once_run_again(config_dir, tmp_path):
    rng = random.Random(50)
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    files = {f"d{i % 40:02}/f{i:04}.bin": rng.randbytes(rng.choice([100, 20_000, 60_000]))
             for i in range(600)}
    tree(src, files)
    (out / "d00").mkdir(parents=True)
    (out / "d00" / ".tkvtmp-0123456789ABCDEF").write_text("not ours: capitals")
    (out / "d00" / ".tkvtmp-0123").write_text("not ours: too short")
    (out / "d00" / ".tkvtmp-0123456789abcdef").write_text("not ours: no check letters")
    pristine = tmp_path / "pristine-out"
    shutil.copytree(out, pristine)
    write_config(config_dir, [job("j", src, dst)])
    h = run_in_background(config_dir, {"name": "start_backup", "args": {"jobId": "j"}},
                          op="invoke", first=FIRST)
    assert finished(h)["ok"] is None
    h.close()

    reply, part_way = killed_then_run_again(
        rng, lambda: copy_back(pristine, out),
        invoking(config_dir, "start_restore", {"jobId": "j", "restoreTo": str(out)}),
        lambda: (entries(out), b3sums(out, skip=())))
    assert reply["ok"] is None
    restored = b3sums(out, skip=())
    assert restored.pop("d00/.tkvtmp-0123456789ABCDEF") and restored.pop("d00/.tkvtmp-0123")
    assert restored.pop("d00/.tkvtmp-0123456789abcdef")
    assert restored == b3sums(src)
    assert part_way, "no kill landed part way"
