"""Names that are not UTF-8, in the real window. A Linux name is any bytes; the page takes only
UTF-8. What the page is handed shows each bad byte as U+FFFD (with two variation selectors after
it that carry the byte and draw as nothing), and a name the page sends back names the very file
it came from. Before, each of these ended the program (SIGABRT) the moment such a name went to
the page."""
import json
import os
import subprocess
import time

import pytest

from conftest import press, windows_named

SETTLE = """
const settle = (name, promise) =>
  promise.then(value => report(name, "ok", value), error => report(name, "error", error));
"""


def shown(name: bytes) -> str:
    """The page's form of `name`: each byte that is not UTF-8 as U+FFFD and two selectors."""
    out = []
    i = 0
    while i < len(name):
        for size in (4, 3, 2, 1):
            try:
                out.append(name[i:i + size].decode("utf-8"))
                i += size
                break
            except UnicodeDecodeError:
                continue
        else:
            byte = name[i]
            out.append("\ufffd" + chr(0xFE00 + (byte >> 4)) + chr(0xFE00 + (byte & 0xF)))
            i += 1
    return "".join(out)


def js(text: str) -> str:
    """`text` as a script literal (JSON is one)."""
    return json.dumps(text)


def still_running(program):
    assert program.proc.poll() is None, "the program ended:\n" + "\n".join(program.lines[-30:])


def test_a_restore_of_a_name_that_is_not_utf8_goes_on_and_lands_under_its_exact_name(
        launch, home, bus, tmp_path):
    source, backup = tmp_path / "source", tmp_path / "backup"
    source.mkdir()
    backup.mkdir()
    # A file the backup folder holds under a Latin-1 name (a copy put there by hand or by an
    # older program): the restore's progress names it.
    name = b"caf\xe9.txt"
    with open(os.path.join(os.fsencode(backup), name), "wb") as f:
        f.write(b"du lait\n")
    # The restore goes into a folder that is not UTF-8 either, named by the page in its form.
    target = os.path.join(os.fsencode(tmp_path), b"Ziel\xe9")
    script = SETTLE + """
    (async () => {
      const names = [];
      await tv.event.listen("restore-progress", e => names.push(e.payload.fileName));
      const job = await tv.core.invoke("create_job", {name: "Names", sourcePath: %s,
                                                      destinationPath: %s});
      await tv.core.invoke("start_restore", {jobId: job.id, restoreTo: %s,
                                             conflictResolution: "overwrite_all"});
      report("restored", "ok", names);
    })().catch(e => report("restored", "error", String(e)));
    """ % (js(str(source)), js(str(backup)), js(shown(target)))
    program = launch(home, bus, page_script=script)
    status, names = program.report("restored", timeout=30)
    still_running(program)
    assert status == "ok", names
    assert shown(name) in names
    with open(os.path.join(target, name), "rb") as f:
        assert f.read() == b"du lait\n"


@pytest.fixture
def mount_point(tmp_path):
    """A path that is not UTF-8 and an ext4 image to loop-mount there; unmounted (and its loop
    device let go) after the test."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    image = tmp_path / "disk.img"
    subprocess.run(["truncate", "-s", "8M", str(image)], check=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True)
    point = os.path.join(os.fsencode(tmp_path), b"Fotos_Sch\xf6n")
    os.mkdir(point)
    yield image, point
    if subprocess.run([b"umount", point], capture_output=True).returncode != 0:
        subprocess.run([b"umount", b"-l", point], capture_output=True)


def test_a_drive_mounted_at_a_name_that_is_not_utf8_reaches_the_page_and_back(
        launch, home, bus, mount_point):
    # Arrivals go to the page for every mount, whether a job backs up to it or not. The page
    # hands the path it was given back to the core, which finds that very mount.
    script = SETTLE + """
    tv.event.listen("drive-connected", e => {
      report("connected", e.payload.driveLetter);
      settle("drive", tv.core.invoke("drive_of_folder", {folder: e.payload.driveLetter}));
    }).then(() => report("listening"));
    """
    image, point = mount_point
    program = launch(home, bus, page_script=script)
    program.report("listening")
    time.sleep(0.5)  # the monitor has read the mount table it compares with
    subprocess.run([b"mount", b"-o", b"loop", os.fsencode(image), point], check=True)
    assert program.report("connected", timeout=30) == [shown(point)]
    status, drive = program.report("drive")
    assert status == "ok" and drive["mountPoint"] == shown(point), drive
    still_running(program)


def test_a_folder_chosen_with_a_name_that_is_not_utf8_is_answered_and_named_back(
        launch, home, bus, tmp_path):
    # The page names the folder in its form as the chooser's starting folder; the chooser must
    # open in that very folder, and its Select (nothing else chosen) answers it in that form.
    folder = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(folder)
    script = SETTLE + """
    settle("chosen", tv.dialog.open({directory: true, title: "Choose a folder",
                                     defaultPath: %s}));
    """ % js(shown(folder))
    program = launch(home, bus, page_script=script)
    dialog = windows_named(program, "^Choose a folder$")[-1]
    for _ in range(3):
        press(dialog, "alt+s")
        time.sleep(1)
        if any(v[0] == "chosen" for v in program.reports()) or program.proc.poll() is not None:
            break
    still_running(program)
    assert program.report("chosen") == ["ok", shown(folder)]


def test_a_folder_of_names_that_are_not_utf8_is_backed_up_and_restored_exactly(
        launch, home, bus, tmp_path):
    # Old archives, files from other systems: a Latin-1 file and a Latin-1 folder beside a plain
    # file. The page backs the folder up, browses the point in time and restores it whole and
    # file by file, naming each file by what the listing gave it.
    files = {b"caf\xe9.txt": b"du lait\n", b"d\xfcr/inner.txt": b"innen\n", b"plain.txt": b"p\n"}
    source, backup = tmp_path / "source", tmp_path / "backup"
    for rel, data in files.items():
        path = os.path.join(os.fsencode(source), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    backup.mkdir()
    whole, one = tmp_path / "whole", tmp_path / "one"
    script = SETTLE + """
    (async () => {
      let done = null;
      await tv.event.listen("backup-complete", e => { done = e.payload; });
      const made = await tv.core.invoke("create_job", {name: "Names", sourcePath: %s,
                                                       destinationPath: %s});
      const job = await tv.core.invoke("get_job", {jobId: made.id});
      job.versioning.enabled = true;
      await tv.core.invoke("update_job", {job});
      await tv.core.invoke("start_backup", {jobId: job.id});
      const point = (await tv.core.invoke("list_snapshots", {jobId: job.id}))[0].id;
      const top = await tv.core.invoke("list_snapshot_entries", {jobId: job.id, snapshotId: point});
      const paths = [];
      for (const row of top.rows) {
        if (!row.isDir) { paths.push(row.path); continue; }
        const inner = await tv.core.invoke("list_snapshot_entries",
                                           {jobId: job.id, snapshotId: point, dir: row.path});
        for (const r of inner.rows) paths.push(r.path);
      }
      for (const path of paths)
        await tv.core.invoke("restore_one_file", {jobId: job.id, file: path,
                                                  saveTo: %s + "/" + path, snapshotId: point});
      await tv.core.invoke("start_restore", {jobId: job.id, restoreTo: %s, snapshotId: point});
      report("done", "ok", {done, paths});
    })().catch(e => report("done", "error", String(e)));
    """ % (js(str(source)), js(str(backup)), js(str(one)), js(str(whole)))
    program = launch(home, bus, page_script=script)
    status, value = program.report("done", timeout=60)
    still_running(program)
    assert status == "ok", value
    assert (value["done"]["filesCopied"], value["done"]["errorsCount"]) == (3, 0), value
    assert sorted(value["paths"]) == sorted(shown(rel) for rel in files)
    for root in (backup, whole, one):
        for rel, data in files.items():
            with open(os.path.join(os.fsencode(root), rel), "rb") as f:
                assert f.read() == data, (root, rel)
