"""A backup's size and estimate through the command dispatcher, over backup folders made by real
runs and read back with Python's json module; the encrypted case with this computer's key in a
real gnome-keyring."""
import json
import os
import signal
import subprocess

import pytest

from conftest import Host, HostError, keyring_host
from conftest import keyring  # noqa: F401 (fixture)
from test_dispatch import history, job, tree, tv, write_jobs
from test_keys import PASSPHRASE

SEVERAL_SOURCES = (
    "This job backs up several sources, each into a folder of its own inside the backup folder, "
    "and this version of TuckVault can only do this for a job with one folder. Every source's "
    "files are there, in the folder named after it.")


def invoke(host, name, **args):
    return host.call("invoke", name=name, args=args)


def zeros(record):
    return {"files": 0, "bytes": 0, "sourceBytes": 0, "bytesPartial": False, "record": record}


def size_by_python(dst):
    """What the backup folder's plain record says it holds of the person's files, summed here:
    the ransomware canary the program leaves in the source is backed up, but is not theirs."""
    record = json.loads((dst / ".backup-manifest.json").read_text())
    entries = [e for name, e in record.items() if name != ".tuckvault_canary"]
    return {"files": len(entries),
            "bytes": sum(e["stored_size"] or 0 for e in entries),
            "sourceBytes": sum(e["size"] for e in entries),
            "bytesPartial": any(e["stored_size"] is None for e in entries),
            "record": "present"}


def test_size_and_estimate_of_a_plain_backup(host, config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "sub/b.txt": "bravo!", "c.bin": "x" * 1000})
    plain = job("plain", src, dst, compression=True, exclusion_patterns=[])
    write_jobs(config_dir, [plain])
    assert invoke(host, "backup_size", jobId="plain") == zeros("missing")
    first = invoke(host, "estimate_backup", jobId="plain")
    assert first == {"totalFiles": 3, "totalBytes": 1011, "filesToCopy": 3, "bytesToCopy": 1011}

    for _ in range(2):  # the second run takes in what the first left in the source
        host.call("perform_backup", job=plain)
    size = invoke(host, "backup_size", jobId="plain")
    assert list(size) == ["files", "bytes", "sourceBytes", "bytesPartial", "record"]
    assert size == size_by_python(dst) and size["files"] >= 3
    unchanged = invoke(host, "estimate_backup", jobId="plain")
    assert (unchanged["filesToCopy"], unchanged["bytesToCopy"]) == (0, 0)
    assert unchanged["totalFiles"] == size["files"]

    (src / "sub" / "b.txt").write_text("bravo, changed")
    changed = invoke(host, "estimate_backup", jobId="plain")
    assert (changed["filesToCopy"], changed["bytesToCopy"]) == (1, 14)
    # Neither command wrote anything into the backup folder.
    assert size == invoke(host, "backup_size", jobId="plain")


def test_records_that_cannot_be_summed_and_jobs_without_one_folder(host, config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    sources = [{"id": "s1", "name": "Docs", "kind": "folder", "path": str(src)}]
    write_jobs(config_dir, [job("plain", src, dst), job("cloud", src, dst, destination_path=None),
                            job("multi", "", dst, sources=sources),
                            job("blank", src, "   ")])
    with pytest.raises(HostError, match="^Job not found$"):
        invoke(host, "backup_size", jobId="nobody")
    with pytest.raises(HostError, match="^Job not found$"):
        invoke(host, "estimate_backup", jobId="Plain")
    for cloud_only in ("cloud", "blank"):
        with pytest.raises(HostError) as refused:
            invoke(host, "backup_size", jobId=cloud_only)
        assert str(refused.value) == ("This job has no backup folder, so there is no history to "
                                      "look at.")
    # A cloud-only job has nothing to compare with: everything is to copy.
    assert invoke(host, "estimate_backup", jobId="cloud")["filesToCopy"] == 1
    for name in ("backup_size", "estimate_backup"):
        with pytest.raises(HostError) as refused:
            invoke(host, name, jobId="multi")
        assert str(refused.value) == SEVERAL_SOURCES

    assert invoke(host, "backup_size", jobId="plain") == zeros("missing")  # no folder at all
    dst.mkdir()
    (dst / ".backup-manifest.json").write_text('{"a.txt": {"size": ')
    assert invoke(host, "backup_size", jobId="plain") == zeros("damaged")
    assert (dst / ".backup-manifest.json").read_text() == '{"a.txt": {"size": '
    (dst / ".backup-manifest.json").unlink()
    host.call("perform_backup", job=job("plain", src, dst))
    assert invoke(host, "backup_size", jobId="plain")["record"] == "present"


def test_an_encrypted_backup_is_sized_with_a_held_key_and_estimated_with_any_it_can_get(
        config_dir, tmp_path, keyring):  # noqa: F811
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "b.txt": "bravo"})
    dst.mkdir()
    write_jobs(config_dir, [job("enc", src, dst, encryption_enabled=True, name_encryption=True,
                                compression=False)])
    h = keyring_host(config_dir, keyring)
    try:
        h.call("start_run_coordination", credential_store_wait_ms=2000)
        h.call("create_repository", folder=str(dst), passphrase=PASSPHRASE, keep_unlocked=True)
        for _ in range(2):
            assert h.call("start_backup", job_id="enc") is None
        assert not (dst / ".backup-manifest.json").exists()  # the record is sealed
        held = invoke(h, "backup_size", jobId="enc")
        assert held["record"] == "present" and held["files"] >= 2

        # Locked: the size never asks the credential store.
        assert h.call("drop_held_key", folder=str(dst)) is True
        assert invoke(h, "backup_size", jobId="enc") == zeros("locked")
        # The estimate does, as a person's request, and the key it gets stays held.
        estimate = invoke(h, "estimate_backup", jobId="enc")
        assert (estimate["filesToCopy"], estimate["bytesToCopy"]) == (0, 0)
        assert invoke(h, "backup_size", jobId="enc") == held

        # A credential store that does not answer: an estimate without the key, not a refusal.
        assert h.call("drop_held_key", folder=str(dst)) is True
        os.kill(keyring["daemon"].pid, signal.SIGSTOP)
        keyless = invoke(h, "estimate_backup", jobId="enc")
        assert keyless["filesToCopy"] == keyless["totalFiles"] == held["files"]
    finally:
        os.kill(keyring["daemon"].pid, signal.SIGCONT)
        h.close()


def host_with_ransomware_check(config_dir, jobs):
    """A host over settings with `jobs` and the ransomware check on, its run coordination up."""
    write_jobs(config_dir, jobs)
    config = tv(config_dir) / "config.json"
    config.write_text(json.dumps({**json.loads(config.read_text()), "ransomware_protection": True}))
    h = Host(config_dir)
    h.call("init_logging")
    h.call("start_run_coordination")
    return h


def test_the_canary_is_backed_up_but_counted_nowhere(config_dir, tmp_path):
    """Three runs of a two-file folder with the ransomware check on, which leaves its canary in
    the source after the first: each run, the size and the estimate count the person's two files."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha", "b.txt": "beta"})
    h = host_with_ransomware_check(config_dir, [job("a", src, dst, exclusion_patterns=[])])
    try:
        for _ in range(3):
            invoke(h, "start_backup", jobId="a", backupType="manual")
        size = invoke(h, "backup_size", jobId="a")
        estimate = invoke(h, "estimate_backup", jobId="a")
    finally:
        h.close()
    assert (src / ".tuckvault_canary").is_file()
    assert ".tuckvault_canary" in json.loads((dst / ".backup-manifest.json").read_text())
    runs = [(r["filesCopied"], r["filesSkipped"]) for r in history(config_dir)]
    assert runs == [(2, 0), (0, 2), (0, 2)]
    assert (size["files"], size["sourceBytes"]) == (2, 9)
    assert (estimate["totalFiles"], estimate["totalBytes"], estimate["filesToCopy"]) == (2, 9, 0)


def test_no_figure_the_person_reads_counts_the_canary(config_dir, tmp_path):
    """200 files backed up twice (the second run takes in the canary the first scan left), then
    150 of them rewritten: the velocity warning, an add-only folder's kept copies and the deletion
    speak of the person's 150 of 200 files, and of their 200, never of the program's canary."""
    src, dst, add_only = tmp_path / "src", tmp_path / "dst", tmp_path / "add-only"
    tree(src, {f"f{i:03}.txt": f"file {i}" for i in range(200)})
    h = host_with_ransomware_check(config_dir, [
        job("a", src, dst, exclusion_patterns=[]),
        job("b", src, add_only, exclusion_patterns=[], append_only=True)])
    try:
        for rewrite in (False, False, True):
            if rewrite:
                for i in range(150):
                    (src / f"f{i:03}.txt").write_text(f"file {i}, rewritten and longer")
            for job_id in ("a", "b"):
                invoke(h, "start_backup", jobId=job_id, backupType="manual")
        warnings = [e["payload"] for e in h.events if e["event"] == "ransomware-warning"]
        kept = invoke(h, "version_store_stats", jobId="b")
        blobs = {p.name for p in (add_only / ".tuckvault" / "blobs").glob("*/*")
                 if len(p.name) == 64}
        report = invoke(h, "delete_backup_files", jobId="a")
    finally:
        h.close()
    assert [w["reasons"] for w in warnings] == [
        ["High change velocity: 150 of 200 files (75.0%) need copying"]] * 2
    # Each of the person's 200 files, and the 150 rewritten, is a kept copy; the canary is not.
    canary = subprocess.run(["b3sum", "--no-names", str(src / ".tuckvault_canary")],
                            capture_output=True, text=True, check=True).stdout.strip()
    assert canary in blobs
    assert len(blobs) == 351 and kept["blobs"] == 350
    assert report["deleted"] == 200
