#!/usr/bin/env python3
"""Seeded trees of files for the backup and restore benchmarks.

    python3 bench/datasets.py a|b|c|m|r DEST [--seed N] [--force]

  a  100,000 files of 1-16 KiB in 2,000 folders (50 a folder), incompressible
  b  500 files of 1-8 MiB in 10 folders; the even-numbered half is compressible text
     (an 8-letter alphabet: zstd shrinks it to about 40 %), the odd half incompressible
  c  one file of 2 GiB, incompressible
  m  1,000,000 files of 1-16 KiB in 20,000 folders: set a's shape ten times over (8.5 GB)
  r  real data: a copy of this machine's /usr/share, /usr/include, /usr/lib/gcc and
     /usr/lib/python3 (about 100,000 files, 1.6 GB, mostly text of a few KiB, some large
     libraries; symbolic links kept as links), made at bench time and never shipped

The same set and seed always give the same names, sizes, bytes and modification times, so
two runs (or two engineers) measure the same data. Every file's bytes are its own (SHAKE-256
keyed by seed, set and path), so no tool gains by finding one file's blocks in another. Set r
is whatever the machine's system folders hold: it is the same between runs on one machine,
and its mark records how many files and bytes it has, so figures from two machines can be
told apart.

A finished tree is marked by DEST.dataset.json beside DEST (outside it, so backups of DEST
never see it). When that mark names the same set, seed and layout version, the tree is kept
as it is; a tree of ours with another mark is made anew. A non-empty DEST without our mark is
never deleted unless --force is given.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

LAYOUT_VERSION = 1
KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
CHUNK = 4 * MIB
# Fixed modification times (one second apart), so a no-change run sees the same metadata
# whichever copy of the tree it is given.
BASE_MTIME = 1_700_000_000
# An 8-symbol alphabet holds 3 bits a byte: text a compressor plainly wins on, still unique.
TEXT_TABLE = bytes(b"etaoin \n"[i % 8] for i in range(256))


def file_bytes(seed, set_name, rel, size, compressible):
    """Yields the file's content in chunks of at most CHUNK bytes."""
    key = f"{seed}/{set_name}/{rel}".encode()
    offset = 0
    index = 0
    while offset < size:
        n = min(CHUNK, size - offset)
        block = hashlib.shake_256(key + b"#" + index.to_bytes(8, "little")).digest(n)
        yield block.translate(TEXT_TABLE) if compressible else block
        offset += n
        index += 1


def layout(set_name, seed):
    """Returns [(relative path, size, compressible)] for one set."""
    rng = random.Random(f"{seed}/{set_name}")
    if set_name == "a":
        return [
            (f"d{i // 50:04d}/f{i:06d}.dat", rng.randint(1 * KIB, 16 * KIB), False)
            for i in range(100_000)
        ]
    if set_name == "b":
        return [
            (f"d{i % 10:02d}/f{i:03d}.dat", rng.randint(1 * MIB, 8 * MIB), i % 2 == 0)
            for i in range(500)
        ]
    if set_name == "c":
        return [("big.dat", 2 * GIB, False)]
    if set_name == "m":
        return [
            (f"d{i // 50:05d}/f{i:07d}.dat", rng.randint(1 * KIB, 16 * KIB), False)
            for i in range(1_000_000)
        ]
    raise ValueError(set_name)


# The system folders set r copies, each to a folder of its own name.
REAL_SOURCES = {"share": "/usr/share", "include": "/usr/include", "gcc": "/usr/lib/gcc",
                "python3": "/usr/lib/python3"}


def copy_real(dest):
    """Set r: the system folders copied with their links, modes and times. Gives (files, bytes)."""
    os.makedirs(dest)
    for name, source in REAL_SOURCES.items():
        if os.path.isdir(source):
            subprocess.run(["cp", "-a", "--no-preserve=ownership", source,
                            os.path.join(dest, name)], check=True)
    files = total = 0
    for folder, _, names in os.walk(dest):
        for n in names:
            st = os.lstat(os.path.join(folder, n))
            files += 1
            total += st.st_size
    return files, total


def write_files(job):
    """Writes a slice of a seeded set: (set, seed, dest, [(index, rel, size, compressible)])."""
    set_name, seed, dest, files = job
    for i, rel, size, compressible in files:
        path = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            for block in file_bytes(seed, set_name, rel, size, compressible):
                f.write(block)
        os.utime(path, (BASE_MTIME + i, BASE_MTIME + i))


def small_text_files(dest, count):
    """`count` one-line text files, a thousand to a folder: the tree the command and queue
    benchmarks back up, where the cost per file is what they measure."""
    for i in range(count):
        sub = os.path.join(dest, f"d{i // 1000:03d}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:06d}.txt"), "w") as f:
            f.write(f"file {i}\n")


# The time a changed file is given: after every time of the seeded sets, one second a point.
CHANGED_MTIME = BASE_MTIME + 10_000_000


def change_share(tree, share, point, seed=1):
    """Gives `share` of the plain files under `tree` (at least one; links left alone) new bytes
    of the same size and a new modification time: what a person changes between two backups.
    Which files and which bytes depend only on the seed, `point` and the tree's names, so every
    tool run on a copy of the same tree sees the same change. Gives how many files changed."""
    files = sorted(
        os.path.relpath(os.path.join(folder, n), tree)
        for folder, _, names in os.walk(tree)
        for n in names
        if not os.path.islink(os.path.join(folder, n)))
    rng = random.Random(f"{seed}/change/{point}")
    picked = rng.sample(files, max(1, round(len(files) * share)))
    for rel in picked:
        path = os.path.join(tree, rel)
        size = os.path.getsize(path)
        with open(path, "wb") as f:
            for block in file_bytes(seed, f"change-{point}", rel, size, False):
                f.write(block)
        os.utime(path, (CHANGED_MTIME + point, CHANGED_MTIME + point))
    return len(picked)


def points_in_time(tree, backup, points=10, share=0.01, seed=1):
    """Brings backups of `tree` to the steady state of a job that has run for a while: `points`
    runs of `backup(point)`, the first of the tree as it stands, each later one after
    change_share(tree, share, point). Gives the point of the next change, the one to make
    before the run that is timed."""
    for point in range(points):
        if point:
            change_share(tree, share, point, seed)
        backup(point)
    return points


def mark_path(dest):
    return dest.rstrip(os.sep) + ".dataset.json"


def read_mark(dest):
    try:
        with open(mark_path(dest), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def generate(set_name, dest, seed, force):
    wanted = {"set": set_name, "seed": seed, "version": LAYOUT_VERSION}
    mark = read_mark(dest)
    if mark and {k: mark.get(k) for k in wanted} == wanted and os.path.isdir(dest):
        print(f"{dest}: set {set_name} seed {seed} already there")
        return 0
    if os.path.exists(dest):
        if mark is None and os.listdir(dest) and not force:
            print(
                f"{dest} holds files that this script did not make; "
                "pass --force to replace them",
                file=sys.stderr,
            )
            return 2
        shutil.rmtree(dest)
    try:
        os.remove(mark_path(dest))
    except FileNotFoundError:
        pass

    if set_name == "r":
        count, total = copy_real(dest)
    else:
        files = [(i, *f) for i, f in enumerate(layout(set_name, seed))]
        count, total = len(files), sum(f[2] for f in files)
        # Slices of whole folders, written by as many processes as there are cores.
        step = 5000
        jobs = [(set_name, seed, dest, files[k:k + step]) for k in range(0, len(files), step)]
        with ProcessPoolExecutor() as pool:
            list(pool.map(write_files, jobs))
    with open(mark_path(dest), "w", encoding="utf-8") as f:
        json.dump(dict(wanted, files=count, bytes=total), f)
    print(f"{dest}: set {set_name} seed {seed}: {count} files, {total} bytes")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("set", choices=["a", "b", "c", "m", "r"])
    parser.add_argument("dest")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--force", action="store_true", help="replace a DEST not made here")
    args = parser.parse_args()
    return generate(args.set, os.path.abspath(args.dest), args.seed, args.force)


if __name__ == "__main__":
    sys.exit(main())
