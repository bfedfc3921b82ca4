"""Copies that lie damaged in the backup folder while their source is intact, checked from outside:
the next run copies them again, the copies then hash (b3sum) as their sources, a full check finds
nothing and a restore gives back the sources byte for byte."""
import os

import pytest

from test_backup import MANIFEST, b3sum, config_dir, job, manifest  # noqa: F401

FILES = {
    "a.txt": b"alpha\n",
    "docs/report.txt": b"report " * 4000,
    "big.bin": bytes(range(256)) * 2048,  # the largest, which a check by restoring always tries
}


def make_source(src):
    for rel, data in FILES.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_bytes(data)


def spoil(copy, zeros=False):
    """Changes the copy's bytes and keeps its length and time, as a failing medium or a write
    that never reached the disk does."""
    st = copy.stat()
    data = bytearray(copy.read_bytes())
    if zeros:
        data = bytearray(len(data))
    else:
        data[len(data) // 2] ^= 0x40
    copy.write_bytes(bytes(data))
    os.utime(copy, ns=(st.st_atime_ns, st.st_mtime_ns))


# Where each layout keeps the copy of a file: at its own name, or in an add-only folder as the
# blob named by the hash of its bytes.
LAYOUTS = {
    "ordinary": ({}, lambda src, dst, rel: dst / rel),
    "add-only": ({"append_only": True}, lambda src, dst, rel: (
        lambda h: dst / ".tuckvault" / "blobs" / h[:2] / h)(b3sum(src / rel)[0])),
}


def assert_whole(host, src, dst, out, copy_of=LAYOUTS["ordinary"][1]):
    for rel in FILES:
        assert b3sum(copy_of(src, dst, rel)) == b3sum(src / rel), rel
    r = host.call("verify_backup_folder", job_id="job-1", backup_folder=str(dst))
    assert r["mismatched"] == 0 and r["missing"] == 0 and r["verifiedOk"] == len(FILES), r
    reply = host.call("run_restore", job_id="job-1", backup_folder=str(dst), restore_to=str(out))
    assert reply["kind"] == "succeeded", reply
    for rel in FILES:
        assert (out / rel).read_bytes() == (src / rel).read_bytes(), rel


CHECKS = {
    "full check": ("run_manual_full_check", {}),
    "rolling check": ("run_scheduled_rolling_check", {"share_percent": 100}),
    "check by restoring": ("run_check_by_restoring", {"source_folder": None}),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
@pytest.mark.parametrize("check", CHECKS, ids=list(CHECKS))
def test_a_copy_a_check_found_damaged_is_copied_again_by_the_next_run(host, tmp_path, check,
                                                                      layout):
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    settings, copy_of = LAYOUTS[layout]
    make_source(src)
    assert host.call("perform_backup", job=job(src, dst, **settings))["errors"] == 0
    spoil(copy_of(src, dst, "big.bin"))

    op, args = CHECKS[check]
    if "source_folder" in args:
        args = {"source_folder": str(src)}
    host.call(op, job_id="job-1", backup_folder=str(dst), **args)

    again = host.call("perform_backup", job=job(src, dst, **settings))
    assert again["filesCopied"] == 1 and again["errors"] == 0, again
    assert_whole(host, src, dst, out, copy_of)
    # Copied once: the record written since speaks for the new copy.
    assert host.call("perform_backup", job=job(src, dst, **settings))["filesCopied"] == 0


@pytest.mark.parametrize("earlier_record", [False, True], ids=["first run", "a later run"])
def test_copies_left_by_a_run_whose_record_was_not_saved_are_read_before_they_are_kept(
        host, tmp_path, earlier_record):
    """A run whose writes never reached the disk and whose record could not be saved leaves its
    copies at their names, of the right length and time but holding zeros; the next run takes
    over no copy it has not seen to hold its source."""
    src, dst, out = tmp_path / "src", tmp_path / "dst", tmp_path / "out"
    make_source(src)
    assert host.call("perform_backup", job=job(src, dst))["errors"] == 0
    if earlier_record:
        kept = (dst / MANIFEST).read_bytes()
        (src / "docs/report.txt").write_bytes(b"REPORT " * 4000)  # same length, later time
        later = os.stat(src / "docs/report.txt").st_mtime_ns + 2 * 10**9
        os.utime(src / "docs/report.txt", ns=(later, later))
        assert host.call("perform_backup", job=job(src, dst))["filesCopied"] == 1
        (dst / MANIFEST).write_bytes(kept)  # that run's record was never saved
        spoil(dst / "docs/report.txt", zeros=True)
    else:
        (dst / MANIFEST).unlink()
        for rel in FILES:
            spoil(dst / rel, zeros=True)
    again = host.call("perform_backup", job=job(src, dst))
    assert again["errors"] == 0, again
    assert_whole(host, src, dst, out)
    assert set(manifest(dst)) == set(FILES)
