"""The upkeep commands as the window calls them (the test host's invoke): an add-only folder
written by real backup runs, planned and pruned; an ordinary folder's older ".versions" folder
imported by a real run, offered and removed; the version store measured. What is left is read
back with zstd, json, os.walk and b3sum, independently of the program."""
import json
import os
import time

import zstandard

from test_commands_check_runs import host, invoke, refusal, tmpdir_for_host  # noqa: F401 (fixtures)
from test_dispatch import job, tree, write_jobs
from test_gc import b3sum, blob_files, snapshot_files

NO_FOLDER = "This job has no backup folder, so there is no history to look at."


def snapshot_blobs(dst, name):
    """The blobs an unsealed snapshot file names."""
    raw = (dst / ".tuckvault" / "snapshots" / name).read_bytes()
    doc = json.loads(zstandard.ZstdDecompressor().decompress(raw))
    return {entry["blob"] for entry in doc["files"].values() if entry.get("blob")}


def add_only_history(host, config_dir, tmp_path, runs=3):
    """Job "j" ("Photos"), add-only, backed up `runs` times with one file changed each time."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"kept.txt": "the same every time"})
    j = job("j", src, dst, name="Photos", append_only=True)
    write_jobs(config_dir, [j])
    for i in range(runs):
        if i:
            time.sleep(1.1)  # snapshot names carry their second
        (src / "changing.txt").write_text(f"version {i} " * (i + 1))
        assert host.call("perform_backup", job=j)["errors"] == 0
    assert len(snapshot_files(dst)) == runs
    return src, dst


def test_every_upkeep_command_needs_the_jobs_one_backup_folder(host, config_dir, tmp_path):
    write_jobs(config_dir, [{"id": "none", "name": "None", "source_path": str(tmp_path),
                             "destination_path": "   "},
                            job("many", "", tmp_path / "dst", sources=[
                                {"id": "s", "name": "Files", "kind": "folder",
                                 "path": str(tmp_path)}])])
    for name, extra in [("plan_add_only_prune", {"keep": 1}),
                        ("carry_out_add_only_prune", {"keep": 1}),
                        ("reclaim_old_versions", {}), ("old_versions_offer", {}),
                        ("version_store_stats", {})]:
        assert refusal(host, name, jobId="gone", **extra) == "Job not found"
        assert refusal(host, name, jobId="none", **extra) == NO_FOLDER
        assert refusal(host, name, jobId="many", **extra).startswith(
            "This job backs up several sources")
    # A keep that is not a whole number never reaches the command.
    assert "keep" in refusal(host, "plan_add_only_prune", jobId="none", keep=-1)
    assert "keep" in refusal(host, "carry_out_add_only_prune", jobId="none")


def test_an_add_only_folder_is_planned_then_pruned_to_its_newest_moments(
        host, config_dir, tmp_path):
    src, dst = add_only_history(host, config_dir, tmp_path)
    names = snapshot_files(dst)
    kept, going = names[-1], names[:-1]
    only_going = set().union(*(snapshot_blobs(dst, n) for n in going)) - snapshot_blobs(dst, kept)
    blobs = blob_files(dst)
    freed = sum(os.path.getsize(blobs[b]) for b in only_going)

    plan = invoke(host, "plan_add_only_prune", jobId="j", keep=1)
    assert plan == {"snapshots": going, "blobs": len(only_going), "bytes": freed,
                    "notAddOnly": False, "refused": False}
    assert snapshot_files(dst) == names and set(blob_files(dst)) == set(blobs)
    assert invoke(host, "plan_add_only_prune", jobId="j", keep=0)["refused"] is True
    assert invoke(host, "carry_out_add_only_prune", jobId="j", keep=0) == {
        "snapshotsRemoved": 0, "blobsRemoved": 0, "bytesFreed": 0, "refused": True,
        "notAddOnly": False}

    pruned = invoke(host, "carry_out_add_only_prune", jobId="j", keep=1)
    assert pruned == {"snapshotsRemoved": len(going), "blobsRemoved": len(only_going),
                      "bytesFreed": freed, "refused": False, "notAddOnly": False}
    assert snapshot_files(dst) == [kept]
    left = blob_files(dst)
    assert set(left) == snapshot_blobs(dst, kept)
    assert all(b3sum(p) == name for name, p in left.items())
    # Nothing more to take: the plan lists nothing and a prune removes nothing.
    assert invoke(host, "plan_add_only_prune", jobId="j", keep=5)["snapshots"] == []
    assert invoke(host, "carry_out_add_only_prune", jobId="j", keep=5)["snapshotsRemoved"] == 0


def test_a_prune_is_declined_while_a_backup_writes_into_the_folder(host, config_dir, tmp_path):
    host.call("start_run_coordination")
    src, dst = add_only_history(host, config_dir, tmp_path, runs=2)
    # A backup has written a blob that no moment names yet.
    fresh = tmp_path / "fresh"
    fresh.write_text("written by the backup that is running")
    written = host.call("store_blob", backup_folder=str(dst), file=str(fresh), sync=False)["hash"]
    before = (snapshot_files(dst), sorted(blob_files(dst)))
    for job_id in ("j", "another"):
        held = host.call("claim_folder", kind="Backup", job_id=job_id, job_name="Running",
                         folder=str(dst))["claim"]
        assert refusal(host, "carry_out_add_only_prune", jobId="j", keep=1).startswith("busy: ")
        assert (snapshot_files(dst), sorted(blob_files(dst))) == before
        # The plan removes nothing and still answers.
        assert len(invoke(host, "plan_add_only_prune", jobId="j", keep=1)["snapshots"]) == 1
        host.call("release_claim", claim=held)
    assert written in blob_files(dst)
    assert invoke(host, "carry_out_add_only_prune", jobId="j", keep=1)["snapshotsRemoved"] == 1
    assert written not in blob_files(dst)
    assert host.call("registered_runs") == []


def test_an_ordinary_folder_is_not_pruned(host, config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    j = job("j", src, dst)
    write_jobs(config_dir, [j])
    assert host.call("perform_backup", job=j)["errors"] == 0
    before = snapshot_files(dst)
    assert invoke(host, "plan_add_only_prune", jobId="j", keep=1)["notAddOnly"] is True
    assert invoke(host, "carry_out_add_only_prune", jobId="j", keep=1)["notAddOnly"] is True
    assert snapshot_files(dst) == before


def old_versions(dst, files):
    for rel, text in files.items():
        p = dst / ".versions" / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


def test_the_old_version_folder_goes_once_a_backup_has_imported_it(host, config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    dst.mkdir()
    old = {"a.txt.2021-03-04_050607": "alpha, an old version",
           "sub/b.txt.2021-03-04_050607": "beta, an old version"}
    old_versions(dst, old)
    j = job("j", src, dst)
    write_jobs(config_dir, [j])
    size = sum(len(t) for t in old.values())
    assert invoke(host, "old_versions_offer", jobId="j") == {
        "available": False, "files": 2, "bytes": size, "missing": 0, "problems": 0,
        "notInStore": 2}
    assert refusal(host, "reclaim_old_versions", jobId="j").startswith(
        "This backup's older version history has not been brought into the new store yet")
    assert invoke(host, "version_store_stats", jobId="j") == {"blobs": 0, "bytes": 0}

    assert host.call("perform_backup", job=j)["errors"] == 0  # imports the old versions
    assert invoke(host, "old_versions_offer", jobId="j") == {
        "available": True, "files": 2, "bytes": size, "missing": 0, "problems": 0,
        "notInStore": 0}
    blobs = blob_files(dst)
    assert invoke(host, "version_store_stats", jobId="j") == {
        "blobs": len(blobs), "bytes": sum(os.path.getsize(p) for p in blobs.values())}
    # A stray file named like a blob but in capitals is not one.
    stray = dst / ".tuckvault" / "blobs" / "ab" / ("AB" * 32)
    stray.parent.mkdir(parents=True, exist_ok=True)
    stray.write_text("not a blob")
    assert invoke(host, "version_store_stats", jobId="j")["blobs"] == len(blobs)

    assert invoke(host, "reclaim_old_versions", jobId="j") == {"files": 2, "bytes": size}
    assert not (dst / ".versions").exists()
    # Every old version is still in the store, under the hash of its content.
    hashes = {b3sum(p) for p in blob_files(dst).values()}
    for text in old.values():
        (tmp_path / "probe").write_text(text)
        assert b3sum(tmp_path / "probe") in hashes
    assert refusal(host, "reclaim_old_versions", jobId="j") == (
        "There is no old version folder in this backup to remove.")


def test_the_empty_folders_a_stopped_removal_leaves_are_removed_by_the_next(
        host, config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    dst.mkdir()
    old_versions(dst, {"a.txt.2021-03-04_050607": "alpha, an old version",
                       "sub/deeper/b.txt.2021-03-04_050607": "beta, an old version"})
    j = job("j", src, dst)
    write_jobs(config_dir, [j])
    assert host.call("perform_backup", job=j)["errors"] == 0
    # What a removal killed after its last file leaves: folders and no file.
    for path in (dst / ".versions").rglob("*"):
        if path.is_file():
            path.unlink()
    assert invoke(host, "reclaim_old_versions", jobId="j") == {"files": 0, "bytes": 0}
    assert not (dst / ".versions").exists()
    assert refusal(host, "reclaim_old_versions", jobId="j") == (
        "There is no old version folder in this backup to remove.")


def test_an_old_file_the_import_never_took_in_keeps_the_folder(host, config_dir, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, {"a.txt": "alpha"})
    dst.mkdir()
    old_versions(dst, {"a.txt.2021-03-04_050607": "alpha, an old version",
                       "notes without a stamp.txt": "kept nowhere else"})
    j = job("j", src, dst)
    write_jobs(config_dir, [j])
    assert host.call("perform_backup", job=j)["errors"] == 0
    offer = invoke(host, "old_versions_offer", jobId="j")
    assert (offer["available"], offer["files"], offer["missing"], offer["notInStore"]) == (
        False, 2, 0, 1)
    assert refusal(host, "reclaim_old_versions", jobId="j") == (
        "1 of the files in the old version folder were never brought into the new store, so "
        "removing the old folder would lose them for good. Nothing was removed.")
    assert (dst / ".versions" / "notes without a stamp.txt").read_text() == "kept nowhere else"
