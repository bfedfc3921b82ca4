"""Verification and the check by restoring, from outside: backup folders made by hand (copies
plus ".backup-manifest.json"), damaged the ways a drive damages them, then checked through the
test host. Hashes come from b3sum, compression from python3-zstandard, modes from os.stat."""
import json
import os
import shutil
import stat
import subprocess
import time

import pytest
import zstandard

from conftest import Host, HostError

KEY_HEX = "42" * 32
JOB = "job-1"


def b3(path):
    out = subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True,
                         text=True)
    return out.stdout.strip()


class Backup:
    """A backup folder beside its source folder, with the record written through the host."""

    def __init__(self, root, host):
        self.host = host
        self.folder = root / "backup"
        self.source = root / "source"
        self.folder.mkdir()
        self.source.mkdir()
        self.entries = {}

    def add(self, path, content, stored=None, stored_bytes=None, enc=None, source=True):
        """The source file `path`, and its copy at `stored` holding `stored_bytes` (the content
        itself when not given), recorded with b3sum's hash of the copy."""
        src = self.source / path
        src.parent.mkdir(parents=True, exist_ok=True)
        src.write_bytes(content)
        copy = self.folder / (stored or path)
        copy.parent.mkdir(parents=True, exist_ok=True)
        copy.write_bytes(content if stored_bytes is None else stored_bytes)
        st = os.stat(src)
        self.entries[path] = {"size": st.st_size, "mtime": int(st.st_mtime), "blake3": b3(copy),
                              "stored": stored, "enc": enc}
        if not source:
            src.unlink()
        return copy

    def write_record(self):
        text = self.host.call("manifest_json", entries=self.entries)
        (self.folder / ".backup-manifest.json").write_text(text)

    def copy(self, path):
        return self.folder / (self.entries[path]["stored"] or path)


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


@pytest.fixture
def backup(tmp_path, host):
    return Backup(tmp_path, host)


def progress(host):
    return [e["payload"] for e in host.events if e["event"] == "verification-progress"]


def test_damage_is_counted_once_each_and_adds_up(tmp_path, host, backup):
    backup.add("good.txt", b"intact")
    backup.add("sub/deep.bin", os.urandom(200_000))
    flipped = backup.add("flipped.bin", os.urandom(100_000))
    data = bytearray(flipped.read_bytes())
    data[54_321] ^= 0x01
    flipped.write_bytes(bytes(data))
    truncated = backup.add("truncated.bin", os.urandom(100_000))
    truncated.write_bytes(truncated.read_bytes()[:99_999])
    backup.add("deleted.txt", b"gone").unlink()
    # Planted names that lead out of the folder, at a file holding exactly the recorded bytes:
    # reading it would show as verified.
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"not the backup's")
    for name in ["../outside.txt", "sub/../../outside.txt", "/" + str(outside).lstrip("/"),
                 "a//b"]:
        backup.entries["planted " + name] = {"size": 16, "mtime": 0, "blake3": b3(outside),
                                             "stored": name}
    backup.write_record()

    r = host.call("verify_backup_folder", job_id=JOB, backup_folder=str(backup.folder))
    assert list(r) == ["total", "verifiedOk", "mismatched", "missing", "skipped", "notCheckable",
                       "mismatchedFiles", "missingFiles", "durationSecs", "encryptionKeyProblem",
                       "pointsInTime", "unrestorablePoints"]
    assert (r["total"], r["verifiedOk"], r["mismatched"], r["missing"], r["skipped"],
            r["notCheckable"]) == (9, 2, 2, 1, 0, 4)
    assert r["total"] == sum(r[k] for k in ["verifiedOk", "mismatched", "missing", "skipped",
                                            "notCheckable"])
    assert r["mismatchedFiles"] == ["flipped.bin", "truncated.bin"]
    assert r["missingFiles"] == ["deleted.txt"]
    assert r["encryptionKeyProblem"] is None

    events = progress(host)
    assert [e["current"] for e in events] == [1, 9]
    assert list(events[0]) == ["jobId", "current", "total", "percentage", "fileName"]
    assert events[-1] == {"jobId": JOB, "current": 9, "total": 9, "percentage": 100,
                          "fileName": "truncated.bin"}


def test_a_record_that_cannot_be_used_is_the_answer(host, backup):
    with pytest.raises(HostError) as e:
        host.call("verify_backup_folder", job_id=JOB, backup_folder=str(backup.folder))
    assert str(e.value) == "Manifest file not found at " + str(
        backup.folder / ".backup-manifest.json")
    assert progress(host) == []


# Every way a checksum check is run, each over the whole record.
CHECKS = [("run_rolling_check", {"share_percent": 100}), ("verify_backup_folder", {}),
          ("run_manual_full_check", {}), ("run_scheduled_rolling_check", {"share_percent": 100})]


def counts(r):
    return (r["total"], r["verifiedOk"], r["mismatchedFiles"], r["missingFiles"], r["skipped"],
            r["notCheckable"])


def test_a_pipe_in_place_of_a_copy_is_a_mismatch_never_a_wait(host, backup):
    backup.add("a.txt", b"a")
    piped = backup.add("b.txt", b"b")
    backup.write_record()
    piped.unlink()
    os.mkfifo(piped)
    cursor = backup.folder / ".tuckvault" / "verify.json"
    cursor.parent.mkdir()
    os.mkfifo(cursor)  # the rolling check reads its cursor first

    for op, extra in CHECKS:
        r = host.call_within(20, op, job_id=JOB, backup_folder=str(backup.folder), **extra)
        assert counts(r) == (2, 1, ["b.txt"], [], 0, 0), op
    assert stat.S_ISREG(os.lstat(cursor).st_mode)  # the pass's own cursor replaced the pipe
    assert stat.S_ISFIFO(os.lstat(piped).st_mode)

    record = backup.folder / ".backup-manifest.json"
    record.unlink()
    os.mkfifo(record)
    with pytest.raises(HostError) as refused:
        host.call_within(20, "verify_backup_folder", job_id=JOB, backup_folder=str(backup.folder))
    assert str(refused.value) == (
        "This backup's record of itself is there and could not be read, so TuckVault cannot tell "
        "what the backup contains. " + str(record) + " could not be read: Not a regular file. "
        "Nothing was changed \u2014 running a backup now would copy everything again and lose "
        "the record of what is already there.")


def add_only_job(src, dst, **settings):
    return {"id": JOB, "name": "Photos", "source_path": str(src), "destination_path": str(dst),
            "exclusion_patterns": [], "append_only": True, **settings}


def blob_files(folder):
    """The blob store's files, name → path; staged copies in the intake folder left out."""
    return {p.name: p for p in (folder / ".tuckvault" / "blobs").rglob("*")
            if p.is_file() and "incoming" not in p.parts}


def unpacked(raw, compressed):
    """A blob's bytes after zstd for a compressed backup; None for one already damaged, whose
    frame checksum no longer holds."""
    if not compressed:
        return raw
    try:
        return zstandard.ZstdDecompressor().decompress(raw)
    except zstandard.ZstdError:
        return None


def blob_holding(folder, data, compressed):
    """The blob whose bytes are `data` (after zstd, for a compressed backup)."""
    for name, p in blob_files(folder).items():
        if unpacked(p.read_bytes(), compressed) == data:
            return p
    raise AssertionError("no blob holds the data")


# An add-only folder keeps no record file: its checks take what the job's newest point in time
# names, each blob hashed against its own name.
@pytest.mark.parametrize("settings", [{}, {"compression": True}], ids=["plain", "compressed"])
def test_a_sound_add_only_folder_passes_every_check(tmp_path, host, settings):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    big = os.urandom(200_000)
    (src / "a.txt").write_bytes(b"alpha")
    (src / "b.txt").write_bytes(b"beta")
    (src / "sub" / "big.bin").write_bytes(big)
    assert host.call("perform_backup", job=add_only_job(src, dst, **settings))["errors"] == 0
    # Snapshot names carry their second: a second run within it could sort before the first.
    time.sleep(1.1)
    (src / "a.txt").write_bytes(b"alpha, as changed")
    assert host.call("perform_backup", job=add_only_job(src, dst, **settings))["errors"] == 0
    assert not (dst / ".backup-manifest.json").exists()
    assert all(b3(p) == name for name, p in blob_files(dst).items())
    newest = host.call("latest_snapshot_of_job", backup_folder=str(dst), job_id=JOB)["files"]
    assert {"a.txt", "b.txt", "sub/big.bin"} <= set(newest)
    n = len(newest)

    for op, extra in CHECKS:
        r = host.call(op, job_id=JOB, backup_folder=str(dst), **extra)
        assert counts(r) == (n, n, [], [], 0, 0), op
    records = json.load(open(host.call("checks_file_path")))["records"]
    assert [r["foundAProblem"] for r in records] == [False, False]

    # Damage to what the newest point in time names is found.
    compressed = bool(settings)
    flipped = blob_holding(dst, big, compressed)
    data = bytearray(flipped.read_bytes())
    data[1000] ^= 0x01
    flipped.write_bytes(bytes(data))
    blob_holding(dst, b"alpha, as changed", compressed).unlink()
    r = host.call("verify_backup_folder", job_id=JOB, backup_folder=str(dst))
    assert counts(r) == (n, n - 2, ["sub/big.bin"], ["a.txt"], 0, 0)


ADD_ONLY_FORMS = {
    "plain": ({}, None),
    "compressed": ({"compression": True}, None),
    "compressed and encrypted": ({"compression": True, "encryption_enabled": True}, KEY_HEX),
}


# The check by restoring of an add-only folder samples what the job's newest point in time names
# and puts each file back from its blob, so a sound folder passes and a damaged blob is found.
@pytest.mark.parametrize("form", sorted(ADD_ONLY_FORMS))
def test_the_check_by_restoring_of_an_add_only_folder_restores_its_newest_point(
        tmp_path, host, tmpdir_for_host, form):
    settings, key = ADD_ONLY_FORMS[form]
    keys = {"key_hex": key} if key else {}
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    big = b"compressible, and the largest " * 8000
    (src / "a.txt").write_bytes(b"alpha, the first version")
    (src / "sub" / "big.bin").write_bytes(big)
    (src / "README").write_bytes(b"no extension")
    os.utime(src / "README", (1_500_000_000, 1_500_000_000))  # the oldest
    job = add_only_job(src, dst, **settings)
    assert host.call("perform_backup", job=job, **keys)["errors"] == 0
    time.sleep(1.1)
    (src / "a.txt").write_bytes(b"alpha, as changed")
    assert host.call("perform_backup", job=job, **keys)["errors"] == 0
    assert not (dst / ".backup-manifest.json").exists()

    proof = host.call("run_check_by_restoring", job_id=JOB, backup_folder=str(dst),
                      source_folder=str(src), **keys)
    tried = {t["key"]: (t["verdict"], t["bytes"]) for t in proof["tried"]}
    # README is the oldest and has no extension, big.bin the largest; the stored-name stratum
    # picks any of the three by the second the check started in.
    assert {"README", "sub/big.bin"} <= set(tried) <= {"README", "a.txt", "sub/big.bin"}
    for rel, (verdict, size) in tried.items():
        assert verdict == {"kind": "matchedSource"}, rel
        assert size == (src / rel).stat().st_size, rel
    assert [g["stratum"] for g in proof["nothingToTry"]] == ["neverChecksummed"]
    assert proof["scratchCleaned"] is True
    assert list(tmpdir_for_host.iterdir()) == []

    # One byte flipped in the blob of the largest file, which every check tries.
    newest = host.call("latest_snapshot_of_job", backup_folder=str(dst), job_id=JOB, **keys)
    blob = blob_files(dst)[newest["files"]["sub/big.bin"]["blob"]]
    assert b3(blob) == blob.name
    data = bytearray(blob.read_bytes())
    data[len(data) // 2] ^= 0x01
    blob.write_bytes(bytes(data))
    proof = host.call("run_check_by_restoring", job_id=JOB, backup_folder=str(dst),
                      source_folder=str(src), **keys)
    verdicts = {t["key"]: t["verdict"] for t in proof["tried"]}
    assert verdicts["sub/big.bin"]["kind"] == "failed"
    assert all(v == {"kind": "matchedSource"} for k, v in verdicts.items() if k != "sub/big.bin")
    records = json.load(open(host.call("checks_file_path")))["records"]
    assert [r["foundAProblem"] for r in records] == [False, True]


def test_an_add_only_folder_without_a_readable_newest_point_is_refused(tmp_path, host):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    (src / "a.txt").write_bytes(b"alpha")
    job = add_only_job(src, dst, encryption_enabled=True, name_encryption=True)  # sealed points
    assert host.call("perform_backup", job=job, key_hex=KEY_HEX)["errors"] == 0

    r = host.call("verify_backup_folder", job_id=JOB, backup_folder=str(dst), key_hex=KEY_HEX)
    assert r["total"] >= 1 and counts(r)[1:4] == (r["total"], [], [])
    # Without the key the sealed point in time cannot be read, and nothing passes as checked.
    with pytest.raises(HostError) as refused:
        host.call("verify_backup_folder", job_id=JOB, backup_folder=str(dst))
    assert str(refused.value).startswith(
        "This add-only backup's newest point in time could not be read, so TuckVault cannot tell "
        "what the backup contains. ")
    assert "is encrypted and TuckVault is not holding the key" in str(refused.value)
    with pytest.raises(HostError) as refused:
        host.call("verify_backup_folder", job_id="another-job", backup_folder=str(dst),
                  key_hex=KEY_HEX)
    assert str(refused.value) == (
        "This add-only backup holds no point in time of this job yet, so there is nothing to "
        "check it against. Nothing was changed.")


def test_full_and_scheduled_checks_keep_their_records(host, backup):
    backup.add("a.txt", b"a")
    backup.add("b.txt", b"b")
    backup.write_record()
    host.call("run_manual_full_check", job_id=JOB, backup_folder=str(backup.folder))
    backup.copy("b.txt").write_bytes(b"B")
    host.call("run_scheduled_rolling_check", job_id=JOB, backup_folder=str(backup.folder),
              share_percent=50)
    host.call("run_scheduled_rolling_check", job_id=JOB, backup_folder=str(backup.folder),
              share_percent=50)
    # A cancelled check leaves no record.
    with pytest.raises(HostError, match="^Verification cancelled$"):
        host.call("run_manual_full_check", job_id=JOB, backup_folder=str(backup.folder),
                  cancel_after=0)

    path = host.call("checks_file_path")
    records = json.load(open(path))["records"]
    assert [(r["trigger"], r["kind"], r["foundAProblem"]) for r in records] == [
        ("manual", "checksums", False), ("scheduled", "checksums", False),
        ("scheduled", "checksums", True)]
    assert records[2]["checksums"]["mismatchedFiles"] == ["b.txt"]
    assert records[1]["checksums"]["total"] == 1


def test_the_rolling_cursor_advances_by_the_share_and_a_cancelled_pass_leaves_it(host, backup):
    names = [f"f{i:02}" for i in range(10)]
    for n in names:
        backup.add(n, n.encode())
    backup.write_record()
    cursor = backup.folder / ".tuckvault" / "verify.json"

    def rolling(**extra):
        host.events.clear()
        return host.call("run_rolling_check", job_id=JOB, backup_folder=str(backup.folder),
                         share_percent=20, **extra)

    for first in range(0, 10, 2):
        assert rolling()["total"] == 2
        assert [e["fileName"] for e in progress(host)] == names[first:first + 2]
        after = names[first + 1] if first < 8 else ""
        assert cursor.read_bytes() == json.dumps({"after": after},
                                                 separators=(",", ":")).encode()
    rolling()
    before = cursor.read_bytes()
    stamp = os.stat(cursor).st_mtime_ns
    with pytest.raises(HostError, match="^Verification cancelled$"):
        rolling(cancel_after=1)
    assert cursor.read_bytes() == before and os.stat(cursor).st_mtime_ns == stamp
    assert [e["fileName"] for e in progress(host)] == ["f02"]

    # Sealed under the backup's key: no longer readable as text, and a pass without the key
    # starts over from the first name.
    rolling(key_hex=KEY_HEX)
    assert cursor.read_bytes()[:4] == b"TKVE"
    assert host.call("read_verify_cursor", backup_folder=str(backup.folder),
                     key_hex=KEY_HEX) == "f03"
    rolling()
    assert [e["fileName"] for e in progress(host)] == ["f00", "f01"]


def test_key_file_sentences(tmp_path, host, backup):
    made = host.call("create_repository", folder=str(backup.folder),
                     passphrase="correct horse battery staple", keep_unlocked=False)
    ours = made["key_id"]
    backup.add("mine.bin", b"x" * 40, enc=ours)
    backup.write_record()

    def problem():
        return host.call("verify_backup_folder", job_id=JOB,
                         backup_folder=str(backup.folder))["encryptionKeyProblem"]

    assert problem() is None
    backup.add("other.bin", b"y", enc="0" * 32)
    backup.add("other2.bin", b"z", enc="1" * 32)
    backup.write_record()
    assert problem() == (
        "This backup's encryption key file is for a different repository from the files stored "
        f"beside it: the key file is {ours[:8]}, and 2 of the encrypted files were written under "
        "another one. This is what a folder that was set up for encryption twice looks like, and "
        "the key that is there opens none of those files. Do not delete anything in this folder "
        "— find the earlier key file, which is the only thing that can open them.")
    del backup.entries["other.bin"], backup.entries["other2.bin"]
    backup.write_record()
    for companion in backup.folder.glob(".tuckvault-key.json*"):
        companion.unlink()
    assert problem().startswith(
        "This backup holds encrypted files and the drive itself has no readable copy of the key "
        "that opens them — only this computer does.")
    os.unlink(host.call("local_key_copy_path", folder=str(backup.folder)))
    assert problem().startswith(
        "This backup holds encrypted files and there is no TuckVault encryption key file in the "
        "folder, so nothing here can open them.")


# ---- the check by restoring ----------------------------------------------------------------

def call_with_pauses(host, op, on_pause, **args):
    """Like host.call, answering each "test-host-paused" event after on_pause(payload)."""
    host.next_id += 1
    host.proc.stdin.write(json.dumps({"id": host.next_id, "op": op, "args": args}) + "\n")
    host.proc.stdin.flush()
    while True:
        msg = json.loads(host.proc.stdout.readline())
        if msg.get("event") == "test-host-paused":
            on_pause(msg["payload"])
            host.proc.stdin.write("\n")
            host.proc.stdin.flush()
            continue
        if "event" in msg:
            host.events.append(msg)
            continue
        if "err" in msg:
            raise HostError(msg["err"])
        return msg["ok"]


def test_every_verdict_with_a_private_scratch_folder_that_is_gone_afterwards(
        host, backup, tmpdir_for_host):
    key_id = host.call("derive_key_id", key_hex=KEY_HEX)["keyId"]
    # oldest, and an unchanged source: matchedSource
    backup.add("old.txt", b"the oldest file")
    os.utime(backup.source / "old.txt", (1_000_000, 1_000_000))
    backup.entries["old.txt"]["mtime"] = 1_000_000
    # largest, compressed under another name; its source edited since: copiedBack
    big = os.urandom(300_000)
    backup.add("big.bin", big, stored="big.bin.zst",
               stored_bytes=zstandard.ZstdCompressor(level=5).compress(big))
    (backup.source / "big.bin").write_bytes(big + b"!")
    # no extension, encrypted under its own name (the key id says so), no source:
    # openedAndComplete
    secret = b"sealed away"
    plain = backup.source / "NOTES"
    plain.write_bytes(secret)
    host.call("encrypt_file", src=str(plain), dst=str(backup.folder / "NOTES"),
              key_hex=KEY_HEX, binding="NOTES")
    backup.entries["NOTES"] = {"size": len(secret), "mtime": 5_000_000_000,
                               "blake3": b3(backup.folder / "NOTES"), "enc": key_id}
    plain.unlink()
    # never checksummed, same size and time as its source but other bytes: differed
    backup.add("zz-unhashed.txt", b"source bytes", stored_bytes=b"SOURCE BYTES")
    backup.entries["zz-unhashed.txt"]["blake3"] = None
    backup.write_record()

    seen = []

    def look(payload):
        scratch, restored = payload["scratch"], payload["restored"]
        st = os.lstat(scratch)
        seen.append((stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode),
                     stat.S_IMODE(os.lstat(restored).st_mode), os.path.basename(restored),
                     os.path.dirname(scratch), os.path.basename(scratch)))

    proof = call_with_pauses(host, "run_check_by_restoring", look, job_id=JOB,
                             backup_folder=str(backup.folder), source_folder=str(backup.source),
                             key_hex=KEY_HEX, pause_after_restore=True)
    assert list(proof) == ["tried", "nothingToTry", "scratchCleaned", "durationSecs"]
    verdicts = {t["key"]: (t["covers"], t["verdict"], t["bytes"]) for t in proof["tried"]}
    assert verdicts == {
        "NOTES": (["noExtension"], {"kind": "openedAndComplete"}, len(secret)),
        "big.bin": (["largest", "storedNameDiffers"], {"kind": "copiedBack"}, len(big)),
        "old.txt": (["oldest"], {"kind": "matchedSource"}, 15),
        "zz-unhashed.txt": (["neverChecksummed"], {
            "kind": "differed", "source_hash": b3(backup.source / "zz-unhashed.txt"),
            "restored_hash": b3(backup.copy("zz-unhashed.txt"))}, 12),
    }
    assert [t["key"] for t in proof["tried"]] == ["NOTES", "big.bin", "old.txt",
                                                  "zz-unhashed.txt"]
    assert proof["nothingToTry"] == []
    assert proof["scratchCleaned"] is True

    assert len(seen) == 4
    for is_dir, folder_mode, file_mode, name, parent, folder_name in seen:
        assert (is_dir, folder_mode, file_mode, name) == (True, 0o700, 0o600, "checking")
        assert parent == str(tmpdir_for_host)
        assert folder_name.startswith("tuckvault-check-") and len(folder_name) == 52
    assert len({s[5] for s in seen}) == 1
    assert list(tmpdir_for_host.iterdir()) == []

    records = json.load(open(host.call("checks_file_path")))["records"]
    assert [(r["jobId"], r["trigger"], r["kind"], r["foundAProblem"]) for r in records] == [
        (JOB, "manual", "restore", True)]
    assert records[0]["restore"] == proof

    # Without the key the encrypted file is refused as a one-file restore without it is.
    proof = host.call("run_check_by_restoring", job_id=JOB, backup_folder=str(backup.folder),
                      source_folder=str(backup.source))
    notes = next(t for t in proof["tried"] if t["key"] == "NOTES")
    assert notes["bytes"] == 0
    assert notes["verdict"]["kind"] == "failed"
    assert notes["verdict"]["why"].startswith(
        "This backup holds 1 encrypted file, and TuckVault could not get the key that opens it. "
        "Nothing was restored, so nothing in your folder has been changed. ")
    assert list(tmpdir_for_host.iterdir()) == []


def test_an_empty_record_has_five_gaps_and_no_scratch_folder(host, backup, tmpdir_for_host):
    backup.write_record()
    proof = host.call("run_check_by_restoring", job_id=JOB, backup_folder=str(backup.folder),
                      source_folder=str(backup.source))
    assert proof["tried"] == []
    assert [g["stratum"] for g in proof["nothingToTry"]] == [
        "neverChecksummed", "oldest", "largest", "noExtension", "storedNameDiffers"]
    assert proof["scratchCleaned"] is True
    assert list(tmpdir_for_host.iterdir()) == []


def test_a_scratch_path_that_exists_is_never_used(tmp_path, host, backup):
    backup.add("a.txt", b"restored copy")
    backup.write_record()
    planted = tmp_path / "planted"
    planted.mkdir()
    scratch = tmp_path / "tuckvault-check-fixed"
    scratch.symlink_to(planted)
    proof = host.call("check_samples_by_restoring", backup_folder=str(backup.folder),
                      source_folder=str(backup.source), scratch=str(scratch), seed=0)
    assert [t["verdict"] for t in proof["tried"]] == [
        {"kind": "unchecked", "why": "There was nowhere to put the restored copy: File exists"}]
    assert list(planted.iterdir()) == []
    assert scratch.is_symlink()


def test_a_cancelled_check_still_removes_its_scratch_folder(host, backup, tmpdir_for_host):
    backup.add("a.txt", b"the largest of them")
    backup.add("README", b"oldest")
    backup.write_record()
    proof = host.call("run_check_by_restoring", job_id=JOB, backup_folder=str(backup.folder),
                      source_folder=str(backup.source), cancel_after=1)
    assert [t["key"] for t in proof["tried"]] == ["README"]
    assert proof["scratchCleaned"] is True
    assert list(tmpdir_for_host.iterdir()) == []


def test_copy_out_streams_every_stored_form_back(tmp_path, host):
    content = os.urandom(1_500_000) + b"z" * 1_500_000
    src = tmp_path / "src"
    src.write_bytes(content)
    zst = tmp_path / "copy.zst"
    zst.write_bytes(zstandard.ZstdCompressor(level=5).compress(content))
    enc = tmp_path / "copy.zst.enc"
    host.call("encrypt_compressed_file", src=str(src), dst=str(enc), key_hex=KEY_HEX,
              binding="a/b.txt")
    for source, encrypted, compressed in [(zst, False, True), (enc, True, True)]:
        dest = tmp_path / "out" / "b.txt"
        host.call("restore_stored_file", source=str(source), destination=str(dest),
                  key_hex=KEY_HEX, binding="a/b.txt", encrypted=encrypted, compressed=compressed)
        assert b3(dest) == b3(src)
        assert sorted(os.listdir(dest.parent)) == ["b.txt"]
    with pytest.raises(HostError, match="^Could not restore "):
        host.call("restore_stored_file", source=str(enc), destination=str(tmp_path / "x"),
                  key_hex=KEY_HEX, binding="another/name", encrypted=True, compressed=True)
    assert not (tmp_path / "x").exists()


def versioned_job(src, dst):
    return {"id": JOB, "name": "Versions", "source_path": str(src), "destination_path": str(dst),
            "exclusion_patterns": [], "versioning": {"enabled": True, "keep_last": 100}}


@pytest.mark.parametrize("damage, needed_by", [
    ("emptied", "a.txt"),  # the first a.txt: only the oldest point needs it
    ("removed", "b.txt"),  # the first b.txt: the two older points need it
    # A restore never reads a copy through a link, so a link to the very bytes is no blob.
    ("linked", "a.txt"),
])
# The check reads each point by the list of blobs kept beside it, or whole without one; a point
# read whole leaves the next one to be compared with the newest.
@pytest.mark.parametrize("lists", ["kept", "gone", "middle gone", "in an earlier order"])
def test_the_full_check_names_the_points_in_time_a_damaged_blob_leaves_unrestorable(
        tmp_path, host, damage, needed_by, lists):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    sources = []  # each point's files, oldest first
    for a, b in [(b"a1", b"b1"), (b"a2 longer", b"b1"), (b"a2 longer", b"b2 longer")]:
        (src / "a.txt").write_bytes(a)
        (src / "b.txt").write_bytes(b)
        sources.append({"a.txt": a, "b.txt": b})
        assert host.call("perform_backup", job=versioned_job(src, dst))["errors"] == 0
    points = [r["id"] for r in host.call("list_snapshots_newest_first", backup_folder=str(dst),
                                         job_id=JOB)["rows"]]
    assert len(points) == 3
    clean = host.call("verify_backup_folder", job_id=JOB, backup_folder=str(dst))
    assert clean["pointsInTime"] == 3 and clean["unrestorablePoints"] == []

    first = sources[0][needed_by]
    [blob] = [p for name, p in blob_files(dst).items() if name == b3_of(first)]
    if damage == "emptied":
        blob.write_bytes(b"")
    elif damage == "linked":
        outside = tmp_path / "outside"
        outside.write_bytes(blob.read_bytes())
        blob.unlink()
        blob.symlink_to(outside)
    else:
        blob.unlink()
    if lists == "gone":
        shutil.rmtree(dst / ".tuckvault" / "snapshot-blobs")
    elif lists == "middle gone":
        # Named by their point's time, so in the points' order.
        oldest, middle, newest = sorted((dst / ".tuckvault" / "snapshot-blobs").glob("*.blobs"))
        middle.unlink()
    elif lists == "in an earlier order":
        for listed in (dst / ".tuckvault" / "snapshot-blobs").glob("*.blobs"):
            reverse_entries(listed)
    lost = [p for p, files in zip(reversed(points), sources) if files[needed_by] == first][::-1]

    r = host.call("verify_backup_folder", job_id=JOB, backup_folder=str(dst))
    # The copies in the folder are whole; the history is not.
    assert (r["mismatched"], r["missing"]) == (0, 0) and r["verifiedOk"] == r["total"]
    assert r["pointsInTime"] == 3 and r["unrestorablePoints"] == lost
    kept = host.call("run_manual_full_check", job_id=JOB, backup_folder=str(dst))
    assert kept["unrestorablePoints"] == lost
    assert json.load(open(host.call("checks_file_path")))["records"][-1]["foundAProblem"]
    # What the check says is what a restore of each point gives.
    for point, files in zip(reversed(points), sources):
        out = tmp_path / ("out-" + point)
        try:
            reply = host.call("run_restore", job_id=JOB, backup_folder=str(dst),
                              restore_to=str(out), snapshot=point)
        except HostError:
            reply = {"kind": "refused"}
        whole = reply["kind"] == "succeeded" and all(
            (out / rel).read_bytes() == data for rel, data in files.items())
        assert whole == (point not in lost), point


def reverse_entries(listed):
    """A point's list with its entries in reverse order, as lists were once written: a head of
    40 bytes, entries of 57, then the BLAKE3 of all before it."""
    raw = listed.read_bytes()
    head, body = raw[:40], raw[40:-32]
    entries = [body[i:i + 57] for i in range(0, len(body), 57)]
    content = head + b"".join(reversed(entries))
    listed.write_bytes(content + bytes.fromhex(b3_of(content)))


def b3_of(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, check=True, capture_output=True)
    return out.stdout.decode().strip()


@pytest.mark.parametrize("keys, settings", [
    ({}, {}),
    ({"key_hex": KEY_HEX}, {"encryption_enabled": True, "name_encryption": True}),
], ids=["plain", "encrypted"])
def test_a_point_damaged_after_its_head_is_named_unrestorable(tmp_path, host, keys, settings):
    """Bytes flipped in a snapshot past its head, with its time set back: its length and time
    still match the list kept beside it, and the listing reads only heads, but the check reads
    the point whole before it calls it restorable, and says what a restore of it finds."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    # Enough files, with long names that do not pack, that the snapshot's head and the rest of
    # it lie in blocks of their own (a sealed file's blocks are of 1 MiB).
    for i in range(8000):
        (src / f"f{i:04}-{os.urandom(120).hex()}.txt").write_bytes(b"file %d " % i)
    for n in range(3):
        (src / "round.txt").write_bytes(b"round %d" % n)
        assert host.call("perform_backup", job=dict(versioned_job(src, dst), **settings),
                         **keys)["errors"] == 0
    points = [r["id"] for r in host.call("list_snapshots_newest_first", backup_folder=str(dst),
                                         job_id=JOB, **keys)["rows"]]
    damaged = points[1]
    snapshot = dst / ".tuckvault" / "snapshots" / damaged
    before = os.stat(snapshot)
    raw = bytearray(snapshot.read_bytes())
    at = len(raw) * 8 // 10
    raw[at:at + 16] = bytes(b ^ 0xFF for b in raw[at:at + 16])
    snapshot.write_bytes(bytes(raw))
    os.utime(snapshot, ns=(before.st_atime_ns, before.st_mtime_ns))
    listed = host.call("list_snapshots_newest_first", backup_folder=str(dst), job_id=JOB, **keys)
    assert [r["id"] for r in listed["rows"]] == points  # the head still reads

    r = host.call("verify_backup_folder", job_id=JOB, backup_folder=str(dst), **keys)
    assert r["pointsInTime"] == 3 and r["unrestorablePoints"] == [damaged], r
    kept = host.call("run_manual_full_check", job_id=JOB, backup_folder=str(dst), **keys)
    assert kept["unrestorablePoints"] == [damaged]
    record = json.load(open(host.call("checks_file_path")))["records"][-1]
    assert record["foundAProblem"] and record["checksums"]["unrestorablePoints"] == [damaged]
    for point in points:
        out = tmp_path / ("out-" + point)
        try:
            reply = host.call("run_restore", job_id=JOB, backup_folder=str(dst),
                              restore_to=str(out), snapshot=point, **keys)
        except HostError:
            reply = {"kind": "refused"}
        assert (reply["kind"] == "succeeded") == (point != damaged), (point, reply)
