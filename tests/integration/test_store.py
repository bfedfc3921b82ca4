"""The version store driven through the test host, with what lands on disk checked by tools that
are not ours: b3sum (plain and keyed), Python's HKDF and AES-GCM (the encrypted-file format as
docs/encrypted-file-format.md describes it), python3-zstandard and the zstd program."""
import json
import os
import random
import re
import struct
import subprocess
import time
import uuid

import pytest
import zstandard
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import Host, HostError

STAGED = re.compile(r"\.tkvtmp-[0-9a-f]{16}[0-9A-Za-z]{3}")
# Fixed forever: every backup that hides its names depends on it.
NAME_KEY_LABEL = b"TuckVault name key v1"
DAY = 86_400


def b3sum(*paths, key=None):
    """BLAKE3 of each file by b3sum, keyed when a key is given."""
    if not paths:
        return []  # b3sum would hash its standard input
    cmd = ["b3sum", "--no-names"] + (["--keyed"] if key else []) + [str(p) for p in paths]
    out = subprocess.run(cmd, input=key, capture_output=True, check=True).stdout.decode()
    return out.split()


def blob_files(backup):
    """Every file in the bucket folders of the store, by path."""
    blobs = backup / ".tuckvault" / "blobs"
    if not blobs.is_dir():
        return []
    return [p for bucket in blobs.iterdir() if bucket.name != "incoming" for p in bucket.iterdir()]


@pytest.fixture
def backup(tmp_path):
    b = tmp_path / "backup"
    b.mkdir()
    return b


# ---- blobs ------------------------------------------------------------------------------------

def test_blobs_are_named_by_the_b3sum_of_their_bytes(host, tmp_path, backup):
    rng = random.Random(7)
    sizes = [0, 1, 1024, 65_536, (1 << 20) + 7, 3 * (1 << 20) + 12_345]
    sources = []
    for i, size in enumerate(sizes):
        p = tmp_path / f"src{i}"
        p.write_bytes(rng.randbytes(size))
        sources.append(p)
    hashes_ = b3sum(*sources)
    for src, expected in zip(sources, hashes_):
        blob = host.call("store_blob", backup_folder=str(backup), file=str(src), sync=True)
        assert blob == {"hash": expected, "size": src.stat().st_size, "written": True,
                        "replaced": False}
        path = backup / ".tuckvault" / "blobs" / expected[:2] / expected
        assert host.call("blob_path", backup_folder=str(backup), hash=expected) == str(path)
        assert path.read_bytes() == src.read_bytes()
    assert b3sum(*blob_files(backup)) == [p.name for p in blob_files(backup)]
    assert host.call("measure", backup_folder=str(backup)) == {"blobs": len(sizes),
                                                               "bytes": sum(sizes)}
    again = host.call("store_blob", backup_folder=str(backup), file=str(sources[-1]))
    assert (again["written"], again["replaced"]) == (False, False)
    assert os.listdir(backup / ".tuckvault" / "blobs" / "incoming") == []


def test_staged_copies_are_stored_under_their_hash(host, tmp_path, backup):
    blob = host.call("store_staged_as_blob", backup_folder=str(backup), text="compressed form")
    (tmp_path / "same").write_text("compressed form")
    assert blob["hash"] == b3sum(tmp_path / "same")[0]
    with pytest.raises(HostError, match=r"cannot be committed to .*: both have to be inside "):
        host.call("store_staged_as_blob", backup_folder=str(backup), text="x",
                  staged_beside=str(backup / "elsewhere"))
    assert not [n for n in os.listdir(backup) if STAGED.fullmatch(n)]


def test_only_a_vanished_file_stores_nothing(host, tmp_path, backup):
    assert host.call("store_blob", backup_folder=str(backup), file=str(tmp_path / "gone")) is None
    assert not (backup / ".tuckvault").exists()
    (tmp_path / "folder").mkdir()  # unreadable as a file
    with pytest.raises(HostError) as err:
        host.call("store_blob", backup_folder=str(backup), file=str(tmp_path / "folder"))
    assert str(err.value) == f"Could not read {tmp_path / 'folder'}: Is a directory"


# ---- stored names -----------------------------------------------------------------------------

def test_hidden_names_are_the_keyed_b3sum_of_the_path(host, tmp_path):
    repository_key = bytes(range(32))
    name_key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                    info=NAME_KEY_LABEL).derive(repository_key)
    assert host.call("derive_name_key", repository_key_hex=repository_key.hex()) == name_key.hex()
    for path in ["docs/report.pdf", "Docs\\Report.pdf", "", "ü/ß.txt"]:
        (tmp_path / "path").write_bytes(path.replace("\\", "/").encode())
        digest = b3sum(tmp_path / "path", key=name_key)[0]
        hidden = host.call("hashed_name_in_backup", name_key_hex=name_key.hex(), relative_path=path)
        assert hidden == f"{digest[:2]}/{digest}"
        assert host.call("stored_name_for", relative_path=path, compressed=True, encrypted=True,
                         name_key_hex=name_key.hex()) == hidden
    assert host.call("stored_name_for", relative_path="a\\b", compressed=True,
                     encrypted=True) == "a\\b.zst.enc"


# ---- the store record and the folder tree record ----------------------------------------------

@pytest.mark.parametrize("text, layout", [
    ('{"format":1,"createdAt":"2024-05-01T10:00:00+00:00","layout":"log"}', "log"),
    ('{"format":2,"createdAt":"t"}', "mirror"),
    ('[1,"t","log"]', "log"),
])
def test_store_record_gives_the_layout(host, backup, text, layout):
    (backup / ".tuckvault").mkdir()
    (backup / ".tuckvault" / "store.json").write_text(text)
    assert host.call("read_store_layout", backup_folder=str(backup)) == layout


def test_store_record_problems(host, backup):
    assert host.call("read_store_layout", backup_folder=str(backup)) is None
    record = backup / ".tuckvault" / "store.json"
    record.parent.mkdir()
    record.write_text('{"format":1,"createdAt":"t","layout":"Mirror"}')
    with pytest.raises(HostError) as err:
        host.call("read_store_layout", backup_folder=str(backup))
    assert str(err.value).startswith(f"{record} does not describe this backup folder: "
                                     "unknown variant `Mirror`, expected `mirror` or `log`")
    written = host.call("store_record_json", record={"format": 1, "layout": "log",
                                                     "createdAt": "2024-05-01T10:00:00.5+00:00"})
    assert written == '{"format":1,"createdAt":"2024-05-01T10:00:00.5+00:00","layout":"log"}'


TREE = {"symlinks": {"a/link": {"target": "../x", "unix": {"mode": 0o120777, "uid": 1, "gid": 2}},
                     "b": {"target": "/abs"}},
        "dirs": {"a": {"mode": 0o40755, "uid": 0, "gid": 0}}}


def test_tree_record_is_one_zstd_frame_of_compact_json(host, backup):
    host.call("write_tree_extras", backup_folder=str(backup), record=TREE)
    path = backup / ".tuckvault" / "tree.json.zst"
    expected = json.dumps(TREE, separators=(",", ":"))
    assert zstandard.ZstdDecompressor().decompress(path.read_bytes()).decode() == expected
    assert subprocess.run(["zstd", "-d", "-c", str(path)], capture_output=True,
                          check=True).stdout.decode() == expected
    assert host.call("read_tree_extras", backup_folder=str(backup)) == TREE


def test_sealed_tree_record_needs_the_key(host, backup):
    key = os.urandom(32).hex()
    host.call("write_tree_extras", backup_folder=str(backup), record=TREE, key_hex=key)
    path = backup / ".tuckvault" / "tree.json.zst"
    assert path.read_bytes()[:4] == b"TKVE"
    assert host.call("read_tree_extras", backup_folder=str(backup), key_hex=key) == TREE
    with pytest.raises(HostError, match=re.escape(f"{path} is encrypted and TuckVault is not "
                                                  "holding the key")):
        host.call("read_tree_extras", backup_folder=str(backup))


# ---- the record of what a backup holds --------------------------------------------------------

def test_record_lookup_prefers_the_sealed_form(host, backup):
    entries = {"docs/a.txt": {"size": 3, "mtime": 4, "blake3": None, "source_blake3": None,
                              "stored": "ab/" + "a" * 64, "stored_size": 60, "enc": "0" * 32,
                              "bound_to_stored": True}}
    (backup / ".backup-manifest.json").write_text(json.dumps(entries))
    assert host.call("look_up_record", backup_folder=str(backup))["kind"] == "plain"
    key = os.urandom(32).hex()
    host.call("write_sealed_record", backup_folder=str(backup), entries=entries, key_hex=key)
    assert (backup / ".tuckvault" / "index").read_bytes()[:4] == b"TKVE"
    assert host.call("look_up_record", backup_folder=str(backup), key_hex=key) == {
        "kind": "sealed", "entries": entries}
    locked = host.call("look_up_record", backup_folder=str(backup))
    assert locked["kind"] == "locked"
    assert locked["sentence"] == "The key for this backup folder is not open in this session."
    assert host.call("look_up_record", backup_folder=str(backup),
                     key_hex=os.urandom(32).hex())["kind"] == "locked"


# ---- crashes ----------------------------------------------------------------------------------

def kill_inside_loop(config_dir, op, args, started, wait):
    """Starts `op` looping in a fresh host; once `started()` shows the loop at work, lets it run
    for `wait` more seconds, then SIGKILLs it."""
    h = Host(config_dir)
    h.proc.stdin.write(json.dumps({"id": 1, "op": op, "args": args}) + "\n")
    h.proc.stdin.flush()
    deadline = time.monotonic() + 60
    while not started():
        assert time.monotonic() < deadline, "the loop never started"
        time.sleep(0.001)
    time.sleep(wait)
    assert h.proc.poll() is None, "the loop ended before the kill"
    h.proc.kill()
    h.proc.wait()


def test_a_killed_store_leaves_whole_files_and_sweepable_leftovers(config_dir, tmp_path, backup):
    rng = random.Random(20250131)
    sources = []
    for i in range(6):
        p = tmp_path / f"src{i}"
        p.write_bytes(rng.randbytes(rng.randint(2, 6) << 20))
        sources.append(p)
    target = tmp_path / "out" / "copy.bin"
    target.parent.mkdir()
    texts = [chr(ord("a") + i) * (rng.randint(1, 4) << 20) for i in range(3)]

    for _ in range(6):
        kill_inside_loop(config_dir, "store_blob", {
            "backup_folder": str(backup), "files": [str(p) for p in sources],
            "repeat": 10**12, "sync": rng.random() < 0.5},
            lambda: blob_files(backup), rng.uniform(0, 0.5))
        kill_inside_loop(config_dir, "commit_staged_copy", {
            "target": str(target), "texts": texts, "repeat": 10**12},
            target.exists, rng.uniform(0, 0.3))
        # Whatever lies under a final name is whole: a blob holds exactly the bytes it is named
        # after, and the copy is one of the texts, never a mix or a cut.
        blobs = blob_files(backup)
        assert b3sum(*blobs) == [p.name for p in blobs]
        assert all(STAGED.fullmatch(p.name) is None for p in blobs)
        assert target.read_text() in texts

    source_hashes = set(b3sum(*sources))
    assert {p.name for p in blob_files(backup)} <= source_hashes
    intake = backup / ".tuckvault" / "blobs" / "incoming"
    in_intake = os.listdir(intake)
    assert all(STAGED.fullmatch(n) for n in in_intake), in_intake
    beside = [n for n in os.listdir(target.parent) if n != "copy.bin"]
    assert all(STAGED.fullmatch(n) for n in beside), beside
    assert in_intake or beside, "no kill landed inside a write"

    # Leftovers go only once they are a day old.
    host = Host(config_dir)
    now = time.time()
    assert host.call("sweep_blob_intake", backup_folder=str(backup), now=now) == 0
    assert host.call("sweep_blob_intake", backup_folder=str(backup), now=now + DAY + 60) == len(
        in_intake)
    assert os.listdir(intake) == []
    leftovers = [{"path": str(target.parent / n), "time": os.stat(target.parent / n).st_mtime}
                 for n in beside]
    assert host.call("sweep_staged_leftovers", leftovers=leftovers, now=now) == 0
    assert host.call("sweep_staged_leftovers", leftovers=leftovers, now=now + DAY + 60) == len(
        beside)
    assert os.listdir(target.parent) == ["copy.bin"]
    # The store works on after the crashes.
    for src in sources:
        host.call("store_blob", backup_folder=str(backup), file=str(src))
    assert {p.name for p in blob_files(backup)} == source_hashes
    host.close()


# ---- snapshot files -----------------------------------------------------------------------------

MAY_1 = 1_714_557_600  # 2024-05-01T10:00:00Z
LOCKED = " is encrypted and TuckVault is not holding the key for this backup folder in this session."


def sealed_open(container, key, binding):
    """Opens a TKVE container with Python's HKDF and AES-GCM, from the format's description."""
    def hkdf(salt, info, length):
        return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(key)
    header, body = container[:37], container[37:]
    assert header[:5] == b"TKVE\x01" and header[5:21] == hkdf(None, b"TuckVault key id v1", 16)
    file_key = AESGCM(hkdf(header[21:37], b"TuckVault file key v1", 32))
    raw = binding.encode()
    aad = header + b"\x01" + struct.pack(">I", len(raw)) + raw.replace(b"\\", b"/")
    step = (1 << 20) + 16
    blocks = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    return b"".join(file_key.decrypt(b"\x00" * 3 + struct.pack(">Q", i) +
                                     (b"\x01" if i == len(blocks) - 1 else b"\x00"), b, aad)
                    for i, b in enumerate(blocks))


def snapshot_doc(job="job-1", run_id=None, files=None, **extra):
    doc = {"format": 1, "runId": run_id or str(uuid.uuid4()), "jobId": job,
           "startedAt": "2024-05-01T09:59:00+00:00", "takenAt": "2024-05-01T12:00:00+02:00",
           "status": "success", "sourcePath": "/home/me/Documents", "sealed": False}
    doc.update(extra)
    doc["files"] = files if files is not None else {
        "docs/a.txt": {"blob": "ab" * 32, "stored": "docs/a.txt.zst", "size": 5, "storedSize": 30,
                       "mtime": 1_700_000_000, "enc": None, "boundToStored": False,
                       "unix": {"mode": 0o100644, "uid": 1000, "gid": 1000}},
        "b": {"blob": None, "stored": "b", "size": 0, "storedSize": None, "mtime": 0,
              "enc": None, "boundToStored": False}}
    return doc


def test_snapshot_file_is_zstd_of_compact_json_in_key_order(host, backup):
    doc = snapshot_doc(run_id="0a1b2c3d-1111-4222-8333-444455556666",
                       tree={"symlinks": {"l": {"target": "../x"}}, "dirs": {}})
    path = host.call("record_snapshot", backup_folder=str(backup), snapshot=doc, now=MAY_1 + 0.5,
                     layout="log")
    assert path == str(backup / ".tuckvault" / "snapshots" / "20240501T100000Z-0a1b2c3d.json.zst")
    text = zstandard.ZstdDecompressor().decompress(open(path, "rb").read()).decode()
    # Our key order is Python's own: dumping the parsed document compactly gives the same text.
    assert json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text
    assert list(json.loads(text)) == ["format", "runId", "jobId", "startedAt", "takenAt", "status",
                                      "sourcePath", "sealed", "tree", "files"]
    assert json.loads(text) == doc
    assert list(json.loads(text)["files"]) == ["b", "docs/a.txt"]  # byte order
    store = backup / ".tuckvault" / "store.json"
    assert store.read_text() == '{"format":1,"createdAt":"2024-05-01T10:00:00.500+00:00","layout":"log"}'
    # Written once: a later snapshot with another layout leaves it as it is.
    host.call("record_snapshot", backup_folder=str(backup), snapshot=snapshot_doc(), now=MAY_1 + 60,
              layout="mirror")
    assert store.read_text().endswith('"layout":"log"}')
    no_tree = zstandard.ZstdDecompressor().decompress(
        open(host.call("list_snapshot_files", backup_folder=str(backup))[1], "rb").read())
    assert b'"tree"' not in no_tree


def test_sealed_snapshot_opens_with_python_under_its_own_name_only(host, backup):
    key = os.urandom(32)
    doc = snapshot_doc(sealed=True)
    path = host.call("record_snapshot", backup_folder=str(backup), snapshot=doc, now=MAY_1,
                     layout="mirror", key_hex=key.hex())
    name = os.path.basename(path)
    container = open(path, "rb").read()
    assert container[:4] == b"TKVE"
    plain = zstandard.ZstdDecompressor().decompress(sealed_open(container, key, name))
    assert json.loads(plain) == doc
    with pytest.raises(InvalidTag):
        sealed_open(container, key, "20240601T100000Z-" + name[17:])

    moved = os.path.join(os.path.dirname(path), "20240601T100000Z-" + name[17:])
    os.rename(path, moved)
    with pytest.raises(HostError, match=re.escape(moved + ": it did not open with this backup's key")):
        host.call("open_snapshot", path=moved, key_hex=key.hex())
    os.rename(moved, path)
    assert host.call("open_snapshot", path=path, key_hex=key.hex()) == doc
    with pytest.raises(HostError) as err:
        host.call("open_snapshot", path=path)
    assert str(err.value) == path + LOCKED + " Unlock this backup and try again."


def test_points_in_time_follow_names_and_report_what_cannot_be_read(host, backup):
    key = os.urandom(32)
    older = host.call("record_snapshot", backup_folder=str(backup), now=MAY_1, layout="mirror",
                      snapshot=snapshot_doc(takenAt="2030-01-01T00:00:00+00:00"))
    newer = host.call("record_snapshot", backup_folder=str(backup), now=MAY_1 + 60,
                      layout="mirror", snapshot=snapshot_doc(takenAt="2020-01-01T00:00:00+00:00"))
    host.call("record_snapshot", backup_folder=str(backup), now=MAY_1 + 120, layout="mirror",
              snapshot=snapshot_doc(job="other"))
    sealed = host.call("record_snapshot", backup_folder=str(backup), now=MAY_1 + 180,
                       layout="mirror", snapshot=snapshot_doc(), key_hex=key.hex())
    damaged = backup / ".tuckvault" / "snapshots" / "20240501T100400Z-0000dead.json.zst"
    damaged.write_bytes(zstandard.ZstdCompressor().compress(b'{"format":1,"runId":'))

    points = host.call("list_snapshots_newest_first", backup_folder=str(backup), job_id="job-1")
    assert [r["id"] for r in points["rows"]] == [os.path.basename(newer), os.path.basename(older)]
    assert list(points["rows"][0]) == ["id", "runId", "takenAt", "startedAt", "sealed", "sourcePath"]
    assert [u["id"] for u in points["unreadable"]] == [damaged.name, os.path.basename(sealed)]
    assert points["unreadable"][0]["problem"].startswith(f"{damaged} is not a snapshot: ")
    assert points["unreadable"][1]["problem"].startswith(sealed + LOCKED)
    with_key = host.call("list_snapshots_newest_first", backup_folder=str(backup), job_id="job-1",
                         key_hex=key.hex())
    assert [r["id"] for r in with_key["rows"]][0] == os.path.basename(sealed)
    # Placed by the head where it reads, by the name where it does not.
    placed = host.call("place_snapshots_in_time", backup_folder=str(backup))
    assert [p["takenAt"] for p in placed] == [
        "2030-01-01T00:00:00+00:00", "2020-01-01T00:00:00+00:00", "2024-05-01T10:00:00+00:00",
        "2024-05-01T10:03:00+00:00", "2024-05-01T10:04:00+00:00"]
    assert host.call("latest_snapshot_of_job", backup_folder=str(backup),
                                job_id="job-1", key_hex=key.hex())["runId"] == \
        host.call("open_snapshot", path=sealed, key_hex=key.hex())["runId"]


# ---- browsing a point in time -----------------------------------------------------------------

def entry(stored, size=1, enc=None):
    return {"blob": None, "stored": stored, "size": size, "storedSize": None, "mtime": 5,
            "enc": enc, "boundToStored": False}


def test_browsing_cuts_sorted_rows_and_falls_back_to_an_ancestor(host, backup):
    files = {f"big/f{i:04}": entry(f"big/f{i:04}") for i in range(501)}
    files["big/sub/x"] = entry("big/sub/x", enc="0" * 32)
    files["Big/Ärger.TXT"] = entry("Big/Ärger.TXT")
    files[".tuckvault/store.json"] = entry(".tuckvault/store.json")
    path = host.call("record_snapshot", backup_folder=str(backup), now=MAY_1, layout="mirror",
                     snapshot=snapshot_doc(files=files))
    sid = os.path.basename(path)

    listing = host.call("list_snapshot_entries", backup_folder=str(backup), id=sid,
                                   dir="\\big\\gone\\")
    assert list(listing) == ["requestedDir", "dir", "rows", "matched", "truncated", "totalFiles",
                             "record"]
    assert (listing["requestedDir"], listing["dir"]) == ("big/gone", "big")
    assert (len(listing["rows"]), listing["matched"], listing["truncated"]) == (500, 502, True)
    assert listing["rows"][0] == {"name": "sub", "path": "big/sub", "isDir": True, "bytes": None,
                                  "mtime": None, "sealed": False}
    assert listing["rows"][-1]["name"] == "f0498"
    assert (listing["totalFiles"], listing["record"]) == (503, "present")

    found = host.call("list_snapshot_entries", backup_folder=str(backup), id=sid,
                                 dir="x", search="  äRGER ")
    assert [r["path"] for r in found["rows"]] == ["Big/Ärger.TXT"]
    assert (found["requestedDir"], found["dir"], found["matched"]) == ("x", "x", 1)

    current = host.call("list_snapshot_entries", backup_folder=str(backup), id="current")
    assert (current["record"], current["rows"], current["totalFiles"]) == ("missing", [], 0)
    os.remove(path)
    with pytest.raises(HostError, match="^That point in time is not in this backup folder any more"):
        host.call("list_snapshot_entries", backup_folder=str(backup), id=sid)


# ---- the older version folder -------------------------------------------------------------------

def make_old_versions(backup, count, size, rng):
    for i in range(count):
        p = backup / ".versions" / f"d{i % 3}" / f"file{i}.txt.2021-03-04_05060{i % 10}"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(rng.randbytes(size))


def record_of(backup, key=None):
    raw = (backup / ".tuckvault" / "imported-versions.json.zst").read_bytes()
    if key:
        raw = sealed_open(raw, key, "TuckVault imported versions record v1")
    return json.loads(zstandard.ZstdDecompressor().decompress(raw))


def test_import_is_recorded_sealed_and_the_old_folder_removed_only_when_safe(host, backup):
    rng = random.Random(5)
    make_old_versions(backup, 6, 2000, rng)
    (backup / ".versions" / "d0" / "loop").symlink_to("..")  # a cycle: walked once
    key = os.urandom(32)
    assert host.call("import_old_versions", backup_folder=str(backup), job_id="j",
                     run_id=str(uuid.uuid4()), now=MAY_1, key_hex=key.hex(), cancel_after=0) == {
        "jobId": "j", "ingested": 0, "bytes": 0, "remaining": 6, "problems": 0,
        "stopped": "cancelled"}
    with pytest.raises(HostError, match="has not been brought into the new store yet"):
        host.call("remove_old_versions_folder", backup_folder=str(backup), key_hex=key.hex())
    payload = host.call("import_old_versions", backup_folder=str(backup), job_id="j",
                        run_id=str(uuid.uuid4()), now=MAY_1 + 1, key_hex=key.hex())
    assert payload == {"jobId": "j", "ingested": 6, "bytes": 12000, "remaining": 0, "problems": 0,
                       "stopped": "finished"}
    record = record_of(backup, key)
    assert list(record) == ["format", "completedAt", "problems", "versions"]
    assert record["completedAt"] == "2024-05-01T10:00:01+00:00"
    olds = sorted((backup / ".versions").rglob("*.txt.*"))
    by_key = {f"{v['stored']}.{v['stamp']}": v["blob"] for v in record["versions"]}
    for old in olds:
        rel = str(old.relative_to(backup / ".versions"))
        assert by_key[rel] == b3sum(old)[0]
        assert b3sum(backup / ".tuckvault" / "blobs" / by_key[rel][:2] / by_key[rel]) == [by_key[rel]]
    assert not (backup / ".tuckvault" / "migration").exists()

    offer = host.call("survey_old_versions", backup_folder=str(backup), key_hex=key.hex())
    assert offer == {"available": True, "files": 6, "bytes": 12000, "missing": 0, "problems": 0,
                     "notInStore": 0}
    locked = host.call("survey_old_versions", backup_folder=str(backup))
    assert (locked["available"], locked["notInStore"]) == (False, 6)
    with pytest.raises(HostError, match="could not be read.*Unlock this backup.*Nothing was removed"):
        host.call("remove_old_versions_folder", backup_folder=str(backup))
    assert host.call("remove_old_versions_folder", backup_folder=str(backup),
                     key_hex=key.hex()) == {"files": 6, "bytes": 12000}
    assert not (backup / ".versions").exists()
    assert len(host.call("imported_version_blobs", backup_folder=str(backup),
                         key_hex=key.hex())) == 6


@pytest.fixture
def small_drive(tmp_path):
    """A 2 MiB tmpfs, or a skip when this machine will not mount one."""
    mnt = tmp_path / "drive"
    mnt.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a small tmpfs to fill (needs root): " + done.stderr.strip())
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_a_full_drive_stops_the_import_and_a_later_run_resumes(host, small_drive):
    backup = small_drive
    make_old_versions(backup, 5, 300_000, random.Random(9))  # 1.5 MB of the 2 MiB
    payload = host.call("import_old_versions", backup_folder=str(backup), job_id="j",
                        run_id=str(uuid.uuid4()), now=MAY_1)
    assert payload["stopped"] == "outOfRoom"
    assert payload["problems"] == 0 and payload["ingested"] < 5
    assert payload["remaining"] == 5 - payload["ingested"]
    assert not (backup / ".tuckvault" / "imported-versions.json.zst").exists()
    intake = backup / ".tuckvault" / "blobs" / "incoming"
    assert not intake.exists() or os.listdir(intake) == []  # the cut staged copy went
    blobs = [p for p in blob_files(backup)]
    assert b3sum(*blobs) == [p.name for p in blobs]

    subprocess.run(["mount", "-o", "remount,size=8m", str(backup)], check=True)
    again = host.call("import_old_versions", backup_folder=str(backup), job_id="j",
                      run_id=str(uuid.uuid4()), now=MAY_1 + 1)
    assert again == {"jobId": "j", "ingested": 5 - payload["ingested"],
                     "bytes": 300_000 * (5 - payload["ingested"]), "remaining": 0, "problems": 0,
                     "stopped": "finished"}
    assert len(record_of(backup)["versions"]) == 5
    assert host.call("survey_old_versions", backup_folder=str(backup))["available"] is True
