"""Restoring from backup folders built by hand (plain and zstd copies plus ".backup-manifest.json"),
checked with tools that are not ours: hashlib for content, zstd for the compressed copy."""
import hashlib
import os
import subprocess

import pytest

from conftest import HostError


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def backup(tmp_path):
    folder = tmp_path / "backup"
    folder.mkdir()
    return folder


def record(host, folder, entries):
    (folder / ".backup-manifest.json").write_text(host.call("manifest_json", entries=entries))


def entry(size, stored=None):
    return {"size": size, "mtime": 1_700_000_000, "blake3": None, "stored": stored, "enc": None}


def test_one_file_plain_and_compressed_come_back_byte_for_byte(host, backup, tmp_path):
    original = os.urandom(200_000)
    (backup / "docs").mkdir()
    (backup / "docs" / "plain.bin").write_bytes(original)
    src = tmp_path / "orig.bin"
    src.write_bytes(original)
    subprocess.run(["zstd", "-q", "-5", str(src), "-o", str(backup / "docs" / "packed.bin.zst")],
                   check=True)
    record(host, backup, {"docs/plain.bin": entry(len(original)),
                          "docs/packed.bin": entry(len(original), "docs/packed.bin.zst")})
    for name in ("plain.bin", "packed.bin"):
        dest = tmp_path / "out" / name
        reply = host.call("restore_latest_file", backup_folder=str(backup), path="docs/" + name,
                          destination=str(dest))
        assert sha(dest) == sha(src)
        assert reply["bytes"] == len(original)
        assert reply["matchesRecordedSize"] is True
        assert reply["wasCompressed"] == (name == "packed.bin")
    assert not [p for p in (tmp_path / "out").iterdir() if p.name.startswith(".tkvtmp-")]


def test_refusals_leave_the_backup_and_the_destination_alone(host, backup, tmp_path):
    (backup / "a.txt").write_bytes(b"backup copy")
    (tmp_path / "outside.txt").write_bytes(b"secret")
    record(host, backup, {"a.txt": entry(11), "evil.txt": entry(6, "../outside.txt")})
    cases = [
        ("a.txt", backup / "a.txt", "That is the backup's own copy"),
        ("a.txt", backup / "new" / "a.txt", "That is inside this backup"),
        ("evil.txt", tmp_path / "dest.txt", 'TuckVault will not follow "../outside.txt"'),
        (".backup-manifest.json", tmp_path / "dest.txt", "That file is one of TuckVault's own"),
    ]
    for path, dest, start in cases:
        with pytest.raises(HostError) as err:
            host.call("restore_latest_file", backup_folder=str(backup), path=path,
                      destination=str(dest))
        assert str(err.value).startswith(start), (path, str(err.value))
    assert (backup / "a.txt").read_bytes() == b"backup copy"
    assert not (backup / "new").exists()
    assert not (tmp_path / "dest.txt").exists()
