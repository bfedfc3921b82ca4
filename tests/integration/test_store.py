"""The version store driven through the test host, with what lands on disk checked by tools that
are not ours: b3sum (plain and keyed), Python's HKDF, python3-zstandard and the zstd program."""
import json
import os
import random
import re
import subprocess
import time

import pytest
import zstandard
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import Host, HostError

STAGED = re.compile(r"\.tkvtmp-[0-9a-f]{16}")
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
