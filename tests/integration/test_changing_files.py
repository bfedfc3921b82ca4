"""Backups of files that other programs write while the run reads them, checked from outside: the
answer the run gives, the record against the copies (b3sum and their lengths), the next quiet run,
and a restore compared byte for byte with the source as it was left."""
import contextlib
import os
import shutil
import struct
import subprocess
import threading
import time

import pytest

from conftest import HOST
from test_backup import KEY_HEX, MANIFEST, b3sum, config_dir, events, job, manifest  # noqa: F401
from test_triggers import mounted

BIG = 24 << 20
CHUNK = 1 << 20


class Rewriter(threading.Thread):
    """Saves the file again and again at the same size, each save stamped within one and the same
    second (a different fraction each time), as a program saving a file several times a second
    does: the whole-second time never tells one save from the next."""

    def __init__(self, path, second):
        super().__init__(daemon=True)
        self.path, self.second, self.saves, self.stop = path, second, 0, threading.Event()
        self.save()

    def content(self, n):
        return struct.pack(">Q", n) * (CHUNK // 8)

    def save(self):
        self.saves += 1
        block = self.content(self.saves)
        with open(self.path, "r+b" if self.path.exists() else "wb", buffering=0) as f:
            for _ in range(BIG // CHUNK):
                f.write(block)
        stamp = self.second * 10**9 + self.saves
        os.utime(self.path, ns=(stamp, stamp))

    def run(self):
        while not self.stop.is_set():
            self.save()

    def finish(self):
        """Stops, then saves once more after the run, as the file is then left."""
        self.stop.set()
        self.join()
        self.save()
        return self.path.read_bytes()


class Grower(threading.Thread):
    """Appends to the file while it is read, as a log or a download does, starting over when it
    gets large."""

    def __init__(self, path, second):
        super().__init__(daemon=True)
        self.path, self.stop = path, threading.Event()
        path.write_bytes(b"g" * CHUNK)

    def run(self):
        with open(self.path, "ab", buffering=0) as f:
            while not self.stop.is_set():
                f.write(b"x" * (64 << 10))
                if f.tell() > BIG:
                    f.truncate(CHUNK)
                time.sleep(0.0005)

    def finish(self):
        self.stop.set()
        self.join()
        return self.path.read_bytes()


FORMS = {
    "plain": {},
    "encrypted": {"encryption_enabled": True},
    "compressed and encrypted": {"compression": True, "encryption_enabled": True},
}


@pytest.mark.parametrize("writer", [Rewriter, Grower], ids=["rewritten", "growing"])
@pytest.mark.parametrize("form", FORMS, ids=list(FORMS))
def test_a_file_written_while_it_is_read_is_never_kept_torn_or_stale(host, tmp_path, form,
                                                                      writer):
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    src.mkdir()
    (src / "steady.txt").write_bytes(b"steady\n")
    settings = FORMS[form]
    keys = {"key_hex": KEY_HEX} if settings else {}
    busy = writer(src / "busy.bin", int(time.time()) - 3600)
    busy.start()
    try:
        first = host.call("perform_backup", job=job(src, dst, **settings), **keys)
    finally:
        final = busy.finish()

    record = manifest(dst) if not settings else None
    # Changed during every read: the copy of the last read is kept and said to be one.
    assert first["kind"] == "completed" and first["errors"] == 0, first
    for warning in [w["message"] for w in events(host, "backup-warning")]:
        assert warning.startswith("busy.bin changed while it was being backed up; its copy may "
                                  "mix two moments"), warning
    if record is not None:
        # Every entry's size is its copy's, and its hash the copy's.
        for rel, entry in record.items():
            assert entry["size"] == (dst / rel).stat().st_size, rel
            assert entry["blake3"] == b3sum(dst / rel)[0], rel

    host.call("perform_backup", job=job(src, dst, **settings), **keys)
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                      restore_to=str(out), **keys)
    assert reply["kind"] == "succeeded", reply
    assert (out / "steady.txt").read_bytes() == b"steady\n"
    restored = (out / "busy.bin").read_bytes()
    assert len(restored) == len(final) and restored == final


def test_a_save_later_in_the_second_the_file_was_read_is_backed_up_by_the_next_run(host,
                                                                                     tmp_path):
    """The record keeps whole seconds: a save in the same second as the one the run copied leaves
    the file's size and recorded time as they were."""
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    src.mkdir()
    path = src / "note.txt"
    # Early in a second, so the run reads the file within it and the second save still falls
    # into that second.
    time.sleep(1 - time.time() % 1 + 0.02)
    path.write_bytes(b"first save\n")
    second_save = threading.Timer(0.6 - time.time() % 1, path.write_bytes, [b"later save\n"])
    second_save.start()
    host.call("perform_backup", job=job(src, dst))
    second_save.join()

    host.call("perform_backup", job=job(src, dst))
    host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
    assert (out / "note.txt").read_bytes() == b"later save\n"
    assert manifest(dst)["note.txt"]["mtime"] == int(path.stat().st_mtime)


class Appender(threading.Thread):
    """Appends a line to the file every `every` seconds, as a log or a mailbox that is never quiet."""

    def __init__(self, path, every, start_size):
        super().__init__(daemon=True)
        self.path, self.every, self.stop, self.lines = path, every, threading.Event(), 0
        path.write_bytes(b"m" * start_size)

    def run(self):
        with open(self.path, "ab", buffering=0) as f:
            while not self.stop.wait(self.every):
                self.lines += 1
                f.write(b"line %d\n" % self.lines)

    def finish(self):
        self.stop.set()
        self.join()
        return self.path.read_bytes()


def test_a_file_that_is_never_quiet_is_backed_up_and_the_job_keeps_its_points_in_time(
        host, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    (src / "steady.txt").write_bytes(b"steady\n")
    writers = {"app.log": Appender(src / "app.log", 0.01, 0),
               "mailbox": Appender(src / "mailbox", 0.1, 40 << 20)}
    j = job(src, dst, versioning={"enabled": True, "keep_last": 100})
    snapshots = dst / ".tuckvault" / "snapshots"
    for w in writers.values():
        w.start()
    try:
        for run in (1, 2):
            host.events.clear()
            reply = host.call("perform_backup", job=j)
            assert reply["kind"] == "completed" and reply["errors"] == 0, reply
            # Copied again by the second run too: the first one's copies vouch for no moment.
            assert reply["filesCopied"] == (3 if run == 1 else 2), reply
            # The log changes between any two looks; the mailbox, appended to less often, may
            # now and then be read whole between two appends.
            said = {w["message"].split(" ")[0]: w["message"]
                    for w in events(host, "backup-warning")}
            assert "app.log" in said and set(said) <= set(writers), said
            for m in said.values():
                assert " changed while it was being backed up; its copy may mix two moments" in m
            assert len(os.listdir(snapshots)) == run
            out = tmp_path / f"out{run}"
            restored = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                                 restore_to=str(out))
            assert restored["errorsCount"] == 0, restored
            # An appended file's copy is a moment of it: what it held up to some point.
            for name in writers:
                copy = (out / name).read_bytes()
                assert copy and (src / name).read_bytes().startswith(copy), name
    finally:
        final = {name: w.finish() for name, w in writers.items()}

    # Quiet at last: the next run copies both again, and they come back whole.
    again = host.call("perform_backup", job=j)
    assert (again["filesCopied"], again["errors"]) == (2, 0), again
    out = tmp_path / "out"
    host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
    for name, data in final.items():
        assert (out / name).read_bytes() == data, name


@pytest.fixture
def whole_seconds(tmp_path):
    """ext4 with 128-byte inodes, which leave no room for fractions of a second: a filesystem that
    keeps whole-second times, loop-mounted."""
    if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
        pytest.skip("needs root and mkfs.ext4 for a loop mount")
    image = tmp_path / "whole-seconds.img"
    subprocess.run(["truncate", "-s", "32M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)], check=True,
                   capture_output=True)
    with mounted("-o", "loop", str(image), target=tmp_path / "whole") as mount_point:
        probe = mount_point / "probe"
        probe.write_bytes(b"")
        assert probe.stat().st_mtime_ns % 10**9 == 0, "the filesystem keeps fractions"
        probe.unlink()
        yield mount_point


def save(path, n, stamp=None):
    path.write_bytes(bytes([n % 256]) * 4096)
    if stamp is not None:
        os.utime(path, (stamp, stamp))


def saved_again_while_it_is_copied(path, dst):
    """Saves the file again every few milliseconds until the run stages its copy, and once more
    right then: within the second the run read it, at the same size."""
    stop = threading.Event()

    def saving():
        n = 1
        while not stop.is_set():
            n += 1
            save(path, n)
            if any(p.name.startswith(".tkvtmp-") for p in dst.glob("*")):
                save(path, n + 1)
                return
            time.sleep(0.005)
    saver = threading.Thread(target=saving, daemon=True)
    saver.start()
    return lambda: (stop.set(), saver.join())


def saved_again_by_a_clock_a_second_ahead(path, dst):
    """A file server whose clock is a second fast: the file's time is ahead of the program's, and
    a save after the run, still in that second of the server's, keeps it."""
    ahead = int(time.time()) + 1
    os.utime(path, (ahead, ahead))
    return lambda: save(path, 2, stamp=ahead)


SAVES = {"saved again while copied": saved_again_while_it_is_copied,
         "stamped by a clock a second ahead": saved_again_by_a_clock_a_second_ahead}


@pytest.mark.serial
@pytest.mark.parametrize("saved", SAVES, ids=list(SAVES))
def test_a_save_in_the_second_its_file_was_copied_is_copied_by_the_next_run_on_whole_seconds(
        host, tmp_path, whole_seconds, saved):
    src, dst, out = whole_seconds / "src", whole_seconds / "backup", tmp_path / "out"
    src.mkdir()
    path = src / "note.bin"
    save(path, 1)
    finish = SAVES[saved](path, dst)
    try:
        first = host.call("perform_backup", job=job(src, dst))
    finally:
        finish()
    assert first["errors"] == 0, first
    final = path.read_bytes()

    again = host.call("perform_backup", job=job(src, dst))
    assert (again["filesCopied"], again["errors"]) == (1, 0), again
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
    assert reply["kind"] == "succeeded", reply
    assert (out / "note.bin").read_bytes() == final


SKEWFS = os.environ.get("TUCKVAULT_SKEWFS") or os.path.join(os.path.dirname(HOST),
                                                            "tuckvault-skewfs")


@contextlib.contextmanager
def skewed_folder(folder, shift=0, step=0, fail_reads=None):
    """A folder shown through the FUSE stand-in for another computer's clock (tests/fakes/
    skewfs.cpp): its files' times read `shift` seconds off this computer's, or cut down to steps
    of `step` seconds, and a file written there is stamped so. With `fail_reads`, every read of a
    file whose path holds that text fails with EIO. Mounted again over the same folder, it shows
    what it showed before."""
    if not os.path.exists(SKEWFS):
        pytest.skip("the FUSE stand-in for a skewed clock is not built")
    if not os.path.exists("/dev/fuse") or os.geteuid() != 0:
        pytest.skip("needs /dev/fuse and root to mount it")
    below, mount_point = folder.with_name(folder.name + "-below"), folder
    below.mkdir(exist_ok=True)
    mount_point.mkdir(exist_ok=True)
    failing = [f"--fail-reads={fail_reads}"] if fail_reads else []
    proc = subprocess.Popen([SKEWFS, f"--shift={shift}", f"--step={step}", *failing, str(below),
                             str(mount_point)], stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.ismount(mount_point):
            assert proc.poll() is None and time.monotonic() < deadline, "skewfs did not start"
            time.sleep(0.02)
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=False)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            subprocess.run(["umount", "-l", str(mount_point)], check=False)
            raise


def edited_once_copied(path, copy, edit):
    """Saves `edit` over the file, at the same size, the moment the run has put its copy in place
    at `copy`."""
    def editing():
        deadline = time.monotonic() + 30
        while not copy.exists() and time.monotonic() < deadline:
            time.sleep(0.001)
        path.write_bytes(edit)
    editor = threading.Thread(target=editing, daemon=True)
    editor.start()
    return editor


def early_in_a_second(step=1, into=0.02):
    """Waits for the start of a step of `step` seconds on this computer's clock, and `into` more."""
    now = time.time()
    time.sleep(step - now % step + into)


# Where the other clock is. The file is written early in a time step of the clock that stamps it
# and copied within that step, so that a same-size edit right after the copy still falls into it.
CLOCKS = {
    # The backup folder's clock says nothing of the source's: by it, the copy of a file written
    # this second looks a few seconds old.
    "backup folder on a server 3 s ahead": {"where": "backup", "shift": 3},
    "source on a server 3 s behind": {"where": "source", "shift": -3},
    # A file written at E+0.05 and copied at E+1.02 of a FAT stick's two-second step: an edit at
    # E+1.2 still shows time E.
    "source on FAT": {"where": "source", "step": 2, "copied_after": 1.0},
}


@pytest.mark.serial
@pytest.mark.parametrize("clock", CLOCKS, ids=list(CLOCKS))
def test_a_same_size_edit_right_after_a_copy_is_backed_up_whatever_clock_stamps_the_source(
        host, tmp_path, clock):
    case = CLOCKS[clock]
    skewed = tmp_path / ("src" if case["where"] == "source" else "dst")
    with skewed_folder(skewed, case.get("shift", 0), case.get("step", 0)):
        src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
        src.mkdir(exist_ok=True)
        path = src / "note.txt"
        step = case.get("step", 1)
        early_in_a_second(step, 0.05)
        path.write_bytes(b"first save\n")
        time.sleep(case.get("copied_after", 0))
        editor = edited_once_copied(path, dst / "note.txt", b"later save\n")
        first = host.call("perform_backup", job=job(src, dst))
        editor.join()
        assert (first["filesCopied"], first["errors"]) == (1, 0), first

        later = [host.call("perform_backup", job=job(src, dst)) for _ in range(2)]
        reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst),
                          restore_to=str(out))
        assert reply["kind"] == "succeeded", reply
        assert (out / "note.txt").read_bytes() == b"later save\n", later
        assert [r["errors"] for r in later] == [0, 0] and later[0]["filesCopied"] == 1, later

        # Left alone since long before the run, by any clock within the bound: copied once more
        # when it was copied in doubt, then vouched for by its size and time.
        hour_ago = time.time() - 3600
        os.utime(path, (hour_ago, hour_ago))
        settled = host.call("perform_backup", job=job(src, dst))
        assert "recheck" not in manifest(dst)["note.txt"], manifest(dst)
        quiet = host.call("perform_backup", job=job(src, dst))
        assert (quiet["filesCopied"], quiet["filesSkipped"], quiet["errors"]) == (0, 1, 0), \
            (settled, quiet)


def test_a_file_removed_while_the_run_goes_on_is_named_and_the_run_keeps_its_point(tmp_path):
    # The run has its list of files when it stops for the ransomware question; the file is
    # deleted meanwhile, as a program's temporary file is. Nothing is wrong with the backup: the
    # file is named as not backed up, and the run records its point in time.
    from conftest import Host
    from test_backup import history
    from test_ransomware import backup_answering, flagged_tree, send
    src, dst, cfg = tmp_path / "src", tmp_path / "dst", tmp_path / "scanning"
    flagged_tree(src)
    cfg.mkdir()
    host = Host(cfg)  # the scan on, as it is by default
    try:
        assert host.call("set_main_window_in_view", in_view=True) is True

        def remove_then_proceed(h):
            (src / "page3.txt").unlink()
            return send(h, "ransomware_acknowledge", jobId="job-1", action="proceed")

        r = backup_answering(host, remove_then_proceed, attended=True,
                             job=job(src, dst, versioning={"enabled": True}))
    finally:
        host.close()
    assert "answer" in r, [e["event"] for e in host.events]
    assert r["run"]["ok"] == {"kind": "completed", "filesCopied": 8, "filesSkipped": 0,
                              "errors": 0, "filesNotBackedUp": 1}
    assert [w["message"] for w in events(host, "backup-warning")] == [
        "The file %s was removed from the source while the backup ran, so it was not backed up."
        % (src / "page3.txt")]
    record = history(cfg)[-1]
    assert (record["status"], record["errorsCount"], record["filesNotBackedUp"],
            record["notBackedUp"]) == ("partial_failure", 0, 1, ["page3.txt"])
    assert len(os.listdir(dst / ".tuckvault" / "snapshots")) == 1
    assert "page3.txt" not in manifest(dst)
