"""Backups onto a real ext4 drive that fails under them: a loop device over our own FUSE disk
(tests/fakes/faultfs.cpp), which keeps what was not flushed apart and can lose it in a power cut,
fail writes, freeze, or be unmounted mid-run. Each case checks what the person is told, what lies
on the drive afterwards, the next run, a verification, and restores compared byte for byte with
the source."""
import json
import os
import pathlib
import random
import subprocess
import threading
import time

import pytest

from conftest import HOST, Host, HostError
from test_backup import MANIFEST, b3sum, events, finished, history, job, make_tree, manifest, \
    run_in_background, turn_off_ransomware_scan

FAULTFS = os.environ.get("TUCKVAULT_FAULTFS") or os.path.join(
    os.path.dirname(HOST), "tuckvault-faultfs")

pytestmark = [
    # Mounts a filesystem and attaches a loop device, which the drive monitor's tests would see.
    pytest.mark.serial,
    pytest.mark.skipif(not os.path.exists(FAULTFS), reason="the FUSE fault disk is not built"),
    pytest.mark.skipif(not os.path.exists("/dev/fuse") or os.geteuid() != 0,
                       reason="needs /dev/fuse and root for loop mounts"),
]

VERSIONING = {"enabled": True, "keep_last": 100}


def sh(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout.strip()


class FaultyDrive:
    """ext4, or exFAT through its FUSE driver, on a loop device over the FUSE fault disk, mounted
    at `mount`. exFAT is the usual format of a USB drive and gives a file no second name."""

    def __init__(self, root, kind="ext4"):
        self.root, self.kind = root, kind
        self.driver = None  # the exFAT driver's process, which outlives its mount command
        self.image, self.fuse, self.mount = root / "image", root / "fuse", root / "drive"
        self.fuse.mkdir(parents=True)
        self.mount.mkdir()
        with open(self.image, "wb") as f:
            f.truncate(96 << 20)
        self.proc = subprocess.Popen([FAULTFS, str(self.image), str(self.fuse)],
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (self.fuse / "disk.img").exists():
            assert self.proc.poll() is None and time.monotonic() < deadline, "faultfs did not start"
            time.sleep(0.02)
        self.loop = None
        self.attach()
        if kind == "exfat":
            sh("mkfs.exfat", self.loop)
        else:
            sh("mkfs.ext4", "-q", "-F", "-E", "nodiscard", self.loop)
        self.mount_it()

    def attach(self):
        self.loop = sh("losetup", "-f", "--show", str(self.fuse / "disk.img"))

    def detach(self):
        if self.loop:
            sh("losetup", "-d", self.loop, check=False)
            self.loop = None

    def mount_it(self):
        if self.kind == "ext4":
            sh("mount", "-t", "ext4", self.loop, str(self.mount))
            return
        sh("mount.exfat-fuse", self.loop, str(self.mount))
        self.driver = next(int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                           and str(self.mount).encode() in read_or_nothing(f"/proc/{pid}/cmdline"))

    def driver_gone(self):
        """Waits for the exFAT driver to finish writing and let go of the loop device."""
        deadline = time.monotonic() + 30
        while self.driver and os.path.exists(f"/proc/{self.driver}"):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        self.driver = None
        return True

    def unmount(self, check=True):
        sh("umount", str(self.mount), check=check)
        assert self.driver_gone() or not check, "the exFAT driver did not end"

    def heal_filesystem(self):
        if self.kind == "exfat":
            sh("fsck.exfat", "-y", self.loop, check=False)
        else:
            sh("e2fsck", "-fy", self.loop, check=False)

    def mounted(self):
        return os.path.ismount(self.mount)

    def command(self, what):
        (self.fuse / "ctl").write_text(what)

    def state(self):
        return dict(kv.split("=") for kv in (self.fuse / "ctl").read_text().split())

    def power_cut(self):
        """Loses what the drive never flushed, then mounts what it kept, as after a power cut
        and a replug."""
        self.command("cut")
        self.unmount()
        self.detach()
        self.command("revive")
        self.attach()
        self.mount_it()

    def replug(self):
        """Healed: unmounted as it stands, checked and mended, and mounted again."""
        if self.mounted():
            self.unmount(check=False)
        self.detach()
        self.attach()
        self.heal_filesystem()
        self.mount_it()

    def unplug_frozen(self):
        """Unmounts the frozen drive lazily, then thaws it. The detach itself never waits; what
        may wait is the release of the filesystem, when nothing holds it any more, and that
        needs the drive to answer: so the unmount is not waited on until the drive is thawed."""
        umount = subprocess.Popen(["umount", "-l", str(self.mount)])
        deadline = time.monotonic() + 10
        while self.mounted():
            assert time.monotonic() < deadline, "the drive was not detached"
            time.sleep(0.01)
        self.command("thaw")
        assert umount.wait(timeout=60) == 0

    def close(self):
        self.command("thaw")
        self.command("heal")
        for _ in range(50):
            if not self.mounted():
                break
            sh("umount", str(self.mount), check=False)
            time.sleep(0.1)
        self.driver_gone()
        self.detach()
        sh("umount", str(self.fuse), check=False)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            # Something still holds the disk: the machine is left without the fault disk's
            # mount all the same, and the test is failed for it.
            self.proc.kill()
            self.proc.wait()
            sh("umount", "-l", str(self.fuse), check=False)
            raise


def read_or_nothing(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def holds_a_folder_on(pid, mount):
    """Whether process `pid` has a file or folder on `mount` open."""
    inside = str(mount) + os.sep
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target == str(mount) or target.startswith(inside):
            return True
    return False


@pytest.fixture
def drive(tmp_path):
    d = FaultyDrive(tmp_path / "disk")
    try:
        yield d
    finally:
        d.close()


@pytest.fixture(params=["ext4", "exfat"])
def any_drive(request, tmp_path):
    """The fault disk formatted as a journalled filesystem with hard links, and as one with
    neither."""
    d = FaultyDrive(tmp_path / "disk", request.param)
    try:
        yield d
    finally:
        d.close()


@pytest.fixture
def cfg(tmp_path):
    c = tmp_path / "cfg"
    c.mkdir()
    turn_off_ransomware_scan(c)
    return c


def small_tree(src, rng, count=300):
    files = {f"d{i % 7}/f{i:03}.bin": rng.randbytes(rng.choice([0, 40, 3000, 20_000, 90_000]))
             for i in range(count)}
    make_tree(src, rng, files)
    return files


def edit(src, rng, files, round_no):
    later = int(time.time()) + 100 * (round_no + 1)
    for rel in rng.sample(sorted(files), len(files) // 3):
        files[rel] = rng.randbytes(len(files[rel]) or 10)
        (src / rel).write_bytes(files[rel])
        os.utime(src / rel, (later, later))


def backup(cfg, args):
    host = Host(cfg)
    try:
        return host.call("perform_backup", **args), host.events
    finally:
        host.close()


def restored(out, files):
    """The paths whose restored bytes differ from `files`, after checking the same set came."""
    on_disk = {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()}
    assert on_disk == set(files)
    return [rel for rel in sorted(files) if (out / rel).read_bytes() != files[rel]]


def run_failing_from(drive, cfg, args, moment):
    """A run whose drive fails its writes from the first `moment()` that holds; the run must
    not say it completed."""
    h = run_in_background(cfg, args)
    deadline = time.monotonic() + 30
    while not moment():
        assert time.monotonic() < deadline and h.proc.poll() is None, "the moment never came"
        time.sleep(0.001)
    drive.command("fail-writes")
    reply = finished(h)
    h.close()
    assert "err" in reply or reply["ok"]["kind"] != "completed", reply
    assert int(drive.state()["failed"]) > 0, "the drive never failed a write"


def check_backup(cfg, dst, files, points, tmp_path):
    """The record against b3sum of each copy, the verification, and restores of the backup as
    it stands and of each point in time."""
    record = manifest(dst)
    rels = sorted(files)
    assert sorted(record) == rels
    assert [record[r]["blake3"] for r in rels] == b3sum(*(dst / r for r in rels))
    host = Host(cfg)
    try:
        result = host.call("verify_backup_folder", job_id="job-1", backup_folder=str(dst))
        assert (result["verifiedOk"], result["mismatched"], result["missing"]) == (
            len(files), 0, 0), result
        out = tmp_path / "as-it-stands"
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out))
        assert reply["errorsCount"] == 0, reply
        assert restored(out, files) == []
        for name, then in points.items():
            out = tmp_path / ("at-" + name)
            reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                              restore_to=str(out), snapshot=name)
            assert reply["errorsCount"] == 0, (name, reply)
            assert restored(out, then) == [], name
    finally:
        host.close()


def test_a_power_cut_right_after_completed_keeps_the_run_and_every_point(drive, tmp_path, cfg):
    rng = random.Random(55)
    src, dst = tmp_path / "src", drive.mount / "backup"
    files = small_tree(src, rng)
    args = {"job": job(src, dst, versioning=VERSIONING), "attended": True}
    snapshots = dst / ".tuckvault" / "snapshots"
    points = {}
    for round_no in range(3):
        if round_no:
            edit(src, rng, files, round_no)
        before = set(os.listdir(snapshots)) if snapshots.exists() else set()
        reply, _ = backup(cfg, args)
        assert reply["kind"] == "completed" and reply["errors"] == 0, reply
        # The plug is pulled the moment the run says it is done.
        drive.power_cut()
        new = set(os.listdir(snapshots)) - before
        assert len(new) == 1, "the point in time of a completed run was lost"
        points[new.pop()] = dict(files)
        # Every blob is whole: its name is the hash of its bytes.
        blobs = sorted(p for p in (dst / ".tuckvault" / "blobs").glob("??/*") if p.is_file())
        assert [p.name for p in blobs] == b3sum(*blobs) if blobs else True
    check_backup(cfg, dst, files, points, tmp_path)


def test_a_drive_that_fails_its_writes_fails_the_run_and_the_next_run_mends_it(
        drive, tmp_path, cfg):
    rng = random.Random(56)
    src, dst = tmp_path / "src", drive.mount / "backup"
    files = small_tree(src, rng)
    args = {"job": job(src, dst, versioning=VERSIONING), "attended": True}

    drive.command("fail-writes")
    host = Host(cfg)
    try:
        with pytest.raises(HostError) as refused:
            host.call("perform_backup", **args)
        said = str(refused.value)
        assert "failed to save what this run wrote" in said, said
        assert not events(host, "backup-complete")
        assert [p["message"] for p in events(host, "backup-failed")] == [said]
        assert not [w for w in events(host, "backup-warning") if "backed up" in w["message"]]
        notices = [e["payload"] for e in host.events if e["event"] == "notification"]
        assert not [n for n in notices if "backed up" in json.dumps(n)], notices
    finally:
        host.close()
    assert int(drive.state()["failed"]) > 0, "the drive never failed a write"

    drive.command("heal")
    drive.replug()
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed" and reply["errors"] == 0, reply
    check_backup(cfg, dst, files, {}, tmp_path)


def test_writes_failing_mid_run_never_cost_an_earlier_point_in_time(any_drive, tmp_path, cfg):
    # On a drive without hard links the copies replaced move into the version store: the move
    # must reach the drive before the replacement takes the copy's name.
    drive = any_drive
    rng = random.Random(59)
    src, dst = tmp_path / "src", drive.mount / "backup"
    # Many small files, so that the drive fails while the run is still replacing copies.
    files = {f"d{i % 7}/f{i:04}.bin": rng.randbytes(rng.choice([40, 3000, 8000]))
             for i in range(3000)}
    make_tree(src, rng, files)
    args = {"job": job(src, dst, versioning=VERSIONING), "attended": True}
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed" and reply["errors"] == 0, reply
    [point] = os.listdir(dst / ".tuckvault" / "snapshots")
    first = dict(files)

    for round_no in range(3):
        edit(src, rng, files, round_no)
    changed = [rel for rel in sorted(files) if files[rel] != first[rel]]
    # The drive fails once the run has begun replacing copies, however fast it goes.
    watched = rng.sample(changed, 300)
    run_failing_from(drive, cfg, args, lambda: sum(
        (dst / rel).read_bytes() == files[rel] for rel in watched) >= 3)

    drive.command("heal")
    drive.replug()
    host = Host(cfg)
    try:
        out = tmp_path / "first"
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out), snapshot=point)
        assert reply["errorsCount"] == 0, reply
        assert restored(out, first) == []
        check = host.call("run_manual_full_check", job_id="job-1", backup_folder=str(dst))
        assert check["unrestorablePoints"] == [], check
    finally:
        host.close()


def test_a_point_in_time_the_drive_failed_to_keep_is_an_error_of_the_run(
        any_drive, tmp_path, cfg):
    drive = any_drive
    rng = random.Random(61)
    src, dst = tmp_path / "src", drive.mount / "backup"
    files = small_tree(src, rng, count=120)
    args = {"job": job(src, dst, versioning=VERSIONING), "attended": True}
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed" and reply["errors"] == 0, reply
    snapshots = dst / ".tuckvault" / "snapshots"
    points = set(os.listdir(snapshots))
    edit(src, rng, files, 0)

    h = run_in_background(cfg, args)
    # The drive stops the moment the run has put its new record in place, so that what follows
    # (the point in time and its flushes) meets a drive that fails every write. The record is
    # in place once its temporary has come and gone; only the folder is read, since a file held
    # open while renamed over would stay behind on a FUSE drive.
    deadline = time.monotonic() + 60
    seen = False
    while True:
        names = set(os.listdir(dst))
        writing = any(n.startswith("." + MANIFEST + ".") for n in names)
        if (seen and not writing) or set(os.listdir(snapshots)) != points:
            break
        seen = seen or writing
        assert time.monotonic() < deadline and h.proc.poll() is None, "no new record came"
    drive.command("freeze")
    drive.command("fail-writes")
    drive.command("thaw")
    reply = finished(h)
    h.close()
    # Unplugged while it still fails, then healed.
    drive.unmount(check=False)
    drive.command("heal")
    drive.replug()
    kept = set(os.listdir(snapshots)) - points
    said = reply.get("ok", {})
    if not kept:
        assert "err" in reply or said["kind"] != "completed" or said["errors"] > 0, reply
        assert history(cfg)[-1]["status"] != "success"
    # Whatever the run said, the next run gives this moment its point in time.
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed" and reply["errors"] == 0, reply
    assert len(set(os.listdir(snapshots)) - points - kept) == 1
    check_backup(cfg, dst, files, {}, tmp_path)


def test_the_wizards_plain_job_on_exfat_copies_only_what_changed(tmp_path, cfg):
    """exFAT keeps no change time: the copy's own stamps cannot say when it was written."""
    drive = FaultyDrive(tmp_path / "disk", "exfat")
    try:
        rng = random.Random(62)
        src, dst = tmp_path / "src", drive.mount / "backup"
        files = small_tree(src, rng, count=120)
        wizard = job(src, dst, versioning={"enabled": True, "keep_last": 10},
                     verify_after_backup=True)
        args = {"job": wizard, "attended": True}
        reply, _ = backup(cfg, args)
        assert (reply["kind"], reply["filesCopied"]) == ("completed", len(files)), reply
        reply, _ = backup(cfg, args)
        assert (reply["filesCopied"], reply["filesSkipped"]) == (0, len(files)), reply
        edit(src, rng, files, 0)
        reply, _ = backup(cfg, args)
        assert (reply["filesCopied"], reply["filesSkipped"]) == (
            len(files) // 3, len(files) - len(files) // 3), reply
        check_backup(cfg, dst, files, {}, tmp_path)
    finally:
        drive.close()


def test_a_drive_unmounted_mid_run_fails_the_run_and_nothing_lands_on_the_system_disk(
        drive, tmp_path, cfg):
    rng = random.Random(57)
    src, dst = tmp_path / "src", drive.mount / "backup"
    files = small_tree(src, rng)
    # The frozen drive holds the run while it holds its folder: at the latest at its flush.
    args = {"job": job(src, dst, verify_after_backup=True), "attended": True}
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed", reply
    edit(src, rng, files, 0)

    drive.command("freeze")
    h = run_in_background(cfg, args)
    # The drive's own journal may be the first held, before the run has reached the drive; the
    # unplug waits until the run holds a folder on it and the drive holds a request.
    deadline = time.monotonic() + 30
    while not (holds_a_folder_on(h.proc.pid, drive.mount) and int(drive.state()["held"])):
        assert time.monotonic() < deadline, "the run never waited for the drive"
        time.sleep(0.01)
    drive.unplug_frozen()
    reply = finished(h)
    h.close()
    assert "err" in reply, reply
    assert "The backup drive was disconnected during the backup" in reply["err"], reply
    # The empty mount point on the system disk got nothing.
    assert list(drive.mount.iterdir()) == []

    # The detached filesystem lets go once the run has; the drive comes back.
    deadline = time.monotonic() + 30
    while True:
        try:
            drive.mount_it()
            break
        except subprocess.CalledProcessError:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed" and reply["errors"] == 0, reply
    check_backup(cfg, dst, files, {}, tmp_path)


def run_heard_in_background(cfg, args):
    """A backup run in the background, and what it says as it says it: (host, lines, reader);
    the reader ends with the run's answer."""
    h = run_in_background(cfg, args)
    said = []

    def read_events():
        for line in h.proc.stdout:
            said.append(json.loads(line))
            if "id" in said[-1]:
                return

    reader = threading.Thread(target=read_events)
    reader.start()
    return h, said, reader


def second_run_on_a_frozen_drive(drive, tmp_path, cfg, seed):
    """A tree backed up once, then edited and backed up again in the background onto the drive
    frozen: (the files, the backup folder, the run heard in the background)."""
    rng = random.Random(seed)
    src, dst = tmp_path / "src", drive.mount / "backup"
    files = small_tree(src, rng, count=120)
    args = {"job": job(src, dst), "attended": True}
    # A first run leaves the drive's folders read, so that the frozen drive holds the next run at
    # its flush of the copies rather than before it starts copying.
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed", reply
    edit(src, rng, files, 0)
    drive.command("freeze")
    return files, dst, run_heard_in_background(cfg, args)


def test_a_folder_mounted_over_the_backup_path_during_the_flush_gets_no_record(
        drive, tmp_path, cfg):
    files, dst, (h, said, reader) = second_run_on_a_frozen_drive(drive, tmp_path, cfg, seed=60)
    # The drive answers in moments until every file is copied and it holds the run: the run
    # then waits in its flush of the copies, before its record.
    deadline = time.monotonic() + 60
    while not ([m for m in list(said) if m.get("event") == "backup-progress"
                and m["payload"]["current"] == m["payload"]["total"] == len(files)]
               and int(drive.state()["held"])):
        assert time.monotonic() < deadline, "the run never waited for the drive in its flush"
        if int(drive.state()["held"]):
            drive.command("thaw")
            time.sleep(0.005)
            drive.command("freeze")
        time.sleep(0.02)
    # Another drive takes the path while the run waits: its own folder of that name included.
    umount = subprocess.Popen(["umount", "-l", str(drive.mount)])
    while drive.mounted():
        assert time.monotonic() < deadline, "the drive was not detached"
        time.sleep(0.01)
    sh("mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(drive.mount))
    try:
        dst.mkdir()
        drive.command("thaw")
        assert umount.wait(timeout=60) == 0
        reader.join(timeout=60)
        h.close()
        reply = said[-1]
        assert "err" in reply, reply
        assert "The backup drive was disconnected during the backup" in reply["err"], reply
        assert list(dst.iterdir()) == []
    finally:
        sh("umount", str(drive.mount), check=False)


def test_a_drive_that_stops_answering_is_named_in_the_progress_until_it_answers(
        drive, tmp_path, cfg):
    files, dst, (h, said, reader) = second_run_on_a_frozen_drive(drive, tmp_path, cfg, seed=58)
    deadline = time.monotonic() + 20
    waiting = []
    while not waiting:
        assert time.monotonic() < deadline, "no word of the drive that does not answer"
        waiting = [m for m in list(said) if m.get("event") == "backup-progress"
                   and "not answering" in m["payload"]["fileName"]]
        time.sleep(0.1)
    drive.command("thaw")
    reader.join(timeout=60)
    h.close()
    reply = said[-1]
    assert reply["ok"]["kind"] == "completed" and reply["ok"]["errors"] == 0, reply
    check_backup(cfg, dst, files, {}, tmp_path)


def restore_complete(host):
    return [e["payload"] for e in host.events if e["event"] == "restore-complete"][-1]


def vouched_for(out, files, said):
    """The restored files whose bytes are not the source's and that the restore's answer does
    not name; every recorded file must be among those restored."""
    on_disk = {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()}
    wrong = sorted(rel for rel in on_disk
                   if (out / rel).read_bytes() != files.get(rel) and rel not in said)
    return on_disk, wrong


@pytest.mark.parametrize("settings, keys", [
    ({}, {}),
    ({"compression": True, "encryption_enabled": True}, {"key_hex": "42" * 32}),
], ids=["plain", "compressed and encrypted"])
def test_copies_a_failed_run_left_unrecorded_never_come_back_as_restored(
        drive, tmp_path, cfg, settings, keys):
    """Files added in a run while the drive fails its writes (the run says so): after the drive
    is healed, the restore of the backup as it stands gives back what the record names, byte for
    byte, and never those copies, which the drive kept as zeros, as good files."""
    rng = random.Random(61)
    src, dst = tmp_path / "src", drive.mount / "backup"
    files = small_tree(src, rng, count=120)
    args = {"job": job(src, dst, versioning=VERSIONING, **settings), "attended": True, **keys}
    reply, _ = backup(cfg, args)
    assert reply["kind"] == "completed" and reply["errors"] == 0, reply
    recorded = dict(files)

    added = {f"n{i}_k.bin": rng.randbytes(1 << 20) for i in range(10)}
    make_tree(src, rng, added)
    files.update(added)
    # The drive fails from the moment the new copies stand under their names, before the run
    # has flushed them.
    run_failing_from(drive, cfg, args, lambda: len(
        [p for p in dst.iterdir() if p.name.startswith("n")]) == len(added))
    # Healed, and restored from at once: a person is most likely to restore right after a fault.
    drive.command("heal")
    host = Host(cfg)
    try:
        out = tmp_path / "as-it-stands"
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out), **keys)
        said = " ".join(restore_complete(host)["errorMessages"])
    finally:
        host.close()
    on_disk, wrong = vouched_for(out, files, said)
    assert wrong == [], (reply, said)
    assert set(recorded) <= on_disk
    if on_disk != set(recorded):
        assert reply["kind"] != "succeeded" and reply["errorsCount"] > 0, reply
