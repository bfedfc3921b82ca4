"""Which drive holds a folder, and backups of jobs bound to a drive by its filesystem UUID,
checked against tools that are not ours: mkfs.ext4 makes a filesystem image with a known UUID,
and findmnt and blkid say which drive holds a folder and what its UUID is.

The machine decides which branch a run test takes: where blkid can read the disk under the
temporary folder, a job bound to that disk's UUID backs up; where it cannot (a container that
forbids opening the disk), every bound job is refused without writing anything."""
import random
import shutil
import subprocess

import pytest

from conftest import HostError
from test_backup import config_dir, job, make_tree  # noqa: F401  (config_dir: scan turned off)

UUID = "2f8d7c1e-4b3a-4c5d-9e6f-a1b2c3d4e5f6"
OTHER_UUID = "0b3f77aa-1111-4222-8333-944455556666"


def blkid_uuid(device):
    """The UUID blkid's low-level probe reads, or None when it cannot read one."""
    r = subprocess.run(["blkid", "-p", "-o", "value", "-s", "UUID", str(device)],
                       capture_output=True, text=True)
    return (r.stdout.strip() or None) if r.returncode == 0 else None


def drive_by_findmnt(folder):
    """(source, mount point) of the mount that holds an existing folder."""
    out = subprocess.run(["findmnt", "-n", "-o", "SOURCE,TARGET", "--target", str(folder)],
                         capture_output=True, text=True, check=True).stdout.splitlines()[-1]
    source, target = out.split(None, 1)
    return source.split("[")[0], target  # a btrfs subvolume shows as "/dev/sda2[/@home]"


@pytest.fixture
def disk(tmp_path):
    """This machine's drive under the temporary folder: (uuid or None, mount point)."""
    source, target = drive_by_findmnt(tmp_path)
    return (blkid_uuid(source) if source.startswith("/") else None), target


@pytest.mark.skipif(not shutil.which("mkfs.ext4"), reason="mkfs.ext4 is not installed")
def test_uuid_of_a_filesystem_image_is_the_one_blkid_reads(host, tmp_path):
    image = tmp_path / "drive.img"
    subprocess.run(["mkfs.ext4", "-q", "-F", "-U", UUID, str(image), "8M"], check=True,
                   capture_output=True)
    assert host.call("filesystem_uuid_of_device", device=str(image)) == blkid_uuid(image) == UUID

    (tmp_path / "blank.img").write_bytes(bytes(1 << 20))
    with pytest.raises(HostError, match="^no filesystem was found on the drive$"):
        host.call("filesystem_uuid_of_device", device=str(tmp_path / "blank.img"))


def test_drive_of_folder_agrees_with_findmnt_and_blkid(host, tmp_path, disk):
    uuid, mount_point = disk
    for folder in (tmp_path, tmp_path / "not" / "made" / "yet"):
        if uuid:
            assert host.call("drive_of_folder", folder=str(folder)) == {
                "uuid": uuid, "mountPoint": mount_point}
        else:
            with pytest.raises(HostError):
                host.call("drive_of_folder", folder=str(folder))
    assert not (tmp_path / "not").exists()


def bound_backup(host, src, dst, uuid):
    return host.call("perform_backup", job=job(src, dst, destination_uuid=uuid))


def test_bound_job_backs_up_only_onto_its_own_drive(host, tmp_path, config_dir, disk):
    src = tmp_path / "src"
    files = make_tree(src, random.Random(5))
    dst = tmp_path / "backup" / "photos"
    uuid, mount_point = disk

    if uuid:
        # The job may hold the UUID in either case.
        reply = bound_backup(host, src, dst, uuid.upper())
        assert reply["kind"] == "completed" and reply["filesCopied"] == len(files)
        assert (dst / "a.txt").read_bytes() == files["a.txt"]

        other = tmp_path / "elsewhere"
        with pytest.raises(HostError) as refused:
            bound_backup(host, src, other, OTHER_UUID)
        assert str(refused.value) == (
            f"This job backs up only to the drive with filesystem {OTHER_UUID}, but its backup "
            f"folder {other} is on another drive (filesystem {uuid}, mounted at {mount_point}), "
            "so that drive may not be plugged in. Nothing was written.")
        assert not other.exists()
    else:
        for bound_to in (OTHER_UUID, UUID.upper()):
            with pytest.raises(HostError) as refused:
                bound_backup(host, src, dst, bound_to)
            text = str(refused.value)
            assert text.startswith(
                f"This job backs up only to the drive with filesystem {bound_to}, and TuckVault "
                f"could not tell which drive holds its backup folder {dst} (")
            assert text.endswith("). Nothing was written.")
        # Nothing copied: the folder was not even made.
        assert not (tmp_path / "backup").exists()

    failed = [e["payload"] for e in host.events if e["event"] == "backup-failed"]
    assert len(failed) == (1 if uuid else 2)
