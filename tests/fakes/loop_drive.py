"""A backup drive that can be unplugged and plugged back in with its files: an ext4 image
loop-mounted at a folder. Needs root; the loop device goes with each unmount."""
import contextlib
import os
import subprocess

import pytest


@contextlib.contextmanager
def loop_drive(folder):
    """Yields (mount point, plug, unplug) with the drive plugged in at folder/"drive"; unplugged
    again at the end, whatever the test left. Skips the test when not run as root."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    image, point = folder / "drive.img", folder / "drive"
    subprocess.run(["truncate", "-s", "16M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True)
    point.mkdir()
    plug = lambda: subprocess.run(["mount", "-o", "loop", str(image), str(point)], check=True)
    unplug = lambda: subprocess.run(["umount", str(point)], check=True)
    plug()
    try:
        yield point, plug, unplug
    finally:
        if os.path.ismount(point) and subprocess.run(["umount", str(point)]).returncode != 0:
            subprocess.run(["umount", "-l", str(point)])
