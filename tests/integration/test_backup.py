"""Whole backup runs of real trees through the test host, with the backup folder checked by tools
that are not ours: b3sum (blob and copy hashes, hidden names), the zstd program and
python3-zstandard (compressed copies), Python's HKDF and AES-GCM as docs/encrypted-file-format.md
describes the format (encrypted copies and the sealed record), and Python's json (records and
events)."""
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import time

import pytest
import zstandard
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import HOST, Host, HostError

KEY_HEX = "42" * 32
KEY = bytes.fromhex(KEY_HEX)
STAGED = re.compile(r"^\.tkvtmp-[0-9a-f]{16}[0-9A-Za-z]{3}$")
MANIFEST = ".backup-manifest.json"
OWN = {".tuckvault", MANIFEST}


def hkdf(key, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(key)


KEY_ID = hkdf(KEY, None, b"TuckVault key id v1", 16).hex()


def b3sum(*paths, key=None):
    if not paths:
        return []
    cmd = ["b3sum", "--no-names"] + (["--keyed"] if key else []) + [str(p) for p in paths]
    return subprocess.run(cmd, input=key, capture_output=True, check=True).stdout.decode().split()


def open_container(container, binding, key=KEY):
    """The plaintext of a TKVE container, from the format's description alone."""
    header, body = container[:37], container[37:]
    assert header[:5] == b"TKVE\x01" and header[5:21].hex() == KEY_ID
    aead = AESGCM(hkdf(key, header[21:37], b"TuckVault file key v1", 32))
    raw = binding.encode()
    aad = header + b"\x01" + struct.pack(">I", len(raw)) + raw.replace(b"\\", b"/")
    step = (1 << 20) + 16
    blocks = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    return b"".join(aead.decrypt(b"\0\0\0" + struct.pack(">Q", i) +
                                 (b"\x01" if i == len(blocks) - 1 else b"\x00"), b, aad)
                    for i, b in enumerate(blocks))


def zstd_cli(path):
    return subprocess.run(["zstd", "-d", "-c", "-q", str(path)], capture_output=True,
                          check=True).stdout


def make_tree(root, rng, files=None):
    """A small tree with nested folders, an empty file and files across the block sizes."""
    files = files or {
        "a.txt": b"alpha\n",
        "empty": b"",
        "docs/report.txt": b"report " * 5000,
        "docs/deep/er/notes.md": b"# notes\n" * 100,
        "media/photo.JPG": rng.randbytes(70_000),
        "media/big.bin": rng.randbytes(3 * (1 << 20) + 17),
    }
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return files


def job(src, dst, **settings):
    j = {"id": "job-1", "name": "Photos", "source_path": str(src), "exclusion_patterns": []}
    if dst is not None:
        j["destination_path"] = str(dst)
    j.update(settings)
    return j


def events(host, name):
    return [e["payload"] for e in host.events if e["event"] == name]


def history(config_dir):
    return json.loads((config_dir / "TuckVault" / "history.json").read_text())["records"]


def manifest(dst):
    return json.loads((dst / MANIFEST).read_text())


def turn_off_ransomware_scan(config_dir):
    # These tests count every file of the source; the ransomware scan's canary would be one more.
    # The scan inside a run is tested in test_ransomware.py.
    h = Host(config_dir)
    try:
        config = json.loads(h.call("default_config"))
    finally:
        h.close()
    config["ransomware_protection"] = False
    (config_dir / "TuckVault").mkdir(exist_ok=True)
    (config_dir / "TuckVault" / "config.json").write_text(json.dumps(config))


@pytest.fixture
def config_dir(config_dir):
    turn_off_ransomware_scan(config_dir)
    return config_dir


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    return src, make_tree(src, random.Random(11))


def change_a_file(src, change):
    """Changes the tree in a way that keeps its number of files, so only the entries tell."""
    later = 1_750_000_000
    if change == "mode":
        os.chmod(src / "a.txt", 0o600)
    elif change == "mtime":
        os.utime(src / "a.txt", (later, later))
    elif change == "rename":
        os.rename(src / "docs/report.txt", src / "docs/report2.txt")
    elif change == "content":
        (src / "a.txt").write_bytes(b"omega\n")
        os.utime(src / "a.txt", (later, later))


# A run that finds nothing changed leaves the record file as the run before wrote it; a change of
# any one entry, with the number of files the same, gets a record of the tree as it now stands.
@pytest.mark.parametrize("change", ["none", "mode", "mtime", "rename", "content"])
def test_the_record_is_written_again_exactly_when_an_entry_changed(host, tmp_path, tree,
                                                                   config_dir, change):
    src, _ = tree
    dst = tmp_path / "dst"
    host.call("perform_backup", job=job(src, dst))
    before = os.stat(dst / MANIFEST)
    change_a_file(src, change)
    reply = host.call("perform_backup", job=job(src, dst))
    assert reply["kind"] == "completed" and reply["errors"] == 0

    after = os.stat(dst / MANIFEST)
    if change == "none":
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    else:
        assert after.st_ino != before.st_ino
    record = manifest(dst)
    rels = sorted(str(p.relative_to(src)) for p in src.rglob("*") if p.is_file())
    assert sorted(record) == rels
    for rel in rels:
        st = os.stat(src / rel)
        entry = record[rel]
        assert (entry["size"], entry["mtime"]) == (st.st_size, int(st.st_mtime)), rel
        assert entry["unix"]["mode"] == st.st_mode, rel
    assert [record[r]["blake3"] for r in rels] == b3sum(*(src / r for r in rels))


def test_plain_backup_copies_every_file_and_records_it(host, tmp_path, tree, config_dir):
    src, files = tree
    dst = tmp_path / "dst"
    reply = host.call("perform_backup", job=job(src, dst), attended=True)
    assert reply == {"kind": "completed", "filesCopied": 6, "filesSkipped": 0, "errors": 0}

    record = manifest(dst)
    assert (dst / MANIFEST).read_text().count("\n") == 0
    assert sorted(record) == sorted(files)
    for rel in files:
        entry = record[rel]
        assert list(entry) == ["size", "mtime", "blake3", "source_blake3", "stored",
                               "stored_size", "enc", "bound_to_stored", "unix"]
        st = os.stat(src / rel)
        assert entry["unix"] == {"mode": st.st_mode, "uid": st.st_uid, "gid": st.st_gid}
        assert entry["stored"] == rel and entry["enc"] is None
        assert entry["size"] == entry["stored_size"] == len(files[rel])
        assert entry["mtime"] == int(os.stat(src / rel).st_mtime)
    rels = sorted(files)
    assert b3sum(*(dst / r for r in rels)) == b3sum(*(src / r for r in rels))
    assert [record[r]["blake3"] for r in rels] == b3sum(*(dst / r for r in rels))
    # A plain copy carries its source's permission bits and modification time.
    assert os.stat(dst / "a.txt").st_mtime_ns == os.stat(src / "a.txt").st_mtime_ns

    names = [e["event"] for e in host.events]
    assert names[:2] == ["notification", "backup-started"]
    assert names[-2:] == ["backup-complete", "notification"]
    assert events(host, "backup-started") == [
        {"jobId": "job-1", "jobName": "Photos", "backupType": "manual"}]
    progress = events(host, "backup-progress")
    assert len(progress) == 1 and progress[0]["current"] == progress[0]["total"] == 6
    assert progress[0]["percentage"] == 100 and progress[0]["filesCopied"] == 6
    complete = host.events[-2]["payload"]
    assert list(complete) == ["jobId", "status", "filesCopied", "filesSkipped", "errorsCount",
                              "errorMessages", "cloudFilesUploaded", "filesVerified",
                              "filesUnverifiable"]
    assert complete == {"jobId": "job-1", "status": "success", "filesCopied": 6,
                        "filesSkipped": 0, "errorsCount": 0, "errorMessages": [],
                        "cloudFilesUploaded": 0, "filesVerified": None,
                        "filesUnverifiable": None}
    assert host.events[-1]["payload"]["message"].startswith("6 files backed up, 0 unchanged (")

    rec = history(config_dir)[-1]
    assert rec["status"] == "success" and rec["filesCopied"] == 6
    assert rec["bytesCopied"] == sum(len(d) for d in files.values())
    assert rec["filesVerified"] is None and rec["destinationPath"] == str(dst)

    host.events.clear()
    again = host.call("perform_backup", job=job(src, dst), attended=True)
    assert again == {"kind": "completed", "filesCopied": 0, "filesSkipped": 6, "errors": 0}
    assert [p["fileName"] for p in events(host, "backup-progress")] == [""]


def test_compressed_copies_are_single_zstd_frames(host, tmp_path, tree):
    src, files = tree
    dst = tmp_path / "dst"
    host.call("perform_backup", job=job(src, dst, compression=True, verify_after_backup=True),
              attended=True)
    record = manifest(dst)
    assert record["media/photo.JPG"]["stored"] == "media/photo.JPG"  # compressed already
    assert (dst / "media/photo.JPG").read_bytes() == files["media/photo.JPG"]
    for rel in ("a.txt", "empty", "docs/report.txt", "media/big.bin"):
        stored = dst / (rel + ".zst")
        assert record[rel]["stored"] == rel + ".zst"
        assert zstd_cli(stored) == files[rel]
        frame = stored.read_bytes()
        params = zstandard.get_frame_parameters(frame)
        assert params.content_size == len(files[rel])  # the size was pledged
        assert params.has_checksum
        assert zstandard.ZstdDecompressor().decompress(frame) == files[rel]
        assert record[rel]["blake3"] == b3sum(stored)[0]
    complete = events(host, "backup-complete")[0]
    assert complete["filesVerified"] == 1  # the JPG, copied plain
    assert complete["filesUnverifiable"] == 5


def test_compressed_copies_from_before_checksums_still_verify_and_restore(host, tmp_path, tree):
    src, files = tree
    dst = tmp_path / "dst"
    host.call("perform_backup", job=job(src, dst, compression=True))
    # The copies written before frames carried a checksum: the same content, framed without one.
    record = manifest(dst)
    for rel in ("a.txt", "docs/report.txt", "media/big.bin"):
        old = zstandard.ZstdCompressor(level=5, write_checksum=False).compress(files[rel])
        assert not zstandard.get_frame_parameters(old).has_checksum
        stored = dst / (rel + ".zst")
        stored.write_bytes(old)
        record[rel].update(blake3=b3sum(stored)[0], stored_size=len(old))
    (dst / MANIFEST).write_text(json.dumps(record, separators=(",", ":")))

    checked = host.call("verify_backup_folder", job_id="job-1", backup_folder=str(dst))
    assert (checked["verifiedOk"], checked["mismatched"]) == (6, 0)
    out = tmp_path / "out"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
    assert (reply["filesRestored"], reply["errorsCount"]) == (6, 0)
    assert {rel: (out / rel).read_bytes() for rel in files} == files


def test_an_add_only_folder_copies_an_unchanged_file_once(host, tmp_path, tree):
    src, files = tree
    dst = tmp_path / "dst"
    j = job(src, dst, append_only=True, compression=True)
    assert host.call("perform_backup", job=j)["filesCopied"] == 6
    blobs = sorted(p for p in (dst / ".tuckvault" / "blobs").rglob("*")
                   if p.is_file() and "incoming" not in p.parts)
    assert b3sum(*blobs) == [p.name for p in blobs]

    host.events.clear()
    again = host.call("perform_backup", job=j)
    assert again == {"kind": "completed", "filesCopied": 0, "filesSkipped": 6, "errors": 0}
    assert [p["fileName"] for p in events(host, "backup-progress")] == [""]
    assert sorted(p for p in (dst / ".tuckvault" / "blobs").rglob("*")
                  if p.is_file() and "incoming" not in p.parts) == blobs


def store_blobs(dst):
    return sorted(p for p in (dst / ".tuckvault" / "blobs").rglob("*")
                  if p.is_file() and "incoming" not in p.parts)


def own_zstd_stream(host, tmp_path, data):
    """The stream a compressed add-only job stores for `data`, taken from a scratch backup."""
    src, dst = tmp_path / "scratch-src", tmp_path / "scratch-dst"
    make_tree(src, None, {"notes.txt": data})
    host.call("perform_backup", job=job(src, dst, id="scratch", append_only=True,
                                        compression=True))
    [blob] = store_blobs(dst)
    assert zstd_cli(blob) == data
    return blob.read_bytes()


@pytest.mark.parametrize("compression", [False, True], ids=["plain", "compressed"])
def test_files_of_equal_content_share_one_blob_and_restore_from_the_point_in_time(
        host, tmp_path, compression):
    notes = b"# notes, said again\n" * 200
    stream = own_zstd_stream(host, tmp_path, notes)
    src, dst = tmp_path / "src", tmp_path / "dst"
    # Two identical 4-byte files, and a file beside the stream its compressed copy is.
    files = make_tree(src, None, {"one": b"abcd", "sub/two": b"abcd", "notes.txt": notes,
                                  "notes.txt.zst": stream})
    host.events.clear()
    reply = host.call("perform_backup", job=job(src, dst, append_only=True,
                                                compression=compression))
    assert reply == {"kind": "completed", "filesCopied": 4, "filesSkipped": 0, "errors": 0}
    assert events(host, "backup-error") == []

    [path] = host.call("list_snapshot_files", backup_folder=str(dst))
    recorded = host.call("open_snapshot", path=path)["files"]
    assert sorted(recorded) == sorted(files)
    assert recorded["one"]["blob"] == recorded["sub/two"]["blob"]
    shared = recorded["notes.txt"]["blob"] == recorded["notes.txt.zst"]["blob"]
    assert shared == compression
    # Each blob once, under the hash of its own bytes, and nothing left half written.
    blobs = store_blobs(dst)
    assert b3sum(*blobs) == [p.name for p in blobs]
    assert sorted(p.name for p in blobs) == sorted({e["blob"] for e in recorded.values()})
    assert len(blobs) == (2 if compression else 3)
    assert not [p for p in dst.rglob("*") if STAGED.match(p.name)]

    out = tmp_path / "out"
    restored = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                         restore_to=str(out), snapshot=os.path.basename(path))
    assert restored == {"kind": "succeeded", "filesRestored": 4, "filesSkipped": 0,
                        "errorsCount": 0}
    assert {rel: (out / rel).read_bytes() for rel in files} == files


# Root reads whatever a file's permission bits say; without these two capabilities it meets them
# as any user does.
NO_OVERRIDE = "-dac_override,-dac_read_search"
UNPRIVILEGED = ["setpriv", "--inh-caps=" + NO_OVERRIDE, "--bounding-set=" + NO_OVERRIDE]


class UnprivilegedHost(Host):
    """The test host run by root without the power to read past permission bits."""

    def __init__(self, config_dir):
        env = dict(os.environ, TUCKVAULT_CONFIG_DIR=str(config_dir))
        self.proc = subprocess.Popen(UNPRIVILEGED + [HOST], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.next_id = 0
        self.events = []


def test_a_file_that_may_not_be_read_is_named_as_not_backed_up(tmp_path, config_dir):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, None, {"a.txt": b"readable", "private/secret.txt": b"not for this user"})
    os.chmod(src / "private/secret.txt", 0)
    refused = subprocess.run(UNPRIVILEGED + ["cat", str(src / "private/secret.txt")],
                             capture_output=True)
    assert refused.returncode != 0 and b"Permission denied" in refused.stderr

    host = UnprivilegedHost(config_dir)
    try:
        j = job(src, dst, versioning={"enabled": True})
        first = host.call("perform_backup", job=j)
        assert first == {"kind": "completed", "filesCopied": 1, "filesSkipped": 0, "errors": 0,
                         "filesNotBackedUp": 1}
        # Every later run stays an error-free one, which records its point in time.
        second = host.call("perform_backup", job=j)
        assert second == {"kind": "completed", "filesCopied": 0, "filesSkipped": 1, "errors": 0,
                          "filesNotBackedUp": 1}
    finally:
        host.close()
    assert events(host, "backup-error") == []
    assert [e["message"] for e in events(host, "backup-warning")] == [
        "The file %s could not be read (Permission denied), so it was not backed up."
        % (src / "private/secret.txt")] * 2
    assert [(r["status"], r["errorsCount"], r["notBackedUp"]) for r in history(config_dir)] == [
        ("partial_failure", 0, ["private/secret.txt"])] * 2
    assert len(os.listdir(dst / ".tuckvault" / "snapshots")) == 2
    assert sorted(manifest(dst)) == ["a.txt"]


def test_encrypted_copies_open_with_the_documented_format(host, tmp_path, tree, config_dir):
    src, files = tree
    dst = tmp_path / "dst"
    settings = dict(encryption_enabled=True, compression=True, verify_after_backup=True)
    reply = host.call("perform_backup", job=job(src, dst, **settings), key_hex=KEY_HEX)
    assert reply["filesCopied"] == 6
    record = manifest(dst)
    for rel, data in files.items():
        entry = record[rel]
        suffix = ".enc" if rel.endswith(".JPG") else ".zst.enc"
        assert entry["stored"] == rel + suffix and entry["enc"] == KEY_ID
        assert entry["bound_to_stored"] is False
        plain = open_container((dst / entry["stored"]).read_bytes(), rel)
        if suffix == ".zst.enc":
            plain = zstandard.ZstdDecompressor().decompress(plain)
        assert plain == data
        assert entry["source_blake3"] == b3sum(src / rel)[0]
    assert history(config_dir)[-1]["filesVerified"] == 6

    # The same job without its key is refused before anything is written unencrypted.
    with pytest.raises(HostError, match="^This backup is set to be encrypted and TuckVault"):
        host.call("perform_backup", job=job(src, dst, **settings))
    assert history(config_dir)[-1]["status"] == "failed"


def readable_files_holding(root, texts):
    """The files under root whose bytes hold any of `texts` as they are."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and any(t in p.read_bytes() for t in texts))


@pytest.mark.parametrize("history_before, history_now, old_versions", [
    (True, True, 0),
    (False, False, 0),
    (True, False, 0),   # history switched off before encryption: its points are still there
    (False, False, 3),  # versions an earlier release kept in ".versions", imported in the clear
    (True, True, 2),
])
def test_turning_encryption_on_leaves_nothing_of_the_job_readable(host, tmp_path, config_dir,
                                                                  history_before, history_now,
                                                                  old_versions):
    """A job backed up in the clear with its history, its 150 files renamed as ransomware does,
    then encryption turned on: the first encrypted run leaves no readable copy, version, point
    in time or old version folder behind, and says what it removed."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    texts = [f"the private words of note {i:03}, ".encode() * 20 for i in range(150)]
    for i, text in enumerate(texts):
        (src / f"note{i:03}.txt").write_bytes(text)
    olds = [f"the private words of an old version {i}, ".encode() * 20 for i in range(old_versions)]
    for i, text in enumerate(olds):
        old = dst / ".versions" / "notes" / f"note{i:03}.txt.2021-03-04_05060{i}"
        old.parent.mkdir(parents=True, exist_ok=True)
        old.write_bytes(text)
    plain = job(src, dst, versioning={"enabled": history_before})
    assert host.call("perform_backup", job=plain)["kind"] == "completed"
    # An edit an hour later: its replaced copy is a young version in the store.
    edited = b"the private words of the edited note, " * 20
    (src / "note000.txt").write_bytes(edited)
    later = time.time() + 3600
    os.utime(src / "note000.txt", (later, later))
    assert host.call("perform_backup", job=plain)["kind"] == "completed"
    assert bool(readable_files_holding(dst, [texts[0]])) == history_before  # the kept version
    if old_versions:  # brought into the store in the clear, and the old folder still there
        assert len(readable_files_holding(dst / ".tuckvault", olds)) == old_versions
        assert len(readable_files_holding(dst / ".versions", olds)) == old_versions

    for i in range(150):
        (src / f"note{i:03}.txt").rename(src / f"note{i:03}.txt.locked")
    host.events.clear()
    encrypted = job(src, dst, versioning={"enabled": history_now}, encryption_enabled=True)
    reply = host.call("perform_backup", job=encrypted, key_hex=KEY_HEX)
    assert reply["kind"] == "completed" and reply["filesCopied"] == 150

    assert readable_files_holding(dst, texts + [edited] + olds) == []
    assert not (dst / ".versions").exists()
    record = manifest(dst)
    assert sorted(record) == sorted(f"note{i:03}.txt.locked" for i in range(150))
    assert all(entry["enc"] == KEY_ID for entry in record.values())
    points = host.call("list_snapshot_files", backup_folder=str(dst))
    assert len(points) == (1 if history_now else 0)
    for point in points:
        assert host.call("open_snapshot", path=point, key_hex=KEY_HEX)["sealed"] is True
    said = [w["message"] for w in events(host, "backup-warning")]
    removed = ["150 copies of files that are no longer in the folder this job backs up"]
    if history_before:
        removed.append("2 earlier points in time with the versions kept for them")
    if old_versions:
        removed.append(f'{old_versions} old versions kept in ".versions" by an earlier release')
    what = ", ".join(removed[:-1]) + ", and " + removed[-1] if len(removed) > 1 else removed[0]
    assert said == ["This backup is encrypted now, so this run removed what was readable of it "
                    "from before: " + what + ". Encrypted history starts with this run."]
    assert said[0] in history(config_dir)[-1]["errorMessages"]
    assert history(config_dir)[-1]["status"] == "success"

    # A later run has nothing more to remove, and says nothing of it.
    host.events.clear()
    assert host.call("perform_backup", job=encrypted, key_hex=KEY_HEX)["kind"] == "completed"
    assert events(host, "backup-warning") == []


def test_hidden_names_leave_only_the_sealed_record(host, tmp_path, tree):
    src, files = tree
    dst = tmp_path / "dst"
    settings = dict(encryption_enabled=True, name_encryption=True)
    host.call("perform_backup", job=job(src, dst, **settings), key_hex=KEY_HEX)
    assert not (dst / MANIFEST).exists()
    sealed = (dst / ".tuckvault" / "index").read_bytes()
    record = json.loads(open_container(sealed, "TuckVault sealed index v1"))
    name_key = hkdf(KEY, None, b"TuckVault name key v1", 32)
    tops = {p.name for p in dst.iterdir()} - OWN
    assert all(re.fullmatch(r"[0-9a-f]{2}", t) for t in tops)
    for rel, data in files.items():
        hidden = record[rel]["stored"]
        h = keyed_b3sum(tmp_path, name_key, rel)
        assert hidden == h[:2] + "/" + h and record[rel]["bound_to_stored"] is True
        assert open_container((dst / hidden).read_bytes(), hidden) == data

    # Showing the names again: the readable record replaces the sealed one.
    host.call("perform_backup", job=job(src, dst, encryption_enabled=True), key_hex=KEY_HEX)
    assert not (dst / ".tuckvault" / "index").exists()
    assert {e["stored"] for e in manifest(dst).values()} == {
        r + ".enc" for r in files}
    host.events.clear()
    again = host.call("perform_backup", job=job(src, dst, encryption_enabled=True),
                      key_hex=KEY_HEX)
    assert again["filesSkipped"] == 6


def keyed_b3sum(tmp_path, key, text):
    """The keyed BLAKE3 of a text, by b3sum."""
    f = tmp_path / "keyed-input"
    f.write_bytes(text.encode())
    return b3sum(f, key=key)[0]


def test_refusals_name_their_reason_in_the_event_and_the_history(host, tmp_path, config_dir):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_text("a")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    cases = [
        (job(tmp_path / "missing", tmp_path / "dst"),
         f"Source folder not found: {tmp_path / 'missing'}\n\nMake sure the folder exists and "
         "is accessible."),
        # There, but not a folder that can be listed: never a backup of nothing.
        (job(fifo, tmp_path / "dst"),
         f"Source folder not found: {fifo}\n\nMake sure the folder exists and is accessible."),
        (job(src, None),
         "No backup destination configured.\n\nAdd a local destination or cloud destination."),
        (job(src, tmp_path / "dst", name_encryption=True),
         "This backup is set to hide its file names, but it is not encrypted. The name each "
         "file is stored under is derived from this folder's encryption key, so there is nothing "
         "to derive it from. Turn encryption on for this backup, or turn off hiding the names."),
    ]
    for j, sentence in cases:
        host.events.clear()
        with pytest.raises(HostError) as err:
            host.call("perform_backup", job=j)
        assert str(err.value) == sentence
        assert events(host, "backup-failed") == [
            {"jobId": "job-1", "jobName": "Photos", "message": sentence}]
        refused = [n for n in events(host, "notification") if n["notificationType"] == "error"]
        assert refused and refused[-1]["message"] == sentence
        rec = history(config_dir)[-1]
        assert (rec["status"], rec["errorsCount"], rec["errorMessages"]) == (
            "failed", 1, [sentence])
        assert rec["filesCopied"] == 0 and rec["bytesCopied"] == 0
    assert not (tmp_path / "dst" / "a.txt").exists()


def test_cancelling_between_files_keeps_what_was_copied(host, tmp_path, config_dir):
    src = tmp_path / "src"
    make_tree(src, None, {f"f{i:02}.txt": b"v1 %d" % i for i in range(10)})
    dst = tmp_path / "dst"
    host.call("perform_backup", job=job(src, dst))
    before = (dst / MANIFEST).read_bytes()
    make_tree(src, None, {f"f{i:02}.txt": b"version two %d" % i for i in range(10)})
    host.events.clear()
    reply = host.call("perform_backup", job=job(src, dst), cancel_after_files=3)
    assert reply["kind"] == "cancelled"
    assert events(host, "backup-cancelled") == ["job-1"]
    assert (dst / MANIFEST).read_bytes() == before
    copied = [p for p in sorted(dst.glob("f*.txt")) if p.read_bytes().startswith(b"version")]
    assert len(copied) == 3
    rec = history(config_dir)[-1]
    assert rec["status"] == "cancelled" and rec["filesCopied"] == 3
    assert rec["cloudFilesUploaded"] == 0

    host.call("perform_backup", job=job(src, dst))
    assert all(p.read_bytes().startswith(b"version") for p in dst.glob("f*.txt"))


def test_compressing_a_file_larger_than_memory_allows_streams(host, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "disk.img", "wb") as f:  # sparse: costs no room, reads as zeros
        f.truncate(1 << 30)
        f.seek((1 << 30) - 4)
        f.write(b"end\n")
    dst = tmp_path / "dst"
    host.call("perform_backup", job=job(src, dst, compression=True))
    with open(f"/proc/{host.proc.pid}/status") as status:
        peak_kib = int(next(l for l in status if l.startswith("VmHWM:")).split()[1])
    assert peak_kib < 256 * 1024, f"the host's memory peaked at {peak_kib} KiB"
    params = zstandard.get_frame_parameters((dst / "disk.img.zst").read_bytes()[:32])
    assert params.content_size == 1 << 30
    reader = zstandard.ZstdDecompressor().stream_reader(open(dst / "disk.img.zst", "rb"))
    tail = b""
    while chunk := reader.read(1 << 24):
        tail = (tail + chunk)[-8:]
    assert tail.endswith(b"end\n")


# ---- crashes --------------------------------------------------------------------------------

def run_in_background(config_dir, args, op="perform_backup", env=None, first=()):
    """A host that has answered the ops of `first` and been sent `op`, whose reply finished()
    reads."""
    h = Host(config_dir, env)
    for prior in first:
        h.call(prior)
    h.proc.stdin.write(json.dumps({"id": h.next_id + 1, "op": op, "args": args}) + "\n")
    h.proc.stdin.flush()
    return h


def finished(host):
    """Reads the host's output to the end: the reply of its one request."""
    for line in host.proc.stdout:
        msg = json.loads(line)
        if "id" in msg:
            return msg
    return None


def check_folder(dst, versions):
    """Only complete files under final names: every copy is one of its source's versions, every
    blob is named by the b3sum of its bytes, and the records parse."""
    record = manifest(dst)  # the last record written still parses
    assert isinstance(record, dict)
    blobs = []
    for path in dst.rglob("*"):
        if not path.is_file() or STAGED.match(path.name) or path.name.startswith(f".{MANIFEST}."):
            continue
        rel = path.relative_to(dst).as_posix()
        if rel.startswith(".tuckvault/blobs/incoming/") or rel == MANIFEST:
            continue
        if rel.startswith(".tuckvault/blobs/"):
            blobs.append(path)
        elif rel.startswith(".tuckvault/snapshots/"):
            json.loads(zstandard.ZstdDecompressor().decompress(path.read_bytes()))
        elif rel.startswith(".tuckvault/"):
            continue
        else:
            data = path.read_bytes()
            source = rel[:-4] if rel.endswith(".zst") else rel
            if rel.endswith(".zst"):
                data = zstandard.ZstdDecompressor().decompress(data)
            assert data in versions[source], rel
    assert b3sum(*blobs) == [b.name for b in blobs]


def test_a_killed_run_leaves_only_whole_files_and_the_next_run_finishes(tmp_path):
    rng = random.Random(2024)
    src = tmp_path / "src"
    first = {f"d{i % 7}/f{i:03}.bin": rng.randbytes(rng.choice([300, 5000, 90_000, 400_000]))
             for i in range(240)}
    make_tree(src, rng, first)
    dst = tmp_path / "dst"
    settings = dict(compression=True, versioning={"enabled": True}, verify_after_backup=True)
    args = {"job": job(src, dst, **settings)}
    cfg = tmp_path / "cfg"
    cfg.mkdir()
    turn_off_ransomware_scan(cfg)
    # The probe folder gets the same first backup, so that the run timed below does the work of
    # the runs that are killed: every copy replaced and its earlier version kept.
    probe_args = {"job": job(src, tmp_path / "probe", **settings)}
    for first_args in (args, probe_args):
        h = run_in_background(cfg, first_args)
        assert "ok" in finished(h)
        h.close()

    second = {rel: (data[::-1] if i % 2 else data + b"+") for i, (rel, data) in
              enumerate(first.items())}
    make_tree(src, rng, second)
    for rel in second:  # a later modification time, as a real edit would have
        os.utime(src / rel, (time.time() + 100, time.time() + 100))
    versions = {rel: {first[rel], second[rel]} for rel in first}

    start = time.monotonic()
    probe = run_in_background(tmp_path / "cfg", probe_args)
    assert "ok" in finished(probe)
    probe.close()
    took = time.monotonic() - start

    # Copies a killed run put in place stay there for the next, kill after kill. A kill that
    # came before anything was placed moves the next one later; one that came after the last
    # copy, before any kill landed part way, moves it sooner and puts the folder back as the
    # first backup left it, so that a fast machine still gets a run killed between two copies.
    before_kills = tmp_path / "dst-before-kills"
    subprocess.run(["cp", "-a", dst, before_kills], check=True)
    sooner, later = 0.0, took
    caught_mid_run = kills = 0
    while kills < 8 or not caught_mid_run:
        assert kills < 40, "no kill landed while files were being copied"
        delay = rng.uniform(sooner, later)
        h = run_in_background(cfg, args)
        time.sleep(delay)
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        kills += 1
        check_folder(dst, versions)
        new = sum(zstandard.ZstdDecompressor().decompress((dst / (r + ".zst")).read_bytes()) ==
                  second[r] for r in second)
        if 0 < new < len(second):
            caught_mid_run += 1
        elif new == 0:
            sooner = max(sooner, delay)
        elif not caught_mid_run:
            later = min(later, delay)
            shutil.rmtree(dst)
            subprocess.run(["cp", "-a", before_kills, dst], check=True)

    h = run_in_background(cfg, args)
    reply = finished(h)
    h.close()
    assert reply["ok"]["kind"] == "completed" and reply["ok"]["errors"] == 0
    check_folder(dst, {rel: {second[rel]} for rel in second})
    kept = ("size", "mtime", "stored", "stored_size", "blake3", "source_blake3")
    got = {rel: {k: e[k] for k in kept} for rel, e in manifest(dst).items()}
    clean = {rel: {k: e[k] for k in kept} for rel, e in manifest(tmp_path / "probe").items()}
    assert got == clean
