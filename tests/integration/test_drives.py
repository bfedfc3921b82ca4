"""Which drive holds a folder, and backups of jobs bound to a drive by its filesystem UUID,
checked against tools that are not ours: mkfs.ext4 makes a filesystem image with a known UUID,
and findmnt and blkid say which drive holds a folder and what its UUID is.

The drives are made here, so every branch runs on every machine: a loop-mounted ext4 image with
a known UUID (as the trigger tests mount one) for the drive that can be named, and a tmpfs for
one that is no block device. Mounting needs root."""
import os
import random
import shutil
import subprocess

import pytest

from conftest import HostError
from test_backup import config_dir, job, make_tree  # noqa: F401  (config_dir: scan turned off)
from test_triggers import mounted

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


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")


@pytest.fixture
def ext4_drive(tmp_path):
    """A loop-mounted ext4 image with the filesystem UUID `UUID`: its mount point."""
    if not shutil.which("mkfs.ext4"):
        pytest.skip("mkfs.ext4 is not installed")
    image = tmp_path / "drive.img"
    subprocess.run(["mkfs.ext4", "-q", "-F", "-U", UUID, str(image), "16M"], check=True,
                   capture_output=True)
    with mounted("-o", "loop", str(image), target=tmp_path / "usb") as mount_point:
        yield mount_point


@pytest.fixture
def tmpfs_drive(tmp_path):
    """A mounted tmpfs: a drive that has no filesystem UUID."""
    with mounted("-t", "tmpfs", "tmpfs", target=tmp_path / "ram") as mount_point:
        yield mount_point


@pytest.mark.skipif(not shutil.which("mkfs.ext4"), reason="mkfs.ext4 is not installed")
def test_uuid_of_a_filesystem_image_is_the_one_blkid_reads(host, tmp_path):
    image = tmp_path / "drive.img"
    subprocess.run(["mkfs.ext4", "-q", "-F", "-U", UUID, str(image), "8M"], check=True,
                   capture_output=True)
    assert host.call("filesystem_uuid_of_device", device=str(image)) == blkid_uuid(image) == UUID

    (tmp_path / "blank.img").write_bytes(bytes(1 << 20))
    with pytest.raises(HostError, match="^no filesystem was found on the drive$"):
        host.call("filesystem_uuid_of_device", device=str(tmp_path / "blank.img"))


@needs_root
def test_drive_of_folder_names_the_mounted_image_as_findmnt_and_blkid_do(host, ext4_drive,
                                                                         tmpfs_drive):
    source, target = drive_by_findmnt(ext4_drive)
    assert (blkid_uuid(source), target) == (UUID, str(ext4_drive))
    # The drive itself, a folder on it, and one still to be made: its nearest existing folder
    # decides.
    (ext4_drive / "backups").mkdir()
    for folder in (ext4_drive, ext4_drive / "backups", ext4_drive / "not" / "made" / "yet"):
        assert host.call("drive_of_folder", folder=str(folder)) == {
            "uuid": UUID, "mountPoint": str(ext4_drive)}, folder
    assert not (ext4_drive / "not").exists()

    with pytest.raises(HostError) as refused:
        host.call("drive_of_folder", folder=str(tmpfs_drive / "backups"))
    assert str(refused.value) == "the folder's drive is not a block device"


def bound_backup(host, src, dst, uuid):
    return host.call("perform_backup", job=job(src, dst, destination_uuid=uuid))


@needs_root
def test_bound_job_backs_up_only_onto_its_own_drive(host, tmp_path, config_dir, ext4_drive,
                                                    tmpfs_drive):
    src = tmp_path / "src"
    files = make_tree(src, random.Random(5))

    # The job may hold the UUID in either case.
    dst = ext4_drive / "photos"
    reply = bound_backup(host, src, dst, UUID.upper())
    assert reply["kind"] == "completed" and reply["filesCopied"] == len(files)
    assert (dst / "a.txt").read_bytes() == files["a.txt"]

    # Bound to another drive: this one is named in the refusal, and nothing is made on it.
    other = ext4_drive / "elsewhere"
    with pytest.raises(HostError) as refused:
        bound_backup(host, src, other, OTHER_UUID)
    assert str(refused.value) == (
        f"This job backs up only to the drive with filesystem {OTHER_UUID}, but its backup "
        f"folder {other} is on another drive (filesystem {UUID}, mounted at {ext4_drive}), "
        "so that drive may not be plugged in. Nothing was written.")
    assert not other.exists()

    # A folder on a drive without a UUID cannot be told to be the bound drive.
    unnamed = tmpfs_drive / "photos"
    with pytest.raises(HostError) as refused:
        bound_backup(host, src, unnamed, UUID)
    assert str(refused.value) == (
        f"This job backs up only to the drive with filesystem {UUID}, and TuckVault could not "
        f"tell which drive holds its backup folder {unnamed} (the folder's drive is not a block "
        "device). Nothing was written.")
    assert not unnamed.exists()

    failed = [e["payload"] for e in host.events if e["event"] == "backup-failed"]
    assert len(failed) == 2
