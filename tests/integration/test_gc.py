"""Housekeeping of the backup folder driven through the test host: thinning an ordinary folder's
history with its blob sweep, pruning an add-only folder, and deleting a job's backup files.
Folders are built with the store's own ops or by real backup runs; what is left is read back with
os.walk and b3sum."""
import calendar
import contextlib
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import time

import pytest

DAY = 86_400


def b3sum(path):
    out = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, check=True)
    return out.stdout.decode().strip()


def blob_files(backup):
    """Blob-named files under the store's blob folder, name → path."""
    found = {}
    for root, _dirs, files in os.walk(backup / ".tuckvault" / "blobs"):
        for name in files:
            if len(name) == 64:
                found[name] = os.path.join(root, name)
    return found


def snapshot_files(backup):
    folder = backup / ".tuckvault" / "snapshots"
    return sorted(os.listdir(folder)) if folder.is_dir() else []


class Folder:
    def __init__(self, host, path, tmp_path):
        self.host, self.path, self.tmp = host, path, tmp_path
        self.runs = 0

    def blob(self, text):
        src = self.tmp / f"src-{abs(hash(text))}"
        src.write_text(text)
        return self.host.call("store_blob", backup_folder=str(self.path), file=str(src))["hash"]

    def snapshot(self, job, taken, blobs, layout="mirror", key_hex=None):
        self.runs += 1
        files = {f"f{i}": {"blob": b, "stored": f"f{i}", "size": 1, "mtime": 1}
                 for i, b in enumerate(blobs)}
        record = {"format": 1, "runId": f"{self.runs:08x}-run", "jobId": job, "startedAt": taken,
                  "takenAt": taken, "status": "success", "sourcePath": "/src", "sealed": False,
                  "files": files}
        now = calendar.timegm(time.strptime(taken, "%Y-%m-%dT%H:%M:%SZ"))
        args = {"key_hex": key_hex} if key_hex else {}
        path = self.host.call("record_snapshot", backup_folder=str(self.path), snapshot=record,
                              now=now, layout=layout, **args)
        return os.path.basename(path)


@pytest.fixture
def folder(host, tmp_path):
    backup = tmp_path / "backup"
    backup.mkdir()
    return Folder(host, backup, tmp_path)


def thin(host, folder, gfs, **extra):
    return host.call("thin_snapshots", destination=str(folder.path), job_id="job", gfs=gfs,
                     now=time.time() + 2 * DAY, **extra)


ZERO = {"keep_last": 0, "keep_daily": 0, "keep_weekly": 0, "keep_monthly": 0}


def test_thinning_keeps_the_newest_and_sweeps_only_unnamed_blobs(host, folder):
    a, b, c, loose = (folder.blob(t) for t in ("alpha", "beta", "gamma", "loose"))
    old = folder.snapshot("job", "2025-03-01T10:00:00Z", [a, b])
    other = folder.snapshot("other", "2025-03-01T11:00:00Z", [c])
    new = folder.snapshot("job", "2025-03-02T10:00:00Z", [b])

    report = thin(host, folder, ZERO)
    assert report == {"missing_versions": [], "snapshots_removed": 1, "blobs_removed": 2,
                      "blobs_left": 0, "refused": False, "add_only": False}
    assert snapshot_files(folder.path) == sorted([other, new])
    left = blob_files(folder.path)
    assert set(left) == {b, c}
    assert all(b3sum(path) == name for name, path in left.items())
    assert old not in snapshot_files(folder.path) and loose not in left


def test_thinning_crosses_the_iso_year(host, folder):
    names = [folder.snapshot("job", t, []) for t in
             ("2024-12-22T10:00:00Z", "2024-12-28T10:00:00Z", "2024-12-30T10:00:00Z",
              "2025-01-02T10:00:00Z")]
    # 30 December 2024 and 2 January 2025 share the week 2025-W01.
    thin(host, folder, dict(ZERO, keep_weekly=3))
    assert snapshot_files(folder.path) == [names[0], names[1], names[3]]


def test_a_locked_history_loses_nothing(host, folder):
    key = "07" * 32
    a, loose = folder.blob("alpha"), folder.blob("loose")
    sealed = folder.snapshot("job", "2025-03-01T09:00:00Z", [a], key_hex=key)
    folder.snapshot("job", "2025-03-01T10:00:00Z", [])
    folder.snapshot("job", "2025-03-02T10:00:00Z", [])
    before = blob_files(folder.path)

    report = thin(host, folder, ZERO)
    assert report["refused"] and report["missing_versions"] is None
    assert report["blobs_removed"] == 0
    assert sealed in snapshot_files(folder.path)
    assert blob_files(folder.path) == before

    # With the key the same folder thins and sweeps normally.
    report = thin(host, folder, ZERO, key_hex=key)
    assert not report["refused"] and report["blobs_removed"] == 2
    assert set(blob_files(folder.path)) == set()


def test_a_damaged_snapshot_stops_the_sweep(host, folder):
    loose = folder.blob("loose")
    damaged = folder.snapshot("job", "2025-03-03T10:00:00Z", [])
    folder.snapshot("job", "2025-03-01T10:00:00Z", [])
    folder.snapshot("job", "2025-03-02T10:00:00Z", [])
    (folder.path / ".tuckvault" / "snapshots" / damaged).write_bytes(b"\x28\xb5\x2f\xfd junk")
    report = thin(host, folder, ZERO)
    assert report["refused"]
    assert loose in blob_files(folder.path)


def test_an_add_only_folder_is_never_thinned(host, folder):
    for t in ("2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z"):
        folder.snapshot("job", t, [], layout="log")
    assert thin(host, folder, ZERO)["add_only"]
    assert len(snapshot_files(folder.path)) == 2


def test_prune_plans_then_carries_out_a_fresh_plan(host, folder):
    blobs = [folder.blob(f"moment {i}") for i in range(5)]
    names = [folder.snapshot("job", f"2025-03-0{i + 1}T10:00:00Z", [blobs[i]], layout="log")
             for i in range(5)]
    other_blob = folder.blob("other")
    other = folder.snapshot("other", "2025-02-01T10:00:00Z", [other_blob], layout="log")
    args = dict(folder=str(folder.path), job_id="job", keep=1)

    plan = host.call("plan_prune", **args)
    sizes = sum(os.path.getsize(p) for n, p in blob_files(folder.path).items() if n in blobs[:4])
    assert plan == {"snapshots": names[:4], "blobs": 4, "bytes": sizes, "notAddOnly": False,
                    "refused": False}
    assert len(snapshot_files(folder.path)) == 6

    # Another moment arrives between the plan and its carrying out: the fresh plan takes it into
    # account and keeps it, the newest.
    newest_blob = folder.blob("newest")
    newest = folder.snapshot("job", "2025-03-09T10:00:00Z", [newest_blob], layout="log")
    pruned = host.call("carry_out_prune", **args)
    assert pruned["snapshotsRemoved"] == 5 and pruned["blobsRemoved"] == 5
    assert not pruned["refused"]
    assert snapshot_files(folder.path) == sorted([other, newest])
    left = blob_files(folder.path)
    assert set(left) == {other_blob, newest_blob}
    assert all(b3sum(p) == n for n, p in left.items())


@pytest.mark.parametrize("keep, layout, expected", [
    (0, "log", {"refused": True, "notAddOnly": False}),
    (1, "mirror", {"refused": False, "notAddOnly": True}),
])
def test_prune_refusals_remove_nothing(host, folder, keep, layout, expected):
    for t in ("2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z"):
        folder.snapshot("job", t, [folder.blob(t)], layout=layout)
    folder.blob("loose")
    before = (snapshot_files(folder.path), blob_files(folder.path))
    pruned = host.call("carry_out_prune", folder=str(folder.path), job_id="job", keep=keep)
    assert pruned == {"snapshotsRemoved": 0, "blobsRemoved": 0, "bytesFreed": 0, **expected}
    assert (snapshot_files(folder.path), blob_files(folder.path)) == before


@contextlib.contextmanager
def unopenable_folders(paths):
    """Folders that are listed in their parent and then cannot be opened: the /proc folder of a
    process that has ended, bound at each path. Needs root; skips the test where mounting is not
    allowed."""
    ended = subprocess.Popen(["sleep", "60"])
    mounted = []
    try:
        for p in paths:
            p.mkdir(parents=True, exist_ok=True)
            bound = subprocess.run(["mount", "--bind", f"/proc/{ended.pid}", str(p)],
                                   capture_output=True, text=True)
            if bound.returncode != 0:
                pytest.skip("bind mounts are not allowed here: " + bound.stderr.strip())
            mounted.append(p)
        ended.kill()
        ended.wait()
        assert not _opens(paths[0])
        yield
    finally:
        if ended.poll() is None:
            ended.kill()
            ended.wait()
        for p in reversed(mounted):
            subprocess.run(["umount", str(p)], check=True)


def _opens(path):
    try:
        os.listdir(path)
        return True
    except OSError:
        return False


# A folder the walk cannot open, a pipe and a folder with blob names: each is passed over, and
# every unnamed blob after them in the walk is still swept (thinning) or pruned (add-only).
@pytest.mark.parametrize("layout", ["mirror", "log"], ids=["thin", "prune"])
def test_the_blob_walk_passes_over_what_it_cannot_read(host, folder, layout):
    kept = folder.blob("kept")
    loose = [folder.blob(f"loose {i}") for i in range(6)]
    folder.snapshot("job", "2025-03-01T10:00:00Z", loose, layout=layout)
    folder.snapshot("job", "2025-03-02T10:00:00Z", [kept], layout=layout)
    blobs = folder.path / ".tuckvault" / "blobs"
    os.mkfifo(blobs / kept[:2] / ("f" * 64))
    (blobs / "ee" / ("e" * 64)).mkdir(parents=True)

    with unopenable_folders([blobs / "gone"] + [blobs / name[:2] / "gone" for name in loose]):
        if layout == "mirror":
            report = thin(host, folder, ZERO)
            done = (report["snapshots_removed"], report["blobs_removed"], report["refused"])
        else:
            pruned = host.call("carry_out_prune", folder=str(folder.path), job_id="job", keep=1)
            done = (pruned["snapshotsRemoved"], pruned["blobsRemoved"], pruned["refused"])
    assert done == (1, len(loose), False)
    left = blob_files(folder.path)
    assert kept in left and set(loose) & set(left) == set()
    assert b3sum(left[kept]) == kept
    assert stat.S_ISFIFO(os.lstat(blobs / kept[:2] / ("f" * 64)).st_mode)


def backup_job(src, dst, **settings):
    return {"id": "job-1", "name": "Photos", "source_path": str(src),
            "destination_path": str(dst), "exclusion_patterns": [], **settings}


def walk(root):
    """Every file and link below root, relative, as os.walk sees them (links not followed)."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def test_a_versioned_run_thins_its_history_by_the_keep_counts(host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    versioning = {"enabled": True, "keep_last": 1, "keep_daily": 0, "keep_weekly": 0,
                  "keep_monthly": 0}
    for text in ("one", "two!", "three"):
        (src / "a.txt").write_text(text)
        reply = host.call("perform_backup", job=backup_job(src, dst, versioning=versioning))
        assert reply["kind"] == "completed"
    assert len(snapshot_files(dst)) == 1
    # The replaced copies are younger than a day, so the sweep leaves them; each is intact.
    left = blob_files(dst)
    assert len(left) == 2 and all(b3sum(p) == n for n, p in left.items())
    assert not [e for e in host.events if e["event"] == "backup-warning"]


@pytest.fixture
def backed_up(host, tmp_path):
    """A real job's backup with versions kept, beside a folder outside it."""
    src, dst, outside = tmp_path / "src", tmp_path / "dst", tmp_path / "outside"
    (src / "docs").mkdir(parents=True)
    outside.mkdir()
    (outside / "precious.txt").write_text("not a backup")
    (src / "docs" / "a.txt").write_text("alpha")
    (src / "b.txt").write_text("beta")
    j = backup_job(src, dst, versioning={"enabled": True})
    host.call("perform_backup", job=j)
    (src / "b.txt").write_text("beta, changed")
    host.call("perform_backup", job=j)
    assert blob_files(dst) and snapshot_files(dst)
    return dst, outside, b3sum(outside / "precious.txt")


def test_deleting_a_backup_removes_only_its_own_files(host, backed_up):
    dst, outside, precious = backed_up
    (dst / "docs" / "mine.txt").write_text("the user's own file")
    recorded = json.loads((dst / ".backup-manifest.json").read_text())

    report = host.call("delete_backup_files_in_destination", folder=str(dst))
    assert report["outcome"] == "deleted"
    assert (report["deleted"], report["rejected"], report["errors"]) == (len(recorded), 0, 0)
    assert report["storeRemoved"] and not report["storeLeft"]
    assert report["leftBehind"] == 1
    assert walk(dst) == {os.path.join("docs", "mine.txt")}
    assert b3sum(outside / "precious.txt") == precious
    assert host.call("delete_backup_files_in_destination",
                     folder=str(dst))["outcome"] == "noManifest"


def test_a_planted_record_never_reaches_outside(host, backed_up):
    dst, outside, precious = backed_up
    os.symlink(outside, dst / "linked")
    record_path = dst / ".backup-manifest.json"
    record = json.loads(record_path.read_text())
    recorded = len(record)
    template = next(iter(record.values()))
    for name in ("../outside/precious.txt", "linked/precious.txt"):
        record[name] = dict(template, stored=None)
    record_path.write_text(json.dumps(record))

    report = host.call("delete_backup_files_in_destination", folder=str(dst))
    assert (report["deleted"], report["rejected"]) == (recorded, 2)
    assert walk(dst) == {"linked"}
    assert b3sum(outside / "precious.txt") == precious
    assert os.listdir(outside) == ["precious.txt"]


@pytest.mark.parametrize("settings", [{"versioning": {"enabled": True}},
                                      {"versioning": {"enabled": True}, "compression": True}],
                         ids=["plain", "compressed"])
def test_copies_the_points_in_time_name_are_the_backups_own(host, tmp_path, settings):
    """Files renamed in the source leave their copies at the old names behind the next run, named
    now only by the points in time of a job that keeps versions: those copies go with the backup,
    and only the person's own note stays."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "trip").mkdir(parents=True)
    for i in range(3):
        (src / "trip" / f"p{i}.jpg").write_text(f"photo {i}")
    j = backup_job(src, dst, **settings)
    host.call("perform_backup", job=j)
    os.rename(src / "trip", src / "holiday")
    host.call("perform_backup", job=j)
    old_copies = {p for p in walk(dst) if p.startswith("trip" + os.sep)}
    assert len(old_copies) == 3, walk(dst)
    (dst / "note.txt").write_text("the person's own note")
    recorded = len(json.loads((dst / ".backup-manifest.json").read_text()))

    report = host.call("delete_backup_files_in_destination", folder=str(dst))
    assert (report["deleted"], report["alreadyGone"], report["rejected"], report["errors"],
            report["leftBehind"]) == (recorded + 3, 0, 0, 0, 1)
    assert walk(dst) == {"note.txt"}


def test_a_deletion_that_meets_an_error_keeps_the_record_until_one_finishes(host, backed_up):
    """A folder made immutable refuses the removal of the copy in it: the record and the points
    in time stay, so the deletion run again once that is mended finishes the work."""
    dst, outside, precious = backed_up
    docs = dst / "docs"
    subprocess.run(["chattr", "+i", str(docs)], check=True)
    try:
        first = host.call("delete_backup_files_in_destination", folder=str(dst))
    finally:
        subprocess.run(["chattr", "-i", str(docs)], check=True)
    assert (first["outcome"], first["errors"], first["leftBehind"]) == ("deleted", 1, 0)
    assert first["errorMessages"][0].startswith(f"Could not delete {docs / 'a.txt'}: ")
    assert (docs / "a.txt").exists() and (dst / ".backup-manifest.json").exists()
    assert snapshot_files(dst)

    second = host.call("delete_backup_files_in_destination", folder=str(dst))
    assert (second["outcome"], second["deleted"], second["errors"]) == ("deleted", 1, 0)
    assert second["storeRemoved"] and walk(dst) == set()
    assert b3sum(outside / "precious.txt") == precious


def test_a_sweep_killed_part_way_keeps_what_kept_points_name_and_the_next_one_finishes(
        host, folder, config_dir):
    """Thinning killed at random moments (SIGKILL) while it removes points and sweeps: every
    blob a kept point names is still there after each kill, and the next pass that removes a
    point leaves exactly the blobs the kept points name, with the lists kept beside them."""
    from test_backup import finished, run_in_background
    rng = random.Random(11)
    hashes = lambda n: ["%064x" % rng.getrandbits(256) for _ in range(n)]
    gone, shared, newer, loose = hashes(6000), hashes(300), hashes(300), hashes(300)
    folder.snapshot("job", "2025-03-01T10:00:00Z", gone[:3000] + shared)
    folder.snapshot("job", "2025-03-02T10:00:00Z", gone[3000:] + shared)
    folder.snapshot("job", "2025-03-03T10:00:00Z", shared + newer)
    folder.snapshot("job", "2025-03-04T10:00:00Z", shared)
    for name in gone + shared + newer + loose:
        path = folder.path / ".tuckvault" / "blobs" / name[:2] / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(name.encode())
    pristine = folder.path.parent / "pristine"
    shutil.copytree(folder.path, pristine, symlinks=True)
    args = {"destination": str(folder.path), "job_id": "job", "now": time.time() + 2 * DAY,
            "gfs": dict(ZERO, keep_last=2)}

    began = time.monotonic()
    assert finished(run_in_background(config_dir, args, op="thin_snapshots"))["ok"][
        "snapshots_removed"] == 2
    took = time.monotonic() - began
    lists = folder.path / ".tuckvault" / "snapshot-blobs"
    for kill in range(8):
        shutil.rmtree(folder.path)
        subprocess.run(["cp", "-a", "--link", str(pristine), str(folder.path)], check=True)
        h = run_in_background(config_dir, args, op="thin_snapshots")
        time.sleep(rng.uniform(0, took))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        h.close()
        assert set(shared + newer) <= set(blob_files(folder.path)), kill

        folder.snapshot("job", f"2025-03-05T1{kill}:00:00Z", shared)
        report = thin(host, folder, dict(ZERO, keep_last=2))
        assert not report["refused"] and report["missing_versions"] == [], kill
        assert set(blob_files(folder.path)) == set(shared), kill
        kept = snapshot_files(folder.path)
        assert len(kept) == 2, kill
        assert sorted(os.listdir(lists)) == [n.replace(".json.zst", ".blobs") for n in kept]


def plain_list_naming_nothing(snapshot):
    """A point's blob list as anyone who can write to the drive can make one without the key:
    made for the snapshot file as it is (its length and time), naming no file."""
    st = os.stat(snapshot)
    body = b"TKVPB001" + b"".join(
        n.to_bytes(8, "little")
        for n in (st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, 0))
    checksum = subprocess.run(["b3sum", "--no-names", "--raw", "-"], input=body,
                              capture_output=True, check=True).stdout
    return body + checksum


def test_plain_lists_planted_beside_sealed_points_are_never_read(host, tmp_path):
    """In an encrypted folder with hidden names, plain lists planted beside the sealed points
    name no file: thinning that believed them would sweep every older version the kept points
    still name. They are passed over (and written again, sealed), so every kept point restores
    whole."""
    key = {"key_hex": "42" * 32}
    rng = random.Random(6)
    src, dst = tmp_path / "src", tmp_path / "dst"
    files = {f"d{i % 3}/f{i:02}.bin": rng.randbytes(200 + i) for i in range(30)}
    j = backup_job(src, dst, versioning={"enabled": True}, encryption_enabled=True,
                   name_encryption=True)
    held = []
    for round_no in range(4):
        for rel in (sorted(files) if round_no == 0 else rng.sample(sorted(files), 12)):
            files[rel] = rng.randbytes(300 + round_no)
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            (src / rel).write_bytes(files[rel])
        assert host.call("perform_backup", job=j, **key)["kind"] == "completed"
        held.append(dict(files))
    points = snapshot_files(dst)
    assert len(points) == 4
    lists = dst / ".tuckvault" / "snapshot-blobs"
    for name in points:
        (lists / name.replace(".json.zst", ".blobs")).write_bytes(
            plain_list_naming_nothing(dst / ".tuckvault" / "snapshots" / name))

    check = host.call("run_manual_full_check", job_id="job-1", backup_folder=str(dst), **key)
    assert check["unrestorablePoints"] == [], check
    report = host.call("thin_snapshots", destination=str(dst), job_id="job-1",
                       gfs=dict(ZERO, keep_last=2), now=time.time() + 2 * DAY, **key)
    assert report["snapshots_removed"] == 2 and not report["refused"], report
    kept = snapshot_files(dst)
    assert kept == points[2:]
    for name, then in zip(kept, held[2:]):
        out = tmp_path / ("at-" + name)
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out), snapshot=name, **key)
        assert reply["errorsCount"] == 0, (name, reply)
        got = {p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*")
               if p.is_file() and p.name != ".tuckvault_canary"}
        assert got == then, name
        assert (lists / name.replace(".json.zst", ".blobs")).read_bytes()[:4] == b"TKVE"
