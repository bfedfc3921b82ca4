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


# ---- whole restore runs of real backups --------------------------------------------------------

import json
import random
import re
import signal
import stat
import time

from conftest import Host, as_unprivileged, give_to_unprivileged

KEY_HEX = "42" * 32
STAGED = re.compile(r"^\.tkvtmp-[0-9a-f]{16}[0-9A-Za-z]{3}$")


def b3sums(root):
    """{relative path: BLAKE3} of every plain file under root, by b3sum. The ransomware canary
    the backup leaves in a source is one of the program's own files, never restored."""
    files = sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink()
                   and p.name != ".tuckvault_canary")
    if not files:
        return {}
    out = subprocess.run(["b3sum", "--no-names"] + [str(p) for p in files], capture_output=True,
                         check=True).stdout.decode().split()
    return {p.relative_to(root).as_posix(): h for p, h in zip(files, out)}


def job(src, dst, **settings):
    j = {"id": "job-1", "name": "Photos", "source_path": str(src), "destination_path": str(dst),
         "exclusion_patterns": []}
    j.update(settings)
    return j


def write_tree(root, files):
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def restore_events(host, name):
    return [e["payload"] for e in host.events if e["event"] == name]


FORMS = {
    "plain": ({}, None),
    "compressed": ({"compression": True}, None),
    "encrypted": ({"compression": True, "encryption_enabled": True}, KEY_HEX),
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_points_in_time_and_the_backup_as_it_stands_come_back_whole(host, tmp_path, form):
    settings, key = FORMS[form]
    key_args = {"key_hex": key} if key else {}
    rng = random.Random(7)
    src, dst = tmp_path / "src", tmp_path / "dst"
    first = {"a.txt": b"alpha\n", "empty": b"", "docs/report.txt": b"report " * 5000,
             "docs/deep/notes.md": b"# notes\n" * 100, "media/big.bin": rng.randbytes(3 << 20)}
    write_tree(src, first)
    os.chmod(src / "docs/report.txt", 0o600)
    os.chmod(src / "a.txt", 0o755)
    sj = job(src, dst, versioning={"enabled": True}, **settings)
    assert host.call("perform_backup", job=sj, **key_args)["kind"] == "completed"
    v1 = b3sums(src)

    second = {"a.txt": b"alpha, edited\n", "docs/report.txt": b"rewritten " * 3000,
              "new/added.bin": rng.randbytes(70_000)}
    write_tree(src, second)
    later = time.time() + 100
    for rel in second:
        os.utime(src / rel, (later, later))
    assert host.call("perform_backup", job=sj, **key_args)["kind"] == "completed"
    v2 = b3sums(src)

    snapshots = host.call("list_snapshot_files", backup_folder=str(dst))
    assert len(snapshots) == 2
    # Two runs in one second share a name stamp: order them by when they ran.
    oldest = os.path.basename(min(snapshots, key=lambda path: host.call(
        "open_snapshot", path=path, **key_args)["startedAt"]))

    host.events.clear()
    out1 = tmp_path / "at-first"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(out1), snapshot=oldest, **key_args)
    assert reply == {"kind": "succeeded", "filesRestored": 5, "filesSkipped": 0,
                     "errorsCount": 0}
    assert b3sums(out1) == v1
    progress = restore_events(host, "restore-progress")
    assert [p["current"] for p in progress] == [1, 2, 3, 4, 5]
    assert progress[-1]["percentage"] == 100 and progress[-1]["filesRestored"] == 5
    complete = restore_events(host, "restore-complete")
    assert complete[0]["status"] == "success" and complete[0]["filesRestored"] == 5

    out2 = tmp_path / "as-it-stands"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(out2), **key_args)
    assert reply["kind"] == "succeeded" and reply["filesRestored"] == 6
    assert b3sums(out2) == v2
    assert not [p for p in out2.rglob("*") if STAGED.match(p.name) or p.name.startswith(".tuck")]
    if form == "plain":  # a plain copy carries its permission bits through backup and restore
        for rel in ("docs/report.txt", "a.txt"):
            assert stat.S_IMODE(os.stat(out2 / rel).st_mode) == \
                stat.S_IMODE(os.stat(src / rel).st_mode)

    # Restored again over itself under the default rule: every file is as new, so all are kept.
    again = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(out2), **key_args)
    assert again["filesRestored"] == 0 and again["filesSkipped"] == 6


@pytest.mark.parametrize("form", sorted(FORMS) + ["add-only"])
def test_files_named_like_staged_copies_are_backed_up_restored_and_left_alone(host, tmp_path,
                                                                               form):
    """A person may own a file of the staged copies' shape: it is theirs, not a leftover."""
    settings, key = FORMS.get(form, ({"append_only": True}, None))
    key_args = {"key_hex": key} if key else {}
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    write_tree(src, {".tkvtmp-0123456789abcdef": b"mine", "sub/.tkvtmp-ffffffffffffffff": b"too",
                     "a.txt": b"alpha"})
    week_ago = time.time() - 7 * 86_400  # old enough for any sweep of leftovers
    for p in src.rglob(".tkvtmp-*"):
        os.utime(p, (week_ago, week_ago))
    write_tree(out, {".tkvtmp-00000000000000aa": b"a person's own, in the restore folder"})
    sj = job(src, dst, versioning={"enabled": True}, **settings)
    for _ in range(2):  # the second run's scan of the backup folder must not take them for leftovers
        assert host.call("perform_backup", job=sj, **key_args)["kind"] == "completed"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                      **key_args)
    assert reply["kind"] == "succeeded" and reply["filesRestored"] == 3
    restored = b3sums(out)
    assert restored.pop(".tkvtmp-00000000000000aa")
    assert restored == b3sums(src)


def host_for(request, root, ordinary_user):
    """The test's host, or one run as an ordinary user that owns everything under root."""
    if not ordinary_user:
        return request.getfixturevalue("host")
    (root / "cfg").mkdir()
    give_to_unprivileged(root)
    host = Host(root / "cfg", prefix=as_unprivileged())
    request.addfinalizer(host.close)
    return host


def modes_under(root):
    """{relative path: permission bits} of every entry under root, links not followed."""
    return {p.relative_to(root).as_posix(): stat.S_IMODE(os.lstat(p).st_mode)
            for p in [root, *root.rglob("*")]}


@pytest.mark.parametrize("form,ordinary_user", [(form, False) for form in sorted(FORMS)] +
                         [("add-only", False), ("compressed", True)])
def test_nothing_on_the_drive_is_open_to_others_and_a_restore_gives_the_modes_back(
        request, tmp_path, form, ordinary_user):
    # A drive or share may be used by several people: no copy, folder, record or store file may
    # let others read what only its owner could.
    settings, key = FORMS.get(form, ({"append_only": True}, None))
    key_args = {"key_hex": key} if key else {}
    root = request.getfixturevalue("unprivileged_dir") if ordinary_user else tmp_path
    src, dst, out = root / "src", root / "dst", root / "out"
    write_tree(src, {"open.txt": b"for all", "own.txt": b"mine", "group.txt": b"ours",
                   "run.sh": b"#!/bin/sh\n", "private/deep/notes.txt": b"diary"})
    for rel, mode in {"open.txt": 0o644, "own.txt": 0o600, "group.txt": 0o640, "run.sh": 0o755,
                      "private": 0o700, "private/deep": 0o755}.items():
        os.chmod(src / rel, mode)
    host = host_for(request, root, ordinary_user)
    sj = job(src, dst, versioning={"enabled": True}, **settings)
    assert host.call("perform_backup", job=sj, **key_args)["kind"] == "completed"
    (src / "open.txt").write_bytes(b"for all, edited")  # the replaced copy goes into the store
    later = time.time() + 100
    os.utime(src / "open.txt", (later, later))
    assert host.call("perform_backup", job=sj, **key_args)["kind"] == "completed"

    shared = {rel: oct(mode) for rel, mode in modes_under(dst).items() if mode & 0o077}
    assert shared == {}
    assert any(rel.startswith(".tuckvault/") for rel in modes_under(dst)), "no store was written"

    # The backup as it stands and its first point in time, whose copy of open.txt is in the store.
    first = min(host.call("list_snapshot_files", backup_folder=str(dst)), key=lambda path: host.call(
        "open_snapshot", path=path, **key_args)["startedAt"])
    for into, point in ((out, {}), (root / "first", {"snapshot": os.path.basename(first)})):
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(into), **point, **key_args)
        assert reply["kind"] == "succeeded" and reply["filesRestored"] == 5, point
        for rel in ("open.txt", "own.txt", "group.txt", "run.sh", "private/deep/notes.txt"):
            assert stat.S_IMODE(os.stat(into / rel).st_mode) == \
                stat.S_IMODE(os.stat(src / rel).st_mode), (rel, point)
    assert b3sums(out) == b3sums(src)
    assert (root / "first" / "open.txt").read_bytes() == b"for all"


FOLDER_MODES = {"private": 0o700, "private/deep": 0o755, "shared": 0o750, "open": 0o755,
                "sealed-shut": 0o555, "private/empty": 0o700}


def folder_modes(root, folders=FOLDER_MODES):
    return {rel: stat.S_IMODE(os.stat(root / rel).st_mode) for rel in folders}


@pytest.mark.parametrize("form,ordinary_user", [(form, False) for form in sorted(FORMS)] +
                         [("add-only", False), ("encrypted", True)])
def test_a_private_folder_comes_back_private(request, tmp_path, form, ordinary_user):
    """A 0700 folder holding a 0600 file, beside folders of other modes (one that cannot be
    written to, one empty): the backup as it stands and its point in time give each folder back
    the mode it had, and a folder of an older backup, whose mode is not known, comes back no more
    open than the folder it is restored into."""
    settings, key = FORMS.get(form, ({"append_only": True}, None))
    key_args = {"key_hex": key} if key else {}
    root = request.getfixturevalue("unprivileged_dir") if ordinary_user else tmp_path
    src, dst = root / "src", root / "dst"
    write_tree(src, {"private/diary.txt": b"dear diary", "private/deep/more.txt": b"more",
                     "shared/plan.txt": b"plan", "open/readme.txt": b"read me",
                     "sealed-shut/kept.txt": b"kept"})
    (src / "private" / "empty").mkdir()
    os.chmod(src / "private/diary.txt", 0o600)
    host = host_for(request, root, ordinary_user)
    for rel, mode in sorted(FOLDER_MODES.items(), key=lambda item: -len(item[0])):
        os.chmod(src / rel, mode)
    try:
        assert host.call("perform_backup", job=job(src, dst, versioning={"enabled": True},
                                                   **settings), **key_args)["kind"] == "completed"
    finally:
        os.chmod(src / "sealed-shut", 0o755)  # so that the test's folder can be removed
    [point] = host.call("list_snapshot_files", backup_folder=str(dst))
    for how, args in (("as it stands", {}), ("at its point", {"snapshot": os.path.basename(point)})):
        out = root / how
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out), **args, **key_args)
        assert reply["errorsCount"] == 0 and reply["filesRestored"] == 5, (how, reply)
        assert stat.S_IMODE(os.stat(out / "private/diary.txt").st_mode) == 0o600
        assert folder_modes(out) == FOLDER_MODES, how
        assert (out / "sealed-shut/kept.txt").read_bytes() == b"kept"
        os.chmod(out / "sealed-shut", 0o755)

    # A backup made before folders were recorded: nothing says how open its folders were.
    if form != "add-only":
        (dst / ".tuckvault" / "tree.json.zst").unlink()
        umask = os.umask(0)
        os.umask(umask)
        for into_mode in (0o700, 0o750, 0o755):
            out = root / f"into {into_mode:o}"
            out.mkdir()
            os.chmod(out, into_mode)
            if ordinary_user:
                give_to_unprivileged(out)
            reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                              restore_to=str(out), **key_args)
            assert reply["errorsCount"] == 0, reply
            with_files = [rel for rel in FOLDER_MODES if rel != "private/empty"]
            expected = 0o777 & ~umask & into_mode
            assert folder_modes(out, with_files) == dict.fromkeys(with_files, expected), into_mode


def test_recorded_folders_links_and_modes_are_put_back(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, {"docs/a.txt": b"a" * 1000, "b.txt": b"b"})
    assert host.call("perform_backup", job=job(src, dst, compression=True))["kind"] == "completed"
    uid, gid = os.getuid(), os.getgid()
    # The backup as it stands gets its tree record and file modes the way a sources run
    # records them.
    record = json.loads((dst / ".backup-manifest.json").read_text())
    record["docs/a.txt"]["unix"] = {"mode": 0o100640, "uid": uid, "gid": gid}
    (dst / ".backup-manifest.json").write_text(json.dumps(record))
    host.call("write_tree_extras", backup_folder=str(dst), record={
        "dirs": {"docs": {"mode": 0o40750, "uid": uid, "gid": gid},
                 "empty/deeper": {"mode": 0o40700, "uid": uid, "gid": gid}},
        "symlinks": {"docs/link": {"target": "a.txt"}, "abs": {"target": "/etc/hostname"}}})
    out = tmp_path / "out"
    (out / "docs").mkdir(parents=True)
    os.symlink("a.txt", out / "docs/link")  # already right: counted as skipped
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
    assert reply == {"kind": "succeeded", "filesRestored": 2, "filesSkipped": 1,
                     "errorsCount": 0}
    assert stat.S_IMODE(os.stat(out / "docs/a.txt").st_mode) == 0o640
    assert stat.S_IMODE(os.stat(out / "docs").st_mode) == 0o750
    assert stat.S_IMODE(os.stat(out / "empty/deeper").st_mode) == 0o700
    assert os.readlink(out / "abs") == "/etc/hostname"
    assert (out / "docs/a.txt").read_bytes() == b"a" * 1000
    complete = restore_events(host, "restore-complete")[0]
    assert complete["symlinksRestored"] == 1 and complete["foldersRestored"] == 2


def test_encrypted_backup_without_its_key_is_refused_with_nothing_written(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, {"a.txt": b"a", "b.txt": b"b"})
    host.call("perform_backup", job=job(src, dst, encryption_enabled=True), key_hex=KEY_HEX)
    out = tmp_path / "out"
    with pytest.raises(HostError) as err:
        host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                  key_unavailable="Unlock it first.")
    assert str(err.value) == (
        "This backup holds 2 encrypted files, and TuckVault could not get the key that opens "
        "them. Nothing was restored, so nothing in your folder has been changed. Unlock it first.")
    assert list(out.iterdir()) == []
    assert not [e for e in host.events if e["event"].startswith("restore-")]


def test_hidden_names_with_the_record_shut_come_back_without_names(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = {"a.txt": b"alpha", "docs/b.txt": b"beta" * 100}
    write_tree(src, files)
    settings = dict(encryption_enabled=True, name_encryption=True)
    host.call("perform_backup", job=job(src, dst, **settings), key_hex=KEY_HEX)
    out = tmp_path / "named"
    host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
              key_hex=KEY_HEX)
    assert b3sums(out) == b3sums(src)
    (dst / ".tuckvault" / "index").unlink()  # the only map from hashed names back to paths
    out = tmp_path / "nameless"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(out), key_hex=KEY_HEX)
    assert reply["errorsCount"] == 0
    names = sorted(p.name for p in (out / "recovered-without-names").iterdir())
    assert len(names) == 2 and all(re.fullmatch(r"[0-9a-f]{2}-[0-9a-f]{64}", n) for n in names)
    assert sorted(b3sums(out).values()) == sorted(b3sums(src).values())


def test_cancel_during_the_files_keeps_what_was_restored(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write_tree(src, {f"f{i}.txt": b"x" * i for i in range(6)})
    host.call("perform_backup", job=job(src, dst))
    out = tmp_path / "out"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out),
                      cancel_after_files=2)
    assert reply["kind"] == "cancelled"
    assert restore_events(host, "restore-cancelled") == ["job-1"]
    assert not restore_events(host, "restore-complete")
    assert len(list(out.iterdir())) == 2


# ---- a large compressed file: a killed restore, and the memory it takes --------------------------

BIG = 256 << 20


@pytest.fixture(scope="module")
def big_backup(tmp_path_factory):
    root = tmp_path_factory.mktemp("big")
    src, dst = root / "src", root / "dst"
    src.mkdir()
    with open(src / "big.bin", "wb") as f:  # half random, so it compresses but not to nothing
        for _ in range(BIG // (1 << 20)):
            f.write(os.urandom(1 << 19) * 2)
    cfg = root / "cfg"
    cfg.mkdir()
    h = Host(cfg)
    try:
        assert h.call("perform_backup", job=job(src, dst, compression=True))["kind"] == "completed"
    finally:
        h.close()
    assert (dst / "big.bin.zst").exists()
    return src, dst


def peak_rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def sanitized_host():
    from conftest import HOST
    return b"libasan" in subprocess.run(["ldd", HOST], capture_output=True).stdout


def test_memory_stays_flat_restoring_a_large_compressed_file(config_dir, tmp_path, big_backup):
    if sanitized_host():
        pytest.skip("AddressSanitizer keeps freed buffers in quarantine, so RSS says nothing")
    src, dst = big_backup
    h = Host(config_dir)
    try:
        out = tmp_path / "out"
        reply = h.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
        assert reply["filesRestored"] == 1
        peak = peak_rss_kib(h.proc.pid)
    finally:
        h.close()
    assert b3sums(out) == b3sums(src)
    assert peak < 64 * 1024, f"peak RSS {peak} KiB restoring {BIG >> 20} MiB"


def test_a_killed_restore_leaves_the_existing_file_whole(config_dir, tmp_path, big_backup):
    _, dst = big_backup
    out = tmp_path / "out"
    out.mkdir()
    old = os.urandom(1 << 20)
    (out / "big.bin").write_bytes(old)
    h = Host(config_dir)
    request = {"id": 1, "op": "run_restore",
               "args": {"job_id": "job-1", "backup_folder": str(dst), "restore_to": str(out),
                        "conflict_resolution": "overwrite_all"}}
    h.proc.stdin.write(json.dumps(request) + "\n")
    h.proc.stdin.flush()
    deadline = time.monotonic() + 60
    staged = []
    while time.monotonic() < deadline:  # kill once the new copy is part written
        staged = [p for p in out.iterdir() if STAGED.match(p.name)]
        if staged and staged[0].stat().st_size > (16 << 20):
            break
        time.sleep(0.01)
    assert staged, "the restore never started writing"
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait()
    assert (out / "big.bin").read_bytes() == old
    assert staged[0].stat().st_size < BIG  # it really was cut off mid-file


# ---- a restore beside another restore, and the privacy of a file being written ------------------

def send_restore(h, dst, out):
    """Starts a whole restore of `dst` into `out` on `h`; reply_of(h) waits for its answer."""
    request = {"id": 1, "op": "run_restore",
               "args": {"job_id": "job-1", "backup_folder": str(dst), "restore_to": str(out),
                        "conflict_resolution": "overwrite_all"}}
    h.proc.stdin.write(json.dumps(request) + "\n")
    h.proc.stdin.flush()


def reply_of(h):
    while True:
        msg = json.loads(h.proc.stdout.readline())
        if "id" in msg:
            return msg


def staged_in(folder, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        staged = [p for p in folder.iterdir() if STAGED.match(p.name)]
        if staged:
            return staged[0]
        time.sleep(0.002)
    raise AssertionError("the restore never started writing")


def test_two_restores_into_one_folder_at_once_both_succeed(tmp_path, big_backup):
    src, dst = big_backup
    out = tmp_path / "out"
    out.mkdir()
    first_cfg, second_cfg = tmp_path / "cfg1", tmp_path / "cfg2"
    first_cfg.mkdir()
    second_cfg.mkdir()
    first, second = Host(first_cfg), Host(second_cfg)
    try:
        send_restore(first, dst, out)
        staged_in(out)
        # The second starts while the first is writing its copy beside big.bin: its sweep of
        # leftovers in that folder must tell a live staged copy from an abandoned one.
        reply = second.call("run_restore", job_id="job-1", backup_folder=str(dst),
                            restore_to=str(out), conflict_resolution="overwrite_all")
        assert reply == {"kind": "succeeded", "filesRestored": 1, "filesSkipped": 0,
                         "errorsCount": 0}
        assert reply_of(first) == {"id": 1, "ok": reply}
    finally:
        first.close()
        second.close()
    assert b3sums(out) == b3sums(src)
    assert not [p for p in out.iterdir() if STAGED.match(p.name)]


def test_a_file_with_a_recorded_mode_is_private_while_it_is_written(config_dir, tmp_path,
                                                                     big_backup):
    _, dst = big_backup
    out = tmp_path / "out"
    out.mkdir()
    h = Host(config_dir)
    try:
        send_restore(h, dst, out)
        staged = staged_in(out)
        mode = stat.S_IMODE(staged.stat().st_mode)
        assert reply_of(h)["ok"]["kind"] == "succeeded"
    finally:
        h.close()
    assert mode == 0o600, oct(mode)
    assert stat.S_IMODE(os.stat(out / "big.bin").st_mode) == 0o644


# ---- modes and owners come back ------------------------------------------------------------------

MODES = {"bin/run.sh": 0o755, "docs/readonly.txt": 0o444, "keys/id_ed25519": 0o600,
         "etc/shared.conf": 0o640}
OTHER_OWNER = (1234, 5678)  # given to etc/shared.conf when the tests run as root

KINDS = {
    "plain": ({}, None),
    "compressed": ({"compression": True}, None),
    "encrypted": ({"encryption_enabled": True}, KEY_HEX),
    "compressed and encrypted": ({"compression": True, "encryption_enabled": True}, KEY_HEX),
    "hidden names": ({"encryption_enabled": True, "name_encryption": True}, KEY_HEX),
    "add-only": ({"append_only": True, "compression": True}, None),
}


def mode_tree(src):
    write_tree(src, {rel: rel.encode() * 50 for rel in MODES})
    for rel, mode in MODES.items():
        os.chmod(src / rel, mode)


def modes_and_owners(root):
    return {rel: (stat.S_IMODE(os.stat(root / rel).st_mode), os.stat(root / rel).st_uid,
                  os.stat(root / rel).st_gid) for rel in MODES}


@pytest.mark.parametrize("kind", list(KINDS))
def test_restores_give_files_back_their_modes_and_owners(host, tmp_path, kind):
    settings, key = KINDS[kind]
    key_args = {"key_hex": key} if key else {}
    src, dst = tmp_path / "src", tmp_path / "dst"
    mode_tree(src)
    if os.geteuid() == 0:
        os.chown(src / "etc/shared.conf", *OTHER_OWNER)
    expected = modes_and_owners(src)
    sj = job(src, dst, versioning={"enabled": True}, **settings)
    assert host.call("perform_backup", job=sj, **key_args)["kind"] == "completed"

    whole = tmp_path / "whole"
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(whole), **key_args)
    assert reply["errorsCount"] == 0 and reply["filesRestored"] == len(MODES)
    assert modes_and_owners(whole) == expected
    assert restore_events(host, "restore-complete")[-1]["ownershipNotAppliedCount"] == 0
    assert b3sums(whole) == b3sums(src)

    [snapshot] = host.call("list_snapshot_files", backup_folder=str(dst))
    for how in ("latest", "at point"):
        one = tmp_path / how
        for rel in MODES:
            args = dict(backup_folder=str(dst), path=rel, destination=str(one / rel), **key_args)
            if how == "latest":
                host.call("restore_latest_file", job_id="job-1", **args)
            else:
                host.call("restore_file_at_point", snapshot=os.path.basename(snapshot), **args)
        assert modes_and_owners(one) == expected, how


def test_an_ordinary_user_gets_modes_back_and_owners_only_where_allowed(unprivileged_dir):
    from conftest import UNPRIVILEGED, give_to_unprivileged, unprivileged_host
    root = unprivileged_dir
    src, dst, cfg = root / "src", root / "dst", root / "cfg"
    mode_tree(src)
    cfg.mkdir()
    give_to_unprivileged(root)
    me = (os.geteuid(), os.getegid()) if os.geteuid() != 0 else (UNPRIVILEGED, UNPRIVILEGED)
    h = unprivileged_host(cfg, {"HOME": str(root), "TMPDIR": str(root),
                                "TUCKVAULT_CREDENTIAL_STORE": "memory"}, root)
    try:
        sj = job(src, dst, compression=True, encryption_enabled=True)
        assert h.call("perform_backup", job=sj, key_hex=KEY_HEX)["kind"] == "completed"
        out = root / "out"
        assert h.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(out), key_hex=KEY_HEX)["errorsCount"] == 0
        assert modes_and_owners(out) == {rel: (mode, *me) for rel, mode in MODES.items()}
        assert restore_events(h, "restore-complete")[-1]["ownershipNotAppliedCount"] == 0

        # A record that gives a file to another user (a backup root made): the user cannot give
        # it away, so it stays theirs, is reported, and loses the set-user-id bit it would
        # otherwise carry for them.
        record = json.loads((dst / ".backup-manifest.json").read_text())
        record["bin/run.sh"]["unix"] = {"mode": 0o104755, "uid": 0, "gid": 0}
        (dst / ".backup-manifest.json").write_text(json.dumps(record))
        again = root / "again"
        h.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(again),
               key_hex=KEY_HEX)
        complete = restore_events(h, "restore-complete")[-1]
        assert complete["ownershipNotApplied"] == [str(again / "bin/run.sh")]
        one = root / "one" / "run.sh"
        h.call("restore_latest_file", backup_folder=str(dst), path="bin/run.sh",
               destination=str(one), key_hex=KEY_HEX)
    finally:
        h.close()
    for restored in (again / "bin/run.sh", one):
        st = os.stat(restored)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o755, *me), restored


def test_staged_leftovers_of_the_earlier_name_are_swept_and_never_restored(host, tmp_path):
    """Earlier releases named staged copies ".tkvtmp-" and 16 hex digits, with no check letters.
    Such a file that no record names is a leftover of a killed run: never restored into the
    person's folder, and swept once a day old, in the backup folder and in the blob intake. The
    person's own file of that shape, which the record names, is a file like any other."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    own = ".tkvtmp-00112233445566ff"
    write_tree(src, {"a.txt": b"alpha", own: b"the person's own"})
    j = job(src, dst, versioning={"enabled": True})
    host.call("perform_backup", job=j)
    old, young = dst / "docs" / ".tkvtmp-0123456789abcdef", dst / ".tkvtmp-aaaaaaaaaaaaaaaa"
    intake = dst / ".tuckvault" / "blobs" / "incoming" / ".tkvtmp-fedcba9876543210"
    for leftover in (old, young, intake):
        leftover.parent.mkdir(parents=True, exist_ok=True)
        leftover.write_bytes(b"\0" * 4096)

    record = dst / ".backup-manifest.json"
    aside = tmp_path / "record"
    for kept in (True, False):  # with the record, and with it gone
        if not kept:
            record.rename(aside)
        out = tmp_path / f"out-{kept}"
        host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
        restored = {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()}
        assert restored == ({"a.txt", own} if kept else {"a.txt"}), restored
    aside.rename(record)

    # A run keeps what may be a live writer's (a leftover is known by its age from when it was
    # made, which only the sweep's own clock can put a day ahead) and the person's own file.
    (src / "a.txt").write_bytes(b"alpha, changed")
    assert host.call("perform_backup", job=j)["kind"] == "completed"
    assert young.exists() and (dst / own).read_bytes() == b"the person's own"
    assert host.call("sweep_blob_intake", backup_folder=str(dst), now=int(time.time()) + 2 * 86_400) == 1
    assert not intake.exists()
