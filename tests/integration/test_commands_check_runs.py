"""The check and deletion commands as the window calls them (the test host's invoke): real
backups written by the engine into real folders, plain and encrypted, then checked, damaged,
checked again and deleted. What lands on disk is read with b3sum, json, zstd and os; the
encrypted backups' key is opened with Python's own Argon2id and AES-GCM and this computer's key
lives in a real gnome-keyring."""
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from loop_drive import loop_drive as fakes_loop_drive  # noqa: E402

from conftest import Host, HostError, keyring_host
from test_dispatch import job, tree, tv, write_jobs
from test_keys import PASSPHRASE, open_slot, read_key_file

SEVERAL_SOURCES = (
    "This job backs up several sources, each into a folder of its own inside the backup folder, "
    "and this version of TuckVault can only do this for a job with one folder. Every source's "
    "files are there, in the folder named after it.")
FILES = {"a.txt": "alpha", "sub/b.txt": "beta", "README": "no extension"}


def b3(path):
    out = subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True,
                         text=True)
    return out.stdout.strip()


def invoke(host, name, **args):
    return host.call("invoke", name=name, args=args)


def refusal(host, name, **args):
    with pytest.raises(HostError) as refused:
        invoke(host, name, **args)
    return str(refused.value)


def checks(config_dir):
    path = tv(config_dir) / "checks.json"
    return json.loads(path.read_text())["records"] if path.exists() else []


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if not p.is_dir())


@pytest.fixture
def tmpdir_for_host(tmp_path):
    d = tmp_path / "tmp"
    d.mkdir()
    return d


@pytest.fixture
def host(config_dir, tmpdir_for_host):
    h = Host(config_dir, {"TMPDIR": str(tmpdir_for_host), "TUCKVAULT_CREDENTIAL_STORE": "memory"})
    yield h
    h.close()


def backed_up(host, config_dir, tmp_path, **settings):
    """Job "j" ("Photos") backed up once by the engine; its settings saved as the only job."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, FILES)
    j = job("j", src, dst, name="Photos", **settings)
    write_jobs(config_dir, [j])
    assert host.call("perform_backup", job=j)["errors"] == 0
    return j, src, dst


def test_refusals_name_the_job_and_leave_everything_as_it_was(host, config_dir, tmp_path):
    write_jobs(config_dir, [{"id": "none", "name": "None", "source_path": str(tmp_path),
                             "destination_path": None},
                            job("many", "", tmp_path / "dst", sources=[
                                {"id": "s", "name": "Files", "kind": "folder",
                                 "path": str(tmp_path)}])])
    for name in ("verify_backup", "check_by_restoring", "delete_backup_files"):
        assert refusal(host, name, jobId="gone") == "Job not found"
        assert refusal(host, name, jobId="MANY") == "Job not found"
        assert refusal(host, name, jobId="many") == SEVERAL_SOURCES
    assert refusal(host, "verify_backup", jobId="none") == "No local backup destination"
    assert refusal(host, "check_by_restoring", jobId="none") == (
        "This job has no backup folder, so there is nothing to check.")
    assert invoke(host, "delete_backup_files", jobId="none")["outcome"] == "noDestination"
    assert "jobId" in refusal(host, "verify_backup")  # the dispatcher's own refusal
    assert checks(config_dir) == []
    assert host.call("registered_runs") == []


def test_a_flipped_byte_is_reported_and_filed_as_a_failed_check(host, config_dir, tmp_path):
    j, src, dst = backed_up(host, config_dir, tmp_path)
    record = json.loads((dst / ".backup-manifest.json").read_text())
    assert set(FILES) <= set(record)
    sound = invoke(host, "verify_backup", jobId="j")
    assert (sound["total"], sound["verifiedOk"], sound["mismatched"], sound["missing"]) == (
        len(record), len(record), 0, 0)
    progress = [e["payload"] for e in host.events if e["event"] == "verification-progress"]
    assert progress and all(p["jobId"] == "j" for p in progress)

    copy = dst / "sub" / "b.txt"
    data = bytearray(copy.read_bytes())
    data[0] ^= 0x01
    copy.write_bytes(bytes(data))
    assert b3(copy) != record["sub/b.txt"]["blake3"]
    (dst / "README").unlink()
    flipped = invoke(host, "verify_backup", jobId="j")
    assert flipped["mismatchedFiles"] == ["sub/b.txt"]
    assert flipped["missingFiles"] == ["README"]

    filed = checks(config_dir)
    assert [(r["jobId"], r["kind"], r["trigger"], r["foundAProblem"]) for r in filed] == [
        ("j", "checksums", "manual", False), ("j", "checksums", "manual", True)]
    assert [r["checksums"] for r in filed] == [sound, flipped]
    assert all(len(r["id"]) == 36 and r["startedAt"].endswith("+00:00") for r in filed)
    # What the failed-check list is drawn from: the job's newest check found a problem.
    newest = host.call("latest_check_per_job", path=str(tv(config_dir) / "checks.json"))
    assert newest["j"]["foundAProblem"] is True
    assert host.call("registered_runs") == []


def test_a_check_claims_the_job_beside_its_backup_never_beside_another_check(
        host, config_dir, tmp_path):
    host.call("start_run_coordination")
    j, src, dst = backed_up(host, config_dir, tmp_path)
    held = host.call("claim_folder", kind="Verify", job_id="j", job_name="Photos")["claim"]
    for name in ("verify_backup", "check_by_restoring"):
        assert refusal(host, name, jobId="j") == (
            'busy: cannot check "Photos" right now \u2014 it is already being checked.')
    host.call("release_claim", claim=held)
    held = host.call("claim_folder", kind="Backup", job_id="j", job_name="Photos",
                     folder=str(dst))["claim"]
    assert invoke(host, "verify_backup", jobId="j")["mismatched"] == 0
    assert invoke(host, "check_by_restoring", jobId="j")["scratchCleaned"] is True
    assert host.call("registered_runs") == ["Photos (Backup)"]
    assert [r["kind"] for r in checks(config_dir)] == ["checksums", "restore"]


def test_a_check_by_restoring_compares_with_the_source_and_leaves_no_scratch_folder(
        host, config_dir, tmp_path, tmpdir_for_host):
    j, src, dst = backed_up(host, config_dir, tmp_path)
    proof = invoke(host, "check_by_restoring", jobId="j")
    assert list(proof) == ["tried", "nothingToTry", "scratchCleaned", "durationSecs"]
    assert proof["tried"] and all(t["verdict"] == {"kind": "matchedSource"}
                                  for t in proof["tried"])
    assert {t["key"] for t in proof["tried"]} <= set(FILES)
    assert proof["scratchCleaned"] is True
    assert list(tmpdir_for_host.iterdir()) == []

    # The source changed since; the copy itself was damaged: found either way.
    (src / "README").write_text("edited since the backup")
    with open(dst / "README", "r+b") as f:
        f.write(b"N")
    proof = invoke(host, "check_by_restoring", jobId="j")
    verdicts = {t["key"]: t["verdict"]["kind"] for t in proof["tried"]}
    assert verdicts["README"] in ("failed", "differed"), verdicts
    assert list(tmpdir_for_host.iterdir()) == []
    assert [(r["kind"], r["foundAProblem"]) for r in checks(config_dir)] == [
        ("restore", False), ("restore", True)]
    assert checks(config_dir)[1]["restore"] == proof


def encrypted_backup(config_dir, tmp_path, keyring, **settings):
    """Job "j" encrypted: the key set up with this computer's key kept in the keyring, opened
    with the passphrase by Python, and the engine's backup written with it."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    tree(src, FILES)
    dst.mkdir()
    j = job("j", src, dst, name="Photos", encryption_enabled=True, **settings)
    write_jobs(config_dir, [j])
    h = keyring_host(config_dir, keyring)
    try:
        made = h.call("create_repository", folder=str(dst), passphrase=PASSPHRASE,
                      keep_unlocked=True)
        doc = json.loads(read_key_file(dst))
        key = open_slot(bytes.fromhex(doc["key_id"]), doc["slots"][0], PASSPHRASE)
        assert h.call("perform_backup", job=j, key_hex=key.hex())["errors"] == 0
    finally:
        h.close()
    return made["key_id"], src, dst


def test_an_encrypted_backup_is_checked_with_this_computers_key_from_the_keyring(
        config_dir, tmp_path, keyring):
    key_id, src, dst = encrypted_backup(config_dir, tmp_path, keyring)
    assert all(not (dst / rel).exists() or (dst / rel).read_bytes() != FILES[rel].encode()
               for rel in FILES)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    # A new run of the program: no key is held until a command fetches this computer's.
    h = keyring_host(config_dir, keyring, TMPDIR=str(scratch))
    try:
        assert h.call("held_key_for_folder", folder=str(dst)) is None
        proof = invoke(h, "check_by_restoring", jobId="j")
        assert proof["tried"] and all(t["verdict"] == {"kind": "matchedSource"}
                                      for t in proof["tried"]), proof
        assert h.call("held_key_for_folder", folder=str(dst)) == key_id
        result = invoke(h, "verify_backup", jobId="j")
        assert (result["verifiedOk"], result["encryptionKeyProblem"]) == (result["total"], None)
        assert result["total"] >= len(FILES)
    finally:
        h.close()
    assert list(scratch.iterdir()) == []


def test_a_sealed_record_without_its_key_is_checked_as_empty_and_kept(
        host, config_dir, tmp_path, tmpdir_for_host, keyring):
    key_id, src, dst = encrypted_backup(config_dir, tmp_path, keyring, name_encryption=True)
    assert (dst / ".tuckvault" / "index").exists()
    # This host's credential store is an empty one: the key cannot be had.
    before = files_under(dst)
    assert "is encrypted" in refusal(host, "verify_backup", jobId="j")
    proof = invoke(host, "check_by_restoring", jobId="j")
    assert (proof["tried"], len(proof["nothingToTry"])) == ([], 5)
    report = invoke(host, "delete_backup_files", jobId="j")
    assert report["outcome"] == "recordLocked"
    assert files_under(dst) == before
    assert [(r["kind"], r["foundAProblem"]) for r in checks(config_dir)] == [("restore", False)]
    assert list(tmpdir_for_host.iterdir()) == []


def test_deleting_removes_what_the_backup_recorded_and_nothing_else(host, config_dir, tmp_path):
    host.call("start_run_coordination")
    j, src, dst = backed_up(host, config_dir, tmp_path)
    recorded = len(json.loads((dst / ".backup-manifest.json").read_text()))
    (dst / "mine.txt").write_text("put here by hand")
    held = host.call("claim_folder", kind="Backup", job_id="j", job_name="Photos",
                     folder=str(dst))["claim"]
    assert refusal(host, "delete_backup_files", jobId="j") == (
        'busy: cannot delete "Photos" right now \u2014 it is already backing up.')
    assert (dst / "a.txt").exists()
    host.call("release_claim", claim=held)

    report = invoke(host, "delete_backup_files", jobId="j")
    assert list(report) == [
        "outcome", "destination", "deleted", "alreadyGone", "rejected", "errors", "leftBehind",
        "leftBehindUncertain", "encryptionKeyFileLeft", "encryptionKeyRemoved", "sharedWith",
        "versionsRemoved", "storeRemoved", "storeLeft", "errorMessages"]
    assert (report["outcome"], report["destination"], report["deleted"], report["leftBehind"]) == (
        "deleted", str(dst), recorded, 1)
    assert files_under(dst) == ["mine.txt"]
    assert host.call("registered_runs") == []
    # The job itself stays: deleting it is the window's next call.
    assert [j["id"] for j in json.loads((tv(config_dir) / "config.json").read_text())["jobs"]] == [
        "j"]


@pytest.mark.parametrize("settings", [{}, {"compression": True}], ids=["plain", "compressed"])
def test_copies_of_renamed_files_go_with_a_backup_that_keeps_no_versions(
        host, config_dir, tmp_path, settings):
    """Files renamed or deleted in the source leave their copies in the folder, named by no point
    in time and no longer by the record: the run history keeps them, so they go with the
    backup's files and only the person's own note stays."""
    host.call("start_run_coordination")
    j, src, dst = backed_up(host, config_dir, tmp_path, **settings)
    os.rename(src / "sub", src / "moved")
    os.rename(src / "a.txt", src / "renamed.txt")
    os.remove(src / "README")
    assert host.call("perform_backup", job=j)["errors"] == 0
    left = [f for f in files_under(dst) if f.startswith(("sub", "a.txt", "README"))]
    assert len(left) == 3, files_under(dst)
    (dst / "note.txt").write_text("the person's own note")
    recorded = len(json.loads((dst / ".backup-manifest.json").read_text()))

    report = invoke(host, "delete_backup_files", jobId="j")
    assert (report["outcome"], report["deleted"], report["alreadyGone"], report["rejected"],
            report["errors"], report["leftBehind"]) == ("deleted", recorded + 3, 0, 0, 0, 1)
    assert files_under(dst) == ["note.txt"]


@pytest.fixture
def loop_drive(tmp_path):
    """A drive that keeps its files while unplugged: (mount point, plug, unplug)."""
    with fakes_loop_drive(tmp_path) as drive:
        yield drive


def test_a_deletion_while_the_drive_is_unplugged_deletes_nothing_and_can_be_done_once_it_is_back(
        host, config_dir, tmp_path, loop_drive):
    # The window keeps the job on this answer: the job is all that knows where the copies are.
    point, plug, unplug = loop_drive
    host.call("start_run_coordination")
    src, dst = tmp_path / "src", point / "copies"
    tree(src, FILES)
    j = job("j", src, dst, name="Photos")
    write_jobs(config_dir, [j])
    assert host.call("perform_backup", job=j)["errors"] == 0
    copies = files_under(dst)
    unplug()
    report = invoke(host, "delete_backup_files", jobId="j")
    assert (report["outcome"], report["destination"], report["deleted"],
            report["alreadyGone"]) == ("destinationMissing", str(dst), 0, 0)
    assert not dst.exists()  # nothing was made at the empty mount point
    plug()
    assert files_under(dst) == copies
    report = invoke(host, "delete_backup_files", jobId="j")
    assert (report["outcome"], report["errors"], report["leftBehind"]) == ("deleted", 0, 0)
    assert files_under(dst) == []


def test_a_shared_backup_folder_is_never_deleted(host, config_dir, tmp_path):
    host.call("start_run_coordination")
    j, src, dst = backed_up(host, config_dir, tmp_path)
    other = job("k", src, str(dst) + "/", name="Old photos", enabled=False)
    write_jobs(config_dir, [j, other])
    before = files_under(dst)
    report = invoke(host, "delete_backup_files", jobId="j")
    assert (report["outcome"], report["destination"], report["sharedWith"], report["deleted"]) == (
        "sharedDestination", str(dst), "Old photos", 0)
    assert files_under(dst) == before
    # Another job's backup into the same folder holds the deletion off before it looks.
    host.call("claim_folder", kind="Backup", job_id="k", job_name="Old photos", folder=str(dst))
    assert refusal(host, "delete_backup_files", jobId="j").startswith(
        'busy: "Old photos" is backing up into the same folder.')


def test_an_encrypted_backup_is_deleted_with_its_key_file_when_nothing_else_is_left(
        config_dir, tmp_path, keyring):
    key_id, src, dst = encrypted_backup(config_dir, tmp_path, keyring, name_encryption=True)
    h = keyring_host(config_dir, keyring)
    try:
        report = invoke(h, "delete_backup_files", jobId="j")
    finally:
        h.close()
    assert (report["outcome"], report["errors"], report["encryptionKeyRemoved"],
            report["storeRemoved"]) == ("deleted", 0, True, True), report
    assert report["deleted"] >= len(FILES)
    assert files_under(dst) == []


def test_a_record_left_unreadable_is_rebuilt_from_the_newest_whole_point(
        host, config_dir, tmp_path):
    """A drive that lost writes it had acknowledged leaves the record as zeros: every run refuses
    to write over it. The way forward rebuilds it from the newest point in time that reads whole,
    keeping only the files whose copies hold what that point recorded, and the next run then
    completes, copying again what was left out."""
    j, src, dst = backed_up(host, config_dir, tmp_path, versioning={"enabled": True})
    (src / "a.txt").write_text("alpha, changed")
    assert host.call("perform_backup", job=j)["errors"] == 0
    points = [(r["id"], r["takenAt"]) for r in host.call(
        "list_snapshots_newest_first", backup_folder=str(dst), job_id="j")["rows"]]
    record_path = dst / ".backup-manifest.json"
    recorded = json.loads(record_path.read_text())
    record_path.write_bytes(b"\0" * record_path.stat().st_size)
    with pytest.raises(HostError, match="is there and could not be read"):
        host.call("perform_backup", job=j)
    copy = dst / "sub" / "b.txt"
    copy.write_bytes(b"BETA")  # no longer what the point recorded

    rebuilt = invoke(host, "rebuild_backup_record", jobId="j")
    assert rebuilt == {"point": points[0][0], "takenAt": points[0][1],
                       "files": len(recorded) - 1, "leftOut": 1}, rebuilt
    record = json.loads(record_path.read_text())
    assert set(record) == set(recorded) - {"sub/b.txt"}
    assert all(record[k]["blake3"] == b3(dst / k) for k in record)
    assert refusal(host, "rebuild_backup_record", jobId="j") == (
        "This backup's record of what it holds reads, so there is nothing to rebuild.")

    again = host.call("perform_backup", job=j)
    assert again["kind"] == "completed" and again["errors"] == 0 and again["filesCopied"] == 1
    assert copy.read_text() == "beta"
    assert host.call("registered_runs") == []
