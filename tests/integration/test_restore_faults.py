"""Restores that must give back the source's bytes or say they did not: add-only folders with
compression and encryption, copies damaged or replaced on the drive (a flipped byte, a pipe, a
link planted in the backup folder), and the modification times of what comes back. Checked with
tools that are not ours: b3sum for content, zstd for what the store holds, os.stat for times."""
import json
import os
import signal
import subprocess
import time
from contextlib import contextmanager

import pytest

from conftest import HostError

KEY_HEX = "42" * 32
CANARY = ".tuckvault_canary"


def b3sums(root):
    """{relative path: BLAKE3} of every plain file under root, by b3sum."""
    files = sorted(p for p in root.rglob("*")
                   if p.is_file() and not p.is_symlink() and p.name != CANARY)
    if not files:
        return {}
    out = subprocess.run(["b3sum", "--no-names"] + [str(p) for p in files], capture_output=True,
                         check=True).stdout.decode().split()
    return {p.relative_to(root).as_posix(): h for p, h in zip(files, out)}


def mtimes(root):
    """{relative path: whole-second modification time} of every plain file under root."""
    return {p.relative_to(root).as_posix(): int(p.stat().st_mtime) for p in root.rglob("*")
            if p.is_file() and not p.is_symlink() and p.name != CANARY}


def job(src, dst, **settings):
    j = {"id": "job-1", "name": "Photos", "source_path": str(src), "destination_path": str(dst),
         "exclusion_patterns": []}
    j.update(settings)
    return j


def write_tree(root, files, when):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.utime(p, (when, when))


def zstd_bytes(data):
    return subprocess.run(["zstd", "-q", "-19", "-c"], input=data, capture_output=True,
                          check=True).stdout


def complete(host):
    return [e["payload"] for e in host.events if e["event"] == "restore-complete"][-1]


@contextmanager
def no_hang(seconds=60):
    """A pipe in a copy's place must be refused, never waited on: fail instead of hanging."""
    def stuck(*_):
        raise AssertionError(f"no answer within {seconds} s")
    old = signal.signal(signal.SIGALRM, stuck)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


# ---- add-only folders ---------------------------------------------------------------------------

ADD_ONLY = {
    "plain": ({}, None),
    "compressed": ({"compression": True}, None),
    "compressed and encrypted": ({"compression": True, "encryption_enabled": True}, KEY_HEX),
}


@pytest.mark.parametrize("form", sorted(ADD_ONLY))
def test_an_add_only_folder_restores_the_sources_bytes_and_times(host, tmp_path, form):
    settings, key = ADD_ONLY[form]
    keys = {"key_hex": key} if key else {}
    compressed = settings.get("compression", False)
    src, dst = tmp_path / "src", tmp_path / "dst"
    first = {"notes.txt": b"notes, compressible " * 4000, "docs/report.md": b"# report\n" * 900,
             "empty": b"", "random.bin": os.urandom(300_000),
             # The user's own archive, stored as it is (".zst" is never compressed again).
             "archive.zst": zstd_bytes(b"what the user packed themselves " * 300)}
    write_tree(src, first, 1_600_000_000)
    j = job(src, dst, append_only=True, versioning={"enabled": True}, **settings)
    assert host.call("perform_backup", job=j, **keys)["kind"] == "completed"
    v1, t1 = b3sums(src), mtimes(src)
    time.sleep(1.1)  # points in time are ordered by the second their file was written
    write_tree(src, {"notes.txt": b"notes, rewritten " * 3000}, 1_650_000_000)
    assert host.call("perform_backup", job=j, **keys)["kind"] == "completed"
    v2, t2 = b3sums(src), mtimes(src)
    assert not (dst / ".backup-manifest.json").exists()

    snapshots = host.call("list_snapshot_files", backup_folder=str(dst))
    assert len(snapshots) == 2
    first_point = host.call("open_snapshot", path=snapshots[0], **keys)
    if compressed and not key:  # the store really holds zstd streams, which zstd itself opens
        stored = dst / first_point["files"]["notes.txt"]["stored"]
        assert subprocess.run(["zstd", "-d", "-c", "-q", str(stored)], capture_output=True,
                              check=True).stdout == first["notes.txt"]

    out = tmp_path / "at-first"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                      snapshot=os.path.basename(snapshots[0]), **keys)
    assert reply["kind"] == "succeeded" and reply["filesRestored"] == len(first)
    assert b3sums(out) == v1 and mtimes(out) == t1

    # As it stands, an add-only folder is what the job's newest point in time holds.
    out = tmp_path / "as-it-stands"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                      **keys)
    assert reply["kind"] == "succeeded" and reply["filesRestored"] == len(first)
    assert b3sums(out) == v2 and mtimes(out) == t2

    for rel in first:
        dest = tmp_path / "one" / rel
        one = host.call("restore_file_at_point", backup_folder=str(dst),
                        snapshot=os.path.basename(snapshots[0]), path=rel, destination=str(dest),
                        **keys)
        assert b3sums(dest.parent)[dest.name] == v1[rel], rel
        assert int(dest.stat().st_mtime) == t1[rel]
        assert one["matchesRecordedSize"] is True
        assert one["wasCompressed"] == (compressed and rel != "archive.zst"), rel

    # One file as it stands: the same blob the newest point in time names, byte for byte, with
    # its recorded time.
    for rel in first:
        dest = tmp_path / "one-now" / rel
        one = host.call("restore_latest_file", job_id="job-1", backup_folder=str(dst), path=rel,
                        destination=str(dest), **keys)
        assert one["writtenTo"] == str(dest)
        assert b3sums(dest.parent)[dest.name] == v2[rel], rel
        assert int(dest.stat().st_mtime) == t2[rel], rel
        assert one["bytes"] == dest.stat().st_size
        assert one["matchesRecordedSize"] is True
        assert one["wasEncrypted"] == bool(key), rel
        assert one["wasCompressed"] == (compressed and rel != "archive.zst"), rel
    assert (tmp_path / "one-now" / "notes.txt").read_bytes() != first["notes.txt"]
    # A file the newest point in time no longer holds is not taken from an older one.
    (src / "docs" / "report.md").unlink()
    time.sleep(1.1)
    assert host.call("perform_backup", job=j, **keys)["kind"] == "completed"
    with pytest.raises(HostError, match="^The newest point in time of this add-only backup has "
                                        'no record of "docs/report.md"'):
        host.call("restore_latest_file", job_id="job-1", backup_folder=str(dst),
                  path="docs/report.md", destination=str(tmp_path / "gone.md"), **keys)
    assert not (tmp_path / "gone.md").exists()


def test_an_add_only_folder_with_nothing_recorded_yet_is_refused(host, tmp_path):
    dst = tmp_path / "dst"
    (dst / ".tuckvault").mkdir(parents=True)
    (dst / ".tuckvault" / "store.json").write_text(
        '{"format":1,"createdAt":"2024-01-01T00:00:00+00:00","layout":"log"}')
    with pytest.raises(HostError, match="^This add-only backup folder keeps the names"):
        host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                  restore_to=str(tmp_path / "out"))
    with pytest.raises(HostError, match="^This add-only backup folder keeps the names"):
        host.call("restore_latest_file", job_id="job-1", backup_folder=str(dst), path="a.txt",
                  destination=str(tmp_path / "one" / "a.txt"))
    assert not (tmp_path / "one").exists()


# ---- copies damaged or replaced on the drive ------------------------------------------------------

def flip_byte(path, at=None):
    data = bytearray(path.read_bytes())
    data[len(data) // 2 if at is None else at] ^= 0x01
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("compression", [False, True])
def test_a_flipped_byte_in_a_stored_copy_is_an_error_and_the_users_file_stays(
        host, tmp_path, compression):
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = {"a.txt": b"the file that gets damaged " * 2000, "b.txt": b"a healthy one " * 100}
    write_tree(src, files, 1_600_000_000)
    assert host.call("perform_backup", job=job(src, dst, compression=compression))["kind"] == \
        "completed"
    copy = dst / ("a.txt.zst" if compression else "a.txt")
    flip_byte(copy)
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.txt").write_bytes(b"the user's own")

    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                      conflict_resolution="overwrite_all")
    assert reply == {"kind": "completedWithErrors", "filesRestored": 1, "filesSkipped": 0,
                     "errorsCount": 1}
    assert complete(host)["errorMessages"][0].startswith(f"Failed to restore {out / 'a.txt'}: ")
    assert (out / "a.txt").read_bytes() == b"the user's own"
    assert (out / "b.txt").read_bytes() == files["b.txt"]
    assert sorted(p.name for p in out.iterdir()) == ["a.txt", "b.txt"]

    dest = tmp_path / "one" / "a.txt"
    with pytest.raises(HostError):
        host.call("restore_latest_file", backup_folder=str(dst), path="a.txt",
                  destination=str(dest))
    assert not dest.exists()


def test_a_flipped_byte_in_an_add_only_blob_is_an_error(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, {"a.txt": b"compressible " * 5000}, 1_600_000_000)
    j = job(src, dst, append_only=True, compression=True, versioning={"enabled": True})
    assert host.call("perform_backup", job=j)["kind"] == "completed"
    [snapshot] = host.call("list_snapshot_files", backup_folder=str(dst))
    blob = dst / host.call("open_snapshot", path=snapshot)["files"]["a.txt"]["stored"]
    flip_byte(blob)
    out = tmp_path / "out"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                      snapshot=os.path.basename(snapshot))
    assert reply["errorsCount"] == 1 and reply["filesRestored"] == 0
    assert not (out / "a.txt").exists()
    # The one-file restore as it stands reads the same blob, and refuses it just the same.
    dest = tmp_path / "one" / "a.txt"
    with pytest.raises(HostError):
        host.call("restore_latest_file", job_id="job-1", backup_folder=str(dst), path="a.txt",
                  destination=str(dest))
    assert not dest.exists()


def test_a_recorded_copy_that_is_missing_a_pipe_or_a_link_is_an_error(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    names = ["gone.txt", "pipe.txt", "link.txt", "sub/inner.txt", "kept.txt"]
    write_tree(src, {n: f"content of {n}".encode() for n in names}, 1_600_000_000)
    assert host.call("perform_backup", job=job(src, dst))["kind"] == "completed"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "inner.txt").write_bytes(b"not the backup's")
    (dst / "gone.txt").unlink()
    (dst / "pipe.txt").unlink()
    os.mkfifo(dst / "pipe.txt")
    (dst / "link.txt").unlink()
    os.symlink(outside / "inner.txt", dst / "link.txt")
    (dst / "sub" / "inner.txt").unlink()
    (dst / "sub").rmdir()
    os.symlink(outside, dst / "sub")

    out = tmp_path / "out"
    with no_hang():
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out))
    assert reply == {"kind": "completedWithErrors", "filesRestored": 1, "filesSkipped": 0,
                     "errorsCount": 4}
    messages = complete(host)["errorMessages"]
    assert sorted(m.split(":")[0] for m in messages) == sorted(
        f"Failed to restore {out / n}" for n in names[:4])
    assert b3sums(out) == {"kept.txt": b3sums(src)["kept.txt"]}

    for path in ("pipe.txt", "link.txt", "sub/inner.txt"):
        with no_hang(), pytest.raises(HostError):
            host.call("restore_latest_file", backup_folder=str(dst), path=path,
                      destination=str(tmp_path / "one" / "x"))
    assert not (tmp_path / "one").exists()


def test_the_one_file_restore_never_reads_through_a_planted_link(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, {"docs/a.txt": b"backup a", "b.txt": b"backup b"}, 1_600_000_000)
    j = job(src, dst, versioning={"enabled": True})
    assert host.call("perform_backup", job=j)["kind"] == "completed"
    secret = tmp_path / "secret"
    secret.mkdir()
    (secret / "a.txt").write_bytes(b"secret a")
    (dst / "docs" / "a.txt").unlink()
    (dst / "docs").rmdir()
    os.symlink(secret, dst / "docs")  # on the path
    (dst / "b.txt").unlink()
    os.symlink(secret / "a.txt", dst / "b.txt")  # at the file
    for path in ("docs/a.txt", "b.txt"):
        dest = tmp_path / "out" / path
        with pytest.raises(HostError) as err:
            host.call("restore_latest_file", backup_folder=str(dst), path=path,
                      destination=str(dest))
        assert str(err.value) == (f'TuckVault will not follow "{path}" as a name inside this '
                                  "backup, so it cannot restore that file. Nothing was written.")
    # The same copies at a point in time: the blob store holds neither, and the links are not
    # taken for the copies that are no longer there.
    [snapshot] = host.call("list_snapshot_files", backup_folder=str(dst))
    for path in ("docs/a.txt", "b.txt"):
        with pytest.raises(HostError, match="^This version of the file is not on the drive"):
            host.call("restore_file_at_point", backup_folder=str(dst),
                      snapshot=os.path.basename(snapshot), path=path,
                      destination=str(tmp_path / "out" / path))
    assert not (tmp_path / "out").exists()


# ---- modification times ---------------------------------------------------------------------------

TIMED = {
    "plain": ({}, None),
    "compressed": ({"compression": True}, None),
    "encrypted": ({"encryption_enabled": True}, KEY_HEX),
    "compressed and encrypted": ({"compression": True, "encryption_enabled": True}, KEY_HEX),
    "encrypted, hidden names": ({"encryption_enabled": True, "name_encryption": True}, KEY_HEX),
}
DAY = 86_400


def old_tree(root):
    """Files of many sizes, each with its own old modification time (months apart, a quarter of a
    second past the second), one of a kind stored as it is even with compression on."""
    files = {f"docs/{i:02}.txt": (b"line %d\n" % i) * (40 * i + 1) for i in range(12)}
    files.update({"photo.jpg": os.urandom(20_000), "empty": b"",
                  "deep/er/data.bin": os.urandom(70_000)})
    for n, (rel, data) in enumerate(sorted(files.items())):
        write_tree(root, {rel: data}, 0)
        when = (946_684_800 + n * 7_654_321) * 10**9 + 250_000_000
        os.utime(root / rel, ns=(when, when))
    return files


def restore(host, dst, out, keys, **args):
    return host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                     **keys, **args)


@pytest.mark.parametrize("form", sorted(TIMED))
def test_restored_files_get_the_time_their_source_had_when_backed_up(host, tmp_path, form):
    settings, key = TIMED[form]
    keys = {"key_hex": key} if key else {}
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = old_tree(src)
    sums, times = b3sums(src), mtimes(src)
    started = time.time()
    assert host.call("perform_backup", job=job(src, dst, **settings), **keys)["kind"] == "completed"
    # The first run left its canary in the source; this one backs it up, and counts it as none of
    # the person's files.
    assert host.call("perform_backup", job=job(src, dst, **settings), **keys)["filesCopied"] == 0
    copies = [p for p in dst.rglob("*") if p.is_file()
              and not any(part.startswith(".") for part in p.relative_to(dst).parts)]
    # What makes this a test: each copy that is not a plain one was written just now.
    if settings:
        assert any(p.stat().st_mtime >= started - 1 for p in copies)

    # Into a new folder: every file with its source's bytes and time.
    out = tmp_path / "out"
    reply = restore(host, dst, out, keys)
    assert reply["kind"] == "succeeded" and reply["filesRestored"] == len(files)
    assert b3sums(out) == sums
    for rel in files:
        assert int(os.stat(out / rel).st_mtime) == times[rel], rel
        if not settings:  # a plain copy carries its source's time to the nanosecond
            assert os.stat(out / rel).st_mtime_ns == os.stat(src / rel).st_mtime_ns, rel

    # One file restored as it stands, the same.
    for rel in ("docs/05.txt", "photo.jpg"):
        one = tmp_path / "one" / rel
        host.call("restore_latest_file", job_id="job-1", backup_folder=str(dst), path=rel,
                  destination=str(one), **keys)
        assert int(os.stat(one).st_mtime) == times[rel], rel

    # "skip newer" keeps a file edited since the backup's version and replaces an older one.
    newer = {rel for n, rel in enumerate(sorted(files)) if n % 2 == 0}
    for rel in files:
        (out / rel).write_bytes(b"edited")
        when = times[rel] + (DAY if rel in newer else -DAY)
        os.utime(out / rel, (when, when))
    reply = restore(host, dst, out, keys)
    assert (reply["filesRestored"], reply["filesSkipped"]) == (len(files) - len(newer), len(newer))
    for rel in files:
        if rel in newer:
            assert (out / rel).read_bytes() == b"edited", rel
        else:
            assert b3sums(out)[rel] == sums[rel] and int(os.stat(out / rel).st_mtime) == times[rel]

    # Into the source: under "skip newer" nothing there is older than its backup; rewritten
    # whole, it is still what the record holds, so the next run copies nothing.
    reply = restore(host, dst, src, keys)
    assert (reply["filesRestored"], reply["filesSkipped"]) == (0, len(files))
    reply = restore(host, dst, src, keys, conflict_resolution="overwrite_all")
    assert reply["filesRestored"] == len(files)
    assert b3sums(src) == sums and mtimes(src) == times
    again = host.call("perform_backup", job=job(src, dst, **settings), **keys)
    assert again["kind"] == "completed" and again["filesCopied"] == 0

    # A copy the record does not name is no file of the backup while the record reads.
    extra = dst / "extra.txt.zst"
    extra.write_bytes(zstd_bytes(b"not in the record " * 100))
    os.utime(extra, ns=(1_234_567_890_500_000_000, 1_234_567_890_500_000_000))
    out = tmp_path / "with-extra"
    assert restore(host, dst, out, keys)["filesRestored"] == len(files)
    assert mtimes(out) == times
    # Without a record that reads, it comes back as found and keeps its own time, and the
    # answer names it as a file nothing could check.
    if form == "encrypted, hidden names":
        return  # its record is the one map from hidden names back to paths
    (dst / ".backup-manifest.json").unlink()
    out = tmp_path / "without-record"
    reply = restore(host, dst, out, keys)
    assert reply["kind"] == "completedWithErrors", reply
    assert "extra.txt" in complete(host)["errorMessages"][0]
    assert (out / "extra.txt").read_bytes() == b"not in the record " * 100
    assert os.stat(out / "extra.txt").st_mtime_ns == 1_234_567_890_500_000_000


def test_a_point_in_time_restores_the_recorded_times(host, tmp_path):
    keys = {"key_hex": KEY_HEX}
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = old_tree(src)
    j = job(src, dst, versioning={"enabled": True}, compression=True, encryption_enabled=True)
    assert host.call("perform_backup", job=j, **keys)["kind"] == "completed"
    [snapshot] = host.call("list_snapshot_files", backup_folder=str(dst))
    out = tmp_path / "at-point"
    reply = restore(host, dst, out, keys, snapshot=os.path.basename(snapshot))
    assert reply["filesRestored"] == len(files)
    assert mtimes(out) == mtimes(src)
    # Restored again under "skip newer": every file is as old as its copy, so none is replaced.
    again = restore(host, dst, out, keys, snapshot=os.path.basename(snapshot))
    assert again["filesRestored"] == 0 and again["filesSkipped"] == len(files)


@pytest.mark.parametrize("form", ["plain", "compressed"])
def test_a_record_the_drive_lost_makes_every_restored_copy_named_as_unchecked(
        host, tmp_path, form):
    """A drive that lost writes it had acknowledged leaves the record as zeros of its length.
    Runs keep refusing to write over it; a restore of the backup as it stands still gives back
    every copy it finds, and since no record says what any of them should hold, it says so and
    names them instead of answering "succeeded"."""
    settings = {"compression": True} if form == "compressed" else {}
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = {f"d{i % 3}/f{i:02}.txt": b"file %d " % i * (50 + i) for i in range(12)}
    write_tree(src, files, 1_700_000_000)
    j = job(src, dst, versioning={"enabled": True}, **settings)
    assert host.call("perform_backup", job=j)["kind"] == "completed"
    record = dst / ".backup-manifest.json"
    record.write_bytes(b"\0" * record.stat().st_size)

    with pytest.raises(HostError, match="is there and could not be read"):
        host.call("perform_backup", job=j)
    assert record.read_bytes() == b"\0" * record.stat().st_size

    out = tmp_path / "out"
    reply = restore(host, dst, out, {})
    assert reply["kind"] == "completedWithErrors" and reply["filesRestored"] == len(files), reply
    said = complete(host)["errorMessages"][0]
    assert said.startswith(f"{len(files)} files came back from copies that no readable record"), said
    assert {rel: data for rel, data in files.items()} == {
        p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*") if p.is_file()}
